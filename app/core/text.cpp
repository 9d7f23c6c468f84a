/*
 * Decodes UTF-8 tolerantly for counting, cutting and trimming, and turns JSON values into numbers
 * or display text. The length, cut and trim functions all step through decode_at, which consumes
 * at least one byte and never runs past the view, so their loops end on broken input too. The
 * numeric readers throw BadInput on unusable values, while an absent value becomes the caller's
 * default.
 */
#include "core/text.hpp"

#include <openssl/rand.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "core/errors.hpp"

namespace odx {

namespace {

// Length of the UTF-8 sequence that starts with byte c (1 for a stray byte).
size_t seq_len(unsigned char c) {
  // Bytes 0x80 to 0xBF are continuation bytes; met in lead position they are stray and count
  // alone.
  if (c < 0xC0) return 1;
  if (c < 0xE0) return 2;
  if (c < 0xF0) return 3;
  if (c < 0xF8) return 4;
  return 1;
}

// U+001C to U+001F count as blank as well. U+200B, the zero-width space, lies just outside the
// 0x2000 range and is kept.
bool is_space_cp(unsigned cp) {
  if (cp <= 0x20) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F);
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Decodes the code point at s[i] (stray bytes decode as themselves).
unsigned decode_at(std::string_view s, size_t i, size_t& n) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  n = seq_len(c);
  if (n == 1 || i + n > s.size()) { n = 1; return c; }
  // The mask keeps the payload bits of the lead byte, 0x0F for n = 3. E2 80 83 gives 2, then 0x80,
  // then 0x2003.
  unsigned cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) { n = 1; return c; }
    cp = (cp << 6) | (cc & 0x3F);
  }
  return cp;
}

}  // namespace

size_t cp_len(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size();) {
    size_t n;
    decode_at(s, i, n);
    i += n;
    ++count;
  }
  return count;
}

std::string cp_cut(std::string_view s, size_t max) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < max) {
    size_t n;
    decode_at(s, i, n);
    i += n;
    ++count;
  }
  return std::string(s.substr(0, i));
}

std::string trim(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t n;
    unsigned cp = decode_at(s, b, n);
    if (!is_space_cp(cp)) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    // step back to the start of the previous sequence
    size_t p = e - 1;
    while (p > b && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) --p;
    size_t n;
    unsigned cp = decode_at(s, p, n);
    // The sequence must end exactly at e. In "a" followed by a stray A0, p steps back to "a",
    // whose length 1 does not reach e, so trimming stops and both bytes stay.
    if (p + n != e || !is_space_cp(cp)) break;
    e = p;
  }
  return std::string(s.substr(b, e - b));
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

double round2(double x) {
  if (!std::isfinite(x)) return x;
  // The largest double has 309 digits before the point, so sign, point and two decimals still fit.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.2f", x);
  double r = std::strtod(buf, nullptr);
  return r == 0 ? 0.0 : r;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

double round_even(double x) { return std::nearbyint(x); }

double num(const Json& v, std::string_view field, double def) {
  auto bad = [&]() { return BadInput(std::string(field) + " must be numeric"); };
  double d;
  if (v.is_null()) return def;
  if (v.is_number_integer() || v.is_number_unsigned()) {
    d = v.get<double>();
  } else if (v.is_number_float()) {
    d = v.get<double>();
  } else if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s.empty()) return def;
    std::string t = trim(s);
    // Text of blanks only is an error, whereas an empty string has already given the default.
    if (t.empty()) throw bad();
    // Decimal forms only: digits with optional sign, point and exponent.
    // Hex, commas and the words for infinity or NaN are refused.
    for (char c : t) {
      bool ok = (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E';
      if (!ok) throw bad();
    }
    char* end = nullptr;
    errno = 0;
    d = std::strtod(t.c_str(), &end);
    // The character check lets "1-2" through, but strtod stops after "1", so the unread rest is
    // refused here.
    if (end != t.c_str() + t.size()) throw bad();
  } else {
    throw bad();
  }
  // Text such as "1e400" passes the syntax checks and overflows to infinity; this refuses it.
  if (!std::isfinite(d)) throw bad();
  return d;
}

double num_field(const Json& obj, const char* key, double def) {
  if (!obj.is_object()) return def;
  auto it = obj.find(key);
  if (it == obj.end()) return def;
  return num(*it, key, def);
}

std::string to_hex(std::string_view bytes) {
  static const char h[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned bytes keep c >> 4 within 0 to 15; a negative char would index before the table.
  for (unsigned char c : bytes) {
    out += h[c >> 4];
    out += h[c & 15];
  }
  return out;
}

std::string random_hex(size_t nbytes) {
  std::string buf(nbytes, '\0');
  // Throwing here keeps a failed draw from being returned as the hex of the zero-filled buffer.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(buf.data()), static_cast<int>(nbytes)) != 1)
    throw std::runtime_error("random source failed");
  return to_hex(buf);
}

std::string show(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return dump(v);
}

std::string value_text(const Json& v) { return v.is_null() ? std::string() : show(v); }

}  // namespace odx
