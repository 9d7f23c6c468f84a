// The real Launcher (build/bin/odonix) with its real payload, on Linux, in a
// temporary LOCALAPPDATA: it unpacks, starts the real server and manages it.
// Every server a test starts is killed when the test ends.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "manifest.hpp"
#include "sha256.hpp"

// Runs the real binary as a child process in a fresh folder under /tmp and judges it by exit code,
// output, unpacked files and the processes in /proc. SetUp makes the folder and picks a port,
// launch() spawns the binary with a rebuilt environment and waits for it, and servers() then finds
// what it left running by comparing executable paths. Unpacked files are checked against
// kPayloadManifest, and a server counts as up when its health reply names version 5.6. launch()
// also notes the pids it finds, so that TearDown can still reap a server which a later launch
// replaced.
extern char** environ;

namespace odx::launcher {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as "", just like an empty one, so a test that cares about the
// difference has to check existence itself.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Manifest paths use backslashes: "app\static\index.html" becomes "app/static/index.html", ready
// to be appended to the install folder.
std::string native(std::string rel) {
  for (char& c : rel)
    if (c == '\\') c = '/';
  return rel;
}

// Tries to bind the port on loopback and lets it go again at once, so the answer holds for that
// moment and reserves nothing.
bool port_free(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A port the system just handed out whose neighbour is free as well.
int free_port_pair() {
  // Each try asks for a new port, since a busy neighbour rules out the pair. After 50 misses the
  // result is 0, which callers must check for.
  for (int tries = 0; tries < 50; ++tries) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The braces leave sin_port at 0, which makes bind choose a free port; getsockname then reads
    // back which one it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    int port = ntohs(a.sin_port);
    // The socket is closed by now, otherwise port_free(port) would collide with it. The upper
    // bound keeps the neighbour within the range the Launcher accepts, 1025 to 64999: 64998 passes
    // with 64999 beside it, while 64999 is turned down.
    if (port > 1024 && port < 64999 && port_free(port) && port_free(port + 1)) return port;
  }
  return 0;
}

// Returns the raw reply with status line and headers, or "" when nobody accepts the connection.
std::string http_get(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // Without a receive timeout a server that accepts and stays silent would hang the test. When
    // it expires, recv returns -1 and the loop ends as it does on a normal close.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // HTTP/1.0 without keep-alive lets the end of the reply be the closing of the connection, so
    // no length has to be parsed. MSG_NOSIGNAL turns a write to a closed peer into an error
    // instead of a SIGPIPE that would end the test program.
    std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

// Matches the text exactly, including the space after the colon, so a change in the server's JSON
// layout fails here too. A refused connection gives an empty reply and thus false.
bool answers_health(int port) { return http_get(port, "/api/health").find("\"version\": \"5.6\"") != std::string::npos; }

// The error_code overload yields an empty path when the process has gone or its link may not be
// read, so a process vanishing mid-scan does not throw.
std::string proc_link(pid_t pid, const char* what) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/" + what, ec).string();
}

// Ended: reaped by us, gone, or a zombie waiting for its parent.
bool ended(pid_t pid) {
  int status;
  // This reaps an ended child as a side effect. A second call for the same pid gets -1 here and
  // finds no /proc entry below, so it still reports true.
  if (::waitpid(pid, &status, WNOHANG) == pid) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The line reads "pid (name) state ...", and the name may itself hold spaces or brackets, hence
  // the search from the end. In "812 (odonix-server) Z 1" the last bracket is at index 18 and the
  // state at 20.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

struct LaunchResult {
  // Stays -1 when the Launcher could not be spawned or was ended by a signal, so it cannot be
  // mistaken for an exit code.
  int code = -1;
  std::string out, err;
};

class LauncherEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Servers outlive the Launcher that started them; as their subreaper this
    // process can still reap them.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  }

  void SetUp() override {
    // Has to be a writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/odonix-launcher-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp = tmpl;
    base = tmp + "/local";
    // Not created here, so the first launch of a test finds no installation.
    install = base + "/MARVEK Odonix";
    fs::create_directories(base);
    fs::create_directories(tmp + "/run");
    port = free_port_pair();
    ASSERT_NE(port, 0);
  }

  void TearDown() override {
    // All processes are signalled before any is waited for, and the folder goes last, when nothing
    // should be writing into it any more.
    for (pid_t pid : servers()) ::kill(pid, SIGKILL);
    for (pid_t pid : own_children) ::kill(pid, SIGKILL);
    for (pid_t pid : servers()) reap(pid);
    for (pid_t pid : own_children) reap(pid);
    // Covers servers that an earlier launch found and a later one replaced; servers() no longer
    // lists those.
    for (pid_t pid : seen) reap(pid);
    std::error_code ec;
    fs::remove_all(tmp, ec);
  }

  void reap(pid_t pid) {
    // Waits at most 500 times 10 ms, about 5 seconds, then gives up so that a stuck process cannot
    // block the run.
    for (int i = 0; i < 500 && !ended(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // Blocks until the Launcher exits; the server it started keeps running. Entries in extra
  // override the defaults below.
  LaunchResult launch(std::map<std::string, std::string> extra = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      std::string key = kv.substr(0, kv.find('='));
      static const std::set<std::string> drop = {"LOCALAPPDATA", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "DISPLAY",
                                                 "WAYLAND_DISPLAY"};
      // Inherited settings are removed rather than just followed by new ones, because getenv would
      // find the first of two equal names. The rfind call with position 0 is a prefix test.
      if (drop.count(key) || key.rfind("ODONIX_", 0) == 0) continue;
      env.push_back(kv);
    }
    std::map<std::string, std::string> vars = {{"LOCALAPPDATA", base},
                                               {"XDG_RUNTIME_DIR", tmp + "/run"},
                                               {"ODONIX_NO_BROWSER", "1"},
                                               {"ODONIX_LAUNCH_PORT", std::to_string(port)}};
    for (auto& [k, v] : extra) vars[k] = v;
    for (auto& [k, v] : vars) env.push_back(k + "=" + v);
    std::vector<char*> envp;
    // These pointers lead into the strings of env, so env must not grow or change from here until
    // the spawn.
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);

    // Files instead of pipes: the Launcher cannot block on a full pipe, and a process that
    // outlives it with the same descriptors cannot hold up the reading.
    const std::string out = tmp + "/stdout", err = tmp + "/stderr";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string bin = ODONIX_LAUNCHER_BIN;
    char* argv[] = {bin.data(), nullptr};
    pid_t pid;
    LaunchResult r;
    if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv, envp.data()) == 0) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    r.out = slurp(out);
    r.err = slurp(err);
    // Must happen after each launch, while the server is still running and can be found by its
    // path.
    for (pid_t s : servers()) seen.insert(s);
    return r;
  }

