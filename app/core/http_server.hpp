// The listening server: one thread per accepted connection, TLS optional, at
// most kMaxConnections connections at once.
#pragma once
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "core/core.hpp"
#include "core/netio.hpp"

namespace odx {

class OdonixHTTPServer {
 public:
  // Binds at once (throws with the reason when the port is taken or the
  // address is bad). tls may be nullptr; the server then speaks plain HTTP.
  // max_connections 0 takes kMaxConnections.
  OdonixHTTPServer(Core& core, const std::string& bind, int port, SSL_CTX* tls, size_t max_connections = 0);
  ~OdonixHTTPServer();

  // Accepts until stop(); each connection runs on its own detached thread.
  // With max_connections open, the connection that has waited longest for
  // its next request is ended to make room; when every one is busy inside a
  // request, the next is accepted once one of them finishes.
  void serve_forever();
  void stop();
  int port() const { return listener_.port; }
  const std::string& address() const { return listener_.address; }
  size_t open_connections();

  // One connection, registered by the acceptor as owner: TLS handshake when
  // configured, then requests one after another until the peer leaves, a
  // reply closes, or 30 idle seconds pass.
  void process_request_thread(int fd, std::string peer_ip, uint64_t owner);

 private:
  // A connection as the acceptor sees it. Keyed by descriptor; owner tells
  // two connections apart that had the same descriptor one after the other.
  struct Slot {
    uint64_t owner = 0;
    bool waiting = false;  // for the head of its next request: may be ended
    std::chrono::steady_clock::time_point since;
  };
  void set_waiting(int fd, uint64_t owner, bool waiting);
  // Waits until a connection may be accepted; false once stopping.
  bool wait_for_room();

  Core& core_;
  Listener listener_;
  SSL_CTX* tls_;
  size_t max_connections_;
  std::atomic<bool> stopping_{false};
  // Open connections, so that the cap can be kept and stop() can end them
  // and wait (tests stop and start servers within one process; the real
  // process is simply ended).
  std::mutex conn_mu_;
  std::condition_variable conn_cv_;
  std::map<int, Slot> conns_;
  size_t active_ = 0;  // accepted and not yet finished (threads alive)
  uint64_t next_owner_ = 0;
};

inline constexpr int kBacklog = 128;
inline constexpr int kIdleTimeoutSeconds = 30;
// Each connection holds a thread. A few hundred is far beyond what a clinic's
// screens open, and keeps a flood of idle sockets from exhausting the machine.
inline constexpr size_t kMaxConnections = 256;

}  // namespace odx
