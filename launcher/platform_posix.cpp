/*
 * Implements the Platform operations with Linux system calls and /proc. fail() keeps an errno
 * value in error_, so later cleanup calls cannot overwrite the reason. File and socket handles are
 * plain descriptors, resource handles are indexes into files_, and process handles are keys into
 * processes_, so a handle has meaning only to the group of calls that produced it. Descriptors
 * that stay open are close-on-exec, because start_process forks and the started program can
 * outlive the Launcher.
 */
#include "platform_posix.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "product.hpp"

namespace odx::launcher {
namespace {

// readlink neither terminates the text nor reports truncation, so the string is built from the
// returned length. Failure and an empty target both give nothing.
std::optional<std::string> read_link(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  std::string s(buf, static_cast<std::size_t>(n));
  // A program whose file was replaced while it ran still came from that path.
  const std::string deleted = " (deleted)";
  if (s.size() > deleted.size() && s.compare(s.size() - deleted.size(), deleted.size(), deleted) == 0)
    s.resize(s.size() - deleted.size());
  return s;
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool process_alive(long pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  FILE* f = std::fopen(path, "re");
  if (!f) return false;
  char state = 0;
  // The line reads like "42 (name) S ...": the pid and the bracketed name are skipped and the
  // state letter is kept. A zombie (Z) or dead (X) process may still have its entry although it
  // has ended, so it counts as not alive.
  int matched = std::fscanf(f, "%*d (%*[^)]) %c", &state);
  std::fclose(f);
  return matched == 1 && state != 'Z' && state != 'X';
}

}  // namespace

// Returns false so that callers can write "call || fail(errno)". A successful call leaves the
// previous error in place.
bool PosixPlatform::fail(int err) {
  error_ = err;
  return false;
}

std::optional<std::string> PosixPlatform::get_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

void PosixPlatform::set_env(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

// LOCALAPPDATA comes first, then the XDG variable, then the home folder: HOME=/home/u gives
// /home/u/.local/share. The password database is asked when HOME is absent or empty.
std::optional<std::string> PosixPlatform::app_data_base() {
  if (auto v = get_env("LOCALAPPDATA")) return v;
  if (auto v = get_env("XDG_DATA_HOME")) return v;
  std::optional<std::string> home = get_env("HOME");
  if (!home) {
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) home = pw->pw_dir;
  }
  if (!home) return std::nullopt;
  return *home + "/.local/share";
}

std::string PosixPlatform::self_path() { return read_link("/proc/self/exe").value_or(""); }

bool PosixPlatform::create_directory(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return true;
  return fail(errno);
}

bool PosixPlatform::file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool PosixPlatform::delete_file(const std::string& path) { return ::unlink(path.c_str()) == 0 || fail(errno); }

Handle PosixPlatform::open_read(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(errno);
  return fd < 0 ? kNoHandle : fd;
}

long long PosixPlatform::read(Handle file, void* buffer, std::size_t size) {
  ssize_t n;
  do n = ::read(static_cast<int>(file), buffer, size);
  while (n < 0 && errno == EINTR);
  if (n < 0) fail(errno);
  return n;
}

Handle PosixPlatform::create_write(const std::string& path, bool executable) {
  const mode_t mode = executable ? 0755 : 0644;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    fail(errno);
    return kNoHandle;
  }
  // The umask can be read only by setting it, so it is set to 0 and put back at once. fchmod
  // ignores the mask, hence the manual step: with mask 077, 0755 becomes 0700.
  if (executable) {
    // An existing file keeps its old permissions through O_CREAT.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, mode & ~mask);
  }
  return fd;
}

long long PosixPlatform::write(Handle file, const void* data, std::size_t size) {
  ssize_t n;
  do n = ::write(static_cast<int>(file), data, size);
  while (n < 0 && errno == EINTR);
  if (n < 0) fail(errno);
  return n;
}

// close() does not wait for the disk; fsync does, and it can report write errors that the write
// calls did not.
bool PosixPlatform::flush(Handle file) { return ::fsync(static_cast<int>(file)) == 0 || fail(errno); }

void PosixPlatform::close(Handle file) { ::close(static_cast<int>(file)); }

Handle PosixPlatform::find_resource(std::uint64_t id) {
  for (std::size_t i = 0; i < files_.size(); ++i)
    if (files_[i].id == id) return static_cast<Handle>(i);
  fail(ENOENT);
  return kNoHandle;
}

bool PosixPlatform::load_resource(Handle resource, const unsigned char*& data, std::size_t& size) {
  if (resource < 0 || static_cast<std::size_t>(resource) >= files_.size()) return fail(EINVAL);
  const EmbeddedFile& f = files_[static_cast<std::size_t>(resource)];
  data = f.begin;
  size = static_cast<std::size_t>(f.end - f.begin);
  return true;
}

InstanceLock PosixPlatform::acquire_instance_lock(const std::string& name) {
  // Per user: the user's runtime folder, else a name carrying the user id.
  std::string path;
  if (auto run = get_env("XDG_RUNTIME_DIR"); run && is_directory(*run))
    path = *run + "/" + name + ".lock";
  else
    path = "/tmp/" + name + "-" + std::to_string(::getuid()) + ".lock";
  // O_NOFOLLOW refuses a symbolic link at this name. Close-on-exec matters here: a server that
  // inherited the descriptor would keep the lock after the Launcher has ended.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    fail(errno);
    return InstanceLock::unavailable;
  }
  // The kernel drops the lock when the process ends, even after a crash, so a leftover lock file
  // blocks nobody. LOCK_NB returns at once with EWOULDBLOCK if another process holds it.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    fail(err);
    return err == EWOULDBLOCK ? InstanceLock::already_held : InstanceLock::unavailable;
  }
  return InstanceLock::acquired;  // the descriptor stays open until the Launcher ends
}

