// An in-memory Windows for the Launcher's start-up flow: files, resources,
// processes, loopback listeners and the user, with every call the flow makes
// recorded. Paths use backslashes, names compare case-blind and paths are cut
// at 259 characters, as on Windows.
#pragma once
#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "manifest.hpp"
#include "platform.hpp"
#include "sha256.hpp"

namespace odx::launcher::test {

inline constexpr std::uint32_t kErrFileNotFound = 2;
inline constexpr std::uint32_t kErrPathNotFound = 3;
inline constexpr std::uint32_t kErrAccessDenied = 5;
inline constexpr std::uint32_t kErrDiskFull = 112;
inline constexpr std::uint32_t kErrResourceNotFound = 1814;

inline const std::string kBase = "C:\\Users\\nour\\AppData\\Local";
inline const std::string kInstall = kBase + "\\MARVEK Odonix";
// start_process compares the program with this exact string to decide whether a start also brings
// up a server process and its listener.
inline const std::string kServerExe = kInstall + "\\app\\odonix-server.exe";
inline const std::string kSelf = "C:\\Users\\nour\\Downloads\\odonix.exe";

// A complete HTTP reply, with head, blank line and JSON body; only the version varies, so a test
// can pose as an older or newer server.
inline std::string health_reply(const std::string& version = "5.6") {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"ok\": true, \"app\": \"MARVEK Odonix\", "
         "\"version\": \"" + version + "\", \"build\": \"2026.11.04.6\", \"db\": \"ok\"}";
}

// A manifest over byte strings, with the embedded resources to match.
struct TestPayload {
  std::vector<std::string> paths;
  std::vector<std::string> bytes;
  // Owns the hex text that the pointers in digests refer to, so the payload must outlive a
  // manifest made from it.
  std::vector<std::string> digest_texts;
  std::vector<ManifestEntry> entries;
  std::vector<const char*> digests;

  TestPayload(std::initializer_list<std::pair<std::string, std::string>> files) {
    for (const auto& [p, b] : files) {
      paths.push_back(p);
      bytes.push_back(b);
      digest_texts.push_back(sha256_hex(b.data(), b.size()));
    }
    // Pointers are taken in a second loop, once the string vectors have stopped growing. Taken in
    // the first loop, they could dangle when push_back moves the strings. Ids count up from 1000,
    // so the third file has id 1002.
    for (std::size_t i = 0; i < paths.size(); ++i) {
      entries.push_back({1000 + i, paths[i].c_str()});
      digests.push_back(digest_texts[i].c_str());
    }
  }
  Manifest manifest() const { return {entries, digests}; }
};

inline TestPayload standard_payload() {
  // The length 10 is given because the bytes contain a NUL; built from the bare literal, the
  // string would end after three bytes.
  return TestPayload{{"app\\odonix-server.exe", std::string("MZ\x90\0server", 10)},
                     {"app\\static\\app.js", "console.log('odonix');\n"},
                     {"app\\static\\index.html", "<!doctype html><title>Odonix</title>\n"},
                     {"app\\release-info.json", "{\"version\": \"5.6\"}\n"}};
}

class FakePlatform final : public Platform {
 public:
  // A program listening on a loopback port.
  struct Listener {
    std::string reply;           // answered to every request; empty: closes without a word
    std::uint64_t owner = 0;     // the process holding the port, 0 for a foreign program
    int answers_after = 0;       // connections refused before it starts listening
    int linger = 0;              // connections still accepted after its process ended
  };
  struct Process {
    std::uint64_t pid;
    std::string name, image;
    bool alive = true;
    bool protected_ = false;     // cannot be opened (another user's)
  };
  struct Start {
    std::string program;
    std::vector<std::string> args;
    std::string working_dir;
    bool hidden;
    // Copies of ODONIX_PORT and ODONIX_LAUNCHER taken at the moment of the start, so later changes
    // to env do not alter the record.
    std::string port_env, launcher_env;
  };

  // --- the world
  std::map<std::string, std::string> env;
  // Folder paths are stored without a trailing backslash, the form that parent() returns. Lookups
  // here and in files match the spelling exactly; only same_path ignores case.
  std::set<std::string> dirs;
  std::map<std::string, std::string> files;
  std::map<std::uint64_t, std::string> resources;
  std::set<std::uint64_t> unloadable_resources, dataless_resources;
  std::set<std::string> locked_files;      // cannot be created, written over or deleted
  std::set<std::string> short_writes;      // every write to them stops one byte short
  std::set<std::string> corrupting_disk;   // what is written there reads back changed
  std::map<int, Listener> listeners;
  std::vector<Process> processes;
  bool snapshot_fails = false;
  InstanceLock lock = InstanceLock::acquired;
  int start_failures = 0;                  // the next this many starts fail
  // What a started server does: answer with this reply after so many refused connections.
  std::string server_reply = health_reply();
  int server_answers_after = 2;
  bool server_listens = true;

