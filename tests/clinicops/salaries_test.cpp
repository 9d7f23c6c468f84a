// Salaries, paying them, expense summaries, buying materials and profit and
// loss over real HTTP: the commission net of lab costs, a month's report
// against figures worked out by hand from the rows the test makes, the month
// and date texts refused, simultaneous pays and edits, and refusals.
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

// The hours are added as seconds, so the default gives 10:00 local time. A clock set with this
// sits well inside its day, and rows sent without a date then fall in that day's month.
int64_t at(int y, int m, int d, int hour = 10) { return local_midnight(y, m, d) + hour * 3600; }

struct Clinic : test::Staffed {
  int64_t pid = 0;
  // Adds one more login to the staff set up by the base: an accountant whose payroll.read is
  // denied by a JSON list held as text. It is filed under the same key in uid and tok, so
  // "no_payroll" can be passed wherever a role name goes.
  Clinic() {
    uid["no_payroll"] = seed_user(s.core(), "u_np", "accountant", "pass-1234",
                                  Json{{"perms_deny", "[\"payroll.read\"]"}});
    tok["no_payroll"] = seed_session(s.core(), uid["no_payroll"], 3650 * 86400);
    pid = post("/api/patients", {{"name", "Salma"}});
  }
  // Returns 0 both when the request fails and when a 200 reply carries no id. The failure is
  // recorded with EXPECT because ASSERT needs a void function, so the test runs on with id 0. A
  // 202 (held for approval) also counts as a failure here.
  int64_t post(const std::string& path, const Json& body, const std::string& role = "owner") {
    Reply r = call("POST", path, body, role);
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    return r.status == 200 && r.json().contains("id") ? r.json()["id"].get<int64_t>() : 0;
  }
  // An empty date is sent as "" rather than left out. Such a treatment is counted by the time it
  // was entered, so the test clock must be set before the call.
  int64_t treatment(double cost, const std::string& date, int64_t doctor) {
    return post("/api/treatments", {{"patient_id", pid}, {"cost", cost}, {"date", date}, {"doctor_id", doctor}});
  }
  int64_t payment(double amount, const std::string& date, const std::string& method = "cash") {
    return post("/api/payments", {{"patient_id", pid}, {"amount", amount}, {"date", date}, {"method", method}});
  }
  int64_t expense(const std::string& title, double amount, const std::string& category, const std::string& date) {
    return post("/api/expenses", {{"title", title}, {"amount", amount}, {"category", category}, {"date", date}});
  }
  int64_t employee(const Json& body) { return post("/api/employees", body); }
  // A failed read gives an empty object, so the checks that follow compare against missing members
  // instead of an error body.
  Json get(const std::string& path, const std::string& role = "owner") {
    Reply r = call("GET", path, std::nullopt, role);
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    return r.status == 200 ? r.json() : Json::object();
  }
  // The connection is let go when the call returns, so the tests hold none of their own while they
  // send the next request.
  Json scalar(const std::string& sql, const Params& p = {}) {
    auto c = s.core().db();
    return c->scalar(sql, p);
  }
  Json query(const std::string& sql, const Params& p = {}) {
    auto c = s.core().db();
    return c->query(sql, p);
  }
  // Finds the row by employee id, so the tests do not depend on the order of the sheet. An
  // employee who is not on it gives null.
  Json row_of(const Json& sheet, int64_t employee_id) {
    for (const Json& r : sheet["salaries"]["rows"])
      if (r["employee_id"] == employee_id) return r;
    return Json();
  }
  // A fingerprint of the tables these endpoints write. The totals and notes catch an edit in place
  // that a row count would miss, and trashed rows are counted too. With the five tables empty it
  // reads "0/0.0 0/0.0 0/0.0/0.0/ 0/0.0 0". COALESCE is needed because group_concat over no rows
  // is NULL, and joining NULL with || would turn the whole text into NULL.
  std::string state() {
    return scalar(
               "SELECT (SELECT COUNT(*) || '/' || TOTAL(amount) FROM expenses) || ' ' || "
               "(SELECT COUNT(*) || '/' || TOTAL(net) FROM payroll) || ' ' || "
               "(SELECT COUNT(*) || '/' || TOTAL(deductions) || '/' || TOTAL(adjustments) || '/' || "
               "COALESCE(group_concat(note), '') FROM salary_adjust) || ' ' || "
               "(SELECT COUNT(*) || '/' || TOTAL(qty) FROM inventory) || ' ' || "
               "(SELECT COUNT(*) FROM stock_moves)")
        .get<std::string>();
  }
};

