// The Launcher's operating-system layer on Windows: LOCALAPPDATA, a named
// mutex per logon session, the Toolhelp process list, raw data resources
// (RT_RCDATA) holding the payload, message boxes and ShellExecute.
#pragma once
#include "platform.hpp"

namespace odx::launcher {

// The preparation and probe code hold only a Platform&, so their calls arrive here through virtual
// dispatch. A handle from an open, create or connect method belongs to the caller, which must hand
// it to the matching close method.
class Win32Platform final : public Platform {
 public:
  // native_path puts this in place of each backslash in a manifest path, so on Windows those paths
  // come through unchanged.
  char separator() const override { return '\\'; }
  // Windows' MAX_PATH of 260 counts the terminating null, which leaves 259 characters for the path
  // itself.
  std::size_t max_path() const override { return 259; }
  const char* exe_suffix() const override { return ".exe"; }
  bool same_path(const std::string& a, const std::string& b) const override;

  std::optional<std::string> get_env(const char* name) override;
  void set_env(const char* name, const std::string& value) override;
  std::optional<std::string> app_data_base() override;
  std::string self_path() override;

  bool create_directory(const std::string& path) override;
  bool file_exists(const std::string& path) override;
  bool delete_file(const std::string& path) override;
  Handle open_read(const std::string& path) override;
  // file_digest reads until the result is 0 and takes a negative result as a failed read, so the
  // two must stay distinct.
  long long read(Handle file, void* buffer, std::size_t size) override;
  Handle create_write(const std::string& path, bool executable) override;
  long long write(Handle file, const void* data, std::size_t size) override;
  bool flush(Handle file) override;
  void close(Handle file) override;
  std::uint32_t last_error() override;

  Handle find_resource(std::uint64_t id) override;
  // unpack uses the returned pointer for hashing and for up to three write attempts and never
  // frees it, so the bytes must stay valid that long.
  bool load_resource(Handle resource, const unsigned char*& data, std::size_t& size) override;

  InstanceLock acquire_instance_lock(const std::string& name) override;

  bool net_start() override;
  void net_stop() override;
  Handle connect_loopback(int port) override;
  bool set_receive_timeout(Handle socket, unsigned milliseconds) override;
  long long send(Handle socket, const void* data, std::size_t size) override;
  // identity_probe stops reading at 0 or less, so an error or a timeout must not yield a positive
  // count.
  long long receive(Handle socket, void* buffer, std::size_t size) override;
  void close_socket(Handle socket) override;

  bool list_processes(std::vector<ProcessEntry>& out) override;
  Handle open_process(std::uint64_t pid) override;
  std::optional<std::string> process_image(Handle process) override;
  bool terminate_process(Handle process) override;
  bool wait_process(Handle process, unsigned milliseconds) override;
  void close_process(Handle process) override;
  bool start_process(const std::string& program, const std::vector<std::string>& args,
                     const std::string& working_dir, bool hidden) override;
  void sleep_ms(unsigned milliseconds) override;

  void show_error(const std::string& text) override;
  std::vector<std::string> browser_candidates() override;
  void open_default(const std::string& url) override;

 private:
  bool net_started_ = false;
};

// One argument quoted so that the C runtime's command-line parser gives it
// back unchanged.
std::string quote_windows_argument(const std::string& arg);

}  // namespace odx::launcher
