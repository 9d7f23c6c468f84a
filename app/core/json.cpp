/*
 * Reads JSON text into records under limits and writes records back as text. For reading,
 * parse_json lets the library's event reader drive a BoundedBuilder, which keeps a stack of the
 * open containers and ends the reading by returning false from an event; the reason it stored then
 * becomes a JsonRefused. For writing, dump_to walks a record recursively and appends to one
 * string, leaving text to dump_string and reals to fmt_real. Reader and writer share no state. One
 * UTF-8 decoder serves both the validity check and the string writer.
 */
#include "core/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>
#include <unordered_map>
#include <vector>

namespace odx {

namespace {

const char kHex[] = "0123456789abcdef";

void put_u16(std::string& out, unsigned cp) {
  out += "\\u";
  out += kHex[(cp >> 12) & 15];
  out += kHex[(cp >> 8) & 15];
  out += kHex[(cp >> 4) & 15];
  out += kHex[cp & 15];
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
size_t utf8_seq(std::string_view s, size_t i, unsigned& cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  unsigned min;
  if (c < 0x80) { cp = c; return 1; }
  // The lead byte gives the length and the top bits of the code point; min is the smallest value
  // that needs this length, used below to reject overlong forms.
  if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; min = 0x80; }
  else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; min = 0x800; }
  else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; min = 0x10000; }
  else return 0;
  // A sequence cut off by the end of the text is invalid; this also keeps the loop below inside s.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (cc & 0x3F);
  }
  // C0 80 would decode to 0, which is below 0x80 and so refused as overlong.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Builds a record from the reader's events, under the limits. The stock