// Gives the real clock back at the end of the scope, also when a failed ASSERT leaves the test
// early; otherwise the next test would run on this one's date. Declare it before the Clinic:
// locals are destroyed in reverse order, so the server goes down while the clock is still fixed.
struct Guard {
  ~Guard() { set_test_clock(std::nullopt); }
};

}  // namespace

// A doctor with 10% who performed 5000 of work in the month (dated and
// undated treatments) and whose lab orders cost 1200 earns 380; lab costs
// above production earn nothing.
TEST(Salaries, CommissionIsNetOfLabCosts) {
  Guard g;
  set_test_clock(at(2026, 11, 2));
  Clinic k;
  int64_t doc = k.uid["doctor"];
  // user_id ties the employee to the doctor's login. Treatments and lab orders carry that login's
  // id as doctor_id, and this is how they reach the employee's commission.
  int64_t emp = k.employee({{"name", "Dr Hany"}, {"role_title", "Dentist"}, {"salary", 2000}, {"commission_pct", 10},
                            {"user_id", doc}});
  k.treatment(3000, "2026-11-05", doc);
  k.treatment(2000, "", doc);  // undated: the month it was entered in
  k.treatment(900, "2026-10-30", doc);  // another month
  k.treatment(700, "2026-11-06", k.uid["owner"]);  // another doctor
  // Lab orders count by their sent date and their doctor. Of the three here, the cancelled 999 and
  // the December 50 must stay out, which leaves 1200.
  k.post("/api/lab", {{"patient_id", k.pid}, {"lab_name", "Alpha"}, {"cost", 1200}, {"sent_date", "2026-11-03"},
                      {"doctor_id", doc}});
  k.post("/api/lab", {{"patient_id", k.pid}, {"lab_name", "Alpha"}, {"cost", 999}, {"sent_date", "2026-11-03"},
                      {"doctor_id", doc}, {"status", "cancelled"}});
  k.post("/api/lab", {{"patient_id", k.pid}, {"lab_name", "Alpha"}, {"cost", 50}, {"sent_date", "2026-12-01"},
                      {"doctor_id", doc}});

  // Produced is 3000 + 2000; the October 900 and the other doctor's 700 are left out. The
  // commission is (5000 - 1200) x 10% = 380, and the net 2000 + 380 = 2380.
  Json sheet = k.get("/api/salaries?month=2026-11", "accountant");
  Json r = k.row_of(sheet, emp);
  EXPECT_EQ(r["produced"], 5000.0);
  EXPECT_EQ(r["lab"], 1200.0);
  EXPECT_EQ(r["commission"], 380.0);
  EXPECT_EQ(r["net"], 2380.0);
  EXPECT_EQ(r["paid"], false);
  EXPECT_TRUE(r["paid_net"].is_null());
  EXPECT_EQ(r["role_title"], "Dentist");
  // The sheet's totals equal this one row because the test makes a single employee.
  EXPECT_EQ(sheet["salaries"]["gross"], 2380.0);
  EXPECT_EQ(sheet["salaries"]["commissions"], 380.0);

  // Lab work above production: no commission, never a negative one.
  k.post("/api/lab", {{"patient_id", k.pid}, {"lab_name", "Alpha"}, {"cost", 4500}, {"sent_date", "2026-11-20"},
                      {"doctor_id", doc}});
  // The lab sum is now 1200 + 4500 = 5700. Plain arithmetic would give (5000 - 5700) x 10% = -70,
  // but the commission stops at 0 and the salary stays whole.
  r = k.row_of(k.get("/api/salaries?month=2026-11"), emp);
  EXPECT_EQ(r["lab"], 5700.0);
  EXPECT_EQ(r["commission"], 0.0);
  EXPECT_EQ(r["net"], 2000.0);
}

