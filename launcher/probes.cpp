/*
 * Opens a fresh loopback connection for each question and closes it before answering; the identity
 * check sends a fixed request and searches the raw reply for product name and version.
 */
#include "probes.hpp"

#include <cstring>
#include <string>

#include "product.hpp"

namespace odx::launcher {
namespace {
constexpr char kHealthRequest[] = "GET /api/health HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
static_assert(sizeof kHealthRequest - 1 == 45);
}  // namespace

bool port_probe(Platform& os, int port) {
  Handle s = os.connect_loopback(port);
  if (s == kNoHandle) return false;
  os.close_socket(s);
  return true;
}

bool identity_matches(std::string_view reply) {
  // The match is textual, so the server's JSON must keep exactly one space after the colon.
  static const std::string version = std::string("\"version\": \"") + odx::APP_VERSION + "\"";
  return reply.find(kProduct) != std::string_view::npos && reply.find(version) != std::string_view::npos;
}

bool identity_probe(Platform& os, int port) {
  Handle s = os.connect_loopback(port);
  if (s == kNoHandle) return false;
  os.set_receive_timeout(s, kProbeReceiveTimeoutMs);
  char buf[kProbeBufferSize];
  std::size_t got = 0;
  if (os.send(s, kHealthRequest, sizeof kHealthRequest - 1) == static_cast<long long>(sizeof kHealthRequest - 1)) {
    while (got < sizeof buf - 1) {
      // TCP may deliver the reply in pieces, so they are gathered until the peer closes, an error
      // or timeout occurs, or the buffer is full.
      long long n = os.receive(s, buf + got, sizeof buf - 1 - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  }
  os.close_socket(s);
  return got > 0 && identity_matches(std::string_view(buf, got));
}

}  // namespace odx::launcher
