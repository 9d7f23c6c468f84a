// The thin layer between the Launcher's start-up flow and the operating
// system. Each member is one operating-system operation and nothing more, so
// the flow (launcher.cpp, prepare.cpp) is written once and runs unchanged on
// Windows, on Linux and against the in-memory fake of the tests.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace odx::launcher {

// Files, sockets, processes and resources are all named by an opaque handle.
using Handle = std::intptr_t;
inline constexpr Handle kNoHandle = -1;

struct ProcessEntry {
  std::uint64_t pid;
  std::string name;  // the executable's file name, without folders
};

enum class InstanceLock { acquired, already_held, unavailable };

class Platform {
 public:
  virtual ~Platform() = default;

  // --- conventions of the file system
  virtual char separator() const = 0;           // '\\' or '/'
  virtual std::size_t max_path() const = 0;     // longer paths are cut to this many characters
  virtual const char* exe_suffix() const = 0;   // ".exe" or ""
  // Whether two file names or full paths name the same thing (case-blind on Windows).
  virtual bool same_path(const std::string& a, const std::string& b) const = 0;

  // --- environment
  // The value, or nothing when the variable is absent or empty.
  virtual std::optional<std::string> get_env(const char* name) = 0;
  virtual void set_env(const char* name, const std::string& value) = 0;  // inherited by children
  // The per-user application-data folder the install folder goes into.
  virtual std::optional<std::string> app_data_base() = 0;
  virtual std::string self_path() = 0;  // full path of the running Launcher

  // --- files. Failing calls leave their reason in last_error().
  virtual bool create_directory(const std::string& path) = 0;  // an existing folder is fine
  virtual bool file_exists(const std::string& path) = 0;
  virtual bool delete_file(const std::string& path) = 0;
  virtual Handle open_read(const std::string& path) = 0;  // shared read, existing file
  virtual long long read(Handle file, void* buffer, std::size_t size) = 0;  // 0 at the end, <0 on error
  // Create or replace a file for writing, shared with nobody. `executable`
  // asks for the execute permission where the file system keeps one.
  virtual Handle create_write(const std::string& path, bool executable) = 0;
  virtual long long write(Handle file, const void* data, std::size_t size) = 0;  // one call, bytes written or <0
  virtual bool flush(Handle file) = 0;
  virtual void close(Handle file) = 0;
  virtual std::uint32_t last_error() = 0;

  // --- the payload carried inside the Launcher
  virtual Handle find_resource(std::uint64_t id) = 0;
  // The resource's bytes stay valid while the process runs. True when it
  // could be loaded; `data` may still be null, which callers check.
  virtual bool load_resource(Handle resource, const unsigned char*& data, std::size_t& size) = 0;

  // --- single instance per user
  virtual InstanceLock acquire_instance_lock(const std::string& name) = 0;  // held until exit

  // --- loopback TCP
  virtual bool net_start() = 0;
  virtual void net_stop() = 0;
  virtual Handle connect_loopback(int port) = 0;  // 127.0.0.1; fails at once when nobody listens
  virtual bool set_receive_timeout(Handle socket, unsigned milliseconds) = 0;
  virtual long long send(Handle socket, const void* data, std::size_t size) = 0;
  virtual long long receive(Handle socket, void* buffer, std::size_t size) = 0;  // 0 when closed, <0 on error or time-out
  virtual void close_socket(Handle socket) = 0;

  // --- processes
  // Every process; false when the list cannot be taken.
  virtual bool list_processes(std::vector<ProcessEntry>& out) = 0;
  virtual Handle open_process(std::uint64_t pid) = 0;
  virtual std::optional<std::string> process_image(Handle process) = 0;  // full path of its executable
  virtual bool terminate_process(Handle process) = 0;                    // at once, exit code 0
  virtual bool wait_process(Handle process, unsigned milliseconds) = 0;  // true once it has ended
  virtual void close_process(Handle process) = 0;
  // Starts a program that runs on after the Launcher; `hidden` gives it no
  // console or terminal. False when it could not be started.
  virtual bool start_process(const std::string& program, const std::vector<std::string>& args,
                             const std::string& working_dir, bool hidden) = 0;
  virtual void sleep_ms(unsigned milliseconds) = 0;

  // --- the user
  virtual void show_error(const std::string& text) = 0;  // caption: the product name
  // Browser programs to try for the app window, most wanted first.
  virtual std::vector<std::string> browser_candidates() = 0;
  virtual void open_default(const std::string& url) = 0;  // the system's handler for addresses
};

}  // namespace odx::launcher
