// Every logged-in route built so far, called by nobody, by each of the six
// roles and by a user with an allow/deny override: 401, 403 naming the
// permission, or success, exactly as the table says.
#include <gtest/gtest.h>

#include <set>

#include "support/api.hpp"
#include "support/test_server.hpp"

namespace odx::test {
namespace {

// Drives one table of routes over HTTP against a single test server, once for a caller without a
// login and once for each logged-in principal. A row gives the route, the permission and who may
// succeed. For each row the test first seeds and commits a separate set of accounts and money
// records per principal, then fills the ids into the path, picks a body by route and sends the
// request. The reply is judged by the row alone: 200 or 202 for those allowed, 401 without a
// login, otherwise 403 with an exact text.
struct Route {
  const char* method;
  const char* path;  // "{t}" stands for a fresh target user's id
  // Used only to build the expected 403 text. Who may succeed is decided by allowed, so a change
  // here alone alters the message and not the outcome.
  const char* perm;  // "" any logged-in user
  // The names must match the entries of kEveryone letter for letter. A principal left out, or
  // misspelt, is expected to be refused.
  std::set<std::string> allowed;  // principals that succeed
  // Principals refused with another 403 text than "permission denied: <perm>".
  std::map<std::string, std::string> other_refusal = {};
  // Checked before allowed, so even the caller without a token is expected to succeed. Of the rows
  // below only logout sets it.
  bool anyone = false;  // no login needed at all
};

// Plays two parts: the allowed set of rows that need no permission, and the source of the
// principals list. A role added here is therefore tried on every route and expected to succeed on
// each row that uses this set.
const std::set<std::string> kEveryone = {"owner",     "doctor",         "receptionist", "accountant",
                                         "assistant", "branch_manager", "override"};

// The override user: a branch manager allowed user administration and
// denied the audit log.
const Json kOverride = {{"perms_allow", R"(["users.admin"])"}, {"perms_deny", R"(["audit.read"])"}};

// The server and its database live through all rows, so settings, rooms and records written by one
// cell are still there for the next. Names that must not clash carry a number that differs from
// cell to cell.
TEST(AccessMatrix, EveryRouteAgainstEveryRole) {
  TestServer srv;
  Api api{srv.port(), "127.0.0.1", {}};
  Core& core = srv.core();
  int64_t patient, live, lab;
  {
    auto c = core.db();
    // The set deleted_at makes this patient the one for the restore route. All cells share it:
    // once the first permitted one has restored it, later cells restore a live row and still
    // expect 200.
    c->exec("INSERT INTO patients(name, created_at, deleted_at) VALUES('P', 1, 2)");
    patient = c->last_id();
    c->exec("INSERT INTO patients(name, created_at) VALUES('Live', 1)");
    // Each id is fetched before the next insert, since last_id speaks of the latest one.
    live = c->last_id();
    c->exec("INSERT INTO labs(name, created_at) VALUES('Lab', 1)");
    lab = c->last_id();
    c->commit();
  }
  // Expected for the override user on the two perms routes: it holds users.admin, yet the reply
  // must name the owner rule and not a missing permission.
  const std::string only_owner = "only the owner can change permissions";
  // Leaves out the receptionist, accountant and assistant; kMoney leaves out the doctor and
  // assistant, and kLab only the accountant.
  const std::set<std::string> kTreat = {"owner", "doctor", "branch_manager", "override"};
  const std::set<std::string> kMoney = {"owner", "receptionist", "accountant", "branch_manager", "override"};
  const std::set<std::string> kLab = {"owner", "doctor", "receptionist", "assistant", "branch_manager", "override"};
  // A row whose handler needs a body also needs a line in the list of bodies below, matched by
  // method and path exactly as written here, marks included.
  const std::vector<Route> routes = {
      {"GET", "/api/auth/me", "", kEveryone},
      {"POST", "/api/auth/logout", "", kEveryone, {}, true},
      {"POST", "/api/events/ticket", "", kEveryone},
      {"GET", "/api/events", "", kEveryone},
      {"POST", "/api/auth/set-recovery", "", kEveryone},
      {"POST", "/api/auth/change-password", "", kEveryone},
      {"GET", "/api/settings", "", kEveryone},
      {"GET", "/api/sysstatus", "", kEveryone},
      {"GET", "/api/doctors", "", kEveryone},
      {"GET", "/api/users", "users.admin", {"owner", "override"}},
      {"POST", "/api/users", "users.admin", {"owner", "override"}},
      {"PUT", "/api/users/{t}", "users.admin", {"owner", "override"}},
      {"DELETE", "/api/users/{t}", "users.admin", {"owner", "override"}},
      {"GET", "/api/users/{t}/perms", "users.admin", {"owner"}, {{"override", only_owner}}},
      {"PUT", "/api/users/{t}/perms", "users.admin", {"owner"}, {{"override", only_owner}}},
      {"GET", "/api/audit", "audit.read", {"owner", "branch_manager"}},
      {"PUT", "/api/settings", "settings.write", {"owner", "branch_manager", "override"}},
      {"POST", "/api/restore", "trash.restore", {"owner", "branch_manager", "override"}},
      {"GET", "/api/appointments", "", kEveryone},
      {"POST", "/api/appointments", "appointments.write",
       {"owner", "doctor", "receptionist", "branch_manager", "override"}},
      {"GET", "/api/queue", "", kEveryone},
      {"POST", "/api/queue", "queue.write", {"owner", "doctor", "receptionist", "assistant", "branch_manager", "override"}},
      {"GET", "/api/treatments", "", kEveryone},
      {"POST", "/api/treatments", "treatments.write", kTreat},
      {"PUT", "/api/treatments/{tr}", "treatments.write", kTreat},
      {"DELETE", "/api/treatments/{tr}", "treatments.write", kTreat},
      {"GET", "/api/payments", "finance.read", kMoney},
      {"POST", "/api/payments", "payments.write", kMoney},
      {"POST", "/api/payments/{pay}/refund", "payments.write", kMoney},
      {"DELETE", "/api/payments/{pay}", "payments.write", kMoney},
      {"GET", "/api/invoices", "finance.read", kMoney},
      {"GET", "/api/invoices/{inv}", "finance.read", kMoney},
      {"POST", "/api/invoices", "payments.write", kMoney},
      {"DELETE", "/api/invoices/{inv}", "payments.write", kMoney},
      {"GET", "/api/board", "", kEveryone},
      {"GET", "/api/board/rooms", "", kEveryone},
      {"PUT", "/api/board/rooms", "settings.write", {"owner", "branch_manager", "override"}},
      {"GET", "/api/lab", "lab", kLab},
      {"POST", "/api/lab", "lab", kLab},
      {"GET", "/api/labs", "lab", kLab},
      {"GET", "/api/labs/{lab}/statement", "lab", kLab},
      // Paying a lab takes both rights: the accountant lacks the first.
      {"POST", "/api/labs/{lab}/pay", "payments.write", {"owner", "receptionist", "branch_manager", "override"},
       {{"accountant", "permission denied: lab"}}},
  };
  std::vector<std::string> principals(kEveryone.begin(), kEveryone.end());
  // This name is in no allowed set and gets neither an account nor a token, which is what leads to
  // the 401 branch.
  principals.insert(principals.begin(), "nobody");

  // Runs on across routes and is never set back, which keeps user names and invoice numbers
  // unique. The first route uses 1 to 8, one per principal, so its owner is "owner7"; the second
  // starts at 9 and its owner is "owner15".
  int n = 0;
  for (const Route& r : routes) {
    // Fresh accounts per cell, so a password change or a deletion in one
    // cell cannot decide another.
    struct Cell {
      std::string who, token;
      int64_t target;
      int64_t treatment = 0, payment = 0, invoice = 0;  // money records of the live patient
    };
    std::vector<Cell> cells;
    {
      auto c = core.db();
      for (const std::string& who : principals) {
        std::string suffix = std::to_string(++n);
        // The three money ids keep their default of 0 here and are filled in by the inserts that
        // follow.
        Cell cell{who, "", seed_user(*c, "target" + suffix, "receptionist")};
        c->exec("INSERT INTO treatments(patient_id, cost, created_at) VALUES(?, 100, 1)", {live});
        cell.treatment = c->last_id();
        // The amount of 10 leaves room for the refund of 1 sent later.
        c->exec("INSERT INTO payments(patient_id, amount, kind, created_at) VALUES(?, 10, 'payment', 1)", {live});
        cell.payment = c->last_id();
        c->exec("INSERT INTO invoices(number, patient_id, total, created_at) VALUES(?, ?, 5, 1)",
                {"T-" + suffix, live});
        cell.invoice = c->last_id();
        if (who != "nobody") {
          // The override user has no role of its own: it is a branch manager whose rights are
          // changed by kOverride.
          std::string role = who == "override" ? "branch_manager" : who;
          // The password must stay the one that the set-recovery and change-password bodies give
          // as the current one.
          int64_t uid = seed_user(*c, who + suffix, role, "pass-1234",
                                  who == "override" ? kOverride : Json::object());
          cell.token = seed_session(*c, uid);
        }
        cells.push_back(cell);
      }
      // All accounts and records of the row are committed before its first request, so that the
      // handlers can find them.
      c->commit();
    }
    for (const Cell& cell : cells) {
      const std::string& who = cell.who;
      const std::string& token = cell.token;
      int64_t target = cell.target;
      // Built from the target's id, not from n. It keeps the user names created through POST
      // /api/users apart.
      std::string suffix = std::to_string(target);
      std::string path = r.path;
      // Swaps each mark for its id, so "/api/treatments/{tr}" with treatment 3 becomes
      // "/api/treatments/3". The braces are part of the mark, which is why "{t}" does not match
      // inside "{tr}". Only the first occurrence is replaced, so a path may hold a mark once.
      for (auto [mark, id] : {std::pair<std::string, int64_t>{"{t}", target}, {"{tr}", cell.treatment},
                              {"{pay}", cell.payment}, {"{inv}", cell.invoice},
                              {"{lab}", lab}})
        if (size_t p = path.find(mark); p != std::string::npos) path.replace(p, mark.size(), std::to_string(id));
      // Stays empty for routes without a line below, and the request then goes out without a JSON
      // body.
      std::optional<Json> body;
      // Taken from r.path and not from path, because the comparisons below use the marks and not
      // the ids.
      std::string route = std::string(r.method) + " " + r.path;
      if (route == "POST /api/auth/set-recovery") body = Json{{"current_password", "pass-1234"}};
      if (route == "POST /api/auth/change-password")
        body = Json{{"current", "pass-1234"}, {"new", "pass-5678"}};
      if (route == "POST /api/users")
        body = Json{{"username", "new" + suffix}, {"password", "pass-5678"}, {"role", "assistant"}};
      if (route == "PUT /api/users/{t}") body = Json{{"full_name", "Renamed"}};
      if (route == "PUT /api/users/{t}/perms") body = Json{{"perms", {"lab", "queue.write"}}};
      if (route == "PUT /api/settings") body = Json{{"clinic", "Clinic " + suffix}};
      if (route == "POST /api/restore") body = Json{{"entity", "patients"}, {"id", patient}};
      // Undated bookings: no slot to collide, so every permitted cell succeeds.
      if (route == "POST /api/appointments") body = Json{{"patient_id", live}, {"date", ""}};
      if (route == "POST /api/queue") body = Json{{"patient_id", live}};
      if (route == "POST /api/treatments") body = Json{{"patient_id", live}, {"cost", 10}};
      if (route == "PUT /api/treatments/{tr}") body = Json{{"notes", "checked"}};
      if (route == "POST /api/payments") body = Json{{"patient_id", live}, {"amount", 5}};
      if (route == "POST /api/payments/{pay}/refund") body = Json{{"amount", 1}};
      if (route == "PUT /api/board/rooms") body = Json{{"rooms", Json::array({Json{{"name", "R"}}})}};
      if (route == "POST /api/lab") body = Json{{"patient_id", live}, {"lab_id", lab}, {"cost", 5}};
      if (route == "POST /api/labs/{lab}/pay") body = Json{{"amount", 1}};
      if (route == "POST /api/invoices")
        body = Json{{"patient_id", live}, {"items", Json::array({Json{{"description", "x"}, {"price", 5}}})}};

      Reply rep = api.call(r.method, path, body, token);
      // Adds route, principal, status and body to the message of any expectation that fails in the
      // rest of this pass.
      SCOPED_TRACE(route + " as " + who + ": " + std::to_string(rep.status) + " " + rep.body);
      // Money changes by the junior roles that may make them wait for approval.
      bool held = ((who == "receptionist" || who == "accountant") &&
                   (route == "POST /api/payments/{pay}/refund" || route == "DELETE /api/payments/{pay}" ||
                    route == "DELETE /api/invoices/{inv}")) ||
                  (who == "receptionist" && route == "POST /api/labs/{lab}/pay") ||
                  ((who == "receptionist" || who == "doctor" || who == "assistant") && route == "POST /api/lab");
      if (r.anyone || r.allowed.count(who)) {
        // A held change is accepted but answered with 202: a receptionist's refund gives 202, an
        // owner's 200. The flag matters only for principals the row allows, so it never turns a
        // refusal into a success.
        EXPECT_EQ(rep.status, held ? 202 : 200);
        if (route == "GET /api/events") {
          EXPECT_EQ(rep.header("content-type"), "text/event-stream");
        }
      } else if (who == "nobody") {
        EXPECT_EQ(rep.status, 401);
        EXPECT_EQ(rep.json()["error"], "login required");
      } else {
        EXPECT_EQ(rep.status, 403);
        // On the lab payment route the accountant has an entry and must read "permission denied:
        // lab", while the doctor has none and must read "permission denied: payments.write".
        auto other = r.other_refusal.find(who);
        std::string want = other != r.other_refusal.end() ? other->second
                                                          : "permission denied: " + std::string(r.perm);
        EXPECT_EQ(rep.json()["error"], want);
      }
    }
  }
}

}  // namespace
}  // namespace odx::test