// builder finds each key of an object by walking its members, which makes a
// wide object quadratic; here objects past a few members get a hash index of
// their keys while they are being read.
class BoundedBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;
  using Members = Json::object_t::Container;

  // Keeps references to both arguments, so they must outlive the builder. The reserve is capped
  // because a caller may set a very large depth.
  BoundedBuilder(Json& root, const JsonLimits& lim) : root_(root), lim_(lim) {
    stack_.reserve(std::min<size_t>(lim.max_depth, 64));
  }

  bool null() { return place(Json(nullptr)) != nullptr; }
  bool boolean(bool b) { return place(Json(b)) != nullptr; }
  bool number_integer(number_integer_t v) { return place(Json(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return place(Json(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t&) { return place(Json(v)) != nullptr; }
  // The reader clears its buffer before the next token: the text can be taken.
  bool string(string_t& s) { return place(Json(std::move(s))) != nullptr; }
  bool binary(binary_t&) { return refuse(JsonRefused::syntax); }
  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  // The finished container already sits in its parent, so closing it only drops the frame.
  bool end_object() { stack_.pop_back(); return true; }
  bool end_array() { stack_.pop_back(); return true; }
  // Runs before the member's value arrives and settles where place() will put it: dup is the
  // position of an earlier member of that name, or kNone to append.
  bool key(string_t& k) {
    Frame& f = stack_.back();
    Members& m = members(*f.v);
    f.dup = kNone;
    if (f.index) {
      auto it = f.index->find(k);
      if (it != f.index->end()) f.dup = it->second;
    } else {
      for (size_t i = 0; i < m.size(); ++i)
        if (m[i].first == k) {
          f.dup = i;
          break;
        }
    }
    if (f.dup == kNone) {
      // Only a new name counts against the width; a repeated one replaces a value and adds no
      // member.
      if (m.size() >= lim_.max_members) return refuse(JsonRefused::too_wide);
      // The first 16 members are found by scanning. When a 17th name arrives, the index is filled
      // with the 16 present, and from then on each lookup goes through it.
      if (!f.index && m.size() >= kIndexFrom) {
        f.index = std::make_unique<std::unordered_map<std::string, size_t>>();
        f.index->reserve(m.size() * 2);
        for (size_t i = 0; i < m.size(); ++i) f.index->emplace(m[i].first, i);
      }
      // m.size() is the position place() will append at. The key is copied here, so this must come
      // before it is moved away below.
      if (f.index) f.index->emplace(k, m.size());
    }
    f.key = std::move(k);
    return true;
  }
  // Reports through the return value instead of throwing, so bad syntax leaves parse_json the same
  // way as a passed limit.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return refuse(JsonRefused::syntax);
  }

  JsonRefused::Kind failure() const { return failure_; }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);
  static constexpr size_t kIndexFrom = 16;
  // One open container. The index stays null for arrays and for small objects.
  struct Frame {
    Json* v;
    std::string key;  // of the member whose value comes next
    size_t dup = kNone;
    std::unique_ptr<std::unordered_map<std::string, size_t>> index;
  };

  // Gives the plain vector beneath the ordered map. Appending to it skips the map's own search for
  // the key, so key() must have shown that the name is new.
  static Members& members(Json& obj) { return obj.get_ref<Json::object_t&>(); }

  bool refuse(JsonRefused::Kind k) {
    failure_ = k;
    return false;
  }

  bool open(Json::value_t t) {
    // Checked before the container is added: with a depth of 32, the 33rd nested one is refused.
    if (stack_.size() >= lim_.max_depth) return refuse(JsonRefused::too_deep);
    // Placed first and pushed after, because place() puts values into the frame on top, which must
    // still be the parent.
    Json* v = place(Json(t));
    if (!v) return false;
    stack_.push_back(Frame{v, {}, kNone, nullptr});
    return true;
  }

  // Puts a value where the reader stands; the address stays valid while the
  // value is open, since nothing is added to its parent meanwhile.
  Json* place(Json&& v) {
    // Counts scalars and containers alike, and also a value that replaces an earlier one, so
    // repeating a key does not get round the limit.
    if (++values_ > lim_.max_values) {
      refuse(JsonRefused::too_many);
      return nullptr;
    }
    // No open container means this value is the document itself.
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& f = stack_.back();
    if (f.v->is_array()) {
      auto& a = f.v->get_ref<Json::array_t&>();
      a.push_back(std::move(v));
      return &a.back();
    }
    Members& m = members(*f.v);
    // The member keeps its first position and takes the new value: {"a":1,"b":2,"a":3} ends as a =
    // 3, b = 2.
    if (f.dup != kNone) {
      m[f.dup].second = std::move(v);
      return &m[f.dup].second;
    }
    m.emplace_back(std::move(f.key), std::move(v));
    return &m.back().second;
  }

  Json& root_;
  const JsonLimits& lim_;
  std::vector<Frame> stack_;
  size_t values_ = 0;
  JsonRefused::Kind failure_ = JsonRefused::syntax;
};

}  // namespace

Json parse_json(std::string_view text, const JsonLimits& limits) {
  Json root;
  BoundedBuilder b(root, limits);
  // The last two arguments make trailing text an error and do not allow comments. A partly built
  // root is dropped when one of the throws below leaves the function.
  if (!Json::sax_parse(text.begin(), text.end(), &b, nlohmann::detail::input_format_t::json, true, false)) {
    switch (b.failure()) {
      case JsonRefused::too_deep: throw JsonRefused(JsonRefused::too_deep, "nested too deeply");
      case JsonRefused::too_wide: throw JsonRefused(JsonRefused::too_wide, "too many members in one object");
      case JsonRefused::too_many: throw JsonRefused(JsonRefused::too_many, "too many values");
      default: throw JsonRefused(JsonRefused::syntax, "not valid JSON");
    }
  }
  return root;
}

