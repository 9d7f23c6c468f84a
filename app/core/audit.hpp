// The audit trail's writer. The table belongs to the core schema, so every
// layer (the core's own routes and checks included) writes it through here.
#pragma once
#include <string>

#include "core/db.hpp"
#include "core/json.hpp"

namespace odx {

// Inserts one audit row: the user's id and username, or null and "system"
// without a user; entity_id as text; detail cut to 500 characters. Does not
// commit: the caller's commit carries it.
void audit(Conn& c, const Json* user, const std::string& action, const std::string& entity,
           const Json& entity_id = "", const std::string& detail = "");

}  // namespace odx
