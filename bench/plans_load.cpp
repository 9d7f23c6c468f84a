// Installments at clinic scale: 100,000 installments of 20,000 patients (five
// monthly dues each, from a year back to a year ahead, a third paid, a few
// deleted). GET /api/installments (all of them, and only the overdue) over
// HTTP, and due_installments as the messaging automation calls it, each
// against the sqlite3 shell running the same query on the same database.
// Argument: how many timed calls of each (default 20).
#include <cstdio>
#include <string>
#include <vector>

#include "clinic/plans.hpp"
#include "core/clock.hpp"
#include "load_support.hpp"
#include "security/access.hpp"

using namespace odx;
using bench::Clock;
using bench::median;
using bench::ms_since;
using bench::pct;

namespace {

// One line of the closing table. Rows are gathered first and printed after all the measuring is
// done.
struct Row {
  const char* what;
  size_t rows;
  double bytes;
  std::vector<double> ours, shell;
};

// Ten runs whatever the argument says, because each one starts a new process. The output is
// discarded and only the times are kept.
std::vector<double> shell_runs(const std::string& db, const std::string& sql) {
  std::vector<double> out;
  for (int i = 0; i < 10; ++i) {
    auto t0 = Clock::now();
    bench::shell_json(db, sql);
    out.push_back(ms_since(t0));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::atoi(argv[1]) : 20;
  bench::LoadServer server("plans");
  Core& core = server.core();
  const std::string token = "bench-owner-token";
  constexpr int kPatients = 20000, kPerPatient = 5;
  // Taken once, so the seeded due dates and the shell's overdue condition are built from the same
  // date.
  const std::string today = local_date_str(now_ts());
  {
    auto c = core.db();
    c->begin_immediate();
    c->exec("INSERT INTO users (username, pw_hash, pw_salt, role, full_name, created_at) "
            "VALUES ('owner', 'x', 'x', 'owner', 'Dr Owner', 0)");
    // Kept in a variable because later inserts move last_id(). It is needed for the session and
    // again as created_by of each installment.
    int64_t owner = c->last_id();
    c->exec("INSERT INTO sessions (token, user_id, created_at, expires_at) VALUES (?, ?, 0, ?)",
            {tok_hash(token), owner, now_ts() + 86400});
    for (int i = 0; i < kPatients; ++i) {
      std::string n = std::to_string(i);
      // One patient in 100 is marked deleted, 200 in all. Their installments stay in the HTTP
      // list's query, which uses a LEFT JOIN without a condition on the patient, but drop out of
      // the due query further down.
      c->exec("INSERT INTO patients (name, phone, created_at, deleted_at) VALUES (?, ?, 0, ?)",
              {"مريض " + n, "0100" + n, i % 100 == 99 ? Json(1) : Json()});
      int64_t p = c->last_id();
      // Each patient's first due falls somewhere in the last twelve months.
      std::string start = add_months(today, -(i % 12));
      // The step is two months. With i % 12 = 3 the dues fall 3 and 1 months back, then 1, 3 and 5
      // months ahead; over all patients they run from 11 months back to 8 ahead.
      for (int k = 0; k < kPerPatient; ++k) {
        // Patient 0 has dues 0 and 3 paid. An unpaid second due (k = 1) carries a part payment of
        // 100, which leaves 233.33, so "remaining" is not just the full amount or zero. Apart from
        // that, (i + k) % 50 == 0 marks 2,000 of the 100,000 installments deleted.
        bool paid = (i + k) % 3 == 0;
        c->exec(
            "INSERT INTO installments (patient_id, due_date, amount, paid_amount, status, note, created_by, "
            "created_at, deleted_at, pay_links) VALUES (?, ?, 333.33, ?, ?, '', ?, 0, ?, '')",
            {p, add_months(start, k * 2), paid ? 333.33 : (k == 1 ? 100.0 : 0.0), paid ? "paid" : "due", owner,
             (i + k) % 50 == 0 ? Json(1) : Json()});
      }
    }
    c->commit();
    // ANALYZE comes after the rows are in, so the query planner has figures for the real table
    // sizes. The checkpoint needs the transaction closed.
    c->exec_script("ANALYZE; PRAGMA wal_checkpoint(TRUNCATE)");
  }
  std::vector<Row> rows;
  bench::Conn1 conn(server.port());
  // The list as the server builds it; the shell runs the same select.
  const std::string list_cols =
      "i.id, i.patient_id, i.plan_id, i.due_date, i.amount, i.paid_amount, i.payment_id, "
      "CASE WHEN i.status = 'paid' THEN 'paid' WHEN i.due_date < '" + today + "' THEN 'overdue' ELSE 'due' END "
      "AS status, i.note, i.created_by, i.created_at, i.deleted_at, i.pay_links, i.uid, i.mtime, i.seq, "
      "round(i.amount - i.paid_amount, 2) AS remaining";
  // "where" is pasted straight after "i.deleted_at IS NULL", so it must be empty or begin with "
  // AND".
  struct Target {
    const char* what;
    std::string path, where;
  };
  // IS NOT 'paid' also keeps rows whose status is NULL, which <> would drop. Dates compare as
  // text, which gives calendar order because they are written year first with fixed widths.
  const Target targets[] = {
      {"GET /api/installments", "/api/installments", ""},
      {"GET /api/installments?filter=overdue", "/api/installments?filter=overdue",
       " AND i.status IS NOT 'paid' AND i.due_date < '" + today + "'"},
  };
  for (const Target& t : targets) {
    auto [status, body] = conn.call("GET", t.path, token);  // warm caches and check the reply
    Json reply = Json::parse(body);
    // An empty list counts as a failure too: its timing would say nothing about the size this
    // benchmark is meant for.
    if (status != 200 || reply["installments"].empty()) {
      std::fprintf(stderr, "%s: %d %s\n", t.path.c_str(), status, body.substr(0, 300).c_str());
      return 1;
    }
    // Row count and size come from this checked reply. The timed calls below do not parse theirs,
    // so JSON parsing on the client stays out of the figure.
    Row r{t.what, reply["installments"].size(), static_cast<double>(body.size()), {}, {}};
    for (int i = 0; i < calls; ++i) {
      auto t0 = Clock::now();
      conn.call("GET", t.path, token, "", false);
      r.ours.push_back(ms_since(t0));
    }
    r.shell = shell_runs(server.db_path(),
                         "SELECT " + list_cols +
                             ", p.name AS patient_name, p.phone AS patient_phone FROM installments i "
                             "LEFT JOIN patients p ON p.id = i.patient_id WHERE i.deleted_at IS NULL" +
                             t.where + " ORDER BY i.due_date, i.id");
    rows.push_back(std::move(r));
  }
  {
    // The automation's reading, in process on one pooled connection.
    auto c = core.db();
    // This first result gives the row count that each timed call must match, and its JSON text
    // gives the size shown in the table.
    Json due = due_installments(*c, 2);
    Row r{"due_installments(2)", due.size(), static_cast<double>(dump(due).size()), {}, {}};
    for (int i = 0; i < calls; ++i) {
      auto t0 = Clock::now();
      Json d = due_installments(*c, 2);
      r.ours.push_back(ms_since(t0));
      // A different count would mean the calls did not do the same work, so the medians could not
      // be compared.
      if (d.size() != due.size()) return 1;
    }
    LocalDate d = local_date(now_ts());
    // The day number may run past the end of the month, as in 30 + 2 = 32, and local_midnight has
    // to carry it over. Adding twelve hours aims at noon, so a clock change of an hour cannot push
    // the result onto a neighbouring date.
    std::string limit = local_date_str(local_midnight(d.year, d.month, d.day + 2) + 12 * 3600);
    // There is no lower bound on the due date, so long overdue installments count along with those
    // due in the next two days. The inner JOIN with p.deleted_at leaves out deleted patients.
    r.shell = shell_runs(server.db_path(),
                         "SELECT " + list_cols +
                             ", p.name AS patient_name, p.phone AS phone, 0 AS optout FROM installments i "
                             "JOIN patients p ON p.id = i.patient_id WHERE i.deleted_at IS NULL AND i.status IS NOT "
                             "'paid' AND i.due_date <= '" +
                             limit + "' AND p.deleted_at IS NULL ORDER BY i.due_date, i.id");
    rows.push_back(std::move(r));
  }
  std::printf("| call | rows | reply | ours median | p99 | sqlite3 -json median | ratio |\n"
              "|---|---|---|---|---|---|---|\n");
  for (Row& r : rows) {
    double ours = median(r.ours), shell = median(r.shell);
    // The ratio is server time over shell time, so a value below 1 means the server was faster.
    std::printf("| %s | %zu | %.1f MB | %.1f ms | %.1f ms | %.1f ms | %.2fx |\n", r.what, r.rows, r.bytes / 1e6, ours,
                pct(r.ours, 0.99), shell, ours / shell);
  }
  std::printf("\n%d patients, %d installments; %d timed calls of each (the lists on one keep-alive connection, "
              "due_installments in process, its reply size as JSON text); the shell's figure is the median of 10 "
              "runs and includes starting the process.\n",
              kPatients, kPatients * kPerPatient, calls);
  return 0;
}
