/*
 * Turns received bytes into a Request and takes targets and queries apart. parse_head keeps no
 * state between calls: while it answers incomplete, the server appends more bytes and calls it
 * again on the whole buffer, and after done it erases the consumed bytes, so what is left starts
 * with the body. Header names are stored in lower case, and the lookups in Request compare bytes
 * exactly on that ground. Percent-decoding comes last, after a query has been cut at its
 * separators, so an encoded separator stays part of its key or value.
 */
#include "core/http_parse.hpp"

#include <cstring>

namespace odx {

namespace {

bool is_tchar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower: 'A' is 0x41 and becomes 0x61, 'a'.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // strchr also finds the terminating zero of its list, so a NUL byte has to be ruled out
  // separately.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

std::string_view strip(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// Returns -1 for anything but a hex digit; percent_decode tests for that before it does arithmetic
// with the result.
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// lname must be lower case already, or nothing matches. The pointer leads into headers and holds
// only until that list changes.
const std::string* Request::header(std::string_view lname) const {
  for (const auto& h : headers)
    if (h.first == lname) return &h.second;
  return nullptr;
}

// Counts repeated lines of one name, which header() hides by stopping at the first.
size_t Request::header_count(std::string_view lname) const {
  size_t n = 0;
  for (const auto& h : headers)
    if (h.first == lname) ++n;
  return n;
}

bool Request::keep_alive() const {
  std::string conn;
  if (const std::string* c = header("connection")) {
    for (char ch : *c) conn += static_cast<char>((ch >= 'A' && ch <= 'Z') ? ch + 32 : ch);
  }
  // "close" is tested first, so it wins over the version and over a "keep-alive" in the same
  // value. Without it, HTTP/1.1 stays open by default and HTTP/1.0 only on request.
  if (conn.find("close") != std::string::npos) return false;
  if (version == "HTTP/1.1") return true;
  return conn.find("keep-alive") != std::string::npos;
}

// Finds the end of the head first and reads the lines only once all are there. consumed is set on
// done alone; after bad or too_large, req may be partly filled.
ParseStatus parse_head(std::string_view buf, Request& req, size_t& consumed) {
  // Blank lines before a request are skipped, as servers usually do; they
  // count against the head limit like any other byte of the head.
  size_t skipped = 0;
  for (;;) {
    if (buf.size() - skipped >= 1 && buf[skipped] == '\n') {
      skipped += 1;
    } else if (buf.size() - skipped >= 2 && buf[skipped] == '\r' && buf[skipped + 1] == '\n') {
      skipped += 2;
    } else {
      break;
    }
    if (skipped > kMaxHead) return ParseStatus::too_large;
  }
  if (buf.size() - skipped == 1 && buf[skipped] == '\r')  // the rest of a blank line may follow
    return ParseStatus::incomplete;
  // Find the end of the head: an empty line (CRLF or a bare LF).
  size_t end = std::string_view::npos, pos = skipped;
  while (pos < buf.size()) {
    size_t nl = buf.find('\n', pos);
    if (nl == std::string_view::npos) break;
    size_t len = nl - pos;
    if (len == 0 || (len == 1 && buf[pos] == '\r')) {
      end = nl + 1;
      break;
    }
    pos = nl + 1;
  }
  // With no empty line yet, exactly 65536 bytes may still wait for more; one byte beyond that is
  // refused, which bounds what a caller buffers for a head that never ends.
  if (end == std::string_view::npos) return buf.size() > kMaxHead ? ParseStatus::too_large : ParseStatus::incomplete;
  // A single read can bring the end of the head together with the bytes that pass the limit, so
  // the size is checked here too.
  if (end > kMaxHead) return ParseStatus::too_large;

  req.headers.clear();
  size_t lineno = 0;
  pos = skipped;
  while (pos < end) {
    // Always finds a newline, since end lies just past one.
    size_t nl = buf.find('\n', pos);
    std::string_view line = buf.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    if (lineno++ == 0) {
      // Exactly two spaces are allowed. In "GET /a HTTP/1.1" they stand at 3 and 6, giving "GET",
      // "/a" and "HTTP/1.1".
      size_t s1 = line.find(' ');
      if (s1 == std::string_view::npos) return ParseStatus::bad;
      size_t s2 = line.find(' ', s1 + 1);
      if (s2 == std::string_view::npos || line.find(' ', s2 + 1) != std::string_view::npos)
        return ParseStatus::bad;
      std::string_view m = line.substr(0, s1), t = line.substr(s1 + 1, s2 - s1 - 1),
                       v = line.substr(s2 + 1);
      if (m.empty() || t.empty()) return ParseStatus::bad;
      for (char c : m)
        if (!is_tchar(static_cast<unsigned char>(c))) return ParseStatus::bad;
      for (char c : t)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return ParseStatus::bad;
      if (v != "HTTP/1.1" && v != "HTTP/1.0") return ParseStatus::bad;
      req.method.assign(m);
      req.target.assign(t);
      req.version.assign(v);
      continue;
    }
    if (line.front() == ' ' || line.front() == '\t') return ParseStatus::bad;  // folded lines
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return ParseStatus::bad;
    std::string name;
    name.reserve(colon);
    for (size_t i = 0; i < colon; ++i) {
      unsigned char c = static_cast<unsigned char>(line[i]);
      // A blank is no name character, so "Host : x" is refused rather than read as "Host".
      if (!is_tchar(c)) return ParseStatus::bad;
      name += static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
    }
    std::string_view value = strip(line.substr(colon + 1));
    for (char c : value)
      if (c == '\0') return ParseStatus::bad;
    // Checked before adding: 100 headers pass and the next one is refused.
    if (req.headers.size() >= kMaxHeaders) return ParseStatus::too_large;
    req.headers.emplace_back(std::move(name), std::string(value));
  }
  consumed = end;
  return ParseStatus::done;
}

// Cuts at the first '?'; later ones belong to the query. A fragment is removed from the path here,
// while one in the query is left for parse_query.
void split_target(const std::string& target, std::string& path, std::string& query) {
  size_t q = target.find('?');
  if (q == std::string::npos) {
    path = target;
    query.clear();
  } else {
    path = target.substr(0, q);
    query = target.substr(q + 1);
  }
  size_t h = path.find('#');
  if (h != std::string::npos) path.resize(h);
}

// Never fails: a '%' without two hex digits after it is copied as it stands. The result may hold
// any byte value, zero included.
std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+' && plus_is_space) {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, 'A'. Output is not scanned again, so "%2B" yields a real '+'
      // even when plus means space.
      out += static_cast<char>(hexval(s[i + 1]) * 16 + hexval(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// "a=1&b=&a=2&c" gives only a, with the values "1" and "2" in the order sent.
QueryMap parse_query(std::string_view q) {
  QueryMap out;
  size_t h = q.find('#');
  if (h != std::string_view::npos) q = q.substr(0, h);
  while (!q.empty()) {
    size_t amp = q.find('&');
    // Without a further '&', amp is npos and substr takes all that remains.
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;  // no value: dropped like an empty one
    std::string v = percent_decode(pair.substr(eq + 1), true);
    if (v.empty()) continue;
    out[percent_decode(pair.substr(0, eq), true)].push_back(std::move(v));
  }
  return out;
}

// Returns string literals, so the caller frees nothing, and never nullptr: a status not listed
// still gets a phrase for its status line.
const char* reason_phrase(int s) {
  switch (s) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

}  // namespace odx
