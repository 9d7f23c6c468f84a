// Inventory, staff, expenses and payroll over real HTTP: the stock log against
// the quantity (also under simultaneous moves), low stock, the payroll entry
// with the expense it books, who may read and write what, writes held for
// approval, and refusals that store nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/clock.hpp"
#include "support/api.hpp"
#include "support/staff.hpp"
#include "support/test_server.hpp"

using namespace odx;
using odx::test::Api;
using odx::test::Reply;
using odx::test::seed_session;
using odx::test::seed_user;
using odx::test::TestServer;

namespace {

// Adds two ways of looking at the same data to the staffed server: create goes through HTTP like a
// client, while scalar, query and state read the database directly. A test can therefore compare
// what the API answered with what was really stored. Each test builds its own Clinic.
struct Clinic : test::Staffed {
  // Returns the new row's id, or 0 after recording a failure. The status is checked before "id" is
  // read because an error reply need not carry one. EXPECT is used since ASSERT cannot leave a
  // function that returns a value, so after a failed create the test runs on with id 0.
  int64_t create(const std::string& res, const Json& body, const std::string& role = "owner") {
    Reply r = call("POST", "/api/" + res, body, role);
    EXPECT_EQ(r.status, 200) << res << " " << r.body;
    return r.status == 200 ? r.json()["id"].get<int64_t>() : 0;
  }
  // Gives back one value as Json, so callers compare it directly with numbers or text. The
  // database handle is local and is dropped before the caller sends its next request.
  Json scalar(const std::string& sql, const Params& p = {}) {
    auto c = s.core().db();
    return c->scalar(sql, p);
  }
  // Rows come back as an array of objects keyed by column name. Callers that take [0] rely on the
  // row being there.
  Json query(const std::string& sql, const Params& p = {}) {
    auto c = s.core().db();
    return c->query(sql, p);
  }
  // Every back-office table as counts and sums, to show a refusal stored nothing.
  std::string state() {
    // COUNT(*) includes soft-deleted rows and COUNT(deleted_at) only those, so a wrongful delete
    // shows although the row stays. In SQLite one NULL makes a whole || chain NULL: TOTAL gives
    // 0.0 on an empty table where SUM gives NULL, and group_concat needs the COALESCE. Only the
    // columns named here are compared, so a refusal about another column needs it added.
    return scalar(
               "SELECT (SELECT COUNT(*) || '/' || COUNT(deleted_at) || '/' || TOTAL(qty) || '/' || TOTAL(buy_price) "
               "|| '/' || TOTAL(sell_price) || '/' || COALESCE(group_concat(name), '') FROM inventory) || ' ' || "
               "(SELECT COUNT(*) || '/' || TOTAL(delta) FROM stock_moves) || ' ' || "
               "(SELECT COUNT(*) || '/' || COUNT(deleted_at) || '/' || TOTAL(salary) || '/' || "
               "TOTAL(commission_pct) || '/' || COALESCE(group_concat(name), '') || '/' || TOTAL(user_id) FROM employees) || ' ' || "
               "(SELECT COUNT(*) || '/' || COUNT(deleted_at) || '/' || TOTAL(amount) || '/' || COALESCE(group_concat(title), '') "
               "FROM expenses) || ' ' || (SELECT COUNT(*) || '/' || TOTAL(net) FROM payroll)")
        .get<std::string>();
  }
};

}  // namespace

