// Every logged-in route, called by nobody, by each of the six roles and by a
// user with an allow/deny override: 401, 403 naming the permission, or
// success, exactly as the matrix says; and every row of every route table
// has its entry here, with the permission the row holds.
#include <gtest/gtest.h>

#include <set>

#include "core/router.hpp"
#include "support/api.hpp"
#include "support/test_server.hpp"

namespace odx::test {
namespace {

// What an allowed principal gets: kDone is 200 (202 where the change waits
// for an approval), kPasses any answer but 401 and 403 (the role check let
// it through to the route's own checks), anything else that status.
constexpr int kDone = 200;
// Zero is no HTTP status, so this marker cannot clash with a row that expects one exact status.
constexpr int kPasses = 0;

// Rows are written as positional aggregates, so the order of these members is part of every entry
// below. A short row such as {"GET", "/api/auth/me", "", kEveryone} leaves the rest at their
// defaults: no special refusal text, login needed, and a plain 200 for those allowed.
struct Route {
  const char* method;
  // "{t}" a fresh target user, "{tr}", "{pay}", "{inv}" money records of a
  // live patient, "{lab}" a lab; "{x}" and "{y}" name no record.
  const char* path;
  // It serves twice: unchecked_rows compares it with the permission the route table's row holds,
  // and the refusal text is built from it. For a route with a second right it stays the first one,
  // because that is the one in the table.
  const char* perm;  // "" any logged-in user
  // The names are those of kEveryone. "nobody" does not belong here: a caller without a session is
  // let through by the anyone flag alone and otherwise must get 401.
  std::set<std::string> allowed;  // principals that succeed
  // Principals refused with another 403 text than "permission denied: <perm>".
  std::map<std::string, std::string> other_refusal = {};
  // Independent of pass: logout sets it together with kDone, so even a caller without a session
  // must get 200 there, while open_row sets it together with kPasses.
  bool anyone = false;  // no login needed at all
  int pass = kDone;
};

// The seven principals that have an account. The role test adds "nobody" itself, so a row open to
// kEveryone still demands a login. Each name but "override" is also the role its account is
// created with, so it must be spelled as the server spells the role.
const std::set<std::string> kEveryone = {"owner",     "doctor",         "receptionist", "accountant",
                                         "assistant", "branch_manager", "override"};

// The override user: a branch manager allowed user administration and
// denied the audit log.
const Json kOverride = {{"perms_allow", R"(["users.admin"])"}, {"perms_deny", R"(["audit.read"])"}};

// Who holds a permission: the owner every one, each role its own, and the
// override user the branch manager's with the changes above.
std::set<std::string> holders(const std::string& perm) {
  // Neither the owner nor the override user appears in these sets, since both are added below. An
  // empty set therefore means that no other role holds the permission. A name missing here makes
  // at() throw, so a misspelled permission stops the tests instead of giving an empty set of
  // holders.
  static const std::map<std::string, std::set<std::string>> kRoles = {
      {"users.admin", {}},
      {"patients.write", {"branch_manager", "receptionist", "doctor"}},
      {"patients.medical", {"branch_manager", "doctor"}},
      {"patients.delete", {"branch_manager", "receptionist", "doctor"}},
      {"appointments.write", {"branch_manager", "receptionist", "doctor"}},
      {"queue.write", {"assistant", "branch_manager", "receptionist", "doctor"}},
      {"treatments.write", {"branch_manager", "doctor"}},
      {"payments.write", {"accountant", "receptionist", "branch_manager"}},
      {"finance.read", {"accountant", "receptionist", "branch_manager"}},
      {"attachments.write", {"branch_manager", "receptionist", "doctor"}},
      {"audit.read", {"branch_manager"}},
      {"settings.write", {"branch_manager"}},
      {"backup.admin", {}},
      {"trash.restore", {"branch_manager"}},
      {"inventory.write", {"accountant", "assistant", "branch_manager", "receptionist", "doctor"}},
      {"employees.read", {"accountant", "branch_manager"}},
      {"employees.write", {"branch_manager"}},
      {"payroll.read", {"accountant", "branch_manager"}},
      {"payroll.write", {"accountant", "branch_manager"}},
      {"clinical.read", {"branch_manager", "doctor"}},
      {"expenses.write", {"accountant", "receptionist", "branch_manager"}},
      {"lab", {"assistant", "branch_manager", "receptionist", "doctor"}},
      {"profit.read", {"accountant", "branch_manager"}},
      {"sync.admin", {"branch_manager"}},
  };
  // This has to come before the lookup, because "" is no key of the table and at() would throw.
  if (perm.empty()) return kEveryone;
  // A copy, so the two insertions below leave the shared table as it is.
  std::set<std::string> out = kRoles.at(perm);
  out.insert("owner");
  // The allow and the deny of kOverride, worked out by hand: "users.admin" has an empty set but
  // lets the override user in by name, "audit.read" lists the branch manager but keeps the
  // override user out, and "backup.admin" meets neither condition and stays with the owner. A
  // change to kOverride needs the same change here.
  if ((out.count("branch_manager") || perm == "users.admin") && perm != "audit.read") out.insert("override");
  return out;
}

// A row reached past its role check, its own checks then answering.
Route passes(const char* method, const char* path, const char* perm) {
  // With perm "" the holders are kEveryone, so the row then only proves that a login is required
  // and that no role is refused.
  return {method, path, perm, holders(perm), {}, false, kPasses};
}

// A row with a base right and a second one its function asks for changes:
// holders of the first but not the second are refused naming the second.
Route passes_both(const char* method, const char* path, const char* perm, const char* second) {
  // The row keeps the first permission as its perm, which is what the route table holds. The
  // second one shapes only who succeeds and which text the others get.
  Route r = passes(method, path, perm);
  std::set<std::string> both;
  for (const std::string& who : r.allowed) {
    // For "employees.read" with "employees.write", the owner, the branch manager and the override
    // user hold both and succeed. The accountant holds only the first and must be refused naming
    // employees.write. A doctor holds neither, gets no entry here, and is expected to be refused
    // naming employees.read.
    if (holders(second).count(who))
      both.insert(who);
    else
      r.other_refusal[who] = std::string("permission denied: ") + second;
  }
  // Assigned only now because the loop above was still walking r.allowed.
  r.allowed = both;
  return r;
}

// An open row: nobody is asked to sign in or refused a right, whatever the
// route itself then answers.
Route open_row(const char* method, const char* path) { return {method, path, "", kEveryone, {}, true, kPasses}; }

// One table shared by all the tests here. It is built on the first call and lives to the end of
// the run, so the returned reference stays valid. A new route needs an entry in it, or
// EveryRowOfEveryTableHasItsEntry fails.
const std::vector<Route>& matrix() {
  // The override user holds users.admin and so passes the permission in the route table, yet
  // reading or changing another user's permissions is refused with this text. Principals without
  // users.admin still get the usual one.
  static const std::string only_owner = "only the owner can change permissions";
  static const std::set<std::string> kTreat = holders("treatments.write");
  // Also used for the rows that ask for finance.read. That holds only while both permissions have
  // the same holders in holders(): the accountant, the receptionist and the branch manager, plus
  // the owner and the override user. If one of the two sets changes, those rows need a set of
  // their own.
  static const std::set<std::string> kMoney = holders("payments.write");
  // All principals but the accountant, which is why paying a lab below refuses the accountant for
  // "lab" and not for the payment right.
  static const std::set<std::string> kLab = holders("lab");
  // A lambda called on the spot, so that the second group can be appended in a loop while the
  // finished table stays const. It needs no capture, since the sets above are static, but they
  // must be initialised before it runs.
  static const std::vector<Route> routes = [] {
    // Rows of this first group keep kDone, so each permitted call must really succeed. A route
    // added here that needs a body or an existing record also needs them supplied in
    // EveryRouteAgainstEveryRole. The second group needs neither.
    std::vector<Route> r = {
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
        {"POST",
         "/api/appointments",
         "appointments.write",
         {"owner", "doctor", "receptionist", "branch_manager", "override"}},
        {"GET", "/api/queue", "", kEveryone},
        {"POST",
         "/api/queue",
         "queue.write",
         {"owner", "doctor", "receptionist", "assistant", "branch_manager", "override"}},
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
        // Paying a lab takes both rights: the accountant lacks the first, the
        // doctor and the assistant the second.
        {"POST",
         "/api/labs/{lab}/pay",
         "lab",
         {"owner", "receptionist", "branch_manager", "override"},
         {{"doctor", "permission denied: payments.write"}, {"assistant", "permission denied: payments.write"}}},
    };
    // The rows below are checked up to their role check: past it, the
    // route's own checks answer (a record that does not exist, a body that
    // is not enough).
    for (Route x : std::vector<Route>{
             open_row("POST", "/api/auth/login"),
             open_row("POST", "/api/auth/setup"),
             open_row("POST", "/api/auth/register"),
             open_row("POST", "/api/auth/recover/verify"),
             open_row("POST", "/api/auth/recover/complete"),
             passes("GET", "/api/approvals", ""),
             passes("POST", "/api/approvals/{x}/approve", ""),
             passes("POST", "/api/approvals/{x}/reject", ""),
             passes("DELETE", "/api/approvals/{x}", ""),
             passes("GET", "/api/patients", ""),
             passes("GET", "/api/patients/{x}", ""),
             passes("POST", "/api/patients", "patients.write"),
             passes("PUT", "/api/patients/{x}", "patients.write"),
             passes("DELETE", "/api/patients/{x}", "patients.delete"),
             passes("PUT", "/api/appointments/{x}", "appointments.write"),
             passes("DELETE", "/api/appointments/{x}", "appointments.write"),
             passes("PUT", "/api/queue/{x}", "queue.write"),
             passes("DELETE", "/api/queue/{x}", "queue.write"),
             passes("GET", "/api/plans/prices", ""),
             passes("PUT", "/api/plans/prices", "settings.write"),
             passes("GET", "/api/plans", ""),
             passes("POST", "/api/plans", "treatments.write"),
             passes("PUT", "/api/plans/{x}", "treatments.write"),
             passes("DELETE", "/api/plans/{x}", "treatments.write"),
             passes("POST", "/api/plans/{x}/done", "treatments.write"),
             // The list is open to who may see the money or take payments.
             Route{"GET",
                   "/api/installments",
                   "",
                   kMoney,
                   {{"doctor", "permission denied: finance.read"}, {"assistant", "permission denied: finance.read"}},
                   false,
                   kPasses},
             passes("POST", "/api/installments/schedule", "payments.write"),
             passes("POST", "/api/installments/{x}/pay", "payments.write"),
             passes("PUT", "/api/installments/{x}", "payments.write"),
             passes("DELETE", "/api/installments/{x}", "payments.write"),
             passes("GET", "/api/teeth", "clinical.read"),
             passes("PUT", "/api/teeth", "patients.medical"),
             passes("GET", "/api/records", "clinical.read"),
             passes("POST", "/api/records", "patients.medical"),
             passes("PUT", "/api/records/{x}", "patients.medical"),
             passes("DELETE", "/api/records/{x}", "patients.medical"),
             passes("GET", "/api/attachments", "clinical.read"),
             passes("GET", "/api/attachments/{x}", "clinical.read"),
             passes("POST", "/api/attachments", "attachments.write"),
             passes("DELETE", "/api/attachments/{x}", "patients.delete"),
             passes("GET", "/api/inventory", ""),
             passes_both("POST", "/api/inventory", "", "inventory.write"),
             passes_both("PUT", "/api/inventory/{x}", "", "inventory.write"),
             passes_both("DELETE", "/api/inventory/{x}", "", "inventory.write"),
             passes("GET", "/api/employees", "employees.read"),
             passes_both("POST", "/api/employees", "employees.read", "employees.write"),
             passes_both("PUT", "/api/employees/{x}", "employees.read", "employees.write"),
             passes_both("DELETE", "/api/employees/{x}", "employees.read", "employees.write"),
             passes("GET", "/api/expenses", "finance.read"),
             passes_both("POST", "/api/expenses", "finance.read", "expenses.write"),
             passes_both("PUT", "/api/expenses/{x}", "finance.read", "expenses.write"),
             passes_both("DELETE", "/api/expenses/{x}", "finance.read", "expenses.write"),
             passes("GET", "/api/payroll", "payroll.read"),
             passes_both("POST", "/api/payroll", "payroll.read", "payroll.write"),
             passes("PUT", "/api/lab/{x}", "lab"),
             passes("DELETE", "/api/lab/{x}", "lab"),
             passes("POST", "/api/labs", "lab"),
             passes("PUT", "/api/labs/{x}", "lab"),
             passes("DELETE", "/api/labs/{x}", "lab"),
             passes_both("DELETE", "/api/labs/{x}/payments/{y}", "lab", "payments.write"),
             passes("POST", "/api/board/action", ""),
             passes("GET", "/api/board/chairs", ""),
             passes("PUT", "/api/board/chairs", "settings.write"),
             passes("GET", "/api/salaries", "payroll.read"),
             passes_both("PUT", "/api/salaries/{x}", "payroll.read", "payroll.write"),
             passes_both("POST", "/api/salaries/{x}/pay", "payroll.read", "payroll.write"),
             passes("GET", "/api/pnl", "profit.read"),
             passes("GET", "/api/expense-summary", "finance.read"),
             passes("POST", "/api/supplies", "expenses.write"),
             passes("GET", "/api/backup/auto", "backup.admin"),
             passes("PUT", "/api/backup/auto", "backup.admin"),
             passes("POST", "/api/backup/auto", "backup.admin"),
             passes("POST", "/api/backup", "backup.admin"),
             passes("POST", "/api/backup/export", "backup.admin"),
             passes("POST", "/api/migrate/legacy", "backup.admin"),
             // The hub's device routes ask for a device key, never a login.
             open_row("POST", "/api/sync/push"),
             open_row("GET", "/api/sync/pull"),
             open_row("GET", "/api/sync/file"),
             open_row("POST", "/api/sync/file"),
             passes("GET", "/api/sync/status", ""),
             // A pass takes the sync right unless this computer is joined to a main one.
             passes_both("POST", "/api/sync/now", "", "sync.admin"),
             passes("PUT", "/api/sync/config", "sync.admin"),
             passes("GET", "/api/sync/keys", "sync.admin"),
             passes("POST", "/api/sync/keys", "sync.admin"),
             passes("DELETE", "/api/sync/keys/{x}", "sync.admin"),
         })
      r.push_back(std::move(x));
    return r;
  }();
  return routes;
}

// The rows of tables that no matrix entry reaches, and the entries whose
// permission is not their row's, each as "METHOD /api/resource/shape ...".
std::vector<std::string> unchecked_rows(const std::vector<RouteTable>& tables, const std::vector<Route>& routes) {
  // Rows are remembered by address, so the tables must not change while this function runs, and
  // match_route has to point into the very tables passed in for the lookup at the end to find
  // them.
  std::set<const ApiRoute*> reached;
  std::vector<std::string> out;
  for (const Route& r : routes) {
    std::string path = r.path;
    // Every placeholder becomes "1", so "/api/labs/{x}/payments/{y}" is matched as
    // "/api/labs/1/payments/1". The length runs from the opening to the closing brace: in
    // "/api/treatments/{tr}" they stand at 16 and 19, so 4 characters are replaced. The loop ends
    // because the replacement contains no brace.
    for (size_t open; (open = path.find('{')) != std::string::npos;)
      path.replace(open, path.find('}', open) + 1 - open, "1");
    ApiTarget t = match_route(tables, r.method, path_segments(path));
    // An entry that lands on no route row adds no line of its own. The row it was meant to cover
    // stays out of reached and is reported by the loop below.
    if (t.kind != ApiTarget::row) continue;
    // Recorded before the permission is compared, so a row with a different right is reported for
    // that alone and not as missing an entry too.
    reached.insert(t.route);
    // Open entries are written with the same perm as those for any logged-in user. Only the flag
    // tells them apart, so it decides which right the table's row must hold.
    std::string want = r.anyone ? kPublic : r.perm;
    if (t.route->perm != want)
      out.push_back(std::string(r.method) + " " + r.path + " holds " + t.route->perm + ", the matrix " + want);
  }
  // This second pass puts the missing entries after all the differing permissions, in the order of
  // the tables. The tests compare the whole list, so that order matters to them.
  for (const RouteTable& table : tables)
    for (const ApiRoute& row : table.rows)
      if (row.is_route() && !reached.count(&row))
        out.push_back(row.method + " /api/" + table.resource + (row.shape.empty() ? "" : "/" + row.shape) +
                      " has no matrix entry");
  return out;
}

// Compares against an empty list rather than checking for emptiness, so a failure prints the very
// rows that lack an entry or hold another right.
TEST(AccessMatrix, EveryRowOfEveryTableHasItsEntry) {
  TestServer srv;
  EXPECT_EQ(unchecked_rows(srv.core().route_tables(), matrix()), std::vector<std::string>{});
}

// Checks the checker: the server's own tables are altered in known ways, and unchecked_rows must
// name exactly those changes. Without this, a checker that found nothing would let the test above
// pass.
TEST(AccessMatrix, ARowWithoutItsEntryOrWithAnotherRightIsReported) {
  TestServer srv;
  // A copy, so the changes below do not touch the tables the server is running with.
  std::vector<RouteTable> tables = srv.core().route_tables();
  // Does nothing, because unchecked_rows only matches the rows and does not call their functions.
  RouteFn any = [](H&, Conn&, const ApiCall&) {};
  for (RouteTable& t : tables) {
    if (t.resource == "plans") t.rows.push_back({"POST", ":id/archive", "treatments.write", BodyClass::normal, any});
    // The method and path still match the matrix entry, so this must come out as a different
    // permission and not as a missing entry.
    if (t.resource == "audit") t.rows.front().perm = kSignedIn;
  }
  // A new resource's table is reached through its resource too.
  tables.push_back({"reminders", Miss::refuse, {{"GET", "", kSignedIn, BodyClass::none, any}}});
  // The altered permission comes first because it is found while walking the matrix. The two
  // missing entries follow in table order, with reminders last because its table was appended.
  EXPECT_EQ(unchecked_rows(tables, matrix()),
            (std::vector<std::string>{"GET /api/audit holds , the matrix audit.read",
                                      "POST /api/plans/:id/archive has no matrix entry",
                                      "GET /api/reminders has no matrix entry"}));
  // Fallbacks and refusals are no routes and need no entry.
  for (RouteTable& t : tables)
    if (t.resource == "plans") t.rows.back() = {"*", ":id/archive", "treatments.write", BodyClass::normal, any};
  // Removes the reminders table, which was added last. The altered audit row is still in the copy,
  // so it is the one line expected now.
  tables.pop_back();
  EXPECT_EQ(unchecked_rows(tables, matrix()), std::vector<std::string>{"GET /api/audit holds , the matrix audit.read"});
}

// For each matrix row, accounts and records are created for eight principals and committed, then
// each principal calls the route once and the answer is checked against the row. The accounts are
// fresh per cell, while the live patient, the lab and the deleted patient are shared by the whole
// run.
TEST(AccessMatrix, EveryRouteAgainstEveryRole) {
  TestServer srv;
  Api api{srv.port(), "127.0.0.1", {}};
  Core& core = srv.core();
  int64_t patient, live, lab;
  {
    auto c = core.db();
    // Marked as deleted for the restore route. The row is not marked again between cells, and
    // still each of the three permitted principals must get 200.
    c->exec("INSERT INTO patients(name, created_at, deleted_at) VALUES('P', 1, 2)");
    // Each id is read straight after its own insert, since the next insert on this connection
    // would replace it.
    patient = c->last_id();
    c->exec("INSERT INTO patients(name, created_at) VALUES('Live', 1)");
    live = c->last_id();
    c->exec("INSERT INTO labs(name, created_at) VALUES('Lab', 1)");
    lab = c->last_id();
    // Committed before the first request, so the rows are visible to whichever connection the
    // server answers with.
    c->commit();
  }
  const std::vector<Route>& routes = matrix();
  // Copied from the set into a vector so that "nobody" can be put in front. The set itself must
  // not contain it, because it also says who may use the routes open to any logged-in user.
  std::vector<std::string> principals(kEveryone.begin(), kEveryone.end());
  principals.insert(principals.begin(), "nobody");

  // Never reset between rows, so user names and invoice numbers stay unique in the one database:
  // the first row uses 1 to 8, the second 9 to 16.
  int n = 0;
  for (const Route& r : routes) {
    // Fresh accounts per cell, so a password change or a deletion in one
    // cell cannot decide another.
    struct Cell {
      // The token stays empty for "nobody".
      std::string who, token;
      int64_t target;
      int64_t treatment = 0, payment = 0, invoice = 0;  // money records of the live patient
    };
    std::vector<Cell> cells;
    {
      auto c = core.db();
      for (const std::string& who : principals) {
        std::string suffix = std::to_string(++n);
        // Each cell gets its own target account, so that the owner's deletion of a user leaves one
        // for the override user to delete.
        Cell cell{who, "", seed_user(*c, "target" + suffix, "receptionist")};
        // A treatment, a payment and an invoice per cell for the same reason: once one principal
        // has deleted or refunded a record, the next must still find its own untouched.
        c->exec("INSERT INTO treatments(patient_id, cost, created_at) VALUES(?, 100, 1)", {live});
        cell.treatment = c->last_id();
        c->exec("INSERT INTO payments(patient_id, amount, kind, created_at) VALUES(?, 10, 'payment', 1)", {live});
        cell.payment = c->last_id();
        c->exec("INSERT INTO invoices(number, patient_id, total, created_at) VALUES(?, ?, 5, 1)",
                {"T-" + suffix, live});
        cell.invoice = c->last_id();
        if (who != "nobody") {
          // There is no role called "override". That account is a branch manager whose difference
          // comes only from the permission lists passed to seed_user.
          std::string role = who == "override" ? "branch_manager" : who;
          // The password has to equal the current one sent in the bodies for set-recovery and
          // change-password, or the permitted cells there would fail.
          int64_t uid = seed_user(*c, who + suffix, role, "pass-1234",
                                  who == "override" ? kOverride : Json::object());
          // The session is seeded directly, so these cells do not depend on the login route, which
          // is itself a row of the matrix.
          cell.token = seed_session(*c, uid);
        }
        cells.push_back(cell);
      }
      c->commit();
    }
    for (const Cell& cell : cells) {
      const std::string& who = cell.who;
      const std::string& token = cell.token;
      int64_t target = cell.target;
      // Here it is the id of the target account, not the counter used above. It differs from cell
      // to cell too, which keeps the created user names distinct.
      std::string suffix = std::to_string(target);
      std::string path = r.path;
      // Marks are searched with both braces, so "{t}" is not found inside "{tr}". Only the first
      // occurrence is replaced, which is enough because no path repeats a mark.
      for (auto [mark, id] : {std::pair<std::string, int64_t>{"{t}", target},
                              {"{tr}", cell.treatment},
                              {"{pay}", cell.payment},
                              {"{inv}", cell.invoice},
                              {"{lab}", lab},
                              {"{x}", 999999},
                              {"{y}", 999999}})
        if (size_t p = path.find(mark); p != std::string::npos) path.replace(p, mark.size(), std::to_string(id));
      // Stays unset for routes not named below, which includes all the kPasses rows: they are
      // judged only up to the role check.
      std::optional<Json> body;
      // Built from the matrix path with its placeholders, not from the filled-in one, so the
      // comparisons below do not depend on the ids of a cell.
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
      // Within the 10 seeded for this cell's payment.
      if (route == "POST /api/payments/{pay}/refund") body = Json{{"amount", 1}};
      // The array is spelled out so that a list with a single room stays an array, whatever the
      // braces alone would become.
      if (route == "PUT /api/board/rooms") body = Json{{"rooms", Json::array({Json{{"name", "R"}}})}};
      if (route == "POST /api/lab") body = Json{{"patient_id", live}, {"lab_id", lab}, {"cost", 5}};
      if (route == "POST /api/labs/{lab}/pay") body = Json{{"amount", 1}};
      if (route == "POST /api/invoices")
        body = Json{{"patient_id", live}, {"items", Json::array({Json{{"description", "x"}, {"price", 5}}})}};

      Reply rep = api.call(r.method, path, body, token);
      // Labels every failure of this cell with the route, the principal and the full answer, as in
      // "GET /api/audit as doctor: 403 ...". It ends with the loop pass.
      SCOPED_TRACE(route + " as " + who + ": " + std::to_string(rep.status) + " " + rep.body);
      // Money changes by the junior roles that may make them wait for approval.
      bool held = ((who == "receptionist" || who == "accountant") &&
                   (route == "POST /api/payments/{pay}/refund" || route == "DELETE /api/payments/{pay}" ||
                    route == "DELETE /api/invoices/{inv}")) ||
                  (who == "receptionist" && route == "POST /api/labs/{lab}/pay") ||
                  ((who == "receptionist" || who == "doctor" || who == "assistant") && route == "POST /api/lab");
      // The status is not judged here, because an open route may refuse with 401 or 403 for
      // reasons of its own, such as a device key. What must not appear is the wording of the login
      // and permission checks.
      if (r.pass == kPasses && r.anyone) {
        std::string error = rep.json().value("error", "");
        EXPECT_NE(error, "login required");
        // Searching backwards from position 0 can match only at the start, so the result is 0
        // exactly when the text begins with these words.
        EXPECT_NE(error.rfind("permission denied", 0), 0u);
      } else if (r.pass == kPasses && r.allowed.count(who)) {
        // Only permitted principals come here, and a 404 for the id 999999 is a pass. Refused
        // ones, and "nobody", fall through to the strict checks at the end, so refusals on these
        // rows are tested as closely as on the others.
        EXPECT_NE(rep.status, 401);
        EXPECT_NE(rep.status, 403);
      } else if (r.pass != kDone && (r.anyone || r.allowed.count(who))) {
        EXPECT_EQ(rep.status, r.pass);
      } else if (r.anyone || r.allowed.count(who)) {
        // The approval case matters only in this branch. A receptionist refunding a payment must
        // get 202, the owner doing the same 200.
        EXPECT_EQ(rep.status, held ? 202 : 200);
        if (route == "GET /api/events") {
          // A 200 alone would not show that an event stream was opened.
          EXPECT_EQ(rep.header("content-type"), "text/event-stream");
        }
      } else if (who == "nobody") {
        // Tested after the branches for open rows, so that "nobody" calling logout is expected to
        // succeed instead of getting 401.
        EXPECT_EQ(rep.status, 401);
        EXPECT_EQ(rep.json()["error"], "login required");
      } else {
        EXPECT_EQ(rep.status, 403);
        // A row with perm "" can refuse only through this map. For "POST /api/sync/now" the
        // doctor's entry there reads "permission denied: sync.admin", while the text built from
        // perm would name no permission at all.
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