bool PosixPlatform::net_start() { return true; }

Handle PosixPlatform::connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    fail(errno);
    return kNoHandle;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc;
  do rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    fail(errno);
    ::close(fd);
    return kNoHandle;
  }
  return fd;
}

bool PosixPlatform::set_receive_timeout(Handle socket, unsigned milliseconds) {
  timeval tv{};
  // 1500 ms becomes 1 s and 500000 microseconds. A time of 0 would mean waiting without limit.
  tv.tv_sec = milliseconds / 1000;
  tv.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
  return ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 || fail(errno);
}

long long PosixPlatform::send(Handle socket, const void* data, std::size_t size) {
  ssize_t n;
  // Without MSG_NOSIGNAL, sending to a closed connection would raise SIGPIPE and end the Launcher;
  // this way it returns -1 with EPIPE. Fewer bytes than asked may be sent, so the count matters.
  do n = ::send(static_cast<int>(socket), data, size, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  if (n < 0) fail(errno);
  return n;
}

long long PosixPlatform::receive(Handle socket, void* buffer, std::size_t size) {
  ssize_t n;
  do n = ::recv(static_cast<int>(socket), buffer, size, 0);
  while (n < 0 && errno == EINTR);
  if (n < 0) fail(errno);
  return n;
}

void PosixPlatform::close_socket(Handle socket) { ::close(static_cast<int>(socket)); }

bool PosixPlatform::list_processes(std::vector<ProcessEntry>& out) {
  DIR* dir = ::opendir("/proc");
  if (!dir) return fail(errno);
  while (const dirent* d = ::readdir(dir)) {
    char* end = nullptr;
    const unsigned long long pid = std::strtoull(d->d_name, &end, 10);
    // Keeps names that are digits throughout: "self" yields no number and "12a" leaves text
    // behind.
    if (end == d->d_name || *end) continue;
    // Processes of other users show no executable; they cannot be ours.
    auto image = read_link("/proc/" + std::string(d->d_name) + "/exe");
    if (!image) continue;
    out.push_back({pid, image->substr(image->rfind('/') + 1)});
  }
  ::closedir(dir);
  return true;
}

Handle PosixPlatform::open_process(std::uint64_t pid) {
  // A pidfd keeps naming this process even if its id is reused meanwhile.
  int pidfd = -1;
#ifdef SYS_pidfd_open
  pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  // ENOSYS means the kernel has no pidfd support, and the plain process id is used below. Other
  // errors, such as a process that is gone, are final.
  if (pidfd < 0 && errno != ENOSYS) {
    fail(errno);
    return kNoHandle;
  }
#endif
  if (pidfd < 0 && !process_alive(static_cast<long>(pid))) {
    fail(ESRCH);
    return kNoHandle;
  }
  Handle h = next_process_++;
  processes_[h] = {static_cast<long>(pid), pidfd};
  return h;
}

std::optional<std::string> PosixPlatform::process_image(Handle process) {
  auto it = processes_.find(process);
  if (it == processes_.end()) return std::nullopt;
  return read_link("/proc/" + std::to_string(it->second.pid) + "/exe");
}

bool PosixPlatform::terminate_process(Handle process) {
  auto it = processes_.find(process);
  if (it == processes_.end()) return fail(EINVAL);
#ifdef SYS_pidfd_send_signal
  if (it->second.pidfd >= 0)
    return ::syscall(SYS_pidfd_send_signal, it->second.pidfd, SIGKILL, nullptr, 0) == 0 || fail(errno);
#endif
  return ::kill(static_cast<pid_t>(it->second.pid), SIGKILL) == 0 || fail(errno);
}

bool PosixPlatform::wait_process(Handle process, unsigned milliseconds) {
  auto it = processes_.find(process);
  if (it == processes_.end()) return fail(EINVAL);
  if (it->second.pidfd >= 0) {
    // A pidfd turns readable when its process ends. A time-out and a poll error both give false,
    // and a signal restarts the full wait.
    pollfd p{it->second.pidfd, POLLIN, 0};
    int rc;
    do rc = ::poll(&p, 1, static_cast<int>(milliseconds));
    while (rc < 0 && errno == EINTR);
    return rc > 0;
  }
  // Tests before looking at the time waited, so 0 ms still gives one test. With 25 ms it tests at
  // about 0, 10, 20 and 30 ms, then gives up.
  for (unsigned waited = 0;; waited += 10) {
    if (!process_alive(it->second.pid)) return true;
    if (waited >= milliseconds) return false;
    sleep_ms(10);
  }
}

void PosixPlatform::close_process(Handle process) {
  auto it = processes_.find(process);
  if (it == processes_.end()) return;
  if (it->second.pidfd >= 0) ::close(it->second.pidfd);
  processes_.erase(it);
}

bool PosixPlatform::start_process(const std::string& program, const std::vector<std::string>& args,
                                  const std::string& working_dir, bool hidden) {
  (void)hidden;  // no program of ours gets a terminal: all run detached with no standard streams
  // The pointers borrow from program and args, which must outlive the execv call, and execv
  // requires the closing null.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The child reports a failed exec through a pipe that closes on success.
  int report[2];
  // After a successful execv, close-on-exec shuts the child's write end and the parent reads 0
  // bytes; after a failure it reads the errno value. The parent must close its own write end
  // before reading, or the end of the pipe would never come.
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(errno);
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return fail(err);
  }
  // setsid() detaches the child from the terminal. From here it must leave through execv or _exit,
  // since a normal exit would run the parent's exit handlers and flush its copied stdio buffers.
  if (pid == 0) {
    ::setsid();
    int err = 0;
    if (!working_dir.empty() && ::chdir(working_dir.c_str()) != 0) err = errno;
    if (!err) {
      int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        // If a standard stream was closed, null may itself be 0, 1 or 2 and must stay open.
        if (null > 2) ::close(null);
      }
      ::execv(program.c_str(), argv.data());
      err = errno;
    }
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  int err = 0;
  ssize_t n;
  do n = ::read(report[0], &err, sizeof err);
  while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // No bytes means the program is running and is left alone. Otherwise the failed child is
  // collected so that it does not remain as a zombie.
  if (n <= 0) return true;
  ::waitpid(pid, nullptr, 0);
  return fail(err);
}

