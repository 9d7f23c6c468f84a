// Change sync at the size of a clinic's backlog: a hub (the server program in
// a process of its own, on loopback) holds N changed rows, a quarter each of
// patients, appointments, treatments and payments; a fresh installation
// pulls and applies them in one pass. Against it: the sqlite3 shell inserting
// the same rows into the same tables in one transaction. Peak memory of both
// sides is read from /proc (the peak reset before the pass), once for a
// backlog of N/5 and once for N, so a peak that grows with the backlog shows.
// Arguments: N (default 100000).
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "core/settings.hpp"
#include "load_support.hpp"
#include "network/sync.hpp"
#include "security/fieldcrypt.hpp"

using namespace odx;
using bench::Clock;
using bench::ms_since;

namespace {

long kib_field(const std::string& status_path, const char* field) {
  std::ifstream f(status_path);
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

void reset_peak(const std::string& pid) {
  std::ofstream f("/proc/" + pid + "/clear_refs");
  f << "5";
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int p = ntohs(a.sin_port);
  ::close(fd);
  return p;
}

// The hub: the server program with its own data and key folders.
struct HubProcess {
  std::string dir;
  int port;
  pid_t pid;
  HubProcess(const std::string& server_bin, const std::string& name) {
    dir = (std::filesystem::temp_directory_path() / ("odonix-synchub-" + name + "-" + std::to_string(getpid())))
              .string();
    std::filesystem::create_directories(dir + "/app/static");
    port = free_port();
    std::fflush(stdout);
    pid = fork();
    if (pid == 0) {
      setenv("ODONIX_DATA", (dir + "/data").c_str(), 1);
      setenv("ODONIX_PORT", std::to_string(port).c_str(), 1);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      execl(server_bin.c_str(), server_bin.c_str(), nullptr);
      _exit(127);
    }
    // ready when the database holds the sync tables and the port answers
    for (int i = 0; i < 600; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port));
      bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (up) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("hub did not start");
  }
  ~HubProcess() {
    kill(pid, SIGKILL);
    int st;
    waitpid(pid, &st, 0);
    std::filesystem::remove_all(dir);
  }
  std::string db() const { return dir + "/data/clinic.db"; }
};

// n rows in four tables, written as the routes would (one transaction).
void seed(Conn& c, int n) {
  int per = n / 4;
  c.begin_immediate();
  for (int i = 1; i <= per; ++i)
    c.exec("INSERT INTO patients (id, name, phone, file_no, created_at) VALUES (?, ?, ?, ?, ?)",
           {i, "Patient " + std::to_string(i), "0100" + std::to_string(1000000 + i), "F-" + std::to_string(i),
            1760000000 + i});
  for (int i = 1; i <= per; ++i)
    c.exec("INSERT INTO appointments (id, patient_id, date, time, reason, created_at) VALUES (?, ?, ?, ?, ?, ?)",
           {i, i, "2026-12-" + std::to_string(10 + i % 18), "10:30", "checkup", 1760000000 + i});
  for (int i = 1; i <= per; ++i)
    c.exec("INSERT INTO treatments (id, patient_id, tooth, type, cost, date, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
           {i, i, std::to_string(11 + i % 28), "filling", 350.5, "2026-11-01", 1760000000 + i});
  for (int i = 1; i <= per; ++i)
    c.exec("INSERT INTO payments (id, patient_id, treatment_id, amount, date, created_at) VALUES (?, ?, ?, ?, ?, ?)",
           {i, i, i, 100.25, "2026-11-02", 1760000000 + i});
  c.commit();
}

std::string sql_value(const Json& v) {
  if (v.is_null()) return "NULL";
  if (v.is_string()) {
    std::string s = "'";
    for (char ch : v.get<std::string>()) {
      if (ch == '\'') s += "''";
      else s += ch;
    }
    return s + "'";
  }
  return dump(v);
}

// The same rows as INSERT statements of one transaction, into a copy of the
// four tables (columns and indexes as in the installation, no triggers).
void write_shell_script(Conn& hub, const std::string& path) {
  std::ofstream f(path);
  for (const char* t : {"patients", "appointments", "treatments", "payments"}) {
    f << hub.scalar("SELECT sql FROM sqlite_master WHERE type='table' AND name=?", {t}).get<std::string>() << ";\n";
    for (const auto& r : hub.query("SELECT sql FROM sqlite_master WHERE type='index' AND tbl_name=? AND sql IS NOT NULL",
                                   {t}))
      f << r["sql"].get<std::string>() << ";\n";
  }
  f << "BEGIN;\n";
  for (const char* t : {"patients", "appointments", "treatments", "payments"}) {
    auto cols = hub.columns(t);
    std::string names;
    for (const auto& col : cols) names += (names.empty() ? "" : ", ") + quote_ident(col);
    hub.each("SELECT * FROM " + quote_ident(t), {}, [&](sqlite3_stmt* st) {
      f << "INSERT INTO " << t << " (" << names << ") VALUES (";
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i) f << ", ";
        switch (sqlite3_column_type(st, i)) {
          case SQLITE_NULL: f << "NULL"; break;
          case SQLITE_INTEGER: f << sqlite3_column_int64(st, i); break;
          case SQLITE_FLOAT: f << dump(Json(sqlite3_column_double(st, i))); break;
          default: f << sql_value(Json(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i)))));
        }
      }
      f << ");\n";
    });
  }
  f << "COMMIT;\n";
}

