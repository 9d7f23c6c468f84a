// Fixed names and texts of the Launcher. The product name and version come
// from the server's own configuration so the identity the Launcher waits for
// is always the one the server answers with.
#pragma once
#include <string>

#include "core/config.hpp"

namespace odx::launcher {

inline constexpr const char* kProduct = odx::APP_NAME;  // caption and install folder name
inline constexpr int kDefaultPort = 8765;
inline constexpr int kLowestPortExclusive = 1024;
inline constexpr int kHighestPort = 64999;

// Relative paths inside the install folder, written the manifest's way.
inline constexpr const char* kServerProgram = "app\\odonix-server";  // + the platform's exe suffix
inline constexpr const char* kServerFolder = "app";
inline constexpr const char* kProfileFolder = "browser-profile";
inline constexpr const char* kReportFile = "launcher-error.txt";

inline constexpr const char* kMsgNoAppData = "MARVEK Odonix could not locate the local app data folder.";
inline constexpr const char* kMsgStartFailed = "MARVEK Odonix failed to start its local server.";
inline constexpr const char* kMsgNoIdentity =
    "MARVEK Odonix local server did not respond with the expected identity. Please try again.";
inline constexpr const char* kMsgObsolete =
    "Cannot remove an obsolete application module. Close Odonix and retry.";

// "MARVEK_Odonix_Launcher_v5.6": one lock per user and release.
inline std::string instance_lock_name() {
  std::string name = kProduct;
  for (char& c : name)
    if (c == ' ') c = '_';
  return name + "_Launcher_v" + odx::APP_VERSION;
}

}  // namespace odx::launcher
