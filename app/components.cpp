#include "components.hpp"

#include <exception>
#include <functional>
#include <thread>

#include "clinic/appointments.hpp"
#include "clinic/backoffice.hpp"
#include "clinic/chart.hpp"
#include "clinic/money.hpp"
#include "clinic/patients.hpp"
#include "clinic/plans.hpp"
#include "clinicops/board.hpp"
#include "clinicops/labs.hpp"
#include "clinicops/salaries.hpp"
#include "core/core_routes.hpp"
#include "core/errlog.hpp"
#include "maintenance/autobackup.hpp"
#include "maintenance/backup.hpp"
#include "network/changes.hpp"
#include "network/sync.hpp"
#include "security/access.hpp"
#include "security/accounts.hpp"
#include "security/approvals.hpp"
#include "security/fieldcrypt.hpp"

namespace odx {

namespace {

// Runs task on its own detached thread. Whatever it throws is recorded in the
// error log and ends only that task; a thread that cannot be started is
// recorded the same way and the server goes on. The task gets a copy of the
// configuration, never the core, so it may outlive a stopped server.
void start_background(const Config& cfg, const char* name, std::function<void(const Config&)> task) {
  auto record = [](const Config& c, const char* what) {
    log_error(c.log_dir, new_incident_id(), "WORKER", what, std::current_exception());
  };
  try {
    std::thread([cfg, name, task = std::move(task), record] {
      try {
        task(cfg);
      } catch (...) {
        record(cfg, name);
      }
    }).detach();
  } catch (...) {
    record(cfg, name);
  }
}

}  // namespace

void init_components(Core& core) {
  // Core-owned routes first: login and permissions are what every feature
  // component's routes rely on.
  init_access(core);
  init_accounts(core);
  init_fieldcrypt(core);
  init_core_routes(core);
  init_patients(core);
  init_appointments(core);
  init_chart(core);
  init_money(core);
  init_plans(core);
  init_approvals(core);
  init_board(core);  // clinicops
  init_labs(core);
  init_backoffice(core);
  init_salaries(core);
  init_sync(core);
  init_backup(core);
  init_autobackup(core);
}

void setup_component_schemas(Core& core, Conn& c) {
  (void)core;
  setup_patients_schema(c);  // core records first, then the components' own tables
  setup_appointments_schema(c);
  setup_chart_schema(c);
  setup_money_schema(c);
  setup_plans_schema(c);
  setup_approvals_schema(c);
  setup_board_schema(c);  // clinicops
  setup_labs_schema(c);
  setup_backoffice_schema(c);
  setup_salaries_schema(c);
  setup_sync_schema(c);  // last: it tracks every table the others made
}

void start_workers(Core& core) {
  // One pass that rewrites old-format encrypted fields, then ends.
  start_background(core.cfg, "migrate_enc1_fields", [](const Config& cfg) { migrate_enc1_fields(cfg); });
  // The change-sync worker: a pass every interval while sync is enabled.
  start_sync_loop(core);
  // Automatic backups: the first check 90 s after start, then every 600 s.
  start_autobackup_loop(core);
}

}  // namespace odx