  // --- what happened
  std::vector<std::string> messages;
  std::vector<Start> starts;
  std::vector<std::string> defaults_opened;
  std::vector<unsigned> sleeps;
  std::vector<std::string> written;        // files created for writing, in order
  std::vector<std::string> deleted;
  std::vector<std::uint64_t> terminated;
  std::vector<std::string> requests;       // bytes sent over loopback
  std::map<int, int> connects;             // connection attempts per port
  int net_starts = 0, net_stops = 0;

  // Only the folders down to kBase exist at first, so the install folder and each level below it
  // must be created in turn.
  FakePlatform() {
    env["LOCALAPPDATA"] = kBase;
    for (const char* d : {"C:\\Users", "C:\\Users\\nour", "C:\\Users\\nour\\AppData", kBase.c_str()}) dirs.insert(d);
  }

  void add_resources(const TestPayload& p) {
    // Stores the bytes under the ids of the payload's own entries, so the manifest under test
    // should come from the same payload.
    for (std::size_t i = 0; i < p.bytes.size(); ++i) resources[p.entries[i].resource_id] = p.bytes[i];
  }
  // The install folder as a finished unpack leaves it.
  void install(const TestPayload& p) {
    for (std::size_t i = 0; i < p.paths.size(); ++i) put_file(kInstall + "\\" + p.paths[i], p.bytes[i]);
  }
  void put_file(const std::string& path, const std::string& bytes) {
    // Starts after "C:\" so that the drive root is not added. For "C:\a\b.txt" the loop adds
    // "C:\a". Locks are ignored and nothing goes into written, since this sets the scene and is
    // not a call by the flow.
    for (std::size_t i = 3; i < path.size(); ++i)
      if (path[i] == '\\') dirs.insert(path.substr(0, i));
    files[path] = bytes;
  }
  // A server of ours already running from `image` on `port`.
  std::uint64_t run_server(const std::string& image, int port, const std::string& reply = health_reply()) {
    std::uint64_t pid = next_pid_++;
    processes.push_back({pid, image.substr(image.rfind('\\') + 1), image});
    // Replaces any listener already on the port. The zeros mean that it answers at once and
    // refuses connections as soon as its process has ended.
    listeners[port] = {reply, pid, 0, 0};
    return pid;
  }
  // Counts send calls, not connections: a refused connection raises connects but not this number.
  int identity_requests(int port) const {
    auto it = identity_requests_.find(port);
    return it == identity_requests_.end() ? 0 : it->second;
  }
  // The pointer leads into the processes vector, so it must not be kept across anything that adds
  // a process.
  const Process* process(std::uint64_t pid) const {
    for (const auto& p : processes)
      if (p.pid == pid) return &p;
    return nullptr;
  }
  // Returns how many sleeps had exactly this length, not the total time slept.
  unsigned slept(unsigned each) const {
    return static_cast<unsigned>(std::count(sleeps.begin(), sleeps.end(), each));
  }

  // --- Platform
  char separator() const override { return '\\'; }
  std::size_t max_path() const override { return 259; }
  const char* exe_suffix() const override { return ".exe"; }
  bool same_path(const std::string& a, const std::string& b) const override {
    // Sizes are compared first so that std::equal cannot run past the end of b. The casts are
    // needed because tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
  }

  std::optional<std::string> get_env(const char* name) override {
    auto it = env.find(name);
    // A variable set to the empty string counts as unset, so a test can remove LOCALAPPDATA by
    // clearing it.
    if (it == env.end() || it->second.empty()) return std::nullopt;
    return it->second;
  }
  void set_env(const char* name, const std::string& value) override { env[name] = value; }
  std::optional<std::string> app_data_base() override { return get_env("LOCALAPPDATA"); }
  std::string self_path() override { return kSelf; }