// Quantity edits log their change; other edits and repeats log nothing; the
// low flag follows quantity against reorder level.
TEST(Backoffice, StockLogAndLowStock) {
  Clinic k;
  // The spaces around the name are there for the trimming check further down. The opening quantity
  // of 10 is not logged as a move, which is why the first step expects a count of 1.
  int64_t id = k.create("inventory", {{"name", " Gloves "}, {"qty", 10}, {"unit", "box"}, {"reorder_level", 3}});
  // moves is the running total after the step and last_delta belongs to the newest move, so a step
  // that logs nothing repeats the values of the step before it.
  struct Step {
    Json body;
    int moves;
    double last_delta;
  };
  // The steps build on each other and must keep their order: 10 to 7 logs -3, "7" as text equals
  // the stored 7, and 7 to 12.5 logs +5.5.
  const std::vector<Step> steps = {
      {{{"qty", 7}, {"move_note", "used"}}, 1, -3},
      {{{"qty", "7"}}, 1, -3},                 // the same quantity again: nothing to log
      {{{"supplier", "Dental Co"}}, 1, -3},    // no quantity: nothing to log
      {{{"qty", 12.5}, {"buy_price", 4}}, 2, 5.5},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.body.dump());
    // ASSERT, because the later steps expect the quantity this one leaves behind. The edits are
    // sent as the assistant, whose user id the log must then show.
    ASSERT_EQ(k.call("PUT", "/api/inventory/" + std::to_string(id), st.body, "assistant").status, 200);
    EXPECT_EQ(k.scalar("SELECT COUNT(*) FROM stock_moves WHERE item_id=?", {id}), st.moves);
    // No item filter is needed while this item is the only one with moves.
    EXPECT_EQ(k.scalar("SELECT delta FROM stock_moves ORDER BY id DESC LIMIT 1"), st.last_delta);
  }
  // The oldest move comes from the first step, the only one that sent a note.
  Json move = k.query("SELECT * FROM stock_moves ORDER BY id LIMIT 1")[0];
  EXPECT_EQ(move["note"], "used");
  EXPECT_EQ(move["user_id"], k.uid["assistant"]);
  Json item = k.query("SELECT * FROM inventory WHERE id=?", {id})[0];
  EXPECT_EQ(item["name"], "Gloves");
  EXPECT_EQ(item["supplier"], "Dental Co");
  // The opening 10 plus the logged -3 and +5.5 gives 12.5.
  EXPECT_EQ(item["qty"], 12.5);

  // Low: quantity at or below the reorder level (both empty count as 0).
  struct Low {
    double qty, reorder;
    bool low;
  };
  // The pairs sit on and around the limit: 5 against 5 is low and 6 is not, 0 against 0 is low and
  // 1 is not, and 0.5 against 1 covers a fraction.
  const std::vector<Low> lows = {{5, 5, true}, {6, 5, false}, {0, 0, true}, {1, 0, false}, {0.5, 1, true}};
  // The name carries both numbers, so a listed row can be matched to its pair whatever the order:
  // {6, 5} becomes "L 6.0 5.0".
  for (const Low& l : lows)
    k.create("inventory", {{"name", "L " + fmt_real(l.qty) + " " + fmt_real(l.reorder)}, {"qty", l.qty},
                           {"reorder_level", l.reorder}});
  Reply r = k.call("GET", "/api/inventory", std::nullopt, "doctor");  // any user reads the stock
  ASSERT_EQ(r.status, 200) << r.body;
  Json list = r.json()["inventory"];
  // The extra one is Gloves, which is still live here.
  ASSERT_EQ(list.size(), lows.size() + 1);
  // This item was created second of the five, so finding it last shows sorting by name and not by
  // creation.
  EXPECT_EQ(list.back()["name"], "L 6.0 5.0");  // by name
  for (const Low& l : lows)
    for (const Json& it : list) {
      if (it["name"] == "L " + fmt_real(l.qty) + " " + fmt_real(l.reorder)) {
        EXPECT_EQ(it["low"], l.low) << it.dump();
      }
    }

  // Deleted items are gone from the list and cannot be edited or deleted again.
  ASSERT_EQ(k.call("DELETE", "/api/inventory/" + std::to_string(id)).json()["soft_deleted"], true);
  EXPECT_EQ(k.call("GET", "/api/inventory").json()["inventory"].size(), lows.size());
  EXPECT_EQ(error_of(k.call("PUT", "/api/inventory/" + std::to_string(id), Json{{"qty", 1}})), "item not found");
  EXPECT_EQ(error_of(k.call("DELETE", "/api/inventory/" + std::to_string(id))), "item not found");
  // Still the two moves from the steps: the five new items with opening quantities, the delete and
  // the refused edit logged nothing.
  EXPECT_EQ(k.scalar("SELECT COUNT(*) FROM stock_moves"), 2);
}

