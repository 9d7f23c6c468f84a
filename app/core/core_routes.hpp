// The logged-in endpoints the server core owns: settings, restoring a
// soft-deleted record and system status.
#pragma once
#include <string>

#include "core/core.hpp"

namespace odx {

// Fills the "settings", "restore" and "sysstatus" route slots.
void init_core_routes(Core& core);

}  // namespace odx