// One month's report against the figures worked out by hand from the rows
// made here: payments (dated, undated, refunded, deleted, other months), lab
// orders, expenses (an unknown category among them) and a paid salary.
TEST(Salaries, ProfitAndLossMatchesTheRowsByHand) {
  Guard g;
  set_test_clock(at(2026, 11, 2));
  Clinic k;
  int64_t doc = k.uid["doctor"];
  int64_t dr = k.employee({{"name", "Dr Hany"}, {"salary", 2000}, {"commission_pct", 10}, {"user_id", doc}});
  int64_t mona = k.employee({{"name", "Mona"}, {"salary", 3000}});
  k.employee({{"name", "Zero"}});  // nothing to pay: never counted as unpaid
  // Made active with a salary and switched off below. If inactive staff were counted as unpaid,
  // the report would show 2 people and 3599 instead of Mona's 2600.
  int64_t gone = k.employee({{"name", "Inactive"}, {"salary", 999}});
  ASSERT_EQ(k.call("PUT", "/api/employees/" + std::to_string(gone), Json{{"active", false}}).status, 200);

  // Production of November: 3000 dated + 2000 undated entered on 2 November.
  int64_t t1 = k.treatment(3000, "2026-11-05", doc);
  k.treatment(2000, "", doc);
  k.treatment(800, "2026-10-20", doc);
  // Deleted again on the next line: it must be missing both from the production of 5000 and from
  // the 5800 of work behind the receivable.
  int64_t t4 = k.treatment(400, "2026-11-10", doc);
  ASSERT_EQ(k.call("DELETE", "/api/treatments/" + std::to_string(t4)).status, 200);

  // Income of November: 1000 - 200 refunded + 500 undated entered just after
  // local midnight starting November = 1300 in 3 rows.
  int64_t p1 = k.post("/api/payments", {{"patient_id", k.pid}, {"amount", 1000}, {"date", "2026-11-03"},
                                        {"method", "cash"}, {"treatment_id", t1}});
  // A refund is a row of its own under the payment's method. That is why the report shows cash
  // with n 2 and 800, and 3 payment rows in the month.
  k.post("/api/payments/" + std::to_string(p1) + "/refund", {{"amount", 200}, {"date", "2026-11-04"}});
  // 00:30 local time on 1 November. Together with the expense entered at 23:30 on 31 October
  // further down, it pins the edge of the month for undated rows to local midnight; a cut made
  // elsewhere would move one of the two into the wrong month.
  set_test_clock(local_midnight(2026, 11, 1) + 1800);
  k.payment(500, "", "card");
  set_test_clock(at(2026, 11, 2));
  k.payment(700, "2026-10-31");             // October
  k.payment(100, "2025-12-15", "transfer");  // last year: not in the year to date
  int64_t p5 = k.payment(250, "2026-11-06", "transfer");
  ASSERT_EQ(k.call("DELETE", "/api/payments/" + std::to_string(p5)).status, 200);

  // Expenses of November: rent 5000, an unknown category 150 (other), the
  // lab order 1200 (the cancelled one books nothing), the salary 2380.
  k.expense("Clinic rent", 5000, "rent", "2026-11-01");
  k.expense("Odd", 150, "furniture", "2026-11-15");
  k.expense("Rent", 4000, "rent", "2026-10-01");
  set_test_clock(local_midnight(2026, 11, 1) - 1800);
  k.expense("Power", 100, "utilities", "");  // undated, entered on 31 October
  set_test_clock(at(2026, 11, 2));
  int64_t e5 = k.expense("Ads", 50, "marketing", "2026-11-20");
  ASSERT_EQ(k.call("DELETE", "/api/expenses/" + std::to_string(e5)).status, 200);
  // The order books its own expense of 1200 under "lab", so no expense() call is made for it. It
  // also lowers the doctor's commission.
  k.post("/api/lab", {{"patient_id", k.pid}, {"lab_name", "Alpha"}, {"cost", 1200}, {"sent_date", "2026-11-07"},
                      {"doctor_id", doc}});
  k.post("/api/lab", {{"patient_id", k.pid}, {"lab_name", "Alpha"}, {"cost", 300}, {"sent_date", "2026-11-07"},
                      {"doctor_id", doc}, {"status", "cancelled"}});
  // Must come after the lab order above. With it the commission is 380 and the net 2380; paying
  // first would give 10% of the full 5000 and a net of 2500, and the expense figures below would
  // no longer hold.
  Reply paid = k.call("POST", "/api/salaries/" + std::to_string(dr) + "/pay",
                      Json{{"month", "2026-11"}, {"date", "2026-11-25"}}, "accountant");
  ASSERT_EQ(paid.status, 200) << paid.body;
  EXPECT_EQ(paid.json()["net"], 2380.0);
  // Here the month travels in the query string, while other tests send it in the body; the
  // endpoint takes both. Mona is adjusted but not paid, so she adds no expense and appears only
  // under unpaid salaries.
  ASSERT_EQ(k.call("PUT", "/api/salaries/" + std::to_string(mona) + "?month=2026-11",
                   Json{{"deductions", 500}, {"adjustments", 100}, {"note", "late"}}, "accountant")
                .status,
            200);

  Json p = k.get("/api/pnl?month=2026-11", "accountant");
  EXPECT_EQ(p["month"], "2026-11");
  EXPECT_EQ(p["income"], 1300.0);
  EXPECT_EQ(p["payments"], 3);
  // The groups come largest sum first. The deleted transfer of 250 leaves no group behind, not
  // even an empty one.
  EXPECT_EQ(p["by_method"], Json::parse(R"([{"method": "cash", "n": 2, "s": 800.0},
                                             {"method": "card", "n": 1, "s": 500.0}])"));
  // 5000 rent + 150 other + 1200 lab + 2380 salary. The deleted 50 for ads is out.
  EXPECT_EQ(p["expenses"], 8730.0);
  EXPECT_EQ(p["by_category"], Json::parse(R"([{"category": "rent", "n": 1, "s": 5000.0},
                                                {"category": "salaries", "n": 1, "s": 2380.0},
                                                {"category": "lab", "n": 1, "s": 1200.0},
                                                {"category": "other", "n": 1, "s": 150.0}])"));
  EXPECT_EQ(p["net"], -7430.0);
  EXPECT_EQ(p["margin"], -571.5);  // 100 x -7430 / 1300 = -571.54
  // October's expenses are 4000 dated + 100 undated, the latter placed by its entry time.
  EXPECT_EQ(p["prev"], Json::parse(R"({"month": "2026-10", "income": 700.0, "expenses": 4100.0, "net": -3400.0})"));
  // Income is 1300 + 700 and expenses 8730 + 4100. The 100 received in December 2025 belongs to
  // another year.
  EXPECT_EQ(p["ytd"], Json::parse(R"({"income": 2000.0, "expenses": 12830.0, "net": -10830.0})"));
  // Six months, oldest first, ending with the month asked for. Months without rows are present
  // with zeros, and each entry has the same shape as "prev", so the two can be compared directly.
  ASSERT_EQ(p["trend"].size(), 6u);
  EXPECT_EQ(p["trend"][0], Json::parse(R"({"month": "2026-06", "income": 0.0, "expenses": 0.0, "net": 0.0})"));
  EXPECT_EQ(p["trend"][4], p["prev"]);
  EXPECT_EQ(p["trend"][5], Json::parse(R"({"month": "2026-11", "income": 1300.0, "expenses": 8730.0, "net": -7430.0})"));
  EXPECT_EQ(p["production"], 5000.0);
  // Reaches over all months, unlike the figures above: work is 3000 + 2000 + 800, paid is 1300 +
  // 700 + 100.
  EXPECT_EQ(p["receivable"], 3700.0);  // 5800 of live work - 2100 paid in all
  // The doctor is already paid, Zero has a net of 0 and Inactive is switched off, so one person
  // remains.
  EXPECT_EQ(p["unpaid_salaries"], Json::parse(R"({"n": 1, "total": 2600.0})"));  // Mona: 3000 - 500 + 100

  // The same report for someone who may not see salaries, and a month with no income.
  EXPECT_TRUE(k.get("/api/pnl?month=2026-11", "no_payroll")["unpaid_salaries"].is_null());
  Json empty = k.get("/api/pnl?month=2026-09");
  // A margin is a share of income, so with an income of 0 there is none, and null is sent instead
  // of a number.
  EXPECT_TRUE(empty["margin"].is_null());
  EXPECT_EQ(empty["income"], 0.0);
  EXPECT_EQ(empty["by_method"], Json::array());
  // The year turns: January's trend reaches back into the year before, its
  // year to date does not.
  Json jan = k.get("/api/pnl?month=2027-01");
  // The six months are August to January, which puts November at index 3.
  EXPECT_EQ(jan["trend"][0]["month"], "2026-08");
  EXPECT_EQ(jan["trend"][3]["income"], 1300.0);
  EXPECT_EQ(jan["ytd"], Json::parse(R"({"income": 0.0, "expenses": 0.0, "net": 0.0})"));
  EXPECT_EQ(k.get("/api/pnl?month=2025-12")["income"], 100.0);

  // The expense summary goes by the date alone and folds unknown categories into other.
  Json sum = k.get("/api/expense-summary?month=2026-11", "accountant");
  EXPECT_EQ(sum["total"], 8730.0);
  EXPECT_EQ(sum["by_category"][0], Json::parse(R"({"c": "rent", "n": 1, "s": 5000.0})"));
  EXPECT_EQ(sum["by_category"].back(), Json::parse(R"({"c": "other", "n": 1, "s": 150.0})"));
  EXPECT_EQ(sum["categories"].size(), 13u);
  // The profit report gives October 4100 because it places undated rows by entry time; here the
  // same month is 4000. Keep the two rules apart when changing either query.
  EXPECT_EQ(k.get("/api/expense-summary?month=2026-10")["total"], 4000.0);  // the undated 100 has no date

  // Without the right: refused.
  EXPECT_EQ(error_of(k.call("GET", "/api/pnl", std::nullopt, "doctor")), "permission denied: profit.read");
  EXPECT_EQ(error_of(k.call("GET", "/api/pnl", std::nullopt, "receptionist")), "permission denied: profit.read");
}