// Many clients moving one item's stock at once, each reading the quantity it
// shows and sending one more or one less: the log always adds up to the
// quantity and it never goes below zero.
TEST(Backoffice, SimultaneousStockMovesAddUp) {
  Clinic k;
  int64_t id = k.create("inventory", {{"name", "Burs"}, {"qty", 3}});
  std::string path = "/api/inventory/" + std::to_string(id);
  // Atomic because all the threads may count a refusal at the same time.
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  // Odd threads add and even ones take away, three of each. t is captured by value because the
  // loop changes it while earlier threads are already running.
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      // Six threads with eight rounds each make 48 edits.
      for (int i = 0; i < 8; ++i) {
        // The quantity may be out of date by the time the PUT arrives. If two clients both read 3
        // and one stores 4, the other's 2 must be logged as -2 from the stored 4. A delta of -1
        // from the 3 it had read would leave the log at 3 and the quantity at 2.
        Json items = k.call("GET", "/api/inventory").json()["inventory"];
        double q = items[0]["qty"].get<double>();
        // Half the clients take one away, even below what is left.
        double want = (t % 2) ? q + 1 : q - 1;
        Reply r = k.call("PUT", path, Json{{"qty", want}, {"move_note", "t" + std::to_string(t)}});
        // Going below zero is the one refusal accepted, for example when a client read 0 and sends
        // -1. Any other error, such as one from database contention, fails the test.
        if (r.status != 200) {
          EXPECT_EQ(error_of(r), "inventory quantity cannot be negative");
          ++refused;
        }
      }
    });
  // The totals below are final only once every thread is done, and the threads hold references to
  // k and path.
  for (auto& th : threads) th.join();
  double qty = k.scalar("SELECT qty FROM inventory WHERE id=?", {id}).get<double>();
  double logged = k.scalar("SELECT TOTAL(delta) FROM stock_moves WHERE item_id=?", {id}).get<double>();
  EXPECT_GE(qty, 0);
  // The opening 3 is added by hand because creating the item logs no move.
  EXPECT_DOUBLE_EQ(3 + logged, qty);
  // A client may send a quantity that another has just stored. That is no change and must leave no
  // row.
  EXPECT_EQ(k.scalar("SELECT COUNT(*) FROM stock_moves WHERE delta = 0"), 0);
  // Without this, a run in which every edit was lost would still pass: 3 plus an empty log equals
  // an untouched 3.
  EXPECT_GT(k.scalar("SELECT COUNT(*) FROM stock_moves").get<int64_t>(), 0);
}

