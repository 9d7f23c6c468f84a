#include "core/components.hpp"

#include "core/core_routes.hpp"
#include "security/access.hpp"
#include "security/accounts.hpp"

namespace odx {

void init_components(Core& core) {
  // Core-owned routes first: login and permissions are what every feature
  // component's routes rely on.
  init_access(core);
  init_accounts(core);
  init_core_routes(core);
}

void setup_component_schemas(Core& core, Conn& c) {
  (void)core;
  (void)c;
}

void start_workers(Core& core) {
  (void)core;
}

}  // namespace odx
