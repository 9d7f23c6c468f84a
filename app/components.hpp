// Wiring of the components, in their fixed orders: the application's top
// level, the one place that knows every layer (core/ knows none above it).
// A component that is not built yet is simply absent from these lists.
#pragma once
#include "core/core.hpp"

namespace odx {

// init of every component with the core, in the order: sync, whatsapp, bot,
// plans, booking, updates, crm, clinicops, sms, autobackup, patientexport,
// approvals, teamchat, clinicnet, gdrive. Core-owned routes are set here too.
void init_components(Core& core);
// setup_schema on the start-up connection, in the order: whatsapp, bot,
// plans, crm, clinicops, approvals, teamchat, clinicnet, sync.
void setup_component_schemas(Core& core, Conn& c);
// Background workers, each on its own thread, in their start order.
void start_workers(Core& core);

}  // namespace odx
