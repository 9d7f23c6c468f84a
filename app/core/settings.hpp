// The key-value settings table.
#pragma once
#include <string>

#include "core/db.hpp"

namespace odx {

// The stored value, or def when the key is absent.
std::string get_setting(Conn& c, const std::string& key, const std::string& def = "");
// One upsert; does not commit.
void set_setting(Conn& c, const std::string& key, const std::string& value);

}  // namespace odx
