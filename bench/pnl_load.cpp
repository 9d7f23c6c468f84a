// Profit and loss at the size of a clinic after two years: 100,000 payments,
// 30,000 expenses, 5,000 payroll rows (200 employees over 25 months) and
// 50,000 treatments, one row in twenty of each without a date (counted by its
// creation time). GET /api/pnl for a January (year to date of one month, the
// trend reaching into the year before) and for a December (year to date of
// twelve months) against the sqlite3 shell working out the same sums on the
// same database. Argument: rounds (default 20).
#include <cstdio>
#include <cstdlib>

#include "core/clock.hpp"
#include "load_support.hpp"
#include "security/access.hpp"

using namespace odx;
using bench::Clock;
using bench::Conn1;
using bench::ms_since;
using bench::pct;

namespace {

// 200 employees times 25 months gives the 5,000 payroll rows; the 25 months run from 2025-01 to
// 2027-01.
constexpr int kPayments = 100000, kExpenses = 30000, kEmployees = 200, kMonths = 25, kTreatments = 50000;
// Applies to treatments, payments and expenses, which makes 2,500, 5,000 and 1,500 undated rows.
// Payroll rows carry a month instead of a date.
constexpr int kUndatedEvery = 20;

// A day spread over 2025-01-01 .. 2026-12-31, and its noon.
int64_t noon_of(int i) { return local_midnight(2025, 1, 1 + i % 730) + 12 * 3600; }

// The same sums as the report, written out for the shell: the month's rows,
// its methods and categories, each month of the range (dated rows by their
// date, undated ones by their local creation month), production, what is
// owed, and the salary sheet's inputs.
std::string shell_sql(const std::string& month, const std::string& lo) {
  // COALESCE makes a NULL date and an empty one both count as undated. '2026-01-15' gives
  // '2026-01'. Without 'localtime' a row created just after local midnight on the first could land
  // in the month before, since created_at is in UTC seconds.
  std::string key =
      "CASE WHEN COALESCE(date, '') != '' THEN substr(date, 1, 7) "
      "ELSE strftime('%Y-%m', created_at, 'unixepoch', 'localtime') END";
  // BETWEEN includes both ends and works on text because year and month have fixed widths:
  // '2025-08' to '2026-01' covers six months, across the new year.
  std::string in_range = "deleted_at IS NULL AND " + key + " BETWEEN '" + lo + "' AND '" + month + "'";
  std::string in_month = "deleted_at IS NULL AND " + key + " = '" + month + "'";
  // All the statements go to one shell process, so its start is paid once. The amount owed is
  // taken over all time, not just the month. The sums per doctor test substr(date, 1, 8) against
  // '2026-01-', so undated treatments are left out there although production counts them. The LEFT
  // JOIN on payroll keeps employees without a row for the month, with net as NULL.
  return "SELECT " + key + " AS k, TOTAL(amount), COUNT(*) FROM payments WHERE " + in_range + " GROUP BY k;" +
         "SELECT " + key + " AS k, TOTAL(amount) FROM expenses WHERE " + in_range + " GROUP BY k;" +
         "SELECT COALESCE(NULLIF(method, ''), 'cash') AS m, COUNT(*), TOTAL(amount) FROM payments WHERE " + in_month +
         " GROUP BY m ORDER BY 3 DESC;" + "SELECT category, COUNT(*), TOTAL(amount) FROM expenses WHERE " + in_month +
         " GROUP BY category ORDER BY 3 DESC;" + "SELECT TOTAL(cost) FROM treatments WHERE " + in_month + ";" +
         "SELECT (SELECT TOTAL(cost) FROM treatments WHERE deleted_at IS NULL) - "
         "(SELECT TOTAL(amount) FROM payments WHERE deleted_at IS NULL);" +
         "SELECT doctor_id, TOTAL(cost) FROM treatments WHERE deleted_at IS NULL AND substr(date, 1, 8) = '" + month +
         "-' GROUP BY doctor_id;" +
         "SELECT e.id, e.salary, p.net FROM employees e LEFT JOIN payroll p ON p.employee_id = e.id AND p.month = '" +
         month + "' AND p.deleted_at IS NULL WHERE e.deleted_at IS NULL ORDER BY e.name;";
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  bench::LoadServer server("pnl");
  Core& core = server.core();
  std::string token = "bench-owner-token";
  {
    auto c = core.db();
    c->begin_immediate();
    c->exec("INSERT INTO users (username, pw_hash, pw_salt, role, created_at) VALUES ('boss', 'x', 'x', 'owner', 0)");
    c->exec("INSERT INTO sessions (token, user_id, created_at, expires_at) VALUES (?, ?, 0, ?)",
            {tok_hash(token), c->last_id(), now_ts() + 86400});
    // Treatments and payments name patient_id 1 outright, so this has to be the first patient in
    // the table.
    c->exec("INSERT INTO patients (name, created_at) VALUES ('patient', 0)");
    // The owner is expected to have id 1 and these doctors ids 2 to 21. Treatments (2 + t % 20)
    // and employees (2 + e) rely on that, so a user inserted earlier would shift the links.
    for (int d = 0; d < 20; ++d)
      c->exec("INSERT INTO users (username, pw_hash, pw_salt, role, created_at) VALUES (?, 'x', 'x', 'doctor', 0)",
              {"dr" + std::to_string(d)});
    for (int t = 0; t < kTreatments; ++t) {
      // An undated row gets an empty date but keeps the created_at it would have had anyway, so it
      // still belongs to the same month, only found by the other path.
      bool undated = t % kUndatedEvery == 0;
      c->exec("INSERT INTO treatments (patient_id, doctor_id, type, cost, date, status, created_at) "
              "VALUES (1, ?, 'filling', ?, ?, 'done', ?)",
              {2 + t % 20, 800.0 + t % 7 * 100, undated ? "" : local_date_str(noon_of(t)), noon_of(t)});
    }
    static const char* const methods[] = {"cash", "card", "transfer", "wallet"};
    // Stepping by 7 days still reaches each of the 730 days, as 7 and 730 share no factor. One
    // payment in 50 is negative, so the totals include money going out, and one in 97 is deleted,
    // so both sides have rows to filter out.
    for (int p = 0; p < kPayments; ++p) {
      bool undated = p % kUndatedEvery == 0;
      c->exec("INSERT INTO payments (patient_id, amount, method, date, kind, created_at, deleted_at) "
              "VALUES (1, ?, ?, ?, 'payment', ?, ?)",
              {p % 50 == 0 ? -100.0 : 350.25, methods[p % 4], undated ? "" : local_date_str(noon_of(p * 7)),
               noon_of(p * 7), p % 97 == 0 ? Json(1) : Json()});
    }
    static const char* const cats[] = {"rent", "utilities", "supplies", "lab", "maintenance", "marketing", "misc"};
    // The step of 3 likewise spreads the expenses over all 730 days, and e % 7 deals them out
    // evenly among the categories.
    for (int e = 0; e < kExpenses; ++e) {
      bool undated = e % kUndatedEvery == 0;
      c->exec("INSERT INTO expenses (title, amount, category, date, created_at) VALUES ('expense', ?, ?, ?, ?)",
              {120.5 + e % 13, cats[e % 7], undated ? "" : local_date_str(noon_of(e * 3)), noon_of(e * 3)});
    }
    // The first 20 employees are tied to the doctors and earn 10 percent commission; the rest have
    // no user. Counting names from 1000 keeps them the same width, so sorting by name gives the
    // order of insertion.
    for (int e = 0; e < kEmployees; ++e) {
      c->exec("INSERT INTO employees (name, salary, commission_pct, user_id, active, created_at) "
              "VALUES (?, ?, ?, ?, 1, 0)",
              {"employee " + std::to_string(1000 + e), 3000.0 + e, e < 20 ? 10.0 : 0.0,
               e < 20 ? Json(2 + e) : Json()});
      // Read before the payroll inserts below, which change last_id().
      int64_t emp = c->last_id();
      for (int m = 0; m < kMonths; ++m) {
        char month[16];
        // For m = 13 this gives 2025 + 1 and 1 + 1, so "2026-02"; m = 24 gives "2027-01".
        std::snprintf(month, sizeof month, "%04d-%02d", 2025 + m / 12, 1 + m % 12);
        c->exec("INSERT INTO payroll (employee_id, month, base, net, paid_at, created_at) VALUES (?, ?, ?, ?, 0, 0)",
                {emp, month, 3000.0 + e, 3000.0 + e});
      }
    }
    c->commit();
    // Statistics are gathered once all rows are committed, so the planner chooses its indexes for
    // the full tables.
    c->exec_script("ANALYZE");
    c->exec_script("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  std::printf("Clinic: %d payments, %d expenses, %d payroll rows (%d employees x %d months), %d treatments; one row "
              "in %d undated.\n\n",
              kPayments, kExpenses, kEmployees * kMonths, kEmployees, kMonths, kTreatments, kUndatedEvery);

  Conn1 conn(server.port());
  std::printf("| report | server | sqlite3 shell, same sums | ratio |\n|---|---|---|---|\n");
  // "lo" is the first month of the shell's range and must match the earliest month the report
  // covers, or the two sides would add up different rows.
  struct Case {
    const char* what;
    std::string month, lo;
  };
  // The range starts at the earlier of the year's January and the start of the trend. For 2026-01
  // the trend reaches back to 2025-08; for 2026-12 the year to date starts first, at 2026-01.
  for (const Case& k : {Case{"GET /api/pnl?month=2026-01 (year to date: 1 month; trend from 2025-08)", "2026-01",
                             "2025-08"},
                        Case{"GET /api/pnl?month=2026-12 (year to date: 12 months)", "2026-12", "2026-01"}}) {
    std::string target = "/api/pnl?month=" + k.month;
    // This call is not timed. It warms the caches and stops the run on an error, so that failed
    // replies are not measured as reports.
    auto [status, body] = conn.call("GET", target, token);
    if (status != 200) {
      std::fprintf(stderr, "%s: %d %s\n", target.c_str(), status, body.c_str());
      return 1;
    }
    // Built once before the rounds, so putting the text together is not part of the shell's time.
    std::string sql = shell_sql(k.month, k.lo);
    std::vector<double> ours, shell;
    for (int r = 0; r < rounds; ++r) {
      auto t0 = Clock::now();
      conn.call("GET", target, token);
      ours.push_back(ms_since(t0));
      t0 = Clock::now();
      bench::shell_json(server.db_path(), sql);
      shell.push_back(ms_since(t0));
    }
    // The 0.5 percentile is the median, which a single slow round hardly moves.
    double o = pct(ours, 0.5), s = pct(shell, 0.5);
    std::printf("| %s | %.2f ms | %.2f ms | %.2f |\n", k.what, o, s, o / s);
  }
  // The shell's fixed cost, measured on a query that reads no table. Set against the shell column,
  // it shows how much of that time is process start and opening the database rather than the sums.
  std::vector<double> start;
  for (int r = 0; r < 20; ++r) {
    auto t0 = Clock::now();
    bench::shell_json(server.db_path(), "SELECT 1");
    start.push_back(ms_since(t0));
  }
  std::printf("\nMedians of %d rounds. The shell starts a process and opens the database each time (`SELECT 1` "
              "alone: %.2f ms); the server answers on a warm keep-alive connection and also works out the "
              "salary sheet for the unpaid salaries. The shell's SQL puts each row in its month with one CASE over the date "
              "and the local creation month (strftime 'localtime'); the server reads dated rows by a date range and "
              "undated ones by creation time, both from the partial indexes over live rows.\n",
              rounds, pct(start, 0.5));
  return 0;
}
