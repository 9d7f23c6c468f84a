// The logged-in endpoints the server core owns: settings, restoring a
// soft-deleted record and system status.
#pragma once
#include <string>

#include "core/core.hpp"

namespace odx {

// Adds the route tables of /api/settings, /api/restore and /api/sysstatus.
void init_core_routes(Core& core);

}  // namespace odx
