// The one HTTP client for every outgoing call (sync hub, messaging gateways,
// update server). A call never throws for a network fault: the transfer
// library's error code says what went wrong, so callers tell "unreachable"
// apart from an answer they did not like without reading message texts.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace odx {

struct HttpOutRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  long timeout_s = 60;
  // Largest answer body kept; a longer one ends the transfer as an error.
  size_t max_answer = 64u * 1024 * 1024;
};

struct HttpOutReply {
  int curl_code = 0;   // 0: an HTTP answer arrived (whatever its status)
  long status = 0;     // HTTP status, 0 when none arrived
  std::string body;
  std::string error;   // the transfer library's text for curl_code
  std::string reason;  // the status line's reason phrase, when one came
  // Could not reach the other side or lost it midway: name resolution,
  // connect, time-out, send/receive failures, an empty or cut answer.
  bool network_failure() const;
};

HttpOutReply http_out(const HttpOutRequest& req);

}  // namespace odx
