// Text and number rules shared by every component: lengths count code points,
// trimming covers Unicode blanks, money rounds the decimal value correctly.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace odx {

// Number of code points in UTF-8 text (a broken byte counts as one).
size_t cp_len(std::string_view s);
// The first n code points of s, never cutting inside a sequence.
std::string cp_cut(std::string_view s, size_t n);
// Strips Unicode white space from both ends (ASCII blanks, U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string trim(std::string_view s);
// ASCII-only lower case: the one rule for user names, in SQL (NOCASE) and here.
std::string ascii_lower(std::string_view s);

// The correctly rounded decimal value to 2 places: ties of exact binary values
// go to even (0.125 -> 0.12), others follow the stored value (2.675 -> 2.67).
// Never a negative zero (-0.001 -> 0.0), so money is never written "-0.0";
// infinities and NaN come back as they are. The one money rounding.
double round2(double x);
// Whole-number rounding, half to even: 2.5 -> 2, 3.5 -> 4.
double round_even(double x);

// Whether s is non-empty and holds only the ASCII digits 0-9.
bool all_digits(std::string_view s);
// Whether v is one of the names of a fixed list.
template <class Names>
bool one_of(const Names& names, std::string_view v) {
  for (const char* n : names)
    if (v == n) return true;
  return false;
}

// Reads a number sent by a client. Absent, null or "" gives the default; a
// number is taken as it is; text is parsed as a decimal real (surrounding
// blanks allowed); anything else, NaN or infinity throws
// BadInput "<field> must be numeric". Booleans are not numbers.
double num(const Json& v, std::string_view field = "value", double def = 0);
// num on obj[key], with the key as field name.
double num_field(const Json& obj, const char* key, double def = 0);

// Lower-case hexadecimal of bytes, and n random bytes as hex (2n characters).
std::string to_hex(std::string_view bytes);
std::string random_hex(size_t nbytes);

// A value shown in a text (messages, audit details): integers as they are,
// reals in shortest form with ".0" on whole numbers, text as it is.
std::string show(const Json& v);
// A value as text where null means none: "" for null, else as show writes it.
std::string value_text(const Json& v);

}  // namespace odx
