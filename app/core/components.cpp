#include "core/components.hpp"

namespace odx {

void init_components(Core& core) {
  (void)core;
}

void setup_component_schemas(Core& core, Conn& c) {
  (void)core;
  (void)c;
}

void start_workers(Core& core) {
  (void)core;
}

}  // namespace odx
