// Typed reads of JSON body members. A member of the wrong type is the
// client's mistake: it becomes a 400 naming the member, never a 500.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace odx {

// Largest amount, cost, price, quantity or discount accepted: far above any
// clinic's figures, low enough that sums of millions of rows stay finite.
inline constexpr double MONEY_MAX = 1e12;

// The member as it is; null when it is absent or body is no object.
const Json& member(const Json& body, const char* key);
// The member's text; "" when it is absent or holds anything but text.
std::string member_text(const Json& body, const char* key);

// Text member: absent gives def; a string is taken as it is; anything else
// (null, number, boolean, list, object) throws BadInput "<key> must be text".
std::string text_arg(const Json& body, const char* key, const std::string& def = "");
// Text member that may be left out: absent or null gives nullopt.
std::optional<std::string> opt_text_arg(const Json& body, const char* key);
// Text member that also takes a number in its written form (a tooth may
// come as 16): absent or null gives ""; lists, objects and yes/no throw
// BadInput "<key> must be text".
std::string text_or_number_arg(const Json& body, const char* key);
// Text member where absent and null mean empty: text is taken as it is;
// anything else throws BadInput "<key> must be text".
std::string text_of(const Json& body, const char* key);
// Date member, empty or a real calendar day: read as text_of reads it, then
// checked as date_of(text) checks it.
std::string date_of(const Json& body, const char* key);
// A date already read as text: trimmed; empty stays empty; anything but a
// real calendar day "YYYY-MM-DD" throws BadInput "invalid date".
std::string date_of(std::string_view text);
// Number member within +-MONEY_MAX: read as num_field reads it (absent, null
// or "" give def; what is no finite number throws BadInput
// "<key> must be numeric"); beyond the bound BadInput "<key> is too large".
double number_of(const Json& body, const char* key, double def = 0);
// The same, but every refusal throws BadInput with the text given.
double number_of(const Json& body, const char* key, double def, const std::string& refusal);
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
