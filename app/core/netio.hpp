// Sockets and TLS for the HTTP server: the one place that talks to the OS
// network API, so a Winsock port touches only this file.
#pragma once
#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace odx {

class Stream {
 public:
  virtual ~Stream() = default;
  // Bytes read (>0), or 0 on end of stream, time-out or error.
  virtual long read_some(char* buf, size_t n) = 0;
  // Writes everything; false when the peer is gone or the write timed out.
  virtual bool write_all(const char* data, size_t n) = 0;
  bool write_all(const std::string& s) { return write_all(s.data(), s.size()); }
  // Writes the pieces in order as one stream of bytes (a gathered write on
  // plain sockets, so a reply built in pieces still leaves in one call).
  virtual bool write_parts(const std::vector<std::string_view>& parts);
  // Sets the receive and send time-outs (seconds).
  void set_timeouts(int seconds);
  std::string peer_ip() const { return peer_ip_; }
  int fd() const { return fd_; }

 protected:
  int fd_ = -1;
  std::string peer_ip_;
};

// Owns the socket; closes it on destruction.
std::unique_ptr<Stream> make_plain_stream(int fd, std::string peer_ip);
// Runs the server-side handshake with a 10-second time-out; nullptr when it
// fails (the socket is then closed).
std::unique_ptr<Stream> make_tls_stream(int fd, std::string peer_ip, SSL_CTX* ctx);

struct Listener {
  int fd = -1;
  std::string address;  // the numeric address actually bound
  int port = 0;
};
// Binds and listens; throws std::runtime_error with the reason on failure.
Listener listen_on(const std::string& bind, int port, int backlog);
// Waits for the next connection; -1 on a transient failure.
int accept_one(int listen_fd, std::string& peer_ip);
void close_fd(int fd);
// Ends both directions of a socket another thread may be blocked on: its read
// returns at once (end of stream). The descriptor stays open for its owner.
void shutdown_fd(int fd);

// A TLS server context from a certificate chain file and a key file; throws
// std::runtime_error when either cannot be loaded.
SSL_CTX* make_tls_context(const std::string& cert, const std::string& key);

}  // namespace odx