// Steps by whole sequences and stops at the first invalid one; empty text is valid.
bool valid_utf8(std::string_view s) {
  unsigned cp;
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_seq(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Each pass either copies a run of plain bytes or handles the single character that ended it, so i
// always advances.
void dump_string(std::string& out, std::string_view s, JsonAscii ascii) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Bytes written as they stand go out as one piece: most text has nothing
    // to escape, so the long lists copy runs instead of appending byte by byte.
    size_t run = i;
    while (run < s.size()) {
      unsigned char b = static_cast<unsigned char>(s[run]);
      if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
        ++run;
      } else if (b >= 0x80 && ascii == JsonAscii::raw) {
        unsigned cp;
        size_t n = utf8_seq(s, run, cp);
        // An invalid sequence ends the run, so that its first byte is replaced further down.
        if (n == 0) break;
        run += n;
      } else {
        break;
      }
    }
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            if (c == 0x7F && ascii == JsonAscii::raw) out += static_cast<char>(c);
            else put_u16(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    unsigned cp;
    size_t n = utf8_seq(s, i, cp);
    if (n == 0) {  // never write invalid UTF-8: a browser would refuse the whole reply
      cp = 0xFFFD;
      // Only one byte is skipped, so good text right after a broken lead byte survives: C3
      // followed by "(" gives U+FFFD and then "(".
      n = 1;
      if (ascii == JsonAscii::raw) { out += "\xEF\xBF\xBD"; i += n; continue; }
    } else if (ascii == JsonAscii::raw) {
      out.append(s.data() + i, n);
      i += n;
      continue;
    }
    if (cp >= 0x10000) {
      // For U+1F600, v is 0xF600: its upper ten bits give D83D and its lower ten give DE00.
      unsigned v = cp - 0x10000;
      put_u16(out, 0xD800 + (v >> 10));
      put_u16(out, 0xDC00 + (v & 0x3FF));
    } else {
      put_u16(out, cp);
    }
    i += n;
  }
  out += '"';
}

std::string fmt_real(double d) {
  // These have no exponent, and the layout below relies on finding an 'e'.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  // Negative zero also equals 0, so only signbit can tell the two apart.
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  // Shortest digits that read back to the same double, then laid out the way
  // the clinic's reports always showed reals: fixed between 1e-4 and 1e16.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);
  bool neg = sci[0] == '-';
  if (neg) sci.remove_prefix(1);
  // The text is split into bare digits and a decimal exponent: 150 arrives as "1.5e+02" and leaves
  // "15" and 2.
  size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits += c;
  int exp = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  std::string out = neg ? "-" : "";
  if (exp >= -4 && exp < 16) {
    // 0.00015 has digits "15" and exponent -4, so three zeros follow the point.
    if (exp < 0) {
      out += "0.";
      out.append(static_cast<size_t>(-exp - 1), '0');
      out += digits;
    } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
      out += digits;
      out.append(exp + 1 - digits.size(), '0');
      out += ".0";
    } else {
      // The point falls within the digits: "12325" with exponent 2 becomes "123.25".
      out += digits.substr(0, exp + 1);
      out += '.';
      out += digits.substr(exp + 1);
    }
  } else {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    char eb[16];
    // The exponent has a sign and at least two digits, as in "1e-05" or "1.5e+16".
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += eb;
  }
  return out;
}

// Appends and never clears out, so nested values share one buffer. It calls itself once per level
// of nesting.
void dump_to(std::string& out, const Json& v, JsonAscii ascii) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: {
      char b[24];
      auto r = std::to_chars(b, b + sizeof b, v.get<int64_t>());
      out.append(b, r.ptr);
      break;
    }
    // Kept apart from the signed case so that values above the int64_t maximum are written in
    // full.
    case Json::value_t::number_unsigned: {
      char b[24];
      auto r = std::to_chars(b, b + sizeof b, v.get<uint64_t>());
      out.append(b, r.ptr);
      break;
    }
    case Json::value_t::number_float: out += fmt_real(v.get<double>()); break;
    case Json::value_t::string: dump_string(out, v.get_ref<const std::string&>(), ascii); break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        dump_to(out, e, ascii);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        dump_string(out, it.key(), ascii);
        out += ": ";
        dump_to(out, it.value(), ascii);
      }
      out += '}';
      break;
    }
    // JSON text has no form for binary data, so null keeps the output well formed at this spot.
    case Json::value_t::binary: out += "null"; break;
    case Json::value_t::discarded: break;
  }
}

std::string dump(const Json& v, JsonAscii ascii) {
  std::string out;
  out.reserve(64);
  dump_to(out, v, ascii);
  return out;
}

}  // namespace odx
