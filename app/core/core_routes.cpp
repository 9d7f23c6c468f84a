/*
 * Serves three small API resources: the settings a client may read or change, the return of
 * soft-deleted records, and a system status summary. init_core_routes adds their tables to the
 * core during start-up, and the router then calls the matching function with a connection and the
 * request. The two writing routes check their input before changing anything, add an audit row and
 * commit both together before they answer. Each list of names at the top is an allow-list that a
 * route checks the request or the stored rows against.
 */
#include "core/core_routes.hpp"

#include <filesystem>

#include "core/audit.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/fields.hpp"
#include "core/handler.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"

namespace odx {

namespace {

// Settings a client may read, in reply order, and the subset it may write.
const char* const kReadable[] = {"clinic",   "clinic_en",      "doctor",   "currency", "address",
                                 "phone",    "email",          "tax",      "last_backup_at",
                                 "ui_theme", "work_start",     "work_end", "holidays", "lang"};
// Lacks only last_backup_at from the readable names; a PUT that sends that key, or an unlisted
// one, has it ignored without an error.
const char* const kWritable[] = {"clinic", "clinic_en", "doctor",     "currency", "address", "phone",
                                 "email",  "tax",       "ui_theme",   "work_start", "work_end",
                                 "holidays", "lang"};
// Tables whose soft-deleted rows may be restored.
const char* const kRestorable[] = {"patients", "treatments",  "payments", "appointments",
                                   "records",  "attachments", "invoices", "queue"};

// A setting value as stored text. Lists, objects and null are refused rather
// than stored as something no reader expects.
std::string setting_text(const Json& v, const char* key) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number() || v.is_boolean()) return show(v);
  throw BadInput(std::string(key) + " must be text or a number");
}

// Reads the whole table but copies out only the listed keys, so other stored settings never reach
// a client. A listed key with no row is left out of the reply, while a null value is sent as empty
// text.
void settings_get(H& h, Conn& c, const ApiCall&) {
  Json stored = Json::object();
  for (const Json& row : c.query("SELECT key, value FROM settings"))
    stored[row["key"].get<std::string>()] = row["value"];
  Json s = Json::object();
  for (const char* k : kReadable) {
    auto it = stored.find(k);
    if (it != stored.end()) s[k] = it->is_null() ? Json("") : *it;
  }
  Json r = Json::object();
  r["settings"] = std::move(s);
  h.send_json(200, r);
}

// Collects and checks every value before the first write, so one bad field leaves all settings as
// they were. Working hours of "25:00" give 1500 minutes, over the 1440 limit, and are refused;
// empty text passes because it counts as 09:00.
void settings_put(H& h, Conn& c, const ApiCall& call) {
  const Json& body = call.body;
  std::vector<std::pair<const char*, std::string>> values;
  for (const char* k : kWritable) {
    auto it = body.find(k);
    if (it != body.end()) values.emplace_back(k, setting_text(*it, k));
  }
  for (const auto& [k, v] : values)
    if ((std::string(k) == "work_start" || std::string(k) == "work_end") && !valid_hhmm(v))
      return h.send_error(400, "working hours must look like 09:00");
  // the clinic's language is what the client knows how to show
  for (const auto& [k, v] : values)
    if (std::string(k) == "lang" && v != "ar" && v != "en") return h.send_error(400, "lang must be ar or en");
  for (const auto& [k, v] : values) set_setting(c, k, v);
  audit(c, &call.user, "update", "settings", "");
  c.commit();
  Json r = Json::object();
  r["ok"] = true;
  h.send_json(200, r);
}

void restore_route(H& h, Conn& c, const ApiCall& call) {
  const Json& body = call.body;
  const Json& me = call.user;
  std::string entity = text_arg(body, "entity");
  const char* table = nullptr;
  for (const char* t : kRestorable)
    if (entity == t) table = t;
  if (!table) return h.send_error(400, "bad entity");
  int64_t id = id_arg(body, "id");
  // A record whose owner has rules for coming back (a booking must still
  // find its slot free) is checked inside the write transaction.
  c.begin_immediate();
  if (const RestoreCheck* check = h.core.restore_check(table))
    if ((*check)(h, c, me, id)) return;
  // A table name cannot be a bound parameter, so it is joined into the SQL; it comes from
  // kRestorable, never from the request text.
  c.exec(std::string("UPDATE ") + quote_ident(table) + " SET deleted_at = NULL WHERE id = ?", {id});
  audit(c, &me, "restore", table, id);
  c.commit();
  Json r = Json::object();
  r["ok"] = true;
  h.send_json(200, r);
}

void sysstatus_route(H& h, Conn& c, const ApiCall&) {
  std::error_code ec;
  // With ec given, a missing or unreadable file sets the code instead of throwing, and the size is
  // then reported as 0.
  auto size = std::filesystem::file_size(h.core.cfg.db_path, ec);
  Json s = Json::object();
  s["ok"] = true;
  s["last_backup_at"] = get_setting(c, "last_backup_at", "");
  s["db_size"] = ec ? 0 : static_cast<int64_t>(size);
  s["server_time"] = now_ts();
  s["version"] = APP_VERSION;
  // Calling an empty std::function throws, so the hook is tested first.
  s["field_key"] = h.core.field_key_state ? h.core.field_key_state(c) : std::string("unavailable");
  s["key_location"] = "external";
  Json r = Json::object();
  r["sysstatus"] = std::move(s);
  h.send_json(200, r);
}

}  // namespace

void init_core_routes(Core& core) {
  // Both answer under any sub-path.
  core.add_routes({"settings",
                   Miss::refuse,
                   {
                       {"GET", "*", kSignedIn, BodyClass::none, settings_get},
                       {"PUT", "*", "settings.write", BodyClass::normal, settings_put},
                   }});
  // Miss::unknown makes a GET here a 404, while a DELETE on settings gets a 405.
  core.add_routes({"restore", Miss::unknown, {{"POST", "*", "trash.restore", BodyClass::normal, restore_route}}});
  core.add_routes({"sysstatus", Miss::unknown, {{"GET", "*", kSignedIn, BodyClass::none, sysstatus_route}}});
}

}  // namespace odx
