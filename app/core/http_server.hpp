// The listening server: one thread per accepted connection, TLS optional.
#pragma once
#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

#include "core/core.hpp"
#include "core/netio.hpp"

namespace odx {

class OdonixHTTPServer {
 public:
  // Binds at once (throws with the reason when the port is taken or the
  // address is bad). tls may be nullptr; the server then speaks plain HTTP.
  OdonixHTTPServer(Core& core, const std::string& bind, int port, SSL_CTX* tls);
  ~OdonixHTTPServer();

  // Accepts until stop(); each connection runs on its own detached thread.
  void serve_forever();
  void stop();
  int port() const { return listener_.port; }
  const std::string& address() const { return listener_.address; }

  // One connection: TLS handshake when configured, then requests one after
  // another until the peer leaves, a reply closes, or 30 idle seconds pass.
  void process_request_thread(int fd, std::string peer_ip);

 private:
  Core& core_;
  Listener listener_;
  SSL_CTX* tls_;
  std::atomic<bool> stopping_{false};
  // Open connections, so that stop() can end them and wait (tests stop and
  // start servers within one process; the real process is simply ended).
  std::mutex conn_mu_;
  std::condition_variable conn_cv_;
  std::set<int> conns_;
};

inline constexpr int kBacklog = 128;
inline constexpr int kIdleTimeoutSeconds = 30;

}  // namespace odx
