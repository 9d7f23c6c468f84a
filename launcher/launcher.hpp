// The Launcher's start-up: one verified install folder, one server per user
// on a known loopback port, and the user interface in an app-mode browser
// window. Exit code 0 once the browser is open or handed over, 1 after an
// error message.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "manifest.hpp"
#include "platform.hpp"

namespace odx::launcher {

inline constexpr int kStartTries = 20;
inline constexpr unsigned kStartRetryDelayMs = 500;
inline constexpr int kIdentityProbes = 60;
inline constexpr unsigned kIdentityDelayMs = 250;
inline constexpr std::size_t kPortValueMax = 15;  // longer ODONIX_LAUNCH_PORT values count as absent

int run_launcher(Platform& os, const Manifest& manifest);

// ODONIX_LAUNCH_PORT read as a leading decimal integer; 8765 unless the
// value is above 1024 and at most 64999.
int choose_port(const std::optional<std::string>& value);

std::string app_url(int port);
std::vector<std::string> browser_arguments(const std::string& url, const std::string& profile);
// Opens the app window (unless ODONIX_NO_BROWSER is set), else the address
// with the system's default handler.
void open_browser(Platform& os, const std::string& install, int port);

}  // namespace odx::launcher
