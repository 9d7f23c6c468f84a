#include "core/settings.hpp"

namespace odx {

std::string get_setting(Conn& c, const std::string& key, const std::string& def) {
  auto row = c.one("SELECT value FROM settings WHERE key=?", {key});
  if (!row) return def;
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

}  // namespace odx
