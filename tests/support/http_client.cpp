/*
 * Talks HTTP/1.1 over a blocking socket without hiding the bytes. fill() does the receiving and
 * appends to buf_; read_reply(), read_until() and peer_closed() loop over it. Bytes beyond one
 * reply stay in buf_ for the next read, so a single Client can take several replies in a row. Once
 * eof_ is set, fill() no longer touches the socket.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace odx::test {

// Generous: password hashing queues behind two slots, and CI machines can be busy.
constexpr int kReplyWaitMs = 60000;

std::string Reply::header(const std::string& lname) const {
  auto it = headers.find(lname);
  return it == headers.end() ? "" : it->second;
}

Client::Client(int port, const std::string& host) {
  // A colon occurs only in IPv6 literals, so it picks the address family. Hosts must be numeric,
  // since inet_pton does not resolve names.
  fd_ = ::socket(host.find(':') != std::string::npos ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  int rc;
  if (host.find(':') != std::string::npos) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) throw std::runtime_error("connect failed");
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

void Client::send_raw(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error return instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;  // the server may close early (413); the reply still counts
    off += static_cast<size_t>(n);
  }
}

bool Client::fill(int timeout_ms) {
  if (eof_) return false;
  pollfd p{fd_, POLLIN, 0};
  // A timeout returns false but leaves eof_ unset, so silence can be told apart from a closed
  // connection.
  if (::poll(&p, 1, timeout_ms) <= 0) return false;
  char b[65536];
  ssize_t n = ::recv(fd_, b, sizeof b, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buf_.append(b, static_cast<size_t>(n));
  return true;
}

std::optional<Reply> Client::read_reply() {
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
    if (!fill(kReplyWaitMs)) return std::nullopt;
  Reply r;
  r.head = buf_.substr(0, end);
  buf_.erase(0, end + 4);
  // In "HTTP/1.1 200 OK" the version and the blank take nine characters, so the code is at 9 to
  // 11.
  r.status = std::stoi(r.head.substr(9, 3));
  size_t pos = r.head.find("\r\n");
  while (pos != std::string::npos && pos < r.head.size()) {
    size_t next = r.head.find("\r\n", pos + 2);
    // The head was cut before its final line break, so the last header finds no next one and takes
    // the rest.
    std::string line = r.head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v[0] == ' ') v.erase(0, 1);
      r.headers.emplace(name, v);
    }
    pos = next;
  }
  // Without a Content-Length the body stays empty and later bytes remain in buf_, where
  // read_until() can fetch them.
  std::string cl = r.header("content-length");
  if (!cl.empty()) {
    size_t len = std::stoul(cl);
    while (buf_.size() < len)
      if (!fill(kReplyWaitMs)) break;
    r.body = buf_.substr(0, len);
    buf_.erase(0, std::min(len, buf_.size()));
  }
  r.closed = r.header("connection") == "close";
  return r;
}

std::string Client::read_until(const std::string& until, int timeout_ms) {
  std::string got;
  // Counts rounds of at most 50 ms, not elapsed time, so steady data can end the wait early. The
  // whole buffer is handed over, including what follows the searched text.
  for (int waited = 0; waited < timeout_ms; waited += 50) {
    if (buf_.find(until) != std::string::npos) break;
    fill(50);
  }
  got.swap(buf_);
  return got;
}

bool Client::peer_closed(int timeout_ms) {
  for (int waited = 0; waited < timeout_ms && !eof_; waited += 50) fill(50);
  return eof_;
}

Reply request(int port, const std::string& method, const std::string& target, const std::string& body,
              const std::map<std::string, std::string>& headers, bool default_host) {
  Client c(port);
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  if (default_host) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& h : headers) req += h.first + ": " + h.second + "\r\n";
  // A length supplied by the caller is kept, even one that does not match the body.
  if (!body.empty() && headers.find("Content-Length") == headers.end())
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  c.send_raw(req);
  auto r = c.read_reply();
  if (!r) throw std::runtime_error("no reply to " + method + " " + target);
  return *r;
}

}  // namespace odx::test
