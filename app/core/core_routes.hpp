// The logged-in endpoints the server core owns: settings, restoring a
// soft-deleted record, system status and the list of doctors.
#pragma once
#include <string>

#include "core/core.hpp"

namespace odx {

// Fills the "settings", "restore", "sysstatus" and "doctors" route slots.
void init_core_routes(Core& core);

// The state of the field-encryption key as system status reports it.
std::string field_key_state(Core& core);

// Whether a working-hours value is acceptable: empty, or hours and minutes
// as digits around one colon with hours x 60 + minutes within 0..1440.
bool valid_work_time(const std::string& v);

}  // namespace odx
