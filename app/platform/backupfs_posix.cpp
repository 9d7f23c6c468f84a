/*
 * Flushes file content with fsync and swaps names with rename, turning failures of either into
 * exceptions that carry the errno text. Flushing a new file before renaming it keeps a crash from
 * leaving the target name on content that never reached the disk.
 */
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "platform/backupfs.hpp"

namespace odx::platform {

void flush_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  int rc = ::fsync(fd);
  // Saved now because close may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) throw std::runtime_error("cannot flush " + path + ": " + std::strerror(err));
}

void replace_file(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0)
    throw std::runtime_error("cannot rename " + from + " to " + to + ": " + std::strerror(errno));
  // Make the rename itself durable.
  std::string dir = std::filesystem::path(to).parent_path().string();
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The rename has already taken effect, so a folder that cannot be opened is passed over, not
  // reported.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

std::string home_dir() {
  const char* h = std::getenv("HOME");
  return h ? h : "";
}

std::optional<std::string> drive_label(char) { return std::nullopt; }

bool has_drive_letters() { return false; }

}  // namespace odx::platform
#endif