void PosixPlatform::sleep_ms(unsigned milliseconds) {
  timespec ts{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  // nanosleep stores the time left in ts, so an interrupted sleep goes on with the rest instead of
  // starting over.
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

bool PosixPlatform::graphical_session() { return get_env("DISPLAY") || get_env("WAYLAND_DISPLAY"); }

std::optional<std::string> PosixPlatform::find_in_path(const std::string& name) {
  const std::string path = get_env("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    // An empty entry, as in "/a::/b", is skipped.
    if (!dir.empty()) {
      std::string full = dir + "/" + name;
      // Folders usually carry the execute bit too, so access() alone would accept them.
      if (::access(full.c_str(), X_OK) == 0 && !is_directory(full)) return full;
    }
    start = end + 1;
  }
  return std::nullopt;
}

void PosixPlatform::show_error(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  if (!graphical_session()) return;
  if (auto notify = find_in_path("notify-send"))
    start_process(*notify, {"--app-name=" + std::string(kProduct), "--urgency=critical", kProduct, text}, "", true);
}

std::vector<std::string> PosixPlatform::browser_candidates() {
  std::vector<std::string> found;
  if (!graphical_session()) return found;  // no screen to show a window on
  for (const char* name : {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable",
                           "microsoft-edge", "microsoft-edge-stable"})
    if (auto p = find_in_path(name)) found.push_back(*p);
  return found;
}

void PosixPlatform::open_default(const std::string& url) {
  if (graphical_session()) {
    // If no opener is found or it cannot be started, control falls through to the printed address.
    if (auto opener = find_in_path("xdg-open"); opener && start_process(*opener, {url}, "", false)) return;
  }
  // Without a desktop the address is all the user needs.
  std::printf("%s is running at %s\n", kProduct, url.c_str());
  std::fflush(stdout);
}

}  // namespace odx::launcher
