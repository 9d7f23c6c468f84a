// JSON records and the one writer every reply goes through.
#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace odx {

// A record keeps its members in insertion order, as every reply needs.
using Json = nlohmann::ordered_json;

enum class JsonAscii { raw, escaped };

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

}  // namespace odx
