// Typed reads of JSON body members. A member of the wrong type is the
// client's mistake: it becomes a 400 naming the member, never a 500.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace odx {

// Text member: absent gives def; a string is taken as it is; anything else
// (null, number, boolean, list, object) throws BadInput "<key> must be text".
std::string text_arg(const Json& body, const char* key, const std::string& def = "");
// Text member that may be left out: absent or null gives nullopt.
std::optional<std::string> opt_text_arg(const Json& body, const char* key);
// Text member that also takes a number in its written form (a tooth may
// come as 16): absent or null gives ""; lists, objects and yes/no throw
// BadInput "<key> must be text".
std::string text_or_number_arg(const Json& body, const char* key);
// Yes/no member: absent or null is false; true, false, 1 and 0 are read as
// such; anything else throws BadInput "<key> must be true or false".
bool flag_arg(const Json& body, const char* key);
// Whether the member is present and exactly the JSON value true.
bool is_true(const Json& body, const char* key);
// Record id: a whole number or a text of decimal digits; anything else
// throws BadInput "<key> must be a whole number".
int64_t id_arg(const Json& body, const char* key);
// An optional record id: absent, null, blank text or 0 is none; anything
// else is read as id_arg reads it.
std::optional<int64_t> opt_id(const Json& body, const char* key);
// A path segment holding a record id; nullopt unless it is all digits.
std::optional<int64_t> parse_id(const std::string& seg);
// A path segment that must hold a record id; otherwise BadInput "invalid id".
int64_t path_id(const std::string& seg);

}  // namespace odx