double shell_insert(const std::string& script, const std::string& db, long& peak_kib) {
  std::filesystem::remove(db);
  std::fflush(stdout);
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(script.c_str(), O_RDONLY);
    dup2(in, 0);
    execlp("sqlite3", "sqlite3", db.c_str(), nullptr);
    _exit(127);
  }
  int st;
  rusage ru{};
  wait4(pid, &st, 0, &ru);
  double ms = ms_since(t0);
  peak_kib = ru.ru_maxrss;
  return ms;
}

struct Run {
  int rows;
  double pass_ms;
  long hub_peak, client_peak, client_base;
  double shell_ms;
  long shell_peak;
};

Run run(const std::string& server_bin, int n) {
  Run r{};
  r.rows = n;
  HubProcess hub(server_bin, std::to_string(n));
  std::string key = "odx_bench-key-" + std::to_string(n);
  {
    Conn c(hub.db());
    seed(c, n);
    c.exec("INSERT INTO sync_keys (name, key_hash, created_at) VALUES ('bench', ?, 0)", {key_hash(key)});
    c.commit();
  }
  bench::LoadServer client("sync-client-" + std::to_string(n));
  {
    auto c = client.core().db();
    set_setting(*c, "sync_url", "http://127.0.0.1:" + std::to_string(hub.port));
    set_setting(*c, "sync_key", enc_field(client.cfg(), key));
    c->commit();
  }
  std::string hub_pid = std::to_string(hub.pid);
  reset_peak(hub_pid);
  reset_peak("self");
  r.client_base = kib_field("/proc/self/status", "VmRSS:");
  auto t0 = Clock::now();
  Json res = sync_once(client.core());
  r.pass_ms = ms_since(t0);
  r.client_peak = kib_field("/proc/self/status", "VmHWM:");
  r.hub_peak = kib_field("/proc/" + hub_pid + "/status", "VmHWM:");
  if (res["ok"] != true || res["stats"]["pulled"].get<int64_t>() < n) {
    std::fprintf(stderr, "sync pass failed: %s\n", res.dump().c_str());
    std::exit(1);
  }
  std::string script = hub.dir + "/insert.sql";
  {
    Conn c(hub.db());
    write_shell_script(c, script);
  }
  r.shell_ms = shell_insert(script, hub.dir + "/shell.db", r.shell_peak);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 100000;
  std::string server_bin = (std::filesystem::path(argv[0]).parent_path() / "odonix-server").string();
  std::printf("Rows in batches of %zu per pull. The pass: pull over HTTP, decode, apply with the uid lookups, the "
              "triggers and one commit per batch.\n\n",
              SYNC_BATCH_ROWS);
  std::printf("| rows | sync pass | sqlite3 shell, one transaction | ratio | hub peak RSS | client peak RSS (at start) "
              "| shell peak RSS |\n|---|---|---|---|---|---|---|\n");
  for (int rows : {n / 5, n}) {
    Run r = run(server_bin, rows);
    std::printf("| %d | %.0f ms | %.0f ms | %.2f | %.1f MiB | %.1f MiB (%.1f) | %.1f MiB |\n", r.rows, r.pass_ms,
                r.shell_ms, r.pass_ms / r.shell_ms, r.hub_peak / 1024.0, r.client_peak / 1024.0,
                r.client_base / 1024.0, r.shell_peak / 1024.0);
    std::fflush(stdout);
  }
  return 0;
}