  bool create_directory(const std::string& path) override {
    // Only the last level is created, and a missing parent is an error. Creating a folder that
    // already exists succeeds.
    if (!dirs.count(parent(path))) return fail(kErrPathNotFound);
    dirs.insert(path);
    return true;
  }
  bool file_exists(const std::string& path) override { return files.count(path) || dirs.count(path); }
  bool delete_file(const std::string& path) override {
    // The lock is checked before existence, so a locked path reports access denied even when no
    // such file is there. Only deletions that succeed are recorded.
    if (locked_files.count(path)) return fail(kErrAccessDenied);
    if (!files.erase(path)) return fail(kErrFileNotFound);
    deleted.push_back(path);
    return true;
  }
  Handle open_read(const std::string& path) override {
    if (!files.count(path)) return fail(kErrFileNotFound), kNoHandle;
    return open(path, false);
  }
  long long read(Handle file, void* buffer, std::size_t size) override {
    Open& o = open_files_.at(file);
    const std::string& data = files.at(o.path);
    // The inner min keeps the unsigned subtraction from wrapping if the file was cut shorter after
    // pos moved: with pos 10 and size 4 it gives 4 - 4 = 0. At the end of the file the result is
    // 0.
    std::size_t n = std::min(size, data.size() - std::min(o.pos, data.size()));
    std::memcpy(buffer, data.data() + o.pos, n);
    o.pos += n;
    return static_cast<long long>(n);
  }
  Handle create_write(const std::string& path, bool executable) override {
    // Both checks come before any change, so a failed create leaves the old contents alone and
    // adds nothing to written. A successful one empties the file at once, before the first write.
    if (!dirs.count(parent(path))) return fail(kErrPathNotFound), kNoHandle;
    if (locked_files.count(path)) return fail(kErrAccessDenied), kNoHandle;
    written.push_back(path);
    executable_[path] = executable;
    files[path].clear();
    return open(path, true);
  }
  long long write(Handle file, const void* data, std::size_t size) override {
    Open& o = open_files_.at(file);
    // A short write is not reported as a failure: for 10 bytes it stores 9 and returns 9, so the
    // caller has to compare the count with what it asked for.
    if (short_writes.count(o.path) && size > 0) {
      --size;
      error_ = kErrDiskFull;
    }
    std::string bytes(static_cast<const char*>(data), size);
    // Flips one bit in the first byte of each write, turning "M" into "m", yet returns the normal
    // count. Only reading the file back can reveal it.
    if (corrupting_disk.count(o.path) && !bytes.empty()) bytes[0] ^= 0x20;
    files[o.path] += bytes;
    return static_cast<long long>(size);
  }
  bool flush(Handle) override { return true; }
  void close(Handle file) override { open_files_.erase(file); }
  std::uint32_t last_error() override { return error_; }
  // Throws std::out_of_range for a path that create_write never opened, so put_file alone is not
  // enough.
  bool written_executable(const std::string& path) const { return executable_.at(path); }

  Handle find_resource(std::uint64_t id) override {
    if (!resources.count(id)) return fail(kErrResourceNotFound), kNoHandle;
    // The id itself serves as the handle, which lets load_resource cast it straight back.
    return static_cast<Handle>(id);
  }
  bool load_resource(Handle resource, const unsigned char*& data, std::size_t& size) override {
    auto id = static_cast<std::uint64_t>(resource);
    if (unloadable_resources.count(id)) return fail(kErrAccessDenied);
    const std::string& bytes = resources.at(id);
    size = bytes.size();
    // A dataless resource still reports success and its true size, so the caller must check the
    // pointer too. Otherwise the pointer refers to bytes held in resources and lasts as long as
    // that entry is unchanged.
    data = dataless_resources.count(id) ? nullptr : reinterpret_cast<const unsigned char*>(bytes.data());
    return true;
  }

  InstanceLock acquire_instance_lock(const std::string& name) override {
    lock_name = name;
    return lock;
  }
  std::string lock_name;

  bool net_start() override { return ++net_starts, true; }
  void net_stop() override { ++net_stops; }
  Handle connect_loopback(int port) override {
    // Counted before any refusal, so connects shows every attempt, including those made while a
    // server is still starting.
    ++connects[port];
    auto it = listeners.find(port);
    if (it == listeners.end()) return fail(10061), kNoHandle;
    Listener& l = it->second;
    // An owner other than 0 must have an entry in processes, because the result is dereferenced.
    // With linger 2, two connections are still accepted after the process ends; the third removes
    // the listener and is refused.
    if (l.owner && !process(l.owner)->alive) {
      if (l.linger <= 0) {
        listeners.erase(it);
        return fail(10061), kNoHandle;
      }
      --l.linger;
    }
    // Each refusal uses up one count: with answers_after 2, the first two attempts fail and the
    // third connects.
    if (l.answers_after > 0) {
      --l.answers_after;
      return fail(10061), kNoHandle;
    }
    Handle h = next_handle_++;
    sockets_[h] = {port, 0, false};
    return h;
  }
  bool set_receive_timeout(Handle socket, unsigned ms) override { return timeouts.push_back(ms), true; }
  std::vector<unsigned> timeouts;
  long long send(Handle socket, const void* data, std::size_t size) override {
    Socket& s = sockets_.at(socket);
    s.asked = true;
    requests.emplace_back(static_cast<const char*>(data), size);
    ++identity_requests_[s.port];
    return static_cast<long long>(size);
  }
  long long receive(Handle socket, void* buffer, std::size_t size) override {
    Socket& s = sockets_.at(socket);
    const std::string& reply = listeners.at(s.port).reply;
    // Nothing arrives before a request was sent. An empty reply gives 0 straight away, which looks
    // like a peer that closed the connection. A 1500-byte reply comes as 700, 700 and 100 bytes.
    if (!s.asked || s.pos >= reply.size()) return 0;
    // Small pieces, as a network would hand them over.
    std::size_t n = std::min({size, reply.size() - s.pos, std::size_t(700)});
    std::memcpy(buffer, reply.data() + s.pos, n);
    s.pos += n;
    return static_cast<long long>(n);
  }
  void close_socket(Handle socket) override { sockets_.erase(socket); }