// Each refusal answers its message and stores nothing.
TEST(Backoffice, RefusalsStoreNothing) {
  Clinic k;
  // One live row of each kind serves as a target for bad edits. The "gone" rows are soft-deleted
  // below, so they still exist in the tables and must be treated as not found.
  int64_t item = k.create("inventory", {{"name", "Cotton"}, {"qty", 4}, {"buy_price", 2}});
  int64_t emp = k.create("employees", {{"name", "Mona"}, {"salary", 3000}});
  int64_t exp = k.create("expenses", {{"title", "Rent"}, {"amount", 5000}, {"date", "2026-11-01"}});
  int64_t gone_item = k.create("inventory", {{"name", "Old"}});
  int64_t gone_emp = k.create("employees", {{"name", "Left"}});
  int64_t gone_exp = k.create("expenses", {{"title", "Old"}, {"amount", 1}});
  for (auto [res, id] : std::vector<std::pair<std::string, int64_t>>{
           {"inventory", gone_item}, {"employees", gone_emp}, {"expenses", gone_exp}})
    ASSERT_EQ(k.call("DELETE", "/api/" + res + "/" + std::to_string(id)).status, 200);
  std::string I = "/api/inventory/" + std::to_string(item), E = "/api/employees/" + std::to_string(emp),
              X = "/api/expenses/" + std::to_string(exp);
  // A null body means the request is sent with no body at all.
  struct Case {
    std::string method, path;
    Json body;
    int status;
    std::string error;
  };
  // Many cases sit just past a limit: 100.5 percent, -0.1 percent, or 2026-02-30, which has the
  // right shape but is no real day. "-2" shows that numeric text is range-checked too. The edit
  // with a bad sell_price and a good qty of 9 must fail as a whole, with neither the quantity nor
  // a stock move stored.
  const std::vector<Case> cases = {
      {"POST", "/api/inventory", {{"name", "  "}}, 400, "name required"},
      {"POST", "/api/inventory", {{"name", "X"}, {"qty", -1}}, 400, "inventory quantities and prices cannot be negative"},
      {"POST", "/api/inventory", {{"name", "X"}, {"buy_price", -0.5}}, 400,
       "inventory quantities and prices cannot be negative"},
      {"POST", "/api/inventory", {{"name", "X"}, {"sell_price", "-2"}}, 400,
       "inventory quantities and prices cannot be negative"},
      {"POST", "/api/inventory", {{"name", "X"}, {"qty", "many"}}, 400, "qty must be numeric"},
      {"POST", "/api/inventory", {{"name", "X"}, {"qty", true}}, 400, "qty must be numeric"},
      {"POST", "/api/inventory", {{"name", "X"}, {"qty", 1e300}}, 400, "qty is too large"},
      {"POST", "/api/inventory", {{"name", 12}}, 400, "name must be text"},
      {"POST", "/api/inventory", {{"name", "X"}, {"expiry", "2026-02-30"}}, 400, "invalid date"},
      {"PUT", I, {{"qty", -1}}, 400, "inventory quantity cannot be negative"},
      {"PUT", I, {{"buy_price", -1}}, 400, "inventory quantities and prices cannot be negative"},
      {"PUT", I, {{"sell_price", -1}, {"qty", 9}}, 400, "inventory quantities and prices cannot be negative"},
      {"PUT", I, {{"name", ""}}, 400, "name required"},
      {"PUT", "/api/inventory/" + std::to_string(gone_item), {{"qty", 1}}, 404, "item not found"},
      {"PUT", "/api/inventory/99999", {{"qty", 1}}, 404, "item not found"},
      {"PUT", "/api/inventory/abc", {{"qty", 1}}, 404, "item not found"},
      {"POST", "/api/employees", {{"name", ""}}, 400, "name required"},
      {"POST", "/api/employees", {{"name", "X"}, {"salary", -1}}, 400,
       "salary cannot be negative and commission must be 0-100%"},
      {"POST", "/api/employees", {{"name", "X"}, {"commission_pct", 100.5}}, 400,
       "salary cannot be negative and commission must be 0-100%"},
      {"POST", "/api/employees", {{"name", "X"}, {"user_id", 424242}}, 400, "user not found"},
      {"PUT", E, {{"salary", -1}}, 400, "salary cannot be negative"},
      {"PUT", E, {{"commission_pct", -0.1}}, 400, "commission must be 0-100%"},
      {"PUT", E, {{"commission_pct", 101}}, 400, "commission must be 0-100%"},
      {"PUT", E, {{"active", "yes"}}, 400, "active must be true or false"},
      {"PUT", "/api/employees/" + std::to_string(gone_emp), {{"name", "Back"}}, 404, "employee not found"},
      {"DELETE", "/api/employees/" + std::to_string(gone_emp), Json(), 404, "employee not found"},
      {"POST", "/api/expenses", {{"title", "X"}, {"amount", 0}}, 400, "title and positive amount required"},
      {"POST", "/api/expenses", {{"title", " "}, {"amount", 10}}, 400, "title and positive amount required"},
      {"POST", "/api/expenses", {{"title", "X"}, {"amount", 10}, {"date", "2026-13-01"}}, 400, "invalid date"},
      {"PUT", X, {{"amount", 0}}, 400, "amount must be positive"},
      {"PUT", X, {{"amount", -3}}, 400, "amount must be positive"},
      {"PUT", X, {{"title", ""}}, 400, "title required"},
      {"PUT", "/api/expenses/" + std::to_string(gone_exp), {{"amount", 3}}, 404, "expense not found"},
      {"POST", "/api/payroll", {{"employee_id", 99999}, {"month", "2026-11"}}, 400, "employee not found"},
      {"POST", "/api/payroll", {{"employee_id", gone_emp}, {"month", "2026-11"}}, 400, "employee not found"},
      {"POST", "/api/payroll", {{"employee_id", emp}, {"month", "2026-11"}, {"deductions", -1}}, 400,
       "payroll amounts cannot be negative"},
      {"POST", "/api/payroll", {{"employee_id", emp}, {"month", "2026-11"}, {"base", -1}}, 400,
       "payroll amounts cannot be negative"},
      {"POST", "/api/payroll", {{"employee_id", emp}, {"month", "11-2026"}}, 400, "month must be YYYY-MM"},
      {"PUT", "/api/payroll/1", {{"net", 1}}, 405, "method not allowed"},
      {"GET", "/api/inventory/" + std::to_string(item), Json(), 405, "method not allowed"},
  };
  // Taken after the setup and its deletes. Every case is compared with this same text, so once one
  // case stores something the later ones fail too, and the first trace names the cause.
  std::string before = k.state();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body.dump());
    // Both branches must become the same optional type, hence the explicit wrapping of the body.
    Reply r = k.call(c.method, c.path, c.body.is_null() ? std::nullopt : std::optional<Json>(c.body));
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(error_of(r), c.error);
    EXPECT_EQ(k.state(), before);
  }
}