  // Servers running from this test's install folder.
  std::set<pid_t> servers() const {
    std::set<pid_t> found;
    const std::string image = install + "/app/odonix-server";
    for (const auto& d : fs::directory_iterator("/proc")) {
      const std::string name = d.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      pid_t pid = std::stoi(name);
      // Compares the full path, so a server of the same name in another folder does not count.
      // Linux adds " (deleted)" to the link once the file is removed, and such a process no longer
      // matches either.
      if (proc_link(pid, "exe") == image && !ended(pid)) found.insert(pid);
    }
    return found;
  }

  // A missing file hashes like an empty one, so it fails against the digest of any file with
  // content.
  std::string digest_of(const std::string& path) const {
    const std::string bytes = slurp(path);
    return sha256_hex(bytes.data(), bytes.size());
  }

  std::string tmp, base, install;
  int port = 0;
  // Servers a test spawns itself outside the install folder, where servers() would not find them.
  std::vector<pid_t> own_children;
  std::set<pid_t> seen;
};

TEST_F(LauncherEndToEnd, FirstStartUnpacksEveryFileAndServes) {
  const LaunchResult r = launch();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");

  const Manifest& m = kPayloadManifest;
  ASSERT_GE(m.entries.size(), 3u);
  // Being last in the manifest, this file is absent when unpacking stops early; the
  // unwritable-target and verify-only tests draw on that.
  EXPECT_STREQ(m.entries.back().path, "app\\release-info.json");
  for (std::size_t i = 0; i < m.entries.size(); ++i) {
    // Resource ids follow the manifest order without gaps: entry 0 has 1000, entry 2 has 1002.
    EXPECT_EQ(m.entries[i].resource_id, 1000 + i);
    EXPECT_EQ(digest_of(install + "/" + native(m.entries[i].path)), m.digests[i]) << m.entries[i].path;
  }
  EXPECT_EQ(::access((install + "/app/odonix-server").c_str(), X_OK), 0);
  const std::string info = slurp(install + "/app/release-info.json");
  for (const char* member : {"\"version\"", "\"build\"", "\"public_key\"", "\"google_oauth_configured\""})
    EXPECT_NE(info.find(member), std::string::npos) << member;

  const auto running = servers();
  ASSERT_EQ(running.size(), 1u);
  const pid_t server = *running.begin();
  EXPECT_TRUE(answers_health(port));
  EXPECT_EQ(proc_link(server, "cwd"), install + "/app");
  const std::string environ_text = slurp("/proc/" + std::to_string(server) + "/environ");
  // Entries in /proc/<pid>/environ end with a zero byte. Searching for it as well keeps port 4000
  // from matching inside 40001.
  EXPECT_NE(environ_text.find(std::string("ODONIX_PORT=") + std::to_string(port) + '\0'), std::string::npos);
  EXPECT_NE(environ_text.find(std::string("ODONIX_LAUNCHER=") + fs::canonical(ODONIX_LAUNCHER_BIN).string() + '\0'),
            std::string::npos);
  // The server keeps its data beside itself in the install folder.
  EXPECT_TRUE(fs::exists(install + "/app/data/clinic.db"));
}

