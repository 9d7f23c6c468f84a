/*
 * Opens listening sockets, accepts connections and moves bytes over blocking descriptors that the
 * caller owns and ends with sock_close. Set-up failures in sock_listen are thrown, while the
 * transfer calls report trouble through their return value. Calls interrupted by a signal are
 * repeated inside the transfer functions, so callers do not see EINTR.
 */
#ifndef _WIN32
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "platform/net.hpp"

namespace odx::platform {

namespace {

std::string addr_text(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = "";
  if (sa->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  else if (sa->sa_family == AF_INET6) {
    auto* a6 = reinterpret_cast<const sockaddr_in6*>(sa);
    // An IPv4 peer on an IPv6 socket has a mapped address: 12 prefix bytes, then the 4 IPv4 bytes.
    // Printing from offset 12 gives the usual dotted form, the same text an IPv4 socket would
    // give.
    if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr))
      inet_ntop(AF_INET, reinterpret_cast<const char*>(&a6->sin6_addr) + 12, buf, sizeof buf);
    else
      inet_ntop(AF_INET6, &a6->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

}  // namespace

void net_startup() {}

long sock_recv(int fd, char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::recv(fd, buf, n, 0);
    if (r < 0 && errno == EINTR) continue;
    return r > 0 ? static_cast<long>(r) : 0;
  }
}

long sock_send(int fd, const char* data, size_t n) {
  for (;;) {
    // Without MSG_NOSIGNAL a closed peer would raise SIGPIPE; with it the call returns -1.
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    return static_cast<long>(w);
  }
}

long sock_sendv(int fd, const std::string_view* parts, size_t count) {
  std::vector<iovec> iov;
  iov.reserve(std::min<size_t>(count, IOV_MAX));
  // sendmsg rejects lists longer than IOV_MAX, so gathering stops there. Empty pieces do not use
  // up a slot. Pieces left out show up as a short count, and the caller continues from that point.
  for (size_t i = 0; i < count && iov.size() < IOV_MAX; ++i)
    if (!parts[i].empty()) iov.push_back({const_cast<char*>(parts[i].data()), parts[i].size()});
  if (iov.empty()) return 0;
  msghdr m{};
  m.msg_iov = iov.data();
  m.msg_iovlen = iov.size();
  for (;;) {
    ssize_t w = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    return static_cast<long>(w);
  }
}

void sock_set_timeouts(int fd, int seconds) {
  // Zero seconds switches the time-outs off. An expired receive makes recv fail, which sock_recv
  // returns as 0.
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void sock_shutdown(int fd) { ::shutdown(fd, SHUT_RDWR); }

void sock_close(int fd) {
  if (fd >= 0) ::close(fd);
}

int sock_listen(const std::string& bind, int port, int backlog, std::string& address, int& bound_port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With a null host, AI_PASSIVE yields the wildcard address, so an empty bind listens on all
  // interfaces.
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  std::string port_s = std::to_string(port);
  int rc = getaddrinfo(bind.empty() ? nullptr : bind.c_str(), port_s.c_str(), &hints, &res);
  if (rc != 0) throw std::runtime_error("cannot resolve " + bind + ": " + gai_strerror(rc));
  std::string err = "no address";
  // Candidates are tried in the resolver's order and the first that binds and listens wins. err
  // keeps the latest failure for the exception.
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = std::strerror(errno);
      continue;
    }
    // On POSIX this only skips TIME_WAIT; a second live listener still fails.
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, backlog) != 0) {
      err = std::strerror(errno);
      ::close(fd);
      continue;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // Port 0 lets the kernel choose a free port, so the real one has to be read back from the
    // socket.
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    address = addr_text(reinterpret_cast<sockaddr*>(&ss));
    bound_port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                                : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    freeaddrinfo(res);
    return fd;
  }
  freeaddrinfo(res);
  throw std::runtime_error("cannot listen on " + bind + ":" + port_s + ": " + err);
}

int sock_accept(int listen_fd, std::string& peer_ip) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // accept4 sets close-on-exec as the descriptor is created, leaving no moment in which a fork on
  // another thread could pass it on.
  int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
  if (fd < 0) return -1;
  int one = 1;
  // Replies go out in one write; no waiting for more bytes that never come.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  peer_ip = addr_text(reinterpret_cast<sockaddr*>(&ss));
  return fd;
}

}  // namespace odx::platform
#endif