// Read rights are checked first for every method, then the write right.
TEST(Backoffice, Permissions) {
  Clinic k;
  // Gives the refused DELETE a real row to aim at.
  int64_t emp = k.create("employees", {{"name", "Mona"}});
  struct Case {
    std::string role, method, path;
    std::string error;  // "" : allowed
  };
  // The message shows which right was checked: a receptionist posting an employee is refused for
  // employees.read, while an accountant, who may read, gets as far as employees.write.
  const std::vector<Case> cases = {
      {"receptionist", "GET", "/api/employees", "permission denied: employees.read"},
      {"receptionist", "POST", "/api/employees", "permission denied: employees.read"},
      {"accountant", "GET", "/api/employees", ""},
      {"accountant", "POST", "/api/employees", "permission denied: employees.write"},
      {"accountant", "DELETE", "/api/employees/" + std::to_string(emp), "permission denied: employees.write"},
      {"doctor", "GET", "/api/expenses", "permission denied: finance.read"},
      {"doctor", "POST", "/api/expenses", "permission denied: finance.read"},
      {"assistant", "POST", "/api/inventory", ""},
      {"receptionist", "GET", "/api/payroll", "permission denied: payroll.read"},
      {"doctor", "POST", "/api/payroll", "permission denied: payroll.read"},
      {"accountant", "GET", "/api/payroll", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role + " " + c.method + " " + c.path);
    // A name is enough for the one POST that is allowed, the assistant's new inventory item. The
    // other POSTs are expected to stop at the permission check.
    Json body = {{"name", "X"}};
    bool has_body = c.method == "POST" || c.method == "PUT";
    Reply r = k.call(c.method, c.path, has_body ? std::optional<Json>(body) : std::nullopt, c.role);
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 200) << r.body;
    } else {
      EXPECT_EQ(r.status, 403) << r.body;
      EXPECT_EQ(error_of(r), c.error);
    }
  }
  // This call names no role, and the answer is 401 instead of the 403 given to a known user who
  // lacks a right.
  Reply anon = k.api.call("GET", "/api/inventory");
  EXPECT_EQ(anon.status, 401);
  // Only Mona: the refused POSTs added no row.
  EXPECT_EQ(k.scalar("SELECT COUNT(*) FROM employees"), 1);
}

