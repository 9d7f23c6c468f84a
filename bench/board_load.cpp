// GET /api/board for a day of 200 appointments in 12 rooms, in a clinic of
// 20,000 patients with treatments, payments, earlier visits, lab orders and
// encrypted medical alerts, for a user who may see every flag; against the
// sqlite3 shell computing the same flags (stage input, balance, open lab
// work, first visit) in one query on the same database. Argument: how many
// timed requests (default 200).
#include <cstdio>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/settings.hpp"
#include "load_support.hpp"
#include "security/access.hpp"
#include "security/fieldcrypt.hpp"

using namespace odx;
using bench::Clock;
using bench::median;
using bench::ms_since;
using bench::pct;

int main(int argc, char** argv) {
  int requests = argc > 1 ? std::atoi(argv[1]) : 200;
  bench::LoadServer server("board");
  Core& core = server.core();
  const Config& cfg = server.cfg();
  // Nobody logs in: the session row below stores tok_hash(token) and the client sends the token
  // itself. The row expires 86,400 seconds, one day, after the start.
  const std::string token = "bench-owner-token";
  // Taken once and used for seeding, for the request and for the shell query, so a run that passes
  // midnight still asks for the day it filled.
  const std::string day = local_date_str(now_ts());
  constexpr int kPatients = 20000, kRooms = 12, kDay = 200;
  {
    auto c = core.db();
    c->begin_immediate();
    c->exec("INSERT INTO users (username, pw_hash, pw_salt, role, full_name, created_at) "
            "VALUES ('owner', 'x', 'x', 'owner', 'Dr Owner', 0)");
    // last_id() must be read before the next insert, as the session and the first entry of doctors
    // both need the owner's id.
    int64_t owner = c->last_id();
    c->exec("INSERT INTO sessions (token, user_id, created_at, expires_at) VALUES (?, ?, 0, ?)",
            {tok_hash(token), owner, now_ts() + 86400});
    // The owner and five doctors make six, so r % 6 gives each of them two of the 12 rooms.
    std::vector<int64_t> doctors{owner};
    for (int d = 0; d < 5; ++d) {
      c->exec("INSERT INTO users (username, pw_hash, pw_salt, role, full_name, created_at) VALUES (?, 'x', 'x', 'doctor', ?, 0)",
              {"dr" + std::to_string(d), "Doctor " + std::to_string(d)});
      doctors.push_back(c->last_id());
    }
    Json rooms = Json::array();
    for (int r = 0; r < kRooms; ++r)
      rooms.push_back({{"name", "غرفة " + std::to_string(r + 1)}, {"doctor_id", doctors[r % doctors.size()]}, {"specialty", ""}});
    set_setting(*c, "rooms", dump(rooms));
    // The two texts are encrypted once and the results shared by the patients that carry them,
    // which spares the seeding thousands of encryptions. Every seventh patient gets both; the
    // others get empty text.
    const Json allergy = enc_field(cfg, Json("بنسلين")), chronic = enc_field(cfg, Json("سكر")), none = Json("");
    for (int i = 0; i < kPatients; ++i) {
      std::string n = std::to_string(i);
      bool alert = i % 7 == 0;
      c->exec("INSERT INTO patients (name, phone, file_no, allergies, chronic, created_at) VALUES (?, ?, ?, ?, ?, 0)",
              {"مريض " + n, "0100" + n, "2026-11-" + n, alert ? allergy : none, alert ? chronic : none});
      int64_t p = c->last_id();
      c->exec("INSERT INTO treatments (patient_id, cost, type, date, created_at) VALUES (?, 800, 'filling', '2026-01-05', 0)", {p});
      c->exec("INSERT INTO treatments (patient_id, cost, type, date, created_at) VALUES (?, 450.5, 'clean', '2026-02-05', 0)", {p});
      // The treatments cost 800 + 450.5 = 1250.5. Every third patient has paid exactly that and
      // owes 0; the others have paid 500 and owe 750.5, so the board meets both cases.
      c->exec("INSERT INTO payments (patient_id, amount, date, created_at) VALUES (?, ?, '2026-02-05', 0)",
              {p, i % 3 == 0 ? 1250.5 : 500.0});
      // Half of the patients get a finished visit on an earlier date, which makes the first-visit
      // flag false for them. The flag compares dates, so the seeded day has to be later than this
      // one.
      if (i % 2 == 0)
        c->exec("INSERT INTO appointments (patient_id, date, time, duration, status, created_at) "
                "VALUES (?, '2026-01-05', '10:00', 30, 'done', 0)",
                {p});
      // One patient in ten has a lab order. With i = 0, 20, 40 it is "sent" and counts as open
      // work; with i = 10, 30, 50 it is "fitted", which the query below leaves out.
      if (i % 10 == 0)
        c->exec("INSERT INTO lab_orders (patient_id, lab_name, work_type, status, due_date, cost, created_at) "
                "VALUES (?, 'Lab', 'crown_zirconia', ?, '2026-12-30', 1500, 0)",
                {p, i % 20 == 0 ? "sent" : "fitted"});
    }
    // The day: 200 visits of patients spread over the clinic, 12 rooms from
    // 09:00, a third of them already in the queue at some stage.
    const char* qstatus[] = {"waiting", "in_consultation", "completed"};
    // The step of 97 spreads the visits over the clinic without repeating a patient: the last one
    // is 1 + 199 * 97 = 19304, still below 20,000, so the modulo does not wrap. Visits and
    // patients match as long as patient ids start at 1.
    for (int a = 0; a < kDay; ++a) {
      int64_t p = 1 + (a * 97) % kPatients;
      // Twelve visits share a start, one for each room, and the next twelve begin 40 minutes
      // later, which is also their duration, so no room is booked twice at once. Visit 0 is at
      // 09:00, visit 12 at 09:40 and visit 199 at 540 + 16 * 40 = 1180 minutes, 19:40.
      int mins = 9 * 60 + (a / kRooms) * 40;
      char time[8];
      std::snprintf(time, sizeof time, "%02d:%02d", mins / 60, mins % 60);
      c->exec("INSERT INTO appointments (patient_id, doctor_id, date, time, duration, chair, status, confirmed, created_at) "
              "VALUES (?, ?, ?, ?, 40, ?, 'upcoming', ?, 0)",
              {p, doctors[static_cast<size_t>(a) % doctors.size()], day, std::string(time), std::to_string(a % kRooms + 1),
               a % 4 == 0 ? 1 : 0});
      // a is a multiple of 3 here, so a % 9 is 0, 3 or 6 and a % 9 / 3 picks stage 0, 1 or 2 in
      // turn: 67 queue rows spread over the three stages.
      if (a % 3 == 0)
        c->exec("INSERT INTO queue (patient_id, status, date, arrived_at, chair) VALUES (?, ?, ?, ?, ?)",
                {p, qstatus[a % 9 / 3], day, now_ts() - 600, std::to_string(a % kRooms + 1)});
    }
    c->commit();
    // This follows the commit because a checkpoint cannot run inside the open transaction. ANALYZE
    // gives the query planner statistics on the new rows, and the checkpoint moves them from the
    // write-ahead log into the database file, so both sides read from the same settled state.
    c->exec_script("ANALYZE; PRAGMA wal_checkpoint(TRUNCATE)");
  }
  bench::Conn1 conn(server.port());
  const std::string target = "/api/board?date=" + day;
  auto [status, body] = conn.call("GET", target, token);  // warm caches and check the reply
  Json reply = Json::parse(body);
  if (status != 200 || reply["appointments"].size() != kDay) {
    std::fprintf(stderr, "board reply %d: %s\n", status, body.substr(0, 300).c_str());
    return 1;
  }
  std::vector<double> ours;
  for (int i = 0; i < requests; ++i) {
    auto t0 = Clock::now();
    conn.call("GET", target, token, "", false);
    ours.push_back(ms_since(t0));
  }
  // The same flags in one query; the shell cannot decrypt, so the alerts go
  // out as they are stored.
  const std::string sql =
      "SELECT a.id, a.patient_id, p.name, p.phone, p.file_no, a.time, a.duration, a.reason, a.chair, a.status, "
      "a.confirmed, u.full_name AS doctor, p.allergies, p.chronic, "
      "(SELECT q.status FROM queue q WHERE q.patient_id = a.patient_id AND q.date = a.date AND q.deleted_at IS NULL "
      "ORDER BY q.id DESC LIMIT 1) AS queue_status, "
      "round((SELECT TOTAL(cost) FROM treatments t WHERE t.patient_id = a.patient_id AND t.deleted_at IS NULL) - "
      "(SELECT TOTAL(amount) FROM payments y WHERE y.patient_id = a.patient_id AND y.deleted_at IS NULL), 2) AS balance, "
      "(SELECT json_group_array(json_object('work_type', o.work_type, 'status', o.status, 'due', o.due_date)) "
      "FROM lab_orders o WHERE o.patient_id = a.patient_id AND o.deleted_at IS NULL "
      "AND o.status IN ('sent', 'in_progress', 'received', 'remake')) AS lab, "
      "NOT EXISTS (SELECT 1 FROM appointments e WHERE e.patient_id = a.patient_id AND e.date < a.date "
      "AND e.deleted_at IS NULL AND e.status != 'cancelled') AS new_patient "
      "FROM appointments a LEFT JOIN patients p ON p.id = a.patient_id LEFT JOIN users u ON u.id = a.doctor_id "
      "WHERE a.date = '" + day + "' AND a.deleted_at IS NULL ORDER BY a.time, a.id";
  // Each run starts a new sqlite3 process that opens the database afresh, so it has no warm
  // connection as the server does.
  std::vector<double> shell;
  for (int i = 0; i < 20; ++i) {
    auto t0 = Clock::now();
    bench::shell_json(cfg.db_path, sql);
    shell.push_back(ms_since(t0));
  }
  double p99 = pct(ours, 0.99);
  std::printf("| patients | appointments that day | rooms | reply | GET /api/board median | p99 | sqlite3 -json median |\n"
              "|---|---|---|---|---|---|---|\n");
  std::printf("| %d | %d | %d | %.1f kB | %.2f ms | %.2f ms | %.2f ms |\n", kPatients, kDay, kRooms, body.size() / 1e3,
              median(ours), p99, median(shell));
  std::printf("\n%d requests on one keep-alive connection by a user holding every right (alerts decrypted, "
              "balances, lab work); the shell's figure is the median of 20 runs and includes starting the process.\n",
              requests);
  return 0;
}
