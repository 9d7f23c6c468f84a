/*
 * Builds the new content in a sibling temporary file, syncs and closes it, renames it over the
 * target and finally syncs the folder. Renaming before the fsync could leave the target name on
 * incomplete data after a crash.
 */
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "platform/files.hpp"

namespace odx::platform {

void write_file_atomic(const std::string& path, std::string_view data, bool owner_only) {
  const std::string tmp = path + ".tmp";
  int fd = -1;
  // Copies errno before close and unlink can change it.
  auto fail = [&](const char* what) {
    int err = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw std::runtime_error(std::string("cannot ") + what + " " + path + ": " + std::strerror(err));
  };
  fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, owner_only ? 0600 : 0644);
  if (fd < 0) fail("create");
  if (owner_only && ::fchmod(fd, 0600) != 0) fail("restrict");  // a leftover may have had another mode
  // write may take fewer bytes than offered: if 4 of 10 are taken, the next round offers the other
  // 6.
  for (const char* p = data.data(), *end = p + data.size(); p < end;) {
    ssize_t w = ::write(fd, p, static_cast<size_t>(end - p));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) fail("write");
    p += w;
  }
  if (::fsync(fd) != 0) fail("flush");
  int rc = ::close(fd);
  // Cleared even when close failed, so fail does not close the descriptor twice.
  fd = -1;
  if (rc != 0) fail("close");
  if (::rename(tmp.c_str(), path.c_str()) != 0) fail("rename");
  if (owner_only) ::chmod(path.c_str(), 0600);  // already so; failures ignored
  // Make the rename itself durable.
  std::string dir = std::filesystem::path(path).parent_path().string();
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace odx::platform
#endif
