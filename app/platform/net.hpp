// The operating system's socket calls, behind one small set of functions so
// that the HTTP server's streams (core/netio) are written once. A socket is an
// int on every system: Winsock handles are small kernel handle values, and
// OpenSSL takes them as int too.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace odx::platform {

// Prepares the socket library once per process (Winsock 2.2 on Windows);
// safe to call again.
void net_startup();

// Bytes received (>0), or 0 on end of stream, time-out or error.
long sock_recv(int fd, char* buf, size_t n);
// Bytes sent (>0), or <=0 when the peer is gone or the write timed out; a
// vanished peer never raises a signal.
long sock_send(int fd, const char* data, size_t n);
// One gathered send of the pieces (empty pieces skipped): bytes sent, which
// may be fewer than the total; <=0 on failure.
long sock_sendv(int fd, const std::string_view* parts, size_t count);
// Receive and send time-outs in seconds.
void sock_set_timeouts(int fd, int seconds);
// Ends both directions, so a thread blocked on the socket wakes up.
void sock_shutdown(int fd);
void sock_close(int fd);

// Binds and listens; the socket is never inherited by child processes and
// the port cannot be shared with a second listener. Throws
// std::runtime_error with the reason. address/port: what was actually bound.
int sock_listen(const std::string& bind, int port, int backlog, std::string& address, int& bound_port);
// Next connection (no Nagle delay, not inherited), -1 on a failure.
int sock_accept(int listen_fd, std::string& peer_ip);

}  // namespace odx::platform
