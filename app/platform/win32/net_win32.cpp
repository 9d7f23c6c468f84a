// Windows: Winsock 2.2. A listening port is taken exclusively (Windows'
// SO_REUSEADDR would let a second server bind the same port), sockets are
// not inherited by the processes the server starts, and time-outs are in
// milliseconds.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "platform/net.hpp"

namespace odx::platform {

namespace {

// Going through unsigned zero-extends the value to a 64-bit SOCKET; a negative int would otherwise
// be sign-extended into a different handle value.
SOCKET as_socket(int fd) { return static_cast<SOCKET>(static_cast<unsigned>(fd)); }

// Turns a Winsock or resolver code into the system's message with the code in brackets, or a plain
// numbered text when the system has no message. Inserts are ignored because no arguments are
// supplied for placeholders in the message.
std::string wsa_error_text(int code) {
  char* msg = nullptr;
  DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<char*>(&msg), 0, nullptr);
  std::string out = n && msg ? std::string(msg, n) : std::string();
  // FORMAT_MESSAGE_ALLOCATE_BUFFER hands over a LocalAlloc'ed buffer, already copied into out.
  if (msg) LocalFree(msg);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  return out.empty() ? "Winsock error " + std::to_string(code) : out + " (" + std::to_string(code) + ")";
}

std::string addr_text(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = "";
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    auto* a6 = reinterpret_cast<const sockaddr_in6*>(sa);
    // Mapped IPv4 addresses are printed from byte 12, where their 4 IPv4 bytes start, so they read
    // like ordinary IPv4 text.
    if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr))
      inet_ntop(AF_INET, reinterpret_cast<const char*>(&a6->sin6_addr) + 12, buf, sizeof buf);
    else
      inet_ntop(AF_INET6, &a6->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

// Maps the failure value to -1, which sock_close ignores.
int as_int(SOCKET s) { return s == INVALID_SOCKET ? -1 : static_cast<int>(s); }

}  // namespace

void net_startup() {
  static std::once_flag once;
  // If the start fails and throws, the flag stays unset and the next call tries again.
  std::call_once(once, [] {
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) throw std::runtime_error("cannot start Winsock 2.2");
  });
}

long sock_recv(int fd, char* buf, size_t n) {
  // Winsock takes an int length; capping at 1 << 30 keeps a large size_t from turning negative.
  int r = ::recv(as_socket(fd), buf, static_cast<int>(std::min<size_t>(n, 1 << 30)), 0);
  return r > 0 ? r : 0;
}

long sock_send(int fd, const char* data, size_t n) {
  // A failure comes back as SOCKET_ERROR, which is -1. A capped or partial send returns a smaller
  // count, and the caller sends the rest.
  return ::send(as_socket(fd), data, static_cast<int>(std::min<size_t>(n, 1 << 30)), 0);
}

long sock_sendv(int fd, const std::string_view* parts, size_t count) {
  // Keeps the total of one call within a long, which has 32 bits on Windows.
  constexpr size_t cap = 1u << 30;
  std::vector<WSABUF> bufs;
  bufs.reserve(count);
  size_t total = 0;
  for (size_t i = 0; i < count && total < cap; ++i) {
    if (parts[i].empty()) continue;
    WSABUF b;
    // With pieces of 700 MiB and 500 MiB, the first goes in whole and the second is cut to 324
    // MiB, which reaches the cap and ends the loop.
    b.len = static_cast<ULONG>(std::min(parts[i].size(), cap - total));  // the rest goes next call
    b.buf = const_cast<char*>(parts[i].data());
    bufs.push_back(b);
    total += b.len;
  }
  if (bufs.empty()) return 0;
  DWORD sent = 0;
  // Without an overlapped structure or completion routine the call is synchronous, so sent is
  // filled in when it returns.
  if (WSASend(as_socket(fd), bufs.data(), static_cast<DWORD>(bufs.size()), &sent, 0, nullptr, nullptr) != 0)
    return -1;
  return static_cast<long>(sent);
}

void sock_set_timeouts(int fd, int seconds) {
  // Winsock expects a DWORD of milliseconds here, not a timeval: 30 seconds becomes 30000.
  DWORD ms = static_cast<DWORD>(seconds) * 1000;
  setsockopt(as_socket(fd), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  setsockopt(as_socket(fd), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

void sock_shutdown(int fd) { ::shutdown(as_socket(fd), SD_BOTH); }

void sock_close(int fd) {
  if (fd >= 0) ::closesocket(as_socket(fd));
}

int sock_listen(const std::string& bind, int port, int backlog, std::string& address, int& bound_port) {
  // getaddrinfo fails until Winsock has been started, so this comes first.
  net_startup();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  std::string port_s = std::to_string(port);
  int rc = getaddrinfo(bind.empty() ? nullptr : bind.c_str(), port_s.c_str(), &hints, &res);
  if (rc != 0) throw std::runtime_error("cannot resolve " + bind + ": " + wsa_error_text(rc));
  std::string err = "no address";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    // Receive and send time-outs work reliably only on sockets created with the overlapped flag.
    // Inheritance is refused at creation, so a process started meanwhile cannot receive the
    // handle.
    SOCKET s = WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
      err = wsa_error_text(WSAGetLastError());
      continue;
    }
    BOOL one = TRUE;
    // Has to be set before bind to have an effect.
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
    if (::bind(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0 || ::listen(s, backlog) != 0) {
      // Read before closesocket can change the last error. The loop then tries the next address,
      // and the exception after it carries the latest text.
      err = wsa_error_text(WSAGetLastError());
      ::closesocket(s);
      continue;
    }
    sockaddr_storage ss{};
    int len = sizeof ss;
    // Reads back what was bound, since a requested port 0 is replaced by one the system picks.
    getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len);
    address = addr_text(reinterpret_cast<sockaddr*>(&ss));
    bound_port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                                : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    freeaddrinfo(res);
    return as_int(s);
  }
  freeaddrinfo(res);
  throw std::runtime_error("cannot listen on " + bind + ":" + port_s + ": " + err);
}

int sock_accept(int listen_fd, std::string& peer_ip) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  SOCKET s = ::accept(as_socket(listen_fd), reinterpret_cast<sockaddr*>(&ss), &len);
  if (s == INVALID_SOCKET) return -1;
  // accept has no flag against inheritance, so it is switched off on the new handle right
  // afterwards.
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  BOOL one = TRUE;
  // Replies go out in one write; no waiting for more bytes that never come.
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  peer_ip = addr_text(reinterpret_cast<sockaddr*>(&ss));
  return as_int(s);
}

}  // namespace odx::platform
