// The server's small dealings with its operating system: the process, its
// environment and own path, file-system paths and the local time zone. Texts
// are UTF-8 on every system; on Windows they are converted to and from the
// wide API here, so an install folder under a user name in Arabic works.
#pragma once
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>

namespace odx::platform {

// Once, before anything else: a vanished peer must not end the process
// (POSIX: SIGPIPE ignored); on Windows the socket library is started and no
// error dialog may ever wait for a click in a windowless server.
void prepare_process();

// Full path of the running program.
std::string self_exe_path();

// The environment variable's value, or nullptr when it is absent. The
// pointer stays valid for the life of the process.
const char* env_var(const char* name);

// A path from UTF-8 text, and back.
std::filesystem::path fs_path(const std::string& utf8);
std::string utf8_path(const std::filesystem::path& p);
// The UTF-8 path of name inside dir.
inline std::string join_path(const std::string& dir, const std::string& name) {
  return utf8_path(fs_path(dir) / fs_path(name));
}

// Broken-down local time of epoch seconds, in the system's time zone (TZ
// when set).
std::tm local_tm(int64_t ts);

}  // namespace odx::platform
