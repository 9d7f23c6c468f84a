/*
 * Wraps connected sockets as plain or TLS streams, and opens, accepts and closes the sockets
 * beneath them. A server calls listen_on once, accept_one per connection, then passes the
 * descriptor to make_plain_stream or make_tls_stream, which takes over closing it. Both stream
 * classes turn end of stream, time-out and error into one result: 0 from a read, false from a
 * write. They differ in write_parts, where the plain stream gathers the pieces into one call and
 * the TLS stream falls back to the base loop.
 */
#include "core/netio.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

namespace odx {

namespace {

// Returns an empty string for a family other than IPv4 or IPv6, since buf starts out empty.
std::string addr_text(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = "";
  if (sa->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  else if (sa->sa_family == AF_INET6) {
    auto* a6 = reinterpret_cast<const sockaddr_in6*>(sa);
    // A dual-stack socket reports IPv4 peers as mapped IPv6 addresses. The IPv4 part is the last 4
    // of the 16 bytes, hence the offset of 12, so a client has the same text whichever kind of
    // socket accepted it.
    if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr))
      inet_ntop(AF_INET, reinterpret_cast<const char*>(&a6->sin6_addr) + 12, buf, sizeof buf);
    else
      inet_ntop(AF_INET6, &a6->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

class PlainStream : public Stream {
 public:
  PlainStream(int fd, std::string ip) {
    fd_ = fd;
    peer_ip_ = std::move(ip);
  }
  ~PlainStream() override { close_fd(fd_); }
  long read_some(char* buf, size_t n) override {
    for (;;) {
      ssize_t r = ::recv(fd_, buf, n, 0);
      // A signal that interrupts the call is no end of stream, so the read starts over.
      if (r < 0 && errno == EINTR) continue;
      return r > 0 ? r : 0;
    }
  }
  bool write_parts(const std::vector<std::string_view>& parts) override {
    std::vector<iovec> iov;
    iov.reserve(parts.size());
    // With the empty pieces dropped, a list of nothing but empty pieces skips the loop and
    // succeeds, instead of sending 0 bytes and being taken for a failure.
    for (auto p : parts)
      if (!p.empty()) iov.push_back({const_cast<char*>(p.data()), p.size()});
    size_t at = 0;
    while (at < iov.size()) {
      msghdr m{};
      m.msg_iov = iov.data() + at;
      // The kernel refuses a message with more than IOV_MAX pieces, so longer lists go out over
      // several turns of the loop.
      m.msg_iovlen = std::min<size_t>(iov.size() - at, IOV_MAX);
      ssize_t w = ::sendmsg(fd_, &m, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      // The kernel may take only part of the data. With pieces of 5 and 10 bytes and w = 8, the
      // first is passed over, left drops to 3, and the second is trimmed to its last 7 bytes for
      // the next call.
      size_t left = static_cast<size_t>(w);
      while (at < iov.size() && left >= iov[at].iov_len) left -= iov[at++].iov_len;
      if (left > 0) {
        iov[at].iov_base = static_cast<char*>(iov[at].iov_base) + left;
        iov[at].iov_len -= left;
      }
    }
    return true;
  }
  bool write_all(const char* d, size_t n) override {
    while (n > 0) {
      // MSG_NOSIGNAL makes a closed peer show up as an error here; otherwise SIGPIPE would by
      // default end the process.
      ssize_t w = ::send(fd_, d, n, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      d += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
};

class TlsStream : public Stream {
 public:
  TlsStream(int fd, std::string ip, SSL* ssl) : ssl_(ssl) {
    fd_ = fd;
    peer_ip_ = std::move(ip);
  }
  ~TlsStream() override {
    // The SSL object goes before the descriptor it works on.
    SSL_free(ssl_);
    close_fd(fd_);
  }
  long read_some(char* buf, size_t n) override {
    // SSL_read takes an int length, so a request is capped at 1 GiB; the caller sees a short read.
    int r = SSL_read(ssl_, buf, static_cast<int>(n > 1 << 30 ? 1 << 30 : n));
    return r > 0 ? r : 0;
  }
  bool write_all(const char* d, size_t n) override {
    // An empty piece never reaches SSL_write, whose behaviour for 0 bytes is undefined.
    while (n > 0) {
      int w = SSL_write(ssl_, d, static_cast<int>(n > 1 << 30 ? 1 << 30 : n));
      if (w <= 0) return false;
      d += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

 private:
  SSL* ssl_;
};

}  // namespace

bool Stream::write_parts(const std::vector<std::string_view>& parts) {
  for (auto p : parts)
    if (!write_all(p.data(), p.size())) return false;
  return true;
}

void Stream::set_timeouts(int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::unique_ptr<Stream> make_plain_stream(int fd, std::string peer_ip) {
  return std::make_unique<PlainStream>(fd, std::move(peer_ip));
}

std::unique_ptr<Stream> make_tls_stream(int fd, std::string peer_ip, SSL_CTX* ctx) {
  // Set before the handshake so that a silent client cannot hold SSL_accept for ever. The limits
  // stay on the socket until set_timeouts replaces them.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(ctx);
  if (!ssl) {
    close_fd(fd);
    return nullptr;
  }
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) {
    // OpenSSL's error queue belongs to the thread, so entries left by this handshake could be
    // mistaken for errors of its next connection.
    ERR_clear_error();
    SSL_free(ssl);
    close_fd(fd);
    return nullptr;
  }
  return std::make_unique<TlsStream>(fd, std::move(peer_ip), ssl);
}

Listener listen_on(const std::string& bind, int port, int backlog) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  std::string port_s = std::to_string(port);
  // A null host together with AI_PASSIVE means the wildcard address, so an empty bind listens on
  // every interface.
  int rc = getaddrinfo(bind.empty() ? nullptr : bind.c_str(), port_s.c_str(), &hints, &res);
  if (rc != 0) throw std::runtime_error("cannot resolve " + bind + ": " + gai_strerror(rc));
  std::string err = "no address";
  // The first address that can be bound and listened on wins; err keeps the reason of the latest
  // failure for the final exception.
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = std::strerror(errno);
      continue;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, backlog) != 0) {
      // Read errno before close, which may overwrite it.
      err = std::strerror(errno);
      ::close(fd);
      continue;
    }
    // Ask the socket itself what it was bound to: for port 0 the kernel picks the port.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    Listener l;
    l.fd = fd;
    l.address = addr_text(reinterpret_cast<sockaddr*>(&ss));
    l.port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    freeaddrinfo(res);
    return l;
  }
  freeaddrinfo(res);
  throw std::runtime_error("cannot listen on " + bind + ":" + port_s + ": " + err);
}

int accept_one(int listen_fd, std::string& peer_ip) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
  if (fd < 0) return -1;
  int one = 1;
  // Replies go out in one write; no waiting for more bytes that never come.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  peer_ip = addr_text(reinterpret_cast<sockaddr*>(&ss));
  return fd;
}

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

void shutdown_fd(int fd) {
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

SSL_CTX* make_tls_context(const std::string& cert, const std::string& key) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) throw std::runtime_error("cannot create TLS context");
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Takes the error text before clearing the queue, frees the context and always throws, so the
  // checks below need no return of their own.
  auto fail = [&](const std::string& what) {
    unsigned long e = ERR_get_error();
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    SSL_CTX_free(ctx);
    throw std::runtime_error(what + ": " + buf);
  };
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1) fail("cannot load TLS certificate " + cert);
  if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) fail("cannot load TLS key " + key);
  if (SSL_CTX_check_private_key(ctx) != 1) fail("TLS key does not match the certificate");
  return ctx;
}

}  // namespace odx
