// What the load programs share: the real server on an ephemeral loopback port
// over a temporary data folder, timing helpers, and the sqlite3 shell that the
// list benchmarks compare with.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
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

// The value at fraction p of the sorted samples (0.99: the p99).
inline double pct(std::vector<double>& v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// A keep-alive connection sending one request at a time.
struct Conn1 {
  int fd;
  std::string buf;
  explicit Conn1(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
  }
  ~Conn1() { ::close(fd); }
  Conn1(const Conn1&) = delete;
  Conn1& operator=(const Conn1&) = delete;
  // Sends the request and returns the status and the body (nothing when
  // keep_body is false: large lists are read and dropped, never copied, so
  // the timing is the server's).
  std::pair<int, std::string> call(const std::string& method, const std::string& target, const std::string& token,
                                   const std::string& body = "", bool keep_body = true) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body;
    if (::send(fd, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size())) throw std::runtime_error("send");
    static thread_local char tmp[1 << 16];
    size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) fill(tmp, sizeof tmp);
    size_t cl = buf.find("Content-Length: ");
    size_t len = std::stoul(buf.substr(cl + 16));
    int status = std::stoi(buf.substr(9, 3));
    buf.erase(0, head_end + 4);
    std::string out;
    if (keep_body) {
      while (buf.size() < len) fill(tmp, sizeof tmp);
      out = buf.substr(0, len);
      buf.erase(0, len);
    } else {
      size_t seen = std::min(len, buf.size());
      buf.erase(0, seen);
      while (seen < len) {
        ssize_t got = ::recv(fd, tmp, std::min(sizeof tmp, len - seen), 0);
        if (got <= 0) throw std::runtime_error("connection closed");
        seen += static_cast<size_t>(got);
      }
    }
    return {status, out};
  }
  void fill(char* tmp, size_t n) {
    ssize_t got = ::recv(fd, tmp, n, 0);
    if (got <= 0) throw std::runtime_error("connection closed");
    buf.append(tmp, static_cast<size_t>(got));
  }
};

// Keep-alive clients posting to target for the given seconds, each request's
// body made by body(i) from a count shared by all clients. Prints the table
// row "| clients | requests | per second | p50 | p99 |"; a refusal ends the
// program, since its figures would mean nothing. Returns the requests per second.
inline double post_rate(int port, const std::string& token, const std::string& target, int clients, double seconds,
                      std::atomic<int>& seq, const std::function<std::string(int)>& body) {
  std::vector<std::vector<double>> lat(static_cast<size_t>(clients));
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  auto t0 = Clock::now();
  for (int t = 0; t < clients; ++t)
    ts.emplace_back([&, t] {
      Conn1 conn(port);
      while (!stop) {
        std::string b = body(seq++);
        auto s = Clock::now();
        auto [status, reply] = conn.call("POST", target, token, b);
        lat[static_cast<size_t>(t)].push_back(ms_since(s));
        if (status != 200) {
          std::fprintf(stderr, "%s refused: %d %s\n", target.c_str(), status, reply.c_str());
          std::exit(1);
        }
      }
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& th : ts) th.join();
  double secs = ms_since(t0) / 1000;
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::printf("| %d | %zu | %.0f | %.2f ms | %.2f ms |\n", clients, all.size(), all.size() / secs, pct(all, 0.5),
              pct(all, 0.99));
  return all.size() / secs;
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
