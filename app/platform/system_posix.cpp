/*
 * Answers questions about the process, its paths and local time with direct POSIX calls; path text
 * passes through unconverted.
 */
#ifndef _WIN32
#include <csignal>
#include <cstdlib>
#include <system_error>

#include "platform/system.hpp"

namespace fs = std::filesystem;

namespace odx::platform {

void prepare_process() { std::signal(SIGPIPE, SIG_IGN); }

std::string self_exe_path() {
  std::error_code ec;
  // Without a readable /proc the error code is set and the result is an empty string.
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : self.string();
}

const char* env_var(const char* name) { return std::getenv(name); }

fs::path fs_path(const std::string& utf8) { return fs::path(utf8); }

std::string utf8_path(const fs::path& p) { return p.string(); }

std::tm local_tm(int64_t ts) {
  time_t t = static_cast<time_t>(ts);
  std::tm tm{};
  // localtime_r fills this struct, so threads do not share a static buffer.
  localtime_r(&t, &tm);
  return tm;
}

}  // namespace odx::platform
#endif
