/*
 * Reads and writes text settings by key. working_hours builds on get_setting and fills in usable
 * times, so its callers need no defaults of their own.
 */
#include "core/settings.hpp"

#include "core/clock.hpp"

namespace odx {

std::string get_setting(Conn& c, const std::string& key, const std::string& def) {
  auto row = c.one("SELECT value FROM settings WHERE key=?", {key});
  if (!row) return def;
  // A stored NULL reads as "", not def; def covers only an absent row.
  const Json& v = (*row)["value"];
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return dump(v);
}

void set_setting(Conn& c, const std::string& key, const std::string& value) {
  c.exec("INSERT INTO settings(key, value) VALUES(?, ?) "
         "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
         {key, value});
}

WorkHours working_hours(Conn& c) {
  WorkHours w{get_setting(c, "work_start", ""), get_setting(c, "work_end", "")};
  if (w.start.empty()) w.start = "09:00";
  if (w.end.empty()) w.end = "21:00";
  if (!valid_hhmm(w.start) || !valid_hhmm(w.end)) w = {"09:00", "21:00"};
  return w;
}

}  // namespace odx