// Deductions and additions, then paying: the expense booked on the pay date,
// the payroll row linked to it, and a second pay refused.
TEST(Salaries, AdjustAndPay) {
  Guard g;
  set_test_clock(at(2026, 11, 2));
  Clinic k;
  int64_t mona = k.employee({{"name", "Mona"}, {"salary", 3000}});
  std::string base = "/api/salaries/" + std::to_string(mona);
  // "-0" is accepted as a deduction because it is not below zero, and an adjustment may be
  // negative, unlike a deduction.
  ASSERT_EQ(k.call("PUT", base, Json{{"month", "2026-11"}, {"deductions", "-0"}, {"adjustments", -5}},
                   "accountant").status,
            200);
  // The second edit replaces the first: the blank adjustment counts as 0 and wipes out the -5, and
  // the note of 250 characters is cut to 200. The net is then 3000 - 250.5 + 0 = 2749.5.
  ASSERT_EQ(k.call("PUT", base, Json{{"month", "2026-11"}, {"deductions", 250.5}, {"adjustments", ""},
                                     {"note", std::string(250, 'n')}},
                   "accountant")
                .status,
            200);
  EXPECT_EQ(k.scalar("SELECT COUNT(*) FROM salary_adjust"), 1);  // the month's row is updated
  Json r = k.row_of(k.get("/api/salaries?month=2026-11"), mona);
  EXPECT_EQ(r["deductions"], 250.5);
  EXPECT_EQ(r["adjustments"], 0.0);
  EXPECT_EQ(r["note"], std::string(200, 'n'));
  EXPECT_EQ(r["net"], 2749.5);

  Reply pay = k.call("POST", base + "/pay", Json{{"month", "2026-11"}, {"date", "2026-11-28"}}, "accountant");
  ASSERT_EQ(pay.status, 200) << pay.body;
  EXPECT_EQ(pay.json()["net"], 2749.5);
  Json e = k.query("SELECT * FROM expenses")[0];
  // The title names the month the salary is for, while the expense's date is the day it was paid.
  EXPECT_EQ(e["title"], "مرتب Mona — 2026-11");
  EXPECT_EQ(e["category"], "salaries");
  EXPECT_EQ(e["date"], "2026-11-28");
  EXPECT_EQ(e["amount"], 2749.5);
  Json pr = k.query("SELECT * FROM payroll")[0];
  // The payroll row keeps its own base and deductions and points at the expense, so the payment
  // can be traced from either table.
  EXPECT_EQ(pr["expense_id"], e["id"]);
  EXPECT_EQ(pr["deductions"], 250.5);
  EXPECT_EQ(pr["base"], 3000.0);
  EXPECT_EQ(k.scalar("SELECT detail FROM audit WHERE action='payroll'"), "net 2749.5");
  r = k.row_of(k.get("/api/salaries?month=2026-11"), mona);
  EXPECT_EQ(r["paid"], true);
  EXPECT_EQ(r["paid_net"], 2749.5);

  // Taken after the first pay, so a second expense or payroll row, or a changed amount, would show
  // as a difference.
  std::string before = k.state();
  EXPECT_EQ(error_of(k.call("POST", base + "/pay", Json{{"month", "2026-11"}})),
            "this month is already paid for this employee");
  EXPECT_EQ(k.state(), before);

  // A month with nothing to pay books no expense and says why.
  ASSERT_EQ(k.call("PUT", base, Json{{"month", "2026-12"}, {"deductions", 3000}}).status, 200);
  // 3000 - 3000 leaves 0. The pay still succeeds, but the expense count stays at 1 and that one
  // row is still November's.
  pay = k.call("POST", base + "/pay?month=2026-12", Json::object());
  ASSERT_EQ(pay.status, 200) << pay.body;
  EXPECT_EQ(pay.json()["net"], 0.0);
  EXPECT_EQ(pay.json()["note"], "net is 0 or less: no expense booked");
  EXPECT_EQ(k.scalar("SELECT COUNT(*) FROM expenses"), 1);
  EXPECT_EQ(k.scalar("SELECT date FROM expenses"), "2026-11-28");
}

