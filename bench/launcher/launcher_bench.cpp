// Launcher start-up figures, printed as Markdown for bench/README.md:
//  - the quick check (the Launcher's own code hashing every installed file)
//    against `sha256sum` over the same files, in the same run;
//  - a warm start: the real Launcher with its server already running, from
//    start to exit.
// Everything runs in a temporary LOCALAPPDATA on a free loopback port; the
// server it starts is killed at the end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "manifest.hpp"
#include "platform_posix.hpp"
#include "prepare.hpp"
#include "probes.hpp"
#include "sha256.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace odx::launcher;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Takes a copy, so the caller's samples keep their order. An even count averages the two middle
// values: 4, 1, 3, 2 sorts to 1, 2, 3, 4 and gives 2.5. The list must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Starts argv[0] by its path, with no PATH search, waits for it to end and returns its exit code.
// The result is -1 when it cannot be spawned or a signal ends it.
int run_program(std::vector<std::string> argv, const std::vector<std::string>& extra_env) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  // These pointers borrow the strings' own buffers, so argv and env must not change from here
  // until the spawn.
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(s.data());
  e.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's stdout is dropped so that its lines do not mix with the Markdown report; stderr
  // still reaches the terminal.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int status = -1;
  if (posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data()) == 0) waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&fa);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Binding with port 0 lets the kernel choose a free port, which getsockname then reads back; the
// port after it must bind too. If 40001 is chosen, 40002 is tried. Both sockets are closed again
// so that others can bind the ports. After 50 failed tries the result is 0.
int free_port_pair() {
  for (int i = 0; i < 50; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    int port = ntohs(a.sin_port);
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    a.sin_port = htons(static_cast<std::uint16_t>(port + 1));
    bool next_free = bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(probe);
    if (next_free && port < 64999) return port;
  }
  return 0;
}

// Skips the colon and the blank after it, so "model name : X" gives "X". Without such a line, or
// without the file, the answer is "unknown".
std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  return "unknown";
}

struct Comparison {
  std::size_t files = 0;
  std::uintmax_t bytes = 0;
  // `ours` and `portable` time the same check and differ only in the set_sha256_portable switch;
  // `tool` includes starting and ending the sha256sum process.
  double ours = 0, portable = 0, tool = 0;  // medians, ms
};

