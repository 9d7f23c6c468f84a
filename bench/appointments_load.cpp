// The appointment book at 50,000 bookings over two years (200 a day on 250
// clinic days): the whole list as the client loads it against the sqlite3
// shell printing the same rows as JSON on the same database, then
// POST /api/appointments with its conflict check from 1 and 8 keep-alive
// clients (requests per second, p50 and p99). Argument: seconds per POST run
// (default 5).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/clock.hpp"
#include "load_support.hpp"
#include "security/access.hpp"

using namespace odx;
using bench::Clock;
using bench::ms_since;
using bench::pct;
using bench::Conn1;

namespace {

constexpr int kDays = 250, kPerDay = 200, kDoctors = 10;

std::string day_of(int i) {
  // Clinic days spread over two years from 2025-01-01.
  int64_t ts = local_midnight(2025, 1, 1 + i * 730 / kDays) + 12 * 3600;
  return local_date_str(ts);
}

std::string hhmm(int mins) {
  char b[16];
  std::snprintf(b, sizeof b, "%02d:%02d", mins / 60, mins % 60);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 5;
  bench::LoadServer server("appts");
  Core& core = server.core();
  std::string token = "bench-reception-token";
  {
    auto c = core.db();
    c->begin_immediate();
    for (int d = 0; d < kDoctors; ++d)
      c->exec("INSERT INTO users (username, pw_hash, pw_salt, role, created_at) VALUES (?, 'x', 'x', 'doctor', 0)",
              {"dr" + std::to_string(d)});
    c->exec("INSERT INTO users (username, pw_hash, pw_salt, role, created_at) VALUES ('desk', 'x', 'x', 'receptionist', 0)");
    c->exec("INSERT INTO sessions (token, user_id, created_at, expires_at) VALUES (?, ?, 0, ?)",
            {tok_hash(token), c->last_id(), now_ts() + 86400});
    for (int p = 0; p < 5000; ++p)
      c->exec("INSERT INTO patients (name, phone, created_at) VALUES (?, ?, 0)",
              {"مريض رقم " + std::to_string(p), "0100" + std::to_string(p)});
    // 200 a day: ten doctors, each in their own chair, every half hour from 09:00.
    int n = 0;
    for (int day = 0; day < kDays; ++day)
      for (int k = 0; k < kPerDay; ++k, ++n)
        c->exec("INSERT INTO appointments (patient_id, doctor_id, date, time, duration, reason, chair, status, "
                "created_at) VALUES (?, ?, ?, ?, 30, 'متابعة', ?, ?, 0)",
                {1 + n % 5000, 1 + k % kDoctors, day_of(day), hhmm(9 * 60 + (k / kDoctors) * 30),
                 std::to_string(1 + k % kDoctors), k % 17 == 0 ? "cancelled" : "done"});
    c->commit();
    c->exec_script("PRAGMA wal_checkpoint(TRUNCATE)");
  }

  const char* list_sql =
      "SELECT a.*, p.name AS patient_name FROM appointments a LEFT JOIN patients p ON p.id = a.patient_id "
      "WHERE a.deleted_at IS NULL ORDER BY a.date, a.time, a.id";
  std::printf("Book: %d appointments on %d days over two years, %d doctors, 5,000 patients.\n\n", kDays * kPerDay,
              kDays, kDoctors);

  // The whole list, as the client loads it.
  int64_t rows;
  {
    auto c = core.db();
    rows = c->scalar("SELECT COUNT(*) FROM appointments WHERE deleted_at IS NULL").get<int64_t>();
    c->exec_script("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  Conn1 conn(server.port());
  size_t size = conn.call("GET", "/api/appointments", token).second.size();  // warm caches, whole once
  std::vector<double> ours, shell;
  for (int r = 0; r < 5; ++r) {
    auto t0 = Clock::now();
    conn.call("GET", "/api/appointments", token, "", false);
    ours.push_back(ms_since(t0));
    t0 = Clock::now();
    bench::shell_json(server.db_path(), list_sql);
    shell.push_back(ms_since(t0));
  }
  double o = pct(ours, 0.5), s = pct(shell, 0.5);
  std::printf("| appointments | reply | server GET /api/appointments | sqlite3 -json | ratio |\n|---|---|---|---|---|\n");
  std::printf("| %lld | %.1f MB | %.1f ms | %.1f ms | %.2f |\n", static_cast<long long>(rows), size / 1e6, o, s, o / s);
  // Bookings: each goes to a full day (200 others to compare with) at a free
  // hour between 19:00 and 21:00 in a chair of its own, so every one is
  // checked against the whole day and accepted.
  std::printf("\n| clients | bookings | per second | p50 | p99 |\n|---|---|---|---|---|\n");
  std::atomic<int> seq{0};
  for (int clients : {1, 8})
    bench::post_rate(server.port(), token, "/api/appointments", clients, seconds, seq, [](int i) {
      return "{\"patient_id\": " + std::to_string(1 + i % 5000) + ", \"doctor_id\": null, \"date\": \"" +
             day_of(i % kDays) + "\", \"time\": \"" + hhmm(19 * 60 + (i / kDays) % 90) +
             "\", \"reason\": \"\", \"chair\": \"x" + std::to_string(i) + "\", \"status\": \"upcoming\"}";
    });
  std::printf("\nBookings commit one by one with the database's full durability (an fsync each); the list is the "
              "median of 5 rounds.\n");
  return 0;
}
