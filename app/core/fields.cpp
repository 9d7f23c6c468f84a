/*
 * Turns members of a request's JSON body, and ids taken from path segments, into typed values, and
 * reports bad ones as BadInput. The readers are layered: date_of rests on text_of and that on
 * opt_text_arg, while opt_id rests on id_arg and that on parse_id, so a change in a lower one
 * reaches those above it.
 */
#include "core/fields.hpp"

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"

namespace odx {

// Returns a reference into body or to one shared null, so nothing is copied and the result must
// not outlive body.
const Json& member(const Json& body, const char* key) {
  static const Json none;
  if (!body.is_object()) return none;
  auto it = body.find(key);
  return it == body.end() ? none : *it;
}

std::string member_text(const Json& body, const char* key) { return str_of(member(body, key)); }

std::string text_arg(const Json& body, const char* key, const std::string& def) {
  auto it = body.find(key);
  if (it == body.end()) return def;
  if (!it->is_string()) throw BadInput(std::string(key) + " must be text");
  return it->get<std::string>();
}

std::optional<std::string> opt_text_arg(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw BadInput(std::string(key) + " must be text");
  return it->get<std::string>();
}

std::string text_or_number_arg(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return show(*it);
  throw BadInput(std::string(key) + " must be text");
}

std::string text_of(const Json& body, const char* key) { return opt_text_arg(body, key).value_or(""); }

std::string date_of(const Json& body, const char* key) { return date_of(text_of(body, key)); }

std::string date_of(std::string_view text) {
  // The trimmed form is both checked and returned: " 2024-02-29 " gives "2024-02-29", while
  // "2023-02-29" throws.
  std::string d = trim(text);
  if (!d.empty() && !valid_date(d)) throw BadInput("invalid date");
  return d;
}

double number_of(const Json& body, const char* key, double def) {
  double d = num_field(body, key, def);
  // The bound itself still passes, and def is checked like a value the client sent.
  if (d > MONEY_MAX || d < -MONEY_MAX) throw BadInput(std::string(key) + " is too large");
  return d;
}

double number_of(const Json& body, const char* key, double def, const std::string& refusal) {
  // The inner call throws BadInput for a non-number and for a value out of range, so one refusal
  // text covers both.
  try {
    return number_of(body, key, def);
  } catch (const BadInput&) {
    throw BadInput(refusal);
  }
}

bool flag_arg(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  // A whole number other than 0 and 1, such as 2, falls through to the throw at the end.
  if (it->is_number_integer() || it->is_number_unsigned()) {
    int64_t v = it->get<int64_t>();
    if (v == 0 || v == 1) return v == 1;
  }
  throw BadInput(std::string(key) + " must be true or false");
}

bool is_true(const Json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_boolean() && it->get<bool>();
}

std::optional<int64_t> parse_id(const std::string& seg) {
  // At most 18 digits, since 999999999999999999 fits int64_t and a 19-digit number may not.
  // Leading zeros are accepted: "007" gives 7.
  if (seg.empty() || seg.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char ch : seg) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + (ch - '0');
  }
  return v;
}

int64_t id_arg(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it != body.end()) {
    if (it->is_number_integer()) return it->get<int64_t>();
    if (it->is_number_unsigned() && it->get<uint64_t>() <= INT64_MAX)
      return static_cast<int64_t>(it->get<uint64_t>());
    if (it->is_string())
      if (auto v = parse_id(it->get<std::string>())) return *v;
  }
  throw BadInput(std::string(key) + " must be a whole number");
}

std::optional<int64_t> opt_id(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  // Null and blank text must be caught before id_arg, which would throw on them.
  if (it->is_string() && trim(it->get<std::string>()).empty()) return std::nullopt;
  int64_t v = id_arg(body, key);
  // Tested after parsing, so the texts "0" and "000" count as none too.
  if (v == 0) return std::nullopt;
  return v;
}

int64_t path_id(const std::string& seg) {
  auto id = parse_id(seg);
  if (!id) throw BadInput("invalid id");
  return *id;
}

}  // namespace odx