// Employees: edits of the listed columns, the link to a program user, and
// deactivation that keeps the employee listed.
TEST(Backoffice, EmployeeEdits) {
  Clinic k;
  // 100 is the highest commission accepted. The shift runs past midnight and must come back
  // unchanged.
  int64_t id = k.create("employees", {{"name", "Dr Hany"}, {"commission_pct", 100}, {"user_id", k.uid["doctor"]},
                                      {"schedule", "20:00 - 02:00"}},
                        "branch_manager");
  // Covers the looser input forms: 0 for false, a number sent as text, and an empty user_id, which
  // clears the link to null.
  ASSERT_EQ(k.call("PUT", "/api/employees/" + std::to_string(id),
                   Json{{"active", 0}, {"salary", "4500"}, {"user_id", ""}, {"phone", "0100"}})
                .status,
            200);
  Json list = k.call("GET", "/api/employees").json()["employees"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["active"], 0);
  EXPECT_EQ(list[0]["salary"], 4500.0);
  // Commission and schedule were not in the edit, so they keep their values.
  EXPECT_EQ(list[0]["commission_pct"], 100.0);
  EXPECT_TRUE(list[0]["user_id"].is_null());
  EXPECT_EQ(list[0]["schedule"], "20:00 - 02:00");
  EXPECT_EQ(list[0]["phone"], "0100");
  // A member that is not a column changes nothing.
  ASSERT_EQ(k.call("PUT", "/api/employees/" + std::to_string(id), Json{{"deleted_at", 5}, {"id", 77}}).status, 200);
  // Had either member been written, the row would be deleted or moved to id 77 and this count
  // would be 0.
  EXPECT_EQ(k.scalar("SELECT COUNT(*) FROM employees WHERE id=? AND deleted_at IS NULL", {id}), 1);
  // Only the first edit is audited. The second answered 200 but had no column to change, so it
  // left no entry.
  EXPECT_EQ(k.scalar("SELECT COUNT(*) FROM audit WHERE entity='employees' AND action='update'"), 1);
}

// Expenses: newest date first, then newest id; edits of live rows only.
TEST(Backoffice, ExpenseListAndEdits) {
  Clinic k;
  // A and C share a date, so their order can only come from the id. The expected list is B, C, A,
  // which is neither creation order nor its reverse.
  int64_t a = k.create("expenses", {{"title", "A"}, {"amount", 10}, {"date", "2026-10-05"}});
  int64_t b = k.create("expenses", {{"title", "B"}, {"amount", 20}, {"date", "2026-11-01"}});
  int64_t c = k.create("expenses", {{"title", "C"}, {"amount", 30}, {"date", "2026-10-05"}});
  ASSERT_EQ(k.call("PUT", "/api/expenses/" + std::to_string(a), Json{{"amount", "12.5"}, {"category", "rent"}}).status,
            200);
  Json list = k.call("GET", "/api/expenses", std::nullopt, "accountant").json()["expenses"];
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], b);
  EXPECT_EQ(list[1]["id"], c);
  EXPECT_EQ(list[2]["id"], a);
  EXPECT_EQ(list[2]["amount"], 12.5);
  EXPECT_EQ(list[2]["category"], "rent");
}

