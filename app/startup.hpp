// The start-up sequence of the server process, shared by main and the tests:
// the core plus every component, wired by components.cpp beside it.
#pragma once
#include <memory>
#include <ostream>
#include <string>

#include "core/core.hpp"
#include "core/http_server.hpp"

namespace odx {

class Server {
 public:
  // Process start: folders made (throws when they cannot be), health "unchecked".
  explicit Server(Config cfg);
  ~Server();

  // Components, database, health check, bind, TLS, workers, then the
  // start-up line on out. Throws when any of these fails.
  void start(std::ostream& out);
  // Serves until stop() (never returns in the real process).
  void serve();
  void stop();

  Core& core() { return *core_; }
  int port() const { return http_->port(); }
  const std::string& scheme() const { return scheme_; }

 private:
  std::unique_ptr<Core> core_;
  std::unique_ptr<OdonixHTTPServer> http_;
  std::string scheme_ = "http";
};

}  // namespace odx
