// What the load programs share: the real server on an ephemeral loopback port
// over a temporary data folder, timing helpers, and the sqlite3 shell that the
// list benchmarks compare with.
#pragma once
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "startup.hpp"

namespace odx::bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The server as the program starts it, serving on its own thread until the
// object ends; the data folder goes with it.
class LoadServer {
 public:
  explicit LoadServer(const std::string& name)
      : dir_((std::filesystem::temp_directory_path() / ("odonix-" + name + "-" + std::to_string(getpid()))).string()),
        server_(config()) {
    server_.start(out_);
    thread_ = std::thread([this] { server_.serve(); });
  }
  ~LoadServer() {
    server_.stop();
    thread_.join();
    std::filesystem::remove_all(dir_);
  }
  LoadServer(const LoadServer&) = delete;
  LoadServer& operator=(const LoadServer&) = delete;

  Core& core() { return server_.core(); }
  int port() const { return server_.port(); }
  const std::string& db_path() { return server_.core().cfg.db_path; }
  const Config& cfg() { return server_.core().cfg; }

 private:
  Config config() {
    std::filesystem::create_directories(dir_ + "/app/static");
    std::string data = dir_ + "/data";
    return load_config(dir_ + "/app", [&](const char* n) -> const char* {
      if (std::string(n) == "ODONIX_DATA") return data.c_str();
      if (std::string(n) == "ODONIX_PORT") return "0";
      return nullptr;
    });
  }

  std::string dir_;
  std::ostringstream out_;  // the start-up line, kept off the report
  Server server_;
  std::thread thread_;
};

// The sqlite3 shell printing the query's rows as JSON into /dev/null.
inline void shell_json(const std::string& db, const std::string& sql) {
  std::fflush(stdout);  // the child must not repeat what is still buffered
  pid_t pid = fork();
  if (pid == 0) {
    FILE* f = freopen("/dev/null", "w", stdout);
    (void)f;
    execlp("sqlite3", "sqlite3", "-json", db.c_str(), sql.c_str(), nullptr);
    _exit(127);
  }
  int st;
  waitpid(pid, &st, 0);
}

}  // namespace odx::bench
