// The key-value settings table.
#pragma once
#include <string>

#include "core/db.hpp"

namespace odx {

// The stored value, or def when the key is absent.
std::string get_setting(Conn& c, const std::string& key, const std::string& def = "");
// One upsert; does not commit.
void set_setting(Conn& c, const std::string& key, const std::string& value);

// The clinic's working hours, the one reading every component uses: an empty
// value means its default (09:00, 21:00); when either is unreadable, both
// defaults apply.
struct WorkHours {
  std::string start, end;
};
WorkHours working_hours(Conn& c);

}  // namespace odx
