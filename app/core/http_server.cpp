#include "core/http_server.hpp"

#include <thread>

#include "core/handler.hpp"

namespace odx {

OdonixHTTPServer::OdonixHTTPServer(Core& core, const std::string& bind, int port, SSL_CTX* tls)
    : core_(core), listener_(listen_on(bind, port, kBacklog)), tls_(tls) {
  core_.listen_address = listener_.address;
}

OdonixHTTPServer::~OdonixHTTPServer() {
  stop();
  if (tls_) SSL_CTX_free(tls_);
}

void OdonixHTTPServer::stop() {
  if (stopping_.exchange(true)) return;
  shutdown_fd(listener_.fd);
  close_fd(listener_.fd);
  std::unique_lock<std::mutex> lk(conn_mu_);
  for (int fd : conns_) shutdown_fd(fd);
  lk.unlock();
  core_.sse_broadcast("shutdown");  // wakes event streams so they notice the closed socket
  lk.lock();
  conn_cv_.wait(lk, [&] { return conns_.empty(); });
}

void OdonixHTTPServer::serve_forever() {
  while (!stopping_) {
    std::string peer;
    int fd = accept_one(listener_.fd, peer);
    if (fd < 0) {
      if (stopping_) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // e.g. out of descriptors
      continue;
    }
    try {
      std::thread(&OdonixHTTPServer::process_request_thread, this, fd, std::move(peer)).detach();
    } catch (...) {
      close_fd(fd);  // no thread to be had: drop this connection, keep accepting
    }
  }
}

void OdonixHTTPServer::process_request_thread(int fd, std::string peer_ip) {
  {
    std::lock_guard<std::mutex> lk(conn_mu_);
    conns_.insert(fd);
  }
  struct Done {
    OdonixHTTPServer* s;
    int fd;
    ~Done() {
      std::lock_guard<std::mutex> lk(s->conn_mu_);
      s->conns_.erase(fd);
      s->conn_cv_.notify_all();
    }
  } done{this, fd};
  try {
    // The handshake runs here, never on the accepting thread, so a silent
    // client cannot hold up anyone else.
    std::unique_ptr<Stream> io =
        tls_ ? make_tls_stream(fd, std::move(peer_ip), tls_) : make_plain_stream(fd, std::move(peer_ip));
    if (!io) return;
    io->set_timeouts(kIdleTimeoutSeconds);
    std::string buf;
    char chunk[16384];
    for (;;) {
      Request req;
      size_t consumed = 0;
      ParseStatus st;
      while ((st = parse_head(buf, req, consumed)) == ParseStatus::incomplete) {
        long n = io->read_some(chunk, sizeof chunk);
        if (n <= 0) return;  // peer left or idle time-out
        buf.append(chunk, static_cast<size_t>(n));
      }
      if (st != ParseStatus::done) {
        const char* msg = st == ParseStatus::bad ? "bad request" : "request header too large";
        int status = st == ParseStatus::bad ? 400 : 431;
        std::string body = std::string("{\"error\": \"") + msg + "\"}";
        io->write_all("HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) +
                      "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        return;
      }
      buf.erase(0, consumed);
      H h(core_, req, *io, buf);
      h.handle();
      if (h.close_connection || !req.keep_alive()) return;
    }
  } catch (...) {
    // A connection's failure never reaches the process.
  }
}

}  // namespace odx