TEST_F(LauncherEndToEnd, SecondStartStartsNothing) {
  ASSERT_EQ(launch().code, 0);
  const auto first = servers();
  ASSERT_EQ(first.size(), 1u);
  const auto written = fs::last_write_time(install + "/app/release-info.json");

  const LaunchResult again = launch();
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(servers(), first);
  // Rewriting the same bytes would still move this time, so equality shows the file was not
  // touched.
  EXPECT_EQ(fs::last_write_time(install + "/app/release-info.json"), written);
  EXPECT_TRUE(answers_health(port));
}

TEST_F(LauncherEndToEnd, OneChangedByteIsRepairedAndTheOldServerReplaced) {
  ASSERT_EQ(launch().code, 0);
  const auto first = servers();
  ASSERT_EQ(first.size(), 1u);
  const pid_t old_server = *first.begin();

  const std::string changed = install + "/app/static/index.html";
  {
    // Opening for both reading and writing keeps the content; output mode alone would truncate the
    // file.
    std::fstream f(changed, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(3);
    char c = static_cast<char>(f.get());
    // A file stream needs a seek between a read and a write, and the read has moved the position
    // on to 4.
    f.seekp(3);
    // Flips the lowest bit, for example 'd' (0x64) to 'e' (0x65). The size stays the same, so the
    // content has to be checked to notice it.
    f.put(static_cast<char>(c ^ 1));
  }
  // Date every unpacked file back, to see which ones get written.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
  const Manifest& m = kPayloadManifest;
  // Comes after the edit, which would otherwise give the changed file a new time before the
  // Launcher ran.
  for (const auto& e : m.entries) fs::last_write_time(install + "/" + native(e.path), old_time);

  const LaunchResult r = launch();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(ended(old_server));
  const auto now = servers();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(*now.begin(), old_server);
  EXPECT_TRUE(answers_health(port));

  for (std::size_t i = 0; i < m.entries.size(); ++i) {
    const std::string path = install + "/" + native(m.entries[i].path);
    EXPECT_EQ(digest_of(path), m.digests[i]) << path;
    // Holds in both directions: the changed file must have a new time, and each other file must
    // still have the old one.
    EXPECT_EQ(fs::last_write_time(path) != old_time, path == changed) << path;
  }
}

TEST_F(LauncherEndToEnd, ServerOfTheSameNameFromAnotherFolderIsLeftAlone) {
  // Another copy of the server, as another installation would run it.
  const std::string other_app = tmp + "/elsewhere/MARVEK Odonix/app";
  // Product folder, app folder and program name all equal the real ones, leaving just the path
  // above them to tell the two servers apart.
  fs::create_directories(other_app);
  fs::copy_file(ODONIX_SERVER_BIN, other_app + "/odonix-server");
  const int other_port = free_port_pair();
  ASSERT_NE(other_port, 0);
  const std::string port_var = "ODONIX_PORT=" + std::to_string(other_port);
  std::string program = other_app + "/odonix-server";
  char* argv[] = {program.data(), nullptr};
  char* envp[] = {const_cast<char*>(port_var.c_str()), nullptr};
  pid_t other;
  ASSERT_EQ(posix_spawn(&other, program.c_str(), nullptr, nullptr, argv, envp), 0);
  // Registered before the next assertion, so that TearDown ends this server even if the test stops
  // there.
  own_children.push_back(other);
  for (int i = 0; i < 500 && !answers_health(other_port); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(answers_health(other_port));

  // A first start differs in every file, so it looks for stale servers.
  const LaunchResult r = launch();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(ended(other));
  EXPECT_TRUE(answers_health(other_port));
  EXPECT_EQ(servers().size(), 1u);
}

TEST_F(LauncherEndToEnd, UnwritableTargetEndsWithTheReportNamingFileAndStage) {
  // A folder where the file must go: no one, not even root, can write it.
  fs::create_directories(install + "/app/static/index.html");

  const LaunchResult r = launch();
  EXPECT_EQ(r.code, 1);
  // The path appears as in the manifest, with backslashes, and the lines end in CRLF on Linux too.
  // EISDIR is 21 there, which gives "Stage: 4  Error: 21".
  const std::string report = "MARVEK Odonix failed to prepare or verify its files.\r\n\r\nFile: app\\static\\index.html"
                             "\r\nStage: 4  Error: " + std::to_string(EISDIR) +
                             "\r\n\r\nPlease report this message, or temporarily allow MARVEK Odonix in your "
                             "antivirus and try again.";
  EXPECT_EQ(slurp(install + "/launcher-error.txt"), report);
  EXPECT_EQ(r.err, report + "\n");
  EXPECT_TRUE(servers().empty());
  EXPECT_FALSE(fs::exists(install + "/app/release-info.json"));
}

TEST_F(LauncherEndToEnd, VerifyOnlyUnpacksAndStartsNothing) {
  const LaunchResult r = launch({{"ODONIX_VERIFY_ONLY", "1"}});
  EXPECT_EQ(r.code, 0) << r.err;
  // As the last manifest entry, its presence shows that unpacking got to the end.
  EXPECT_TRUE(fs::exists(install + "/app/release-info.json"));
  EXPECT_TRUE(servers().empty());
}

TEST_F(LauncherEndToEnd, WhileAnotherLauncherHoldsTheLockNothingIsUnpackedOrStarted) {
  const std::string lock = tmp + "/run/MARVEK_Odonix_Launcher_v5.6.lock";
  // O_CLOEXEC keeps the spawned Launcher from inheriting this descriptor; an flock lasts as long
  // as any copy of the descriptor is open.
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);

  const LaunchResult r = launch();
  ::close(fd);
  // A held lock is a normal outcome and not a failure, hence exit code 0.
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(fs::exists(install + "/app"));
  EXPECT_TRUE(servers().empty());
}

}  // namespace
}  // namespace odx::launcher
