#include "core/http_server.hpp"

#include <thread>

#include "core/handler.hpp"

namespace odx {

OdonixHTTPServer::OdonixHTTPServer(Core& core, const std::string& bind, int port, SSL_CTX* tls,
                                   size_t max_connections)
    : core_(core),
      listener_(listen_on(bind, port, kBacklog)),
      tls_(tls),
      max_connections_(max_connections ? max_connections : kMaxConnections) {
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
  for (const auto& c : conns_) shutdown_fd(c.first);
  conn_cv_.notify_all();
  lk.unlock();
  core_.sse_broadcast("shutdown");  // wakes event streams so they notice the closed socket
  lk.lock();
  conn_cv_.wait(lk, [&] { return active_ == 0; });
}

size_t OdonixHTTPServer::open_connections() {
  std::lock_guard<std::mutex> lk(conn_mu_);
  return active_;
}

bool OdonixHTTPServer::wait_for_room() {
  std::unique_lock<std::mutex> lk(conn_mu_);
  while (!stopping_ && active_ >= max_connections_) {
    // Make room by ending the connection that has waited longest for its
    // next request: a client in the middle of a request is never cut off.
    auto oldest = conns_.end();
    for (auto it = conns_.begin(); it != conns_.end(); ++it)
      if (it->second.waiting && (oldest == conns_.end() || it->second.since < oldest->second.since)) oldest = it;
    if (oldest != conns_.end()) {
      oldest->second.waiting = false;  // ended once; its thread leaves soon
      shutdown_fd(oldest->first);
    }
    conn_cv_.wait_for(lk, std::chrono::milliseconds(oldest != conns_.end() ? 20 : 200));
  }
  if (stopping_) return false;
  ++active_;
  return true;
}

void OdonixHTTPServer::serve_forever() {
  while (!stopping_) {
    if (!wait_for_room()) break;
    std::string peer;
    int fd = accept_one(listener_.fd, peer);
    if (fd < 0) {
      {
        std::lock_guard<std::mutex> lk(conn_mu_);
        --active_;
        conn_cv_.notify_all();
      }
      if (stopping_) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // e.g. out of descriptors
      continue;
    }
    // Registered here, in the order of arrival, as waiting for its first
    // request: which connection has waited longest never depends on when
    // its thread first gets to run.
    uint64_t owner;
    {
      std::lock_guard<std::mutex> lk(conn_mu_);
      owner = ++next_owner_;
      conns_[fd] = Slot{owner, true, std::chrono::steady_clock::now()};
    }
    try {
      std::thread(&OdonixHTTPServer::process_request_thread, this, fd, std::move(peer), owner).detach();
    } catch (...) {
      close_fd(fd);  // no thread to be had: drop this connection, keep accepting
      std::lock_guard<std::mutex> lk(conn_mu_);
      auto it = conns_.find(fd);
      if (it != conns_.end() && it->second.owner == owner) conns_.erase(it);
      --active_;
      conn_cv_.notify_all();
    }
  }
}

void OdonixHTTPServer::set_waiting(int fd, uint64_t owner, bool waiting) {
  std::lock_guard<std::mutex> lk(conn_mu_);
  auto it = conns_.find(fd);
  if (it == conns_.end() || it->second.owner != owner) return;
  // A wait already under way keeps its start (the first one starts at the accept).
  if (waiting && !it->second.waiting) it->second.since = std::chrono::steady_clock::now();
  it->second.waiting = waiting;
}

// Runs on a thread the acceptor counted in active_ before starting it.
void OdonixHTTPServer::process_request_thread(int fd, std::string peer_ip, uint64_t owner) {
  {
    std::lock_guard<std::mutex> lk(conn_mu_);
    if (stopping_) shutdown_fd(fd);  // stop() came between the accept and this thread
  }
  std::unique_ptr<Stream> io;
  // Declared after io, so it runs first: the slot is gone before the
  // descriptor is closed and can be handed to a new connection.
  struct Done {
    OdonixHTTPServer* s;
    int fd;
    uint64_t owner;
    ~Done() {
      std::lock_guard<std::mutex> lk(s->conn_mu_);
      auto it = s->conns_.find(fd);
      if (it != s->conns_.end() && it->second.owner == owner) s->conns_.erase(it);
      --s->active_;
      s->conn_cv_.notify_all();
    }
  } done{this, fd, owner};
  try {
    // The handshake runs here, never on the accepting thread, so a silent
    // client cannot hold up anyone else.
    io = tls_ ? make_tls_stream(fd, std::move(peer_ip), tls_) : make_plain_stream(fd, std::move(peer_ip));
    if (!io) return;
    io->set_timeouts(kIdleTimeoutSeconds);
    std::string buf;
    char chunk[16384];
    for (;;) {
      Request req;
      size_t consumed = 0;
      ParseStatus st;
      bool waiting = false;
      while ((st = parse_head(buf, req, consumed)) == ParseStatus::incomplete) {
        if (!waiting) set_waiting(fd, owner, waiting = true);
        long n = io->read_some(chunk, sizeof chunk);
        if (n <= 0) return;  // peer left, idle time-out, or ended to make room
        buf.append(chunk, static_cast<size_t>(n));
      }
      if (waiting) set_waiting(fd, owner, false);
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
