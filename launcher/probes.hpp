// The two questions the Launcher asks a loopback port: does anything listen,
// and is it our server of this release.
#pragma once
#include <string_view>

#include "platform.hpp"

namespace odx::launcher {

inline constexpr unsigned kProbeReceiveTimeoutMs = 1500;
inline constexpr std::size_t kProbeBufferSize = 2048;  // the last byte stays free for the terminator

// True when a TCP connection to 127.0.0.1:port succeeds.
bool port_probe(Platform& os, int port);

// Asks GET /api/health and accepts a reply (cut after 2047 bytes) that names
// the product and this release's version.
bool identity_probe(Platform& os, int port);

bool identity_matches(std::string_view reply);

}  // namespace odx::launcher
