// Access benchmarks against a real in-process server on a loopback port:
//  1. authenticated GET /api/auth/me against GET /api/health, requests per
//     second over keep-alive connections, in the same run;
//  2. logins per second with 8 concurrent clients, and the process's peak
//     memory while they run (password hashing bounded by its semaphore);
//  3. for reference, the peak memory of 8 Argon2id hashes run at once
//     without that bound.
// Usage: access-bench [seconds per phase, default 5] [client connections, default 8] [me]
// ("me" measures /api/auth/me alone, for a profiler)
#include <argon2.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/config.hpp"
#include "core/text.hpp"
#include "security/access.hpp"
#include "load_support.hpp"

using namespace odx;
using odx::bench::Clock;

namespace {

long vm_kib(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

// Peak resident memory since the last reset (Linux: writing 5 to clear_refs
// resets VmHWM to the current resident size).
void reset_peak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Sends one request and reads one Content-Length framed reply; the status, or -1.
int roundtrip(int fd, const std::string& req, std::string& buf) {
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return -1;
  buf.clear();
  size_t head_end;
  char tmp[16384];
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return -1;
    buf.append(tmp, static_cast<size_t>(n));
  }
  size_t cl = buf.find("Content-Length: ");
  size_t len = cl == std::string::npos ? 0 : std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
  while (buf.size() < head_end + 4 + len) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return -1;
    buf.append(tmp, static_cast<size_t>(n));
  }
  return std::atoi(buf.c_str() + 9);
}

// Requests per second of one request text over `conns` keep-alive connections.
double rps(int port, const std::string& req, int conns, double seconds) {
  std::atomic<long> done{0}, failed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (int i = 0; i < conns; ++i)
    ts.emplace_back([&] {
      int fd = connect_to(port);
      std::string buf;
      while (!stop) {
        if (fd < 0 || roundtrip(fd, req, buf) != 200) {
          ++failed;
          if (fd >= 0) ::close(fd);
          fd = connect_to(port);
          continue;
        }
        ++done;
      }
      if (fd >= 0) ::close(fd);
    });
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : ts) t.join();
  double el = std::chrono::duration<double>(Clock::now() - t0).count();
  if (failed) std::fprintf(stderr, "  (%ld failed requests)\n", failed.load());
  return static_cast<double>(done) / el;
}

std::string get(const std::string& path, const std::string& token = "") {
  std::string r = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!token.empty()) r += "Authorization: Bearer " + token + "\r\n";
  return r + "\r\n";
}

std::string post(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 5;
  int conns = argc > 2 ? std::atoi(argv[2]) : 8;
  bench::LoadServer server("access");
  int port = server.port();

  // Eight users with current Argon2id hashes, so no login is an upgrade.
  std::string token;
  {
    auto c = server.core().db();
    PwTriple pw = pw_new("bench-pass-1");
    for (int i = 0; i < 8; ++i)
      c->exec("INSERT INTO users(username, pw_hash, pw_salt, pw_algo, role, created_at) "
              "VALUES(?, ?, ?, ?, ?, 0)",
              {"user" + std::to_string(i), pw.hash, pw.salt, pw.algo, i ? "doctor" : "owner"});
    c->commit();
  }
  {
    int fd = connect_to(port);
    std::string buf;
    roundtrip(fd, post("/api/auth/login", R"({"username": "user0", "password": "bench-pass-1"})"), buf);
    ::close(fd);
    size_t p = buf.find("\"token\": \"");
    token = buf.substr(p + 10, 64);
  }

  if (argc > 3 && std::string(argv[3]) == "me") {
    std::printf("/api/auth/me %.0f req/s\n", rps(port, get("/api/auth/me", token), conns, seconds));
    std::printf("/api/setup/state %.0f req/s\n", rps(port, get("/api/setup/state"), conns, seconds));
    std::printf("/api/health %.0f req/s\n", rps(port, get("/api/health"), conns, seconds));
    return 0;
  }
  std::printf("cores: %u, %d connections, %.1f s per run\n", std::thread::hardware_concurrency(), conns, seconds);
  // Authentication is on every request: a session check must cost less than
  // the smallest database read it guards (/api/setup/state: one COUNT).
  double health = 0, me = 0, state = 0;
  for (int round = 0; round < 2; ++round) {  // interleaved, so drift hits all alike
    double h = rps(port, get("/api/health"), conns, seconds);
    double st = rps(port, get("/api/setup/state"), conns, seconds);
    double m = rps(port, get("/api/auth/me", token), conns, seconds);
    std::printf("round %d: /api/health %.0f req/s, /api/setup/state %.0f req/s, /api/auth/me %.0f req/s\n",
                round + 1, h, st, m);
    health += h / 2;
    state += st / 2;
    me += m / 2;
  }
  std::printf("mean: /api/health %.0f req/s, /api/setup/state %.0f req/s, /api/auth/me %.0f req/s\n", health,
              state, me);
  std::printf("ratio /api/auth/me to /api/setup/state %.2f, to /api/health %.2f\n", me / state, me / health);

  long rss_before = vm_kib("VmRSS:");
  reset_peak();
  std::atomic<long> logins{0}, refused{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  auto t0 = Clock::now();
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      std::string body = R"({"username": "user)" + std::to_string(i) + R"(", "password": "bench-pass-1"})";
      std::string req = post("/api/auth/login", body);
      int fd = connect_to(port);
      std::string buf;
      while (!stop) {
        int st = roundtrip(fd, req, buf);
        if (st == 200) {
          ++logins;
        } else {
          ++refused;
          ::close(fd);
          fd = connect_to(port);
        }
      }
      ::close(fd);
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds * 2));
  stop = true;
  for (auto& t : ts) t.join();
  double el = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("8 concurrent logins: %.2f logins/s (%ld in %.1f s, %ld refused); RSS before %ld MiB, peak %ld MiB\n",
              static_cast<double>(logins) / el, logins.load(), el, refused.load(), rss_before / 1024,
              vm_kib("VmHWM:") / 1024);

  // Reference: the same eight hashes with nothing queueing them.
  reset_peak();
  std::vector<std::thread> raw;
  for (int i = 0; i < 8; ++i)
    raw.emplace_back([] {
      char enc[128];
      argon2id_hash_encoded(3, 65536, 2, "bench-pass-1", 12, "0123456789abcdef", 16, 32, enc, sizeof enc);
    });
  for (auto& t : raw) t.join();
  std::printf("reference, 8 unbounded Argon2id hashes at once: peak %ld MiB\n", vm_kib("VmHWM:") / 1024);

  return 0;
}
