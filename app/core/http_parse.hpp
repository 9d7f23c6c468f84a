// HTTP/1.1 request heads: a small parser of our own, so that every framing
// rule (repeated lengths, any transfer coding) is ours to answer.
#pragma once
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace odx {

struct Request {
  std::string method, target, version;
  // Header names lower-cased, values with surrounding blanks removed, in order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First value of a header, or nullptr.
  const std::string* header(std::string_view lname) const;
  size_t header_count(std::string_view lname) const;
  // Whether the connection may carry another request after this one.
  bool keep_alive() const;
};

enum class ParseStatus { incomplete, done, bad, too_large };

inline constexpr size_t kMaxHead = 65536;
inline constexpr size_t kMaxHeaders = 100;

// Parses the request line and headers at the start of buf. On done, consumed
// is the length of the head (the body follows). bad: malformed; too_large:
// the head exceeds kMaxHead or kMaxHeaders.
ParseStatus parse_head(std::string_view buf, Request& req, size_t& consumed);

using QueryMap = std::map<std::string, std::vector<std::string>>;

// Splits a target into path and query; the path stays as sent.
void split_target(const std::string& target, std::string& path, std::string& query);
// key=value pairs, '+' as space and %XX decoded; keys with empty values dropped.
QueryMap parse_query(std::string_view q);
std::string percent_decode(std::string_view s, bool plus_is_space);

const char* reason_phrase(int status);

}  // namespace odx