// Month and date texts refused as worded, amounts refused, unknown and
// inactive employees: each stores nothing.
TEST(Salaries, RefusalsStoreNothing) {
  Guard g;
  set_test_clock(at(2026, 11, 2));
  Clinic k;
  int64_t mona = k.employee({{"name", "Mona"}, {"salary", 3000}});
  // An inactive and a deleted employee get different answers when paid: 400 "employee is not
  // active" for the first, 404 "employee not found" for the second.
  int64_t idle = k.employee({{"name", "Idle"}, {"salary", 3000}});
  int64_t gone = k.employee({{"name", "Gone"}, {"salary", 3000}});
  ASSERT_EQ(k.call("PUT", "/api/employees/" + std::to_string(idle), Json{{"active", 0}}).status, 200);
  ASSERT_EQ(k.call("DELETE", "/api/employees/" + std::to_string(gone)).status, 200);
  std::string S = "/api/salaries/" + std::to_string(mona);
  struct Case {
    std::string method, path;
    // A null body means the request is sent without one; Json::object() sends an empty object.
    Json body;
    int status;
    std::string error;
  };
  // The profit report words its month refusal differently from the salary and expense endpoints,
  // and the texts are compared exactly.
  const char* pnl_month = "month must look like 2026-11";
  // The months fail by range (13, 00), length (2026-1), separator (an escaped slash) or digits,
  // and a full date is refused rather than cut to its month. 2026-02-30 has the right shape but is
  // no real day. "1e400" is too large for a double and is refused as no number. Amount cases
  // without a month still reach the amount check, so the month may be left out.
  const std::vector<Case> cases = {
      {"GET", "/api/pnl?month=2026-13", Json(), 400, pnl_month},
      {"GET", "/api/pnl?month=2026-00", Json(), 400, pnl_month},
      {"GET", "/api/pnl?month=2026-1", Json(), 400, pnl_month},
      {"GET", "/api/pnl?month=2026%2F11", Json(), 400, pnl_month},
      {"GET", "/api/pnl?month=26-11-01", Json(), 400, pnl_month},
      {"GET", "/api/pnl?month=%D9%A2%D9%A0%D9%A2%D9%A6-11", Json(), 400, pnl_month},  // Arabic-Indic digits
      {"GET", "/api/salaries?month=2026-13", Json(), 400, "month must be YYYY-MM"},
      {"GET", "/api/expense-summary?month=Nov", Json(), 400, "month must be YYYY-MM"},
      {"PUT", S + "?month=2026-1", {{"deductions", 1}}, 400, "month must be YYYY-MM"},
      {"PUT", S, {{"month", "2026-11-01"}, {"deductions", 1}}, 400, "month must be YYYY-MM"},
      {"PUT", S, {{"month", 202611}, {"deductions", 1}}, 400, "month must be text"},
      {"PUT", S, {{"deductions", -5}}, 400, "deductions cannot be negative"},
      {"PUT", S, {{"deductions", "abc"}}, 400, "amounts must be numbers"},
      {"PUT", S, {{"adjustments", true}}, 400, "amounts must be numbers"},
      {"PUT", S, {{"adjustments", "1e400"}}, 400, "amounts must be numbers"},
      {"PUT", "/api/salaries/" + std::to_string(gone), {{"deductions", 1}}, 404, "employee not found"},
      {"PUT", "/api/salaries/99999", {{"deductions", 1}}, 404, "employee not found"},
      {"POST", S + "/pay", {{"date", "2026-02-30"}}, 400, "date must be YYYY-MM-DD"},
      {"POST", S + "/pay", {{"date", "20261101"}}, 400, "date must be YYYY-MM-DD"},
      {"POST", S + "/pay", {{"month", "2026-13"}}, 400, "month must be YYYY-MM"},
      {"POST", "/api/salaries/" + std::to_string(gone) + "/pay", Json::object(), 404, "employee not found"},
      {"POST", "/api/salaries/" + std::to_string(idle) + "/pay", Json::object(), 400, "employee is not active"},
      {"DELETE", S, Json(), 405, "method not allowed"},
      {"POST", "/api/salaries", Json::object(), 405, "method not allowed"},
      {"POST", "/api/pnl", Json::object(), 405, "method not allowed"},
      {"GET", "/api/supplies", Json(), 404, "unknown endpoint"},
      {"POST", "/api/expense-summary", Json::object(), 404, "unknown endpoint"},
      {"POST", "/api/supplies", {{"item", ""}, {"qty", 1}}, 400, "item, positive quantity and price are required"},
      {"POST", "/api/supplies", {{"item", "Gloves"}, {"qty", 0}}, 400, "item, positive quantity and price are required"},
      {"POST", "/api/supplies", {{"item", "Gloves"}, {"qty", 1}, {"unit_price", -1}}, 400,
       "item, positive quantity and price are required"},
      {"POST", "/api/supplies", {{"item", "Gloves"}, {"qty", "two"}}, 400, "quantity and price must be numbers"},
      {"POST", "/api/supplies", {{"item", "Gloves"}, {"qty", 1}, {"unit_price", "NaN"}}, 400,
       "quantity and price must be numbers"},
      {"POST", "/api/supplies", {{"item", "Gloves"}, {"qty", 1}, {"add_to_inventory", "no"}}, 400,
       "add_to_inventory must be true or false"},
  };
  // Taken once after the set-up. Each case is compared with this same text, so the first mismatch
  // in the output points at the request that stored something.
  std::string before = k.state();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body.dump());
    Reply r = k.call(c.method, c.path, c.body.is_null() ? std::nullopt : std::optional<Json>(c.body));
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(error_of(r), c.error);
    EXPECT_EQ(k.state(), before);
  }
  // Who may do what.
  EXPECT_EQ(error_of(k.call("GET", "/api/salaries", std::nullopt, "doctor")), "permission denied: payroll.read");
  EXPECT_EQ(error_of(k.call("GET", "/api/expense-summary", std::nullopt, "doctor")), "permission denied: finance.read");
  EXPECT_EQ(error_of(k.call("POST", "/api/supplies", Json{{"item", "X"}, {"qty", 1}}, "doctor")),
            "permission denied: expenses.write");
  EXPECT_EQ(k.state(), before);
}