  bool list_processes(std::vector<ProcessEntry>& out) override {
    if (snapshot_fails) return false;
    // Appends to out without clearing it. Ended processes are skipped, but protected ones are
    // listed although open_process refuses them.
    for (const auto& p : processes)
      if (p.alive) out.push_back({p.pid, p.name});
    return true;
  }
  Handle open_process(std::uint64_t pid) override {
    const Process* p = process(pid);
    if (!p || !p->alive || p->protected_) return fail(kErrAccessDenied), kNoHandle;
    return static_cast<Handle>(pid);
  }
  std::optional<std::string> process_image(Handle h) override { return process(static_cast<std::uint64_t>(h))->image; }
  bool terminate_process(Handle h) override {
    // The entry is marked dead, not erased, because connect_loopback still looks up the owner to
    // apply linger.
    for (auto& p : processes)
      if (p.pid == static_cast<std::uint64_t>(h)) p.alive = false;
    terminated.push_back(static_cast<std::uint64_t>(h));
    return true;
  }
  // Returns success at once and only records the timeout; the process is not checked.
  bool wait_process(Handle h, unsigned ms) override { return waits.push_back(ms), true; }
  std::vector<unsigned> waits;
  void close_process(Handle) override {}

  bool start_process(const std::string& program, const std::vector<std::string>& args,
                     const std::string& working_dir, bool hidden) override {
    // Forced failures are used up before the program is looked for, and a failed start leaves no
    // record in starts.
    if (start_failures > 0) {
      --start_failures;
      return fail(kErrFileNotFound);
    }
    if (!files.count(program) && !browsers_.count(program)) return fail(kErrFileNotFound);
    starts.push_back({program, args, working_dir, hidden, env["ODONIX_PORT"], env["ODONIX_LAUNCHER"]});
    if (program == kServerExe && server_listens) {
      std::uint64_t pid = next_pid_++;
      processes.push_back({pid, "odonix-server.exe", program});
      // ODONIX_PORT must hold a number by now, since stoi throws on an empty value. The new server
      // then refuses the first server_answers_after connections.
      listeners[std::stoi(env["ODONIX_PORT"])] = {server_reply, pid, server_answers_after, 0};
    }
    return true;
  }
  // Returns at once, so waiting loops run without delay and tests check the recorded lengths
  // instead.
  void sleep_ms(unsigned ms) override { sleeps.push_back(ms); }

  void show_error(const std::string& text) override { messages.push_back(text); }
  std::vector<std::string> browser_candidates() override { return candidates; }
  std::vector<std::string> candidates;
  // A browser installed at `path` (it exists and starts).
  void install_browser(const std::string& path) {
    put_file(path, "browser");
    browsers_.insert(path);
  }
  void open_default(const std::string& url) override { defaults_opened.push_back(url); }

 private:
  struct Open {
    std::string path;
    std::size_t pos;
  };
  struct Socket {
    int port;
    std::size_t pos;
    bool asked;
  };
  // Cuts at the last backslash: "C:\Users" gives "C:", which is not in dirs, so nothing can be
  // created directly under the drive.
  static std::string parent(const std::string& path) { return path.substr(0, path.rfind('\\')); }
  // Returns false so that callers can set the error and leave in one statement; handle methods add
  // kNoHandle after a comma. Later successes do not reset the code.
  bool fail(std::uint32_t e) {
    error_ = e;
    return false;
  }
  Handle open(const std::string& path, bool) {
    Handle h = next_handle_++;
    open_files_[h] = {path, 0};
    return h;
  }

  std::uint32_t error_ = 0;
  // Files and sockets draw from the same counter and numbers are not reused, so a closed handle is
  // missing from its map and at() throws.
  Handle next_handle_ = 100;
  std::uint64_t next_pid_ = 4000;
  std::map<Handle, Open> open_files_;
  std::map<Handle, Socket> sockets_;
  std::map<int, int> identity_requests_;
  std::map<std::string, bool> executable_;
  std::set<std::string> browsers_;
};

}  // namespace odx::launcher::test