// The payroll entry: the base defaults to the salary, the net is booked as a
// salaries expense, a month is entered once, and nothing to pay books nothing.
TEST(Backoffice, PayrollEntriesBookTheirExpense) {
  // Fixes the time at 10:00 on 20 November 2026, so the date of the booked expense is known. It is
  // set before the Clinic exists, so its setup runs under the same clock.
  set_test_clock(local_midnight(2026, 11, 20) + 10 * 3600);
  Clinic k;
  int64_t emp = k.create("employees", {{"name", "Mona"}, {"salary", 6000}});
  // No base is sent, so the salary is used: 6000 + 500 - 200 = 6300. The accountant gets 200 at
  // once, although direct expense writes by that role are held for approval.
  Reply r = k.call("POST", "/api/payroll", Json{{"employee_id", emp}, {"month", "2026-11"}, {"commission", 500},
                                                {"deductions", 200}},
                   "accountant");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["net"], 6300.0);
  Json e = k.query("SELECT * FROM expenses")[0];
  EXPECT_EQ(e["amount"], 6300.0);
  EXPECT_EQ(e["category"], "salaries");
  // The expense carries the day of entry, not a day taken from the payroll month.
  EXPECT_EQ(e["date"], "2026-11-20");
  EXPECT_EQ(e["title"], "مرتب Mona — 2026-11");
  // The entry keeps the id of the expense it booked, which ties the two rows together.
  EXPECT_EQ(k.scalar("SELECT expense_id FROM payroll"), e["id"]);
  EXPECT_EQ(k.scalar("SELECT detail FROM audit WHERE action='payroll'"), "net 6300.0");

  EXPECT_EQ(error_of(k.call("POST", "/api/payroll", Json{{"employee_id", emp}, {"month", "2026-11"}})),
            "this month is already paid for this employee");
  // An explicit base of 0 is kept: nothing to pay, no expense, and the reply says so.
  r = k.call("POST", "/api/payroll", Json{{"employee_id", emp}, {"month", "2026-12"}, {"base", 0}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["net"], 0.0);
  EXPECT_TRUE(r.json()["expense_id"].is_null());
  EXPECT_EQ(r.json()["note"], "net is 0 or less: no expense booked");
  // Still one expense: neither the repeated November nor the zero December booked another.
  EXPECT_EQ(k.scalar("SELECT COUNT(*) FROM expenses"), 1);
  Json list = k.call("GET", "/api/payroll", std::nullopt, "accountant").json()["payroll"];
  // The zero entry is kept as a payroll row even though no expense goes with it, and the refused
  // repeat is not.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["month"], "2026-12");  // newest first
  EXPECT_EQ(list[0]["employee_name"], "Mona");
  // Clears the fixed time, which is not tied to k, so that later tests in the same process do not
  // run in November 2026.
  set_test_clock(std::nullopt);
}

// Expense writes by roles other than the owner and branch manager wait for
// approval and store nothing until then.
TEST(Backoffice, ExpenseWritesAreHeldForApproval) {
  Clinic k;
  // Created as branch manager, so it is stored at once and leaves nothing pending. It also gives
  // the PUT and DELETE a live row.
  int64_t id = k.create("expenses", {{"title", "Rent"}, {"amount", 100}}, "branch_manager");
  std::string before = k.state();
  for (auto [m, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/expenses"}, {"PUT", "/api/expenses/" + std::to_string(id)},
           {"DELETE", "/api/expenses/" + std::to_string(id)}}) {
    SCOPED_TRACE(m + " " + path);
    // The POST and PUT bodies are valid, so the reply reflects the approval rule and not a refusal
    // of the input.
    Reply r = k.call(m, path, m == "DELETE" ? std::nullopt : std::optional<Json>(Json{{"title", "Water"}, {"amount", 70}}),
                     "accountant");
    EXPECT_EQ(r.status, 202) << r.body;
    EXPECT_EQ(r.json()["pending"], true);
    // Checked after each request, so the PUT and DELETE are seen to leave the live Rent row as it
    // was.
    EXPECT_EQ(k.state(), before);
  }
  // One pending row for each method: the writes were kept for a decision and not just dropped,
  // which the unchanged state alone could not show.
  EXPECT_EQ(k.scalar("SELECT COUNT(*) FROM pending_actions WHERE status='pending'"), 3);
}