// Two pays of one month at once make one payroll row and one expense; two
// edits of one month at once leave one live adjustment row. Several rounds,
// a month each.
TEST(Salaries, SimultaneousPaysAndEdits) {
  Guard g;
  set_test_clock(at(2026, 11, 2));
  Clinic k;
  int64_t mona = k.employee({{"name", "Mona"}, {"salary", 3000}});
  std::string base = "/api/salaries/" + std::to_string(mona);
  // Each round uses a fresh month, 2026-01 to 2026-06, because a month can be paid once per
  // employee.
  for (int round = 1; round <= 6; ++round) {
    char month[16];
    std::snprintf(month, sizeof month, "2026-%02d", round);
    // go is a starting gate made anew for each round: both threads spin until it reaches 2, so
    // their requests overlap. The threads use these counters and month by reference, so they must
    // be joined before the round ends.
    std::atomic<int> go{0}, ok{0}, refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
      threads.emplace_back([&, t] {
        ++go;
        while (go < 2) std::this_thread::yield();
        // Both edits must succeed, even one that arrives after the other thread has already paid
        // the month. The deductions are 10 and 20, and which one the pay sees depends on timing,
        // so no fixed net is checked.
        Reply a = k.call("PUT", base, Json{{"month", month}, {"deductions", 10 * (t + 1)}}, "accountant");
        EXPECT_EQ(a.status, 200) << a.body;
        Reply r = k.call("POST", base + "/pay", Json{{"month", month}}, "accountant");
        // Another kind of error raises neither counter, so the checks for one success and one
        // refusal would fail on it.
        if (r.status == 200)
          ++ok;
        else if (error_of(r) == "this month is already paid for this employee")
          ++refused;
      });
    for (auto& th : threads) th.join();
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(k.scalar("SELECT COUNT(*) FROM salary_adjust WHERE month=? AND deleted_at IS NULL", {month}), 1);
    EXPECT_EQ(k.scalar("SELECT COUNT(*) FROM payroll WHERE month=?", {month}), 1);
  }
  EXPECT_EQ(k.scalar("SELECT COUNT(*) FROM expenses WHERE category='salaries'"), 6);
  // Every expense is the net of its payroll row.
  EXPECT_EQ(k.scalar("SELECT COUNT(*) FROM payroll p JOIN expenses e ON e.id = p.expense_id WHERE e.amount = p.net"),
            6);
}

