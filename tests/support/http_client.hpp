// A plain socket client for tests: sends exact bytes, reads exact replies.
#pragma once
#include <map>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace odx::test {

struct Reply {
  int status = 0;
  std::string head;  // status line and headers as received
  std::multimap<std::string, std::string> headers;  // lower-case names
  std::string body;
  bool closed = false;  // the server closed the connection after this reply
  std::string header(const std::string& lname) const;
  Json json() const { return Json::parse(body); }
};

class Client {
 public:
  Client(int port, const std::string& host = "127.0.0.1");
  ~Client();
  Client(const Client&) = delete;
  void send_raw(const std::string& bytes);
  // Reads one reply (Content-Length framed, or until the peer closes).
  std::optional<Reply> read_reply();
  // Reads whatever arrives until `until` appears or timeout_ms pass.
  std::string read_until(const std::string& until, int timeout_ms);
  // Whether the server has closed the connection (waits up to timeout_ms).
  bool peer_closed(int timeout_ms);
  int fd() const { return fd_; }

 private:
  bool fill(int timeout_ms);
  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

// One request over a fresh connection. Host defaults to 127.0.0.1:<port>.
Reply request(int port, const std::string& method, const std::string& target,
              const std::string& body = "", const std::map<std::string, std::string>& headers = {},
              bool default_host = true);

}  // namespace odx::test
