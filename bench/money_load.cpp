// Money at the size of a busy clinic after years of use: 20,000 patients,
// 150,000 treatments and 300,000 payments (2% of them refunds). The treatment
// list with `paid` and `remaining` for one patient and for the whole clinic,
// and the payment list, each against the sqlite3 shell running the same
// aggregation as JSON on the same database; then POST /api/payments against a
// treatment (the balance check under the write lock) from 1 and 8 keep-alive
// clients. Argument: seconds per POST run (default 5).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/clock.hpp"
#include "load_support.hpp"
#include "security/access.hpp"

using namespace odx;
using bench::Clock;
using bench::Conn1;
using bench::ms_since;
using bench::pct;

namespace {

constexpr int kPatients = 20000, kTreatments = 150000, kPayments = 300000;
constexpr int kRefundEvery = 50;  // one payment row in 50 is a refund of the row before it

std::string day_of(int i) {
  // Spread over two years from 2025-01-01.
  int64_t ts = local_midnight(2025, 1, 1 + i % 730) + 12 * 3600;
  return local_date_str(ts);
}

int patient_of(int treatment) { return 1 + (treatment - 1) % kPatients; }

// Median time of the server's GET against the shell printing the same rows.
void compare(Conn1& conn, const std::string& token, const std::string& db, const char* what,
             const std::string& target, const std::string& sql, int rounds) {
  size_t size = conn.call("GET", target, token).second.size();  // warm caches, whole once
  std::vector<double> ours, shell;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    conn.call("GET", target, token, "", false);
    ours.push_back(ms_since(t0));
    t0 = Clock::now();
    bench::shell_json(db, sql);
    shell.push_back(ms_since(t0));
  }
  double o = pct(ours, 0.5), s = pct(shell, 0.5);
  std::printf("| %s | %.2f MB | %.2f ms | %.2f ms | %.2f |\n", what, size / 1e6, o, s, o / s);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 5;
  bench::LoadServer server("money");
  Core& core = server.core();
  std::string token = "bench-reception-token";
  {
    auto c = core.db();
    c->begin_immediate();
    c->exec("INSERT INTO users (username, pw_hash, pw_salt, role, created_at) VALUES ('dr', 'x', 'x', 'doctor', 0)");
    c->exec("INSERT INTO users (username, pw_hash, pw_salt, role, created_at) VALUES ('desk', 'x', 'x', 'receptionist', 0)");
    c->exec("INSERT INTO sessions (token, user_id, created_at, expires_at) VALUES (?, ?, 0, ?)",
            {tok_hash(token), c->last_id(), now_ts() + 86400});
    for (int p = 0; p < kPatients; ++p)
      c->exec("INSERT INTO patients (name, phone, created_at) VALUES (?, ?, 0)",
              {"مريض رقم " + std::to_string(p), "0100" + std::to_string(p)});
    static const char* const types[] = {"checkup", "filling", "root", "extract", "crown", "clean"};
    for (int t = 1; t <= kTreatments; ++t)
      c->exec("INSERT INTO treatments (patient_id, doctor_id, tooth, type, cost, date, notes, status, created_at) "
              "VALUES (?, 1, ?, ?, 1500.0, ?, '', 'done', 0)",
              {patient_of(t), std::to_string(11 + t % 8), types[t % 6], day_of(t)});
    // Two rows per treatment: payments of 250.5, and now and then a refund of
    // part of the payment just made, linked by its note.
    for (int n = 1; n <= kPayments; ++n) {
      int t = 1 + (n - 1) / 2;
      bool refund = n % kRefundEvery == 0;
      c->exec("INSERT INTO payments (patient_id, treatment_id, amount, method, date, note, kind, created_at) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, 0)",
              {patient_of(t), t, refund ? -50.25 : 250.5, n % 3 ? "cash" : "transfer", day_of(t),
               refund ? "refund-of:" + std::to_string(n - 1) + ": overcharged" : "", refund ? "refund" : "payment"});
    }
    c->commit();
    c->exec_script("ANALYZE");
    c->exec_script("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  std::printf("Clinic: %d patients, %d treatments, %d payments (one in %d a refund).\n\n", kPatients, kTreatments,
              kPayments, kRefundEvery);

  // The aggregation the lists are made of, written out for the shell.
  std::string treat_sql =
      "SELECT t.*, p.name AS patient_name, COALESCE(s.paid, 0.0) AS paid, "
      "round(t.cost - COALESCE(s.paid, 0.0), 2) AS remaining FROM treatments t "
      "LEFT JOIN patients p ON p.id = t.patient_id "
      "LEFT JOIN (SELECT treatment_id, TOTAL(amount) AS paid FROM payments WHERE deleted_at IS NULL "
      "AND treatment_id IS NOT NULL GROUP BY treatment_id) s ON s.treatment_id = t.id "
      "WHERE t.deleted_at IS NULL";
  std::string one_sql =
      "SELECT t.*, p.name AS patient_name, "
      "(SELECT TOTAL(amount) FROM payments WHERE treatment_id = t.id AND deleted_at IS NULL) AS paid, "
      "round(t.cost - (SELECT TOTAL(amount) FROM payments WHERE treatment_id = t.id AND deleted_at IS "
      "NULL), 2) AS remaining FROM treatments t LEFT JOIN patients p ON p.id = t.patient_id "
      "WHERE t.deleted_at IS NULL AND t.patient_id = 4321 ORDER BY t.date DESC, t.id DESC";
  std::string pay_sql =
      "SELECT y.*, p.name AS patient_name FROM payments y LEFT JOIN patients p ON p.id = y.patient_id "
      "WHERE y.deleted_at IS NULL ORDER BY y.id DESC";

  Conn1 conn(server.port());
  std::printf("| list | reply | server | sqlite3 -json | ratio |\n|---|---|---|---|---|\n");
  compare(conn, token, server.db_path(), "GET /api/treatments?patient=4321 (7 or 8 rows)", "/api/treatments?patient=4321",
          one_sql, 200);
  compare(conn, token, server.db_path(), "GET /api/treatments (all 150,000)", "/api/treatments",
          treat_sql + " ORDER BY t.date DESC, t.id DESC", 5);
  compare(conn, token, server.db_path(), "GET /api/payments (all 300,000)", "/api/payments", pay_sql, 5);
  {
    // What the shell spends before any row: start, open, read the schema.
    std::vector<double> start;
    for (int r = 0; r < 50; ++r) {
      auto t0 = Clock::now();
      bench::shell_json(server.db_path(), "SELECT 1");
      start.push_back(ms_since(t0));
    }
    std::printf("\nThe shell alone (`SELECT 1` on the same database) takes %.2f ms, so for one patient's list it "
                "measures mostly its own start.\n", pct(start, 0.5));
  }

  // Payments of 1.0 against treatments that still have over 1,000 left, each
  // one checked against the treatment's paid-so-far under the write lock.
  std::printf("\n| clients | payments | per second | p50 | p99 |\n|---|---|---|---|---|\n");
  std::atomic<int> seq{0};
  std::string today = local_date_str(now_ts());
  for (int clients : {1, 8})
    bench::post_rate(server.port(), token, "/api/payments", clients, seconds, seq, [&](int i) {
      int tr = 1 + (i * 7919) % kTreatments;
      return "{\"patient_id\": " + std::to_string(patient_of(tr)) + ", \"treatment_id\": " + std::to_string(tr) +
             ", \"amount\": 1.0, \"method\": \"cash\", \"date\": \"" + today + "\", \"note\": \"\"}";
    });
  std::printf("\nLists are the median of their rounds (200 for one patient, 5 for the whole clinic); the shell "
              "starts a process and opens the database each time, the server answers on a warm connection. "
              "Payments commit one by one with the database's full durability (an fsync each).\n");
  return 0;
}
