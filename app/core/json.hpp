// JSON records and the one writer every reply goes through.
#pragma once
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <cstdint>
#include <string>
#include <string_view>

namespace odx {

// A record keeps its members in insertion order, as every reply needs.
using Json = nlohmann::ordered_json;

enum class JsonAscii { raw, escaped };

// Bounds on a document read from outside. Checked while reading, so a
// refused document costs no more than the bytes read up to the refusal.
struct JsonLimits {
  size_t max_depth = 32;         // nested lists and objects
  size_t max_members = 10000;    // members of one object
  // Values in the whole document, containers included: a record costs a few
  // dozen bytes per value, so even 8 MB of the smallest values ("[],") stays
  // within some 64 MB while read.
  size_t max_values = 1000000;
};

// Why a document was refused: not JSON at all, or beyond one of the limits.
struct JsonRefused : std::runtime_error {
  enum Kind { syntax, too_deep, too_wide, too_many } kind;
  JsonRefused(Kind k, const std::string& m) : std::runtime_error(m), kind(k) {}
};

// Reads one JSON document (nothing but blanks may follow it). Time and memory
// are linear in the text: members keep their first position and a repeated
// key keeps its last value, as records always did. Throws JsonRefused.
Json parse_json(std::string_view text, const JsonLimits& limits = JsonLimits{});

// Separators ", " and ": ", members in insertion order, integers and reals kept
// apart, reals in shortest round-trip form with ".0" on whole numbers.
// JsonAscii::raw writes non-ASCII as UTF-8; escaped writes \uXXXX (surrogate
// pairs above U+FFFF), as live events need. Invalid UTF-8 becomes U+FFFD.
std::string dump(const Json& v, JsonAscii ascii = JsonAscii::raw);
void dump_to(std::string& out, const Json& v, JsonAscii ascii = JsonAscii::raw);

// A real in its shortest round-trip text: 150.0, 0.1, 1e-05, 1e+16, inf, nan.
std::string fmt_real(double d);

// Whether s is well-formed UTF-8 (no overlong forms, surrogates or values
// above U+10FFFF); the writer replaces what is not with U+FFFD.
bool valid_utf8(std::string_view s);

// Appends s as a quoted JSON string.
void dump_string(std::string& out, std::string_view s, JsonAscii ascii = JsonAscii::raw);

// A stored column's number or text; 0 or "" when it holds anything else (NULL too).
inline double real_of(const Json& v) { return v.is_number() ? v.get<double>() : 0.0; }
inline std::string str_of(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// The answers write routes share: {"ok": true}, with the new row's id, or
// saying the row went to the trash.
inline Json ok_reply() { return Json::object({{"ok", true}}); }
inline Json id_reply(int64_t id) {
  Json r = ok_reply();
  r["id"] = id;
  return r;
}
inline Json deleted_reply() {
  Json r = ok_reply();
  r["soft_deleted"] = true;
  return r;
}

}  // namespace odx
