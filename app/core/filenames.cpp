/*
 * Turns a file name of unknown content into a short display name, and finds a name's extension.
 * clean_filename() decodes the last path part one code point at a time with next_cp(), keeps what
 * is_alnum_cp() or a short list of punctuation allows, and copies the original bytes.
 */
#include "core/filenames.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "core/text.hpp"

namespace odx {

namespace {

struct Range {
  uint32_t lo, hi;
};
constexpr Range kAlnum[] = {
#include "core/alnum_table.inc"
};

// The code point at s[i] and its length; 0 for a byte that does not start a
// well-formed sequence (overlong forms and surrogates included).
size_t next_cp(std::string_view s, size_t i, unsigned& cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  // C0 and C1 could start only overlong forms, and F5 upwards would pass U+10FFFF, so these lead
  // bytes give 0.
  size_t n = c >= 0xC2 && c < 0xE0 ? 2 : c >= 0xE0 && c < 0xF0 ? 3 : c >= 0xF0 && c < 0xF5 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  // Keeps the payload bits of the lead byte: the mask is 0x1F for two bytes, 0x0F for three and
  // 0x07 for four.
  cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return n;
}

}  // namespace

bool is_alnum_cp(unsigned cp) {
  if (cp < 0x80)
    return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  // Finds the first range starting after cp, so the one before it is the only candidate. This
  // needs kAlnum sorted by lo, without overlaps.
  auto it = std::upper_bound(std::begin(kAlnum), std::end(kAlnum), cp,
                             [](unsigned v, const Range& r) { return v < r.lo; });
  return it != std::begin(kAlnum) && cp <= std::prev(it)->hi;
}

std::string clean_filename(std::string_view name) {
  size_t cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  std::string out;
  size_t count = 0;
  for (size_t i = 0; i < name.size() && count < 120;) {
    unsigned cp;
    size_t n = next_cp(name, i, cp);
    if (n == 0) {
      // Skips a single byte, so a valid character right after a broken one is still found.
      ++i;
      continue;
    }
    if (is_alnum_cp(cp) || cp == '.' || cp == '_' || cp == '-' || cp == ' ') {
      out.append(name.substr(i, n));
      ++count;
    }
    i += n;
  }
  return out.empty() ? "file" : out;
}

std::string file_ext(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? "" : ascii_lower(name.substr(dot));
}

}  // namespace odx