// Buying materials: one expense, and the quantity added to the item of exactly
// that name (or a new item) with its stock move; without inventory only the
// expense; purchases by staff wait for approval.
TEST(Salaries, SuppliesStockTheInventory) {
  Guard g;
  set_test_clock(at(2026, 11, 2));
  Clinic k;
  int64_t gloves = k.post("/api/inventory", {{"name", "Gloves"}, {"qty", 3}, {"supplier", "Old Co"}, {"buy_price", 30}});
  // A near miss for the name match: it must still hold 1 at the end, after the purchases of
  // "Gloves".
  k.post("/api/inventory", {{"name", "Gloves L"}, {"qty", 1}});
  struct Case {
    Json body;
    double total;
    std::string title;
    std::string note;
    bool stocked;
  };
  // The order matters, since later purchases change the same item. Totals are quantity x price: 2
  // x 35.5 = 71 and 1.5 x 10 = 15, with numbers sent as text accepted. The item name is trimmed,
  // and the title writes whole quantities without a decimal part. A price of 0 is allowed and
  // still books an expense of 0.
  const std::vector<Case> cases = {
      {{{"item", " Gloves "}, {"qty", 2}, {"unit_price", 35.5}}, 71, "خامات: Gloves × 2", "", true},
      {{{"item", "Gloves"}, {"qty", "1.5"}, {"unit_price", "10"}, {"supplier", "New Co"}, {"note", "box"},
        {"date", "2026-11-09"}},
       15,
       "خامات: Gloves × 1.5",
       "New Co — box",
       true},
      {{{"item", "Composite"}, {"qty", 4}, {"unit_price", 0}, {"unit", "syringe"}}, 0, "خامات: Composite × 4", "", true},
      {{{"item", "Gloves"}, {"qty", 10}, {"unit_price", 1}, {"add_to_inventory", false}}, 10, "خامات: Gloves × 10", "",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    Reply r = k.call("POST", "/api/supplies", c.body, "accountant");  // accountants' purchases are held...
    EXPECT_EQ(r.status, 202) << r.body;
    // The same body goes out twice and must take effect once. If the held copies were stocked as
    // well, gloves would end at 3 + 2 x 3.5 = 10 instead of 6.5.
    r = k.call("POST", "/api/supplies", c.body, "branch_manager");  // ...a branch manager's are not
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["total"], c.total);
    Json e = k.query("SELECT * FROM expenses ORDER BY id DESC LIMIT 1")[0];
    EXPECT_EQ(e["title"], c.title);
    EXPECT_EQ(e["amount"], c.total);
    EXPECT_EQ(e["category"], "supplies");
    EXPECT_EQ(e["note"], c.note);
    EXPECT_EQ(e["date"], c.body.value("date", "2026-11-02"));
    EXPECT_EQ(r.json()["inventory_id"].is_null(), !c.stocked);
  }
  Json g1 = k.query("SELECT * FROM inventory WHERE id=?", {gloves})[0];
  EXPECT_EQ(g1["qty"], 6.5);  // 3 + 2 + 1.5; the 10 bought without stocking are not added
  // The price and supplier come from the second purchase. The fourth, at a price of 1, skips the
  // inventory and must leave both alone.
  EXPECT_EQ(g1["buy_price"], 10.0);
  EXPECT_EQ(g1["supplier"], "New Co");
  EXPECT_EQ(k.scalar("SELECT qty FROM inventory WHERE name='Gloves L'"), 1.0);
  Json comp = k.query("SELECT * FROM inventory WHERE name='Composite'")[0];
  EXPECT_EQ(comp["qty"], 4.0);
  EXPECT_EQ(comp["unit"], "syringe");
  EXPECT_EQ(comp["category"], "خامات");
  // Three stocked purchases: 2 + 1.5 + 4 = 7.5. The opening quantities of 3 and 1 are not among
  // the moves with this note.
  EXPECT_EQ(k.scalar("SELECT COUNT(*) || '/' || TOTAL(delta) FROM stock_moves WHERE note='شراء'"), "3/7.5");
  EXPECT_EQ(k.scalar("SELECT detail FROM audit WHERE action='supplies_purchase' ORDER BY id LIMIT 1"), "Gloves 71.0");
  // One held request for each case, the one that skips the inventory included.
  EXPECT_EQ(k.scalar("SELECT COUNT(*) FROM pending_actions WHERE kind='supplies'"), 4);
}

