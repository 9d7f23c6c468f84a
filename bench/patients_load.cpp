// GET /api/patients for a doctor (every sensitive field decrypted) against the
// sqlite3 shell printing the same rows as JSON, on the same database, at
// 10,000 and 50,000 patients. Argument: how many timed rounds (default 5).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include "core/clock.hpp"
#include "load_support.hpp"
#include "security/access.hpp"
#include "security/fieldcrypt.hpp"

using namespace odx;
using bench::Clock;
using bench::median;
using bench::ms_since;

namespace {

// One GET over a fresh connection; returns the body size.
size_t get(int port, const std::string& target, const std::string& token) {
  // Each call opens its own socket, so the timed figure for the server includes connection setup,
  // much as the shell's figure includes starting its process.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
  // "Connection: close" makes the server end the stream after its reply. The read loop below
  // depends on that: it collects until recv returns 0 and never looks at a length header.
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                    "\r\nConnection: close\r\n\r\n";
  ::send(fd, req.data(), req.size(), 0);
  std::string got;
  char buf[1 << 16];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  size_t body = got.find("\r\n\r\n");
  // The status code starts at offset 9, right after the nine characters of "HTTP/1.1 ". Anything
  // but 200 ends the run, so an error page is never timed as a patient list.
  if (got.compare(9, 3, "200") != 0) throw std::runtime_error("reply " + got.substr(0, 200));
  // The 4 is the blank line between headers and body: with the separator found at 150 and 1,154
  // bytes in all, the body is 1,000.
  return got.size() - body - 4;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  bench::LoadServer server("patients");
  Core& core = server.core();
  const Config& cfg = server.cfg();
  std::string token = "bench-doctor-token";
  {
    auto c = core.db();
    c->exec("INSERT INTO users (username, pw_hash, pw_salt, role, created_at) VALUES ('dr', 'x', 'x', 'doctor', 0)");
    // The table holds the hash of the token while the requests send the token itself. last_id()
    // must follow the user insert directly, as it supplies the session's user.
    c->exec("INSERT INTO sessions (token, user_id, created_at, expires_at) VALUES (?, ?, 0, ?)",
            {tok_hash(token), c->last_id(), now_ts() + 86400});
    c->commit();
  }
  std::printf("| patients | reply | server GET /api/patients | sqlite3 -json | ratio |\n|---|---|---|---|---|\n");
  // Lives outside the loop so the second size tops up the first: 10,000 rows are inserted, then
  // 40,000 more.
  int have = 0;
  // Uses the server's own config, so the server can decrypt what is seeded here.
  auto enc = [&](const std::string& v) { return Json(enc_field(cfg, v)); };
  for (int target : {10000, 50000}) {
    {
      auto c = core.db();
      c->begin_immediate();
      for (; have < target; ++have) {
        std::string n = std::to_string(have);
        c->exec("INSERT INTO patients (name, phone, age, gender, file_no, history, allergies, chronic, medications, "
                "dental_history, notes, created_at, updated_at) VALUES (?, ?, '34', 'f', ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                {"مريضة رقم " + n, "0100" + n, "2026-11-" + n, enc(std::string("سكر وضغط منذ سنوات ") + n),
                 enc("بنسلين"), enc("ضغط دم مرتفع"), enc("ميتفورمين ٥٠٠ مجم"),
                 enc("حشو عصب سابق في الضرس " + n), enc("تخاف من الإبر وتفضل المواعيد الصباحية"),
                 now_ts(), now_ts()});
      }
      c->commit();
      // Runs after the commit, since a checkpoint cannot complete inside a write transaction. It
      // empties the log into the database file, so neither side reads through a long log.
      c->exec_script("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    size_t size = get(server.port(), "/api/patients", token);  // warm caches
    std::vector<double> ours, shell;
    for (int r = 0; r < rounds; ++r) {
      // Server and shell take turns within a round, so a slow spell on the machine touches both.
      auto t0 = Clock::now();
      get(server.port(), "/api/patients", token);
      ours.push_back(ms_since(t0));
      t0 = Clock::now();
      // The shell prints the six encrypted columns as stored, so decryption is extra work that
      // only the server does.
      bench::shell_json(cfg.db_path, "SELECT * FROM patients ORDER BY id DESC");
      shell.push_back(ms_since(t0));
    }
    double o = median(ours), s = median(shell);
    std::printf("| %d | %.1f MB | %.1f ms | %.1f ms | %.2f |\n", target, size / 1e6, o, s, o / s);
  }
  std::printf("\nMedian of %d rounds; the server decrypts six fields per patient on every core.\n", rounds);
  return 0;
}
