/*
 * Turns one action into a row of the audit table, stamped by the server clock so a fixed test
 * clock also dates the rows.
 */
#include "core/audit.hpp"

#include "core/clock.hpp"
#include "core/text.hpp"

namespace odx {

void audit(Conn& c, const Json* user, const std::string& action, const std::string& entity,
           const Json& entity_id, const std::string& detail) {
  // Each default stands on its own: a user object holding only a username is stored as that name
  // beside a null id.
  Json uid = nullptr, uname = "system";
  if (user && user->is_object()) {
    if (auto it = user->find("id"); it != user->end()) uid = *it;
    if (auto it = user->find("username"); it != user->end()) uname = *it;
  }
  std::string eid = entity_id.is_string() ? entity_id.get<std::string>()
                    : entity_id.is_null() ? std::string()
                                          : show(entity_id);
  c.exec("INSERT INTO audit(user_id, username, action, entity, entity_id, detail, at) "
         "VALUES(?, ?, ?, ?, ?, ?, ?)",
         {uid, uname, action, entity, eid, cp_cut(detail, 500), now_ts()});
}

}  // namespace odx