// The quick check exactly as a start runs it (an intact folder is only
// hashed) against sha256sum over the same files, interleaved round by round.
Comparison compare(PosixPlatform& os, const std::string& folder, const Manifest& m, int port, int rounds) {
  Comparison c;
  std::vector<std::string> sha256sum = {"/usr/bin/sha256sum"};
  for (const auto& e : m.entries) {
    std::string p = folder + "/" + e.path;
    // Manifest paths use backslashes. Only the part after the folder is converted, so the folder's
    // own name stays as given.
    std::replace(p.begin() + static_cast<long>(folder.size()), p.end(), '\\', '/');
    sha256sum.push_back(p);
    c.bytes += fs::file_size(p);
  }
  c.files = m.entries.size();
  // One timed sample. A check that had to rewrite files would time the repair as well, so it ends
  // the program instead of entering the median.
  auto quick_check = [&] {
    const auto t = Clock::now();
    PrepareResult r = prepare_install(os, m, folder, port);
    const double ms = ms_since(t);
    if (r.status != Prepared::ready || r.rewritten != 0) std::abort();  // every digest must match
    return ms;
  };
  std::vector<double> ours, portable, tool;
  quick_check();  // warm the page cache
  run_program(sha256sum, {});
  // Taking the three samples in turn spreads a change in machine load over all of them, where
  // separate runs would let it favour one.
  for (int i = 0; i < rounds; ++i) {
    ours.push_back(quick_check());
    set_sha256_portable(true);
    portable.push_back(quick_check());
    // Must be switched back before the next round, or the next `ours` sample would time the
    // portable code too.
    set_sha256_portable(false);
    const auto t = Clock::now();
    run_program(sha256sum, {});
    tool.push_back(ms_since(t));
  }
  c.ours = median(ours);
  c.portable = median(portable);
  c.tool = median(tool);
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 30;
  // A writable array, because mkdtemp puts the chosen name in place of the X characters.
  char tmpl[] = "/tmp/odonix-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string tmp = tmpl, base = tmp + "/local", install = base + "/MARVEK Odonix";
  fs::create_directories(base);
  fs::create_directories(tmp + "/run");
  // The Launcher gets this port through its environment, and the in-process check and probe get it
  // as an argument; all must use the same one.
  const int port = free_port_pair();
  const std::vector<std::string> env = {"LOCALAPPDATA=" + base, "XDG_RUNTIME_DIR=" + tmp + "/run",
                                        "ODONIX_NO_BROWSER=1", "ODONIX_LAUNCH_PORT=" + std::to_string(port)};

  // Unpack once, without starting anything.
  std::vector<std::string> verify_env = env;
  verify_env.push_back("ODONIX_VERIFY_ONLY=1");
  // Has to come before the first comparison, which expects every payload file in place and aborts
  // if one is rewritten.
  if (run_program({ODONIX_LAUNCHER_BIN}, verify_env) != 0) {
    std::fprintf(stderr, "the Launcher could not unpack its payload\n");
    return 1;
  }

  PosixPlatform os({});  // intact folders need no embedded bytes
  const Comparison real = compare(os, install, kPayloadManifest, port, rounds);

  // The shipped size: 141 files, 27 MB (the real files plus filler), with a
  // manifest made from sha256sum's own digests.
  const std::string synthetic = tmp + "/synthetic";
  // Keeps the backslash form that the manifest needs; only the paths used on disk are converted.
  std::vector<std::string> rel_paths;
  std::uintmax_t have = 0;
  for (const auto& e : kPayloadManifest.entries) {
    std::string rel = e.path;
    std::string from = install + "/" + rel;
    std::replace(from.begin() + static_cast<long>(install.size()), from.end(), '\\', '/');
    std::string to = synthetic + "/" + rel;
    std::replace(to.begin() + static_cast<long>(synthetic.size()), to.end(), '\\', '/');
    fs::create_directories(fs::path(to).parent_path());
    fs::copy_file(from, to);
    have += fs::file_size(to);
    rel_paths.push_back(rel);
  }
  const std::uintmax_t target = 27u * 1000 * 1000;
  const std::size_t fillers = 141 - rel_paths.size();
  // A fixed seed gives the same filler bytes on each run with the same payload.
  std::mt19937_64 rng(5);
  for (std::size_t i = 0; i < fillers && have < target; ++i) {
    const std::string rel = "app\\runtime\\part-" + std::to_string(1000 + i) + ".bin";
    // Shares what is left evenly among the remaining files. With 20,000,000 bytes to go and 100
    // fillers the first gets 200,000; the last divides by 1 and takes the rounding remainder, so
    // the total meets the target exactly.
    std::string bytes((target - have) / (fillers - i), '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    fs::create_directories(synthetic + "/app/runtime");
    std::ofstream(synthetic + "/app/runtime/part-" + std::to_string(1000 + i) + ".bin", std::ios::binary) << bytes;
    have += bytes.size();
    rel_paths.push_back(rel);
  }
  // These digests come from a separate program, so an error in the Launcher's own hashing would
  // show up as a mismatch and abort the comparison.
  std::vector<std::string> digests;
  for (const auto& rel : rel_paths) {
    std::string p = rel;
    std::replace(p.begin(), p.end(), '\\', '/');
    std::string cmd = "/usr/bin/sha256sum '" + synthetic + "/" + p + "'";
    FILE* f = popen(cmd.c_str(), "r");
    char hex[65] = {0};
    if (!f || std::fscanf(f, "%64s", hex) != 1) return 1;
    pclose(f);
    digests.push_back(hex);
  }
  std::vector<ManifestEntry> entries;
  // The entries and digests only point into rel_paths and digests. They are collected in a second
  // loop because a growing vector can move its strings, and both vectors must outlive the
  // comparison.
  std::vector<const char*> digest_ptrs;
  for (std::size_t i = 0; i < rel_paths.size(); ++i) {
    entries.push_back({1000 + i, rel_paths[i].c_str()});
    digest_ptrs.push_back(digests[i].c_str());
  }
  const Comparison shipped = compare(os, synthetic, Manifest{entries, digest_ptrs}, port, rounds);

  // Warm start: the server runs, every file is intact.
  run_program({ODONIX_LAUNCHER_BIN}, env);
  // The untimed start just above leaves the server running, so the timed starts measure the warm
  // case.
  std::vector<double> warm, probe, bare;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    run_program({"/bin/true"}, {});
    bare.push_back(ms_since(t0));
    auto t = Clock::now();
    const int code = run_program({ODONIX_LAUNCHER_BIN}, env);
    warm.push_back(ms_since(t));
    if (code != 0) std::abort();
    t = Clock::now();
    // Only answered probes enter the median; a failed one ends the program.
    if (!identity_probe(os, port)) std::abort();
    probe.push_back(ms_since(t));
  }

  // End the server this run started.
  std::vector<ProcessEntry> processes;
  os.list_processes(processes);
  for (const auto& p : processes) {
    Handle h = os.open_process(p.pid);
    if (h == kNoHandle) continue;
    // Matching the full image path inside this run's temporary folder spares any other installed
    // server. The wait lets the process end before its folder is removed.
    if (os.process_image(h) == install + "/app/odonix-server" && os.terminate_process(h)) os.wait_process(h, 5000);
    os.close_process(h);
  }
  fs::remove_all(tmp);

  std::printf("Machine: %s, SHA extensions %s, 2 cores shared with other work. Median of %d rounds, page cache "
              "warm; `sha256sum` runs as one process over all the files, its start included.\n\n",
              cpu_model().c_str(), sha256_hardware_available() ? "present" : "absent", rounds);
  std::printf("| quick check over | files | MB | Launcher ms | portable block function ms | `sha256sum` ms | "
              "Launcher / `sha256sum` |\n|---|---:|---:|---:|---:|---:|---:|\n");
  // Comparing the pointer with &real picks the row's label. The last column is a ratio: 12 ms
  // against 10 ms prints 1.20x.
  for (const auto* c : {&real, &shipped})
    std::printf("| %s | %zu | %.1f | %.2f | %.2f | %.2f | %.2fx |\n", c == &real ? "this build's payload" : "shipped size (filler)",
                c->files, static_cast<double>(c->bytes) / 1e6, c->ours, c->portable, c->tool, c->ours / c->tool);
  std::printf("\nTarget: at most 1.2x.\n\n");
  std::printf("| warm start (server running, files intact) | median ms |\n|---|---:|\n");
  std::printf("| Launcher start to exit | %.2f |\n", median(warm));
  // This figure and the probe below were timed inside this program, not within the Launcher's own
  // run, so the parts need not add up to the total.
  std::printf("| of which the quick check (above) | %.2f |\n", real.ours);
  std::printf("| of which one identity probe | %.2f |\n", median(probe));
  std::printf("| for scale: starting and ending `/bin/true` | %.2f |\n", median(bare));
  return 0;
}