// Purchases of an item not stocked yet, made at once, stock one item: its
// quantity is every purchase's and its log adds up to it.
TEST(Salaries, SimultaneousPurchasesOfANewItemMakeOneItem) {
  // No clock is set and no Guard is needed, because nothing checked here depends on the date.
  Clinic k;
  std::vector<std::thread> threads;
  std::atomic<int> go{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // Holds the four requests back until each thread is running, so that they meet while the
      // item does not exist yet.
      ++go;
      while (go < 4) std::this_thread::yield();
      Reply r = k.call("POST", "/api/supplies", Json{{"item", "Needles"}, {"qty", 3}, {"unit_price", 2}});
      EXPECT_EQ(r.status, 200) << r.body;
    });
  for (auto& th : threads) th.join();
  // 4 purchases of 3 make 12 in a single row; the moves below must add up to the same 12, and the
  // expenses to 4 x 3 x 2 = 24. A lost update would show as a quantity below the log's total.
  EXPECT_EQ(k.scalar("SELECT COUNT(*) || '/' || TOTAL(qty) FROM inventory WHERE name='Needles'"), "1/12.0");
  EXPECT_EQ(k.scalar("SELECT COUNT(*) || '/' || TOTAL(delta) FROM stock_moves"), "4/12.0");
  EXPECT_EQ(k.scalar("SELECT COUNT(*) || '/' || TOTAL(amount) FROM expenses WHERE category='supplies'"), "4/24.0");
}
