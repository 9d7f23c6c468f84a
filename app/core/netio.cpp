#include "core/netio.hpp"

#include <openssl/err.h>

#include <algorithm>
#include <stdexcept>

#include "platform/net.hpp"

namespace odx {

namespace {

class PlainStream : public Stream {
 public:
  PlainStream(int fd, std::string ip) {
    fd_ = fd;
    peer_ip_ = std::move(ip);
  }
  ~PlainStream() override { close_fd(fd_); }
  long read_some(char* buf, size_t n) override { return platform::sock_recv(fd_, buf, n); }
  bool write_parts(const std::vector<std::string_view>& parts) override {
    std::vector<std::string_view> left(parts.begin(), parts.end());
    size_t at = 0;
    while (at < left.size()) {
      long w = platform::sock_sendv(fd_, left.data() + at, left.size() - at);
      if (w <= 0) {
        // nothing but empty pieces left is success; anything else a failure
        while (at < left.size() && left[at].empty()) ++at;
        if (at == left.size()) return true;
        return false;
      }
      size_t done = static_cast<size_t>(w);
      while (at < left.size() && done >= left[at].size()) done -= left[at++].size();
      if (done > 0) left[at].remove_prefix(done);
    }
    return true;
  }
  bool write_all(const char* d, size_t n) override {
    while (n > 0) {
      long w = platform::sock_send(fd_, d, n);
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
    SSL_free(ssl_);
    close_fd(fd_);
  }
  long read_some(char* buf, size_t n) override {
    int r = SSL_read(ssl_, buf, static_cast<int>(n > 1 << 30 ? 1 << 30 : n));
    return r > 0 ? r : 0;
  }
  bool write_all(const char* d, size_t n) override {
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

void Stream::set_timeouts(int seconds) { platform::sock_set_timeouts(fd_, seconds); }

std::unique_ptr<Stream> make_plain_stream(int fd, std::string peer_ip) {
  return std::make_unique<PlainStream>(fd, std::move(peer_ip));
}

std::unique_ptr<Stream> make_tls_stream(int fd, std::string peer_ip, SSL_CTX* ctx) {
  platform::sock_set_timeouts(fd, 10);
  SSL* ssl = SSL_new(ctx);
  if (!ssl) {
    close_fd(fd);
    return nullptr;
  }
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) {
    ERR_clear_error();
    SSL_free(ssl);
    close_fd(fd);
    return nullptr;
  }
  return std::make_unique<TlsStream>(fd, std::move(peer_ip), ssl);
}

Listener listen_on(const std::string& bind, int port, int backlog) {
  Listener l;
  l.fd = platform::sock_listen(bind, port, backlog, l.address, l.port);
  return l;
}

int accept_one(int listen_fd, std::string& peer_ip) { return platform::sock_accept(listen_fd, peer_ip); }

void shutdown_fd(int fd) { platform::sock_shutdown(fd); }

void close_fd(int fd) { platform::sock_close(fd); }

SSL_CTX* make_tls_context(const std::string& cert, const std::string& key) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) throw std::runtime_error("cannot create TLS context");
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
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
