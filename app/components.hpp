// Wiring of the components, in their fixed orders: the application's top
// level, the one place that knows every layer (core/ knows none above it).
// A component that is not built yet is simply absent from these lists.
#pragma once
#include "core/core.hpp"

namespace odx {

// Fills the route slots: the core-owned ones first (sign-in and sessions,
// accounts, the field key, the core routes), since every other route relies
// on them, then each component's, in the order components.cpp lists them.
void init_components(Core& core);
// Creates and migrates every component's tables on the start-up connection,
// in the order components.cpp lists them; the change tracking of sync comes
// last, because it tracks every table the others made.
void setup_component_schemas(Core& core, Conn& c);
// Background workers, each on its own thread: the one pass that rewrites
// older encrypted fields, the sync loop and the automatic backups.
void start_workers(Core& core);

}  // namespace odx
