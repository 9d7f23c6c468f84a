// Lab orders and lab accounts over real HTTP (money changes are made by roles
// whose writes never wait for approval): the expense each order mirrors
// through its life, the account and its statement, the order list's order,
// overdue orders, labs found or made by name (also by simultaneous orders),
// the start-up link of old orders, and refusals that store nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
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

struct Clinic : test::Staffed {
  int64_t pid = 0;
  explicit Clinic(std::map<std::string, std::string> env = {}) : Staffed(std::move(env)) {
    pid = patient("Salma");
  }
  int64_t patient(const std::string& name) {
    Reply r = call("POST", "/api/patients", Json{{"name", name}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["id"];
  }
  int64_t order(Json body, const std::string& role = "branch_manager") {
    if (!body.contains("patient_id")) body["patient_id"] = pid;
    Reply r = call("POST", "/api/lab", body, role);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? r.json()["id"].get<int64_t>() : 0;
  }
  Reply put(int64_t id, const Json& body, const std::string& role = "branch_manager") {
    return call("PUT", "/api/lab/" + std::to_string(id), body, role);
  }
  int64_t lab(const Json& body) {
    Reply r = call("POST", "/api/labs", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["id"];
  }
  Json one(const std::string& sql, const Params& p = {}) {
    auto c = s.core().db();
    auto r = c->one(sql, p);
    return r ? *r : Json();
  }
  Json scalar(const std::string& sql, const Params& p = {}) {
    auto c = s.core().db();
    return c->scalar(sql, p);
  }
  // Every lab table and the expenses, as counts of rows and of trashed rows.
  std::string state() {
    std::string out;
    for (const char* t : {"labs", "lab_orders", "lab_payments", "expenses"})
      out += scalar(std::string("SELECT COUNT(*) || ':' || COUNT(deleted_at) || ':' || TOTAL(") +
                    (std::string(t) == "labs" ? "length(name)" : std::string(t) == "lab_orders" ? "cost" : "amount") +
                    ") FROM " + t)
                 .get<std::string>() +
             " ";
    return out;
  }
  Json statement(int64_t lab_id) {
    Reply r = call("GET", "/api/labs/" + std::to_string(lab_id) + "/statement");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }
};

}  // namespace

// One order through cost and status changes: its one expense follows it, is
// trashed when the order no longer costs anything and comes back (the same
// row) with the current cost.
TEST(Labs, ExpenseMirrorFollowsTheOrder) {
  set_test_clock(local_midnight(2027, 4, 6) + 11 * 3600);
  Clinic k;
  int64_t id = k.order({{"lab_name", "Alpha Lab"}, {"cost", 450}, {"work_type", "crown_emax"}, {"teeth", "11 12"}});
  Json first = k.one("SELECT * FROM expenses");
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(first["title"], "معمل: Alpha Lab — Salma");
  EXPECT_EQ(first["category"], "lab");
  EXPECT_EQ(first["amount"], 450.0);
  EXPECT_EQ(first["date"], "2027-04-06");  // the sent date, which defaults to today
  EXPECT_EQ(first["note"], "lab order " + std::to_string(id));
  EXPECT_EQ(k.one("SELECT expense_id FROM lab_orders WHERE id=?", {id})["expense_id"], first["id"]);

  struct Step {
    Json body;
    double amount;
    bool trashed;
  };
  const std::vector<Step> steps = {
      {{{"cost", 500}}, 500, false},
      {{{"status", "cancelled"}}, 500, true},
      {{{"status", "sent"}}, 500, false},
      {{{"cost", ""}}, 500, true},  // an empty cost is 0: nothing to mirror
      {{{"cost", "320.5"}, {"status", "in_progress"}}, 320.5, false},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.body.dump());
    ASSERT_EQ(k.put(id, st.body).status, 200);
    EXPECT_EQ(k.scalar("SELECT COUNT(*) FROM expenses"), 1);  // always the same row
    Json e = k.one("SELECT * FROM expenses");
    EXPECT_EQ(e["id"], first["id"]);
    EXPECT_EQ(e["amount"], st.amount);
    EXPECT_EQ(e["deleted_at"].is_null(), !st.trashed);
    EXPECT_EQ(e["date"], "2027-04-06");
  }
  // Deleting the order trashes its expense.
  ASSERT_EQ(k.call("DELETE", "/api/lab/" + std::to_string(id), std::nullopt, "branch_manager").status, 200);
  EXPECT_FALSE(k.one("SELECT deleted_at FROM expenses")["deleted_at"].is_null());
  EXPECT_EQ(error_of(k.call("DELETE", "/api/lab/" + std::to_string(id))), "lab order not found");
  EXPECT_EQ(error_of(k.put(id, {{"cost", 1}})), "lab order not found");

  // An order without a cost has no expense at all.
  k.order({{"lab_name", "Alpha Lab"}, {"cost", 0}});
  k.order({{"lab_name", "Alpha Lab"}});
  EXPECT_EQ(k.scalar("SELECT COUNT(*) FROM expenses"), 1);
  EXPECT_EQ(k.scalar("SELECT COUNT(*) FROM audit WHERE entity='lab_orders' AND action='soft_delete'"), 1);
  set_test_clock(std::nullopt);
}

// Two payments of 100 against orders of 200 and 250: 250 remains, and the
// statement, sorted by date then entry time, runs down to 250.
TEST(Labs, AccountAndStatement) {
  int64_t t0 = local_midnight(2027, 4, 6) + 9 * 3600;
  set_test_clock(t0);
  Clinic k;
  int64_t lab = k.lab({{"name", "Beta"}, {"phone", " 0100 "}, {"prices", {{"crown_zirconia", 1500}}}});
  k.order({{"lab_id", lab}, {"cost", 250}, {"sent_date", "2027-04-03"}, {"teeth", "14"}});
  set_test_clock(t0 + 10);
  k.order({{"lab_id", std::to_string(lab)}, {"cost", 200}, {"sent_date", "2027-04-01"}});
  int64_t cancelled = k.order({{"lab_id", lab}, {"cost", 999}, {"sent_date", "2027-04-01"}, {"status", "cancelled"}});
  auto pay = [&](const Json& b, const std::string& role = "branch_manager") {
    return k.call("POST", "/api/labs/" + std::to_string(lab) + "/pay", b, role);
  };
  Reply p1 = pay({{"amount", 100}, {"date", "2027-04-02"}});
  ASSERT_EQ(p1.status, 200) << p1.body;
  Reply p2 = pay({{"amount", "100"}, {"date", "2027-04-03"}, {"note", "cash at door"}});
  ASSERT_EQ(p2.status, 200);
  Json st = k.statement(lab);
  EXPECT_EQ(st["lab"]["name"], "Beta");
  EXPECT_EQ(st["lab"]["phone"], "0100");
  EXPECT_EQ(st["lab"]["prices"], Json({{"crown_zirconia", 1500.0}}));
  EXPECT_EQ(st["lab"]["orders"], 2);  // the cancelled one counts for nothing
  EXPECT_EQ(st["lab"]["total"], 450.0);
  EXPECT_EQ(st["lab"]["paid"], 200.0);
  EXPECT_EQ(st["lab"]["remaining"], 250.0);
  // 04-01 order 200, 04-02 payment, 04-03 order (entered first) then payment (entered later).
  std::vector<std::tuple<std::string, std::string, double>> want = {
      {"2027-04-01", "order", 200}, {"2027-04-02", "payment", 100}, {"2027-04-03", "order", 350},
      {"2027-04-03", "payment", 250}};
  ASSERT_EQ(st["statement"].size(), want.size()) << st.dump();
  for (size_t i = 0; i < want.size(); ++i) {
    const Json& e = st["statement"][i];
    EXPECT_EQ(e["date"], std::get<0>(want[i])) << i;
    EXPECT_EQ(e["kind"], std::get<1>(want[i])) << i;
    EXPECT_EQ(e["balance"], std::get<2>(want[i])) << i;
  }
  EXPECT_EQ(st["statement"][2]["patient"], "Salma");
  EXPECT_EQ(st["statement"][3]["note"], "cash at door");
  EXPECT_EQ(st["statement"][3]["method"], "cash");
  for (const Json& e : st["statement"]) EXPECT_NE(e["id"], cancelled);

  // Removing payments: not through another lab's address, not twice; audited.
  int64_t other = k.lab({{"name", "Gamma"}});
  std::string p1id = std::to_string(p1.json()["id"].get<int64_t>());
  EXPECT_EQ(k.call("DELETE", "/api/labs/" + std::to_string(other) + "/payments/" + p1id).status, 404);
  EXPECT_EQ(k.call("DELETE", "/api/labs/" + std::to_string(lab) + "/payments/99999").status, 404);
  EXPECT_EQ(k.call("DELETE", "/api/labs/" + std::to_string(lab) + "/payments/" + p1id).status, 200);
  EXPECT_EQ(k.call("DELETE", "/api/labs/" + std::to_string(lab) + "/payments/" + p1id).status, 404);
  EXPECT_EQ(k.statement(lab)["lab"]["remaining"], 350.0);
  EXPECT_EQ(k.scalar("SELECT COUNT(*) FROM audit WHERE entity='labs' AND action='lab_payment'"), 2);
  EXPECT_EQ(k.scalar("SELECT COUNT(*) FROM audit WHERE entity='labs' AND action='lab_payment_delete'"), 1);

  // Payments need payments.write on top of lab; amounts must be above 0.
  std::string before = k.state();
  EXPECT_EQ(pay({{"amount", 10}}, "assistant").status, 403);
  EXPECT_EQ(pay({{"amount", 10}}, "accountant").status, 403);  // no lab right
  for (const Json& bad : {Json(0), Json(-5), Json("abc"), Json(""), Json(nullptr), Json(true), Json("nan")})
    EXPECT_EQ(error_of(pay({{"amount", bad}})), "amount must be positive") << bad.dump();
  EXPECT_EQ(error_of(pay({{"amount", 5}, {"date", "2027-02-30"}})), "invalid date");
  EXPECT_EQ(error_of(k.call("POST", "/api/labs/99999/pay", Json{{"amount", 5}})), "lab not found");
  EXPECT_EQ(k.state(), before);
  set_test_clock(std::nullopt);
}

// Open orders first, then by due date (undated first), then newest first;
// overdue only while the order is still at the lab.
TEST(Labs, OrderListOrderAndOverdue) {
  set_test_clock(local_midnight(2027, 4, 6) + 12 * 3600);
  Clinic k;
  struct Row {
    const char* status;
    const char* due;
    bool overdue;
  };
  const std::vector<Row> rows = {
      {"fitted", "2027-04-01", false},     // 0
      {"sent", "2027-04-10", false},       // 1
      {"received", "2027-04-05", false},   // 2: back at the clinic, never late
      {"remake", "2027-04-05", true},      // 3
      {"cancelled", "", false},            // 4
      {"in_progress", "", false},          // 5
      {"sent", "2027-04-06", false},       // 6: due today is not late yet
      {"sent", "2027-04-05", true},        // 7
  };
  std::vector<int64_t> ids;
  for (const Row& r : rows) ids.push_back(k.order({{"lab_name", "L"}, {"status", r.status}, {"due_date", r.due}}));
  Reply list = k.call("GET", "/api/lab?patient=" + std::to_string(k.pid));
  ASSERT_EQ(list.status, 200) << list.body;
  Json got = list.json();
  std::vector<int64_t> order;
  for (const Json& o : got["orders"]) order.push_back(o["id"]);
  // open: undated 5; 04-05: 7 then 3 then 2 (newest first); 04-06: 6; 04-10: 1; closed: 4 (undated), 0.
  std::vector<int64_t> want = {ids[5], ids[7], ids[3], ids[2], ids[6], ids[1], ids[4], ids[0]};
  EXPECT_EQ(order, want);
  for (const Json& o : got["orders"]) {
    size_t i = std::find(ids.begin(), ids.end(), o["id"].get<int64_t>()) - ids.begin();
    EXPECT_EQ(o["overdue"], rows[i].overdue) << rows[i].status << " " << rows[i].due;
    EXPECT_EQ(o["patient_name"], "Salma");
  }
  EXPECT_EQ(got["labs"], Json::array({"L"}));
  EXPECT_EQ(got["work_types"].size(), 18u);
  EXPECT_EQ(got["statuses"], Json::array({"sent", "in_progress", "received", "fitted", "remake", "cancelled"}));
  // The lab card counts the same way.
  Json labs = k.call("GET", "/api/labs").json()["labs"];
  ASSERT_EQ(labs.size(), 1u);
  EXPECT_EQ(labs[0]["orders"], 7);
  EXPECT_EQ(labs[0]["open"], 5);
  EXPECT_EQ(labs[0]["overdue"], 2);
  // Another patient's list is empty; a patient filter that is no id is refused.
  EXPECT_TRUE(k.call("GET", "/api/lab?patient=" + std::to_string(k.patient("Other"))).json()["orders"].empty());
  EXPECT_EQ(k.call("GET", "/api/lab?patient=abc").status, 400);
  set_test_clock(std::nullopt);
}

// Labs named on orders: found by exact name or made with an empty price list;
// renames reach every order; the dates of receiving and fitting are filled
// once; the patient never changes.
TEST(Labs, LabsByNameRenamesAndDates) {
  int64_t t0 = local_midnight(2027, 4, 6) + 12 * 3600;
  set_test_clock(t0);
  Clinic k;
  int64_t a = k.order({{"lab_name", "  Nile Dental  "}}, "doctor");
  Json lab = k.one("SELECT * FROM labs");
  EXPECT_EQ(lab["name"], "Nile Dental");
  EXPECT_EQ(lab["prices"], "{}");
  Json row = k.one("SELECT * FROM lab_orders WHERE id=?", {a});
  EXPECT_EQ(row["lab_id"], lab["id"]);
  EXPECT_EQ(row["doctor_id"], k.uid["doctor"]);  // a doctor's own order by default
  EXPECT_EQ(row["sent_date"], "2027-04-06");
  int64_t b = k.order({{"lab_name", "Nile Dental"}, {"doctor_id", ""}}, "doctor");
  EXPECT_EQ(k.one("SELECT doctor_id FROM lab_orders WHERE id=?", {b})["doctor_id"], k.uid["doctor"]);
  int64_t by_owner = k.order({{"lab_name", "Nile Dental"}, {"doctor_id", k.uid["owner"]}}, "doctor");
  EXPECT_EQ(k.one("SELECT doctor_id FROM lab_orders WHERE id=?", {by_owner})["doctor_id"], k.uid["owner"]);
  EXPECT_TRUE(k.one("SELECT doctor_id FROM lab_orders WHERE id=?", {k.order({{"lab_name", "Nile Dental"}})})["doctor_id"].is_null());
  EXPECT_EQ(k.scalar("SELECT COUNT(*) FROM labs"), 1);
  ASSERT_EQ(k.call("DELETE", "/api/lab/" + std::to_string(b)).status, 200);

  // Rename: every order of the lab, the trashed one too.
  ASSERT_EQ(k.call("PUT", "/api/labs/" + lab["id"].dump(), Json{{"name", "Nile Lab"}}).status, 200);
  EXPECT_EQ(k.scalar("SELECT COUNT(*) FROM lab_orders WHERE lab_name='Nile Lab'"), 4);
  EXPECT_EQ(k.scalar("SELECT phone FROM labs"), "");
  // Editing without prices keeps the price list; prices keep known types only, at least 0.
  ASSERT_EQ(k.call("PUT", "/api/labs/" + lab["id"].dump(),
                   Json{{"prices", {{"bridge", "750"}, {"veneer", -3}, {"unknown", 5}, {"retainer", ""}}}})
                .status,
            200);
  ASSERT_EQ(k.call("PUT", "/api/labs/" + lab["id"].dump(), Json{{"notes", "fast"}}).status, 200);
  EXPECT_EQ(k.scalar("SELECT prices FROM labs"), R"({"bridge": 750.0, "veneer": 0.0})");
  EXPECT_EQ(k.scalar("SELECT name FROM labs"), "Nile Lab");
  EXPECT_EQ(k.scalar("SELECT COUNT(*) FROM audit WHERE entity='labs' AND action='update'"), 3);

  // Receiving fills today once; a later move keeps the stored date.
  ASSERT_EQ(k.put(a, {{"status", "received"}}).status, 200);
  EXPECT_EQ(k.one("SELECT received_date FROM lab_orders WHERE id=?", {a})["received_date"], "2027-04-06");
  set_test_clock(t0 + 3 * 86400);
  ASSERT_EQ(k.put(a, {{"status", "fitted"}}).status, 200);
  Json fitted = k.one("SELECT * FROM lab_orders WHERE id=?", {a});
  EXPECT_EQ(fitted["received_date"], "2027-04-06");
  EXPECT_EQ(fitted["fitted_date"], "2027-04-09");
  ASSERT_EQ(k.put(a, {{"status", "fitted"}, {"fitted_date", "2027-04-08"}}).status, 200);
  EXPECT_EQ(k.one("SELECT fitted_date FROM lab_orders WHERE id=?", {a})["fitted_date"], "2027-04-08");

  // The patient stays; other members are ignored.
  int64_t other = k.patient("Omar");
  ASSERT_EQ(k.put(a, {{"patient_id", other}, {"created_by", 77}, {"teeth", "21"}}).status, 200);
  Json moved = k.one("SELECT * FROM lab_orders WHERE id=?", {a});
  EXPECT_EQ(moved["patient_id"], k.pid);
  EXPECT_EQ(moved["teeth"], "21");
  EXPECT_NE(moved["created_by"], 77);

  // A deleted lab cannot take orders by id; its name makes a new lab.
  ASSERT_EQ(k.call("DELETE", "/api/labs/" + lab["id"].dump()).status, 200);
  EXPECT_EQ(k.call("DELETE", "/api/labs/" + lab["id"].dump()).status, 404);
  EXPECT_EQ(error_of(k.call("POST", "/api/lab", Json{{"patient_id", k.pid}, {"lab_id", lab["id"]}})), "lab not found");
  k.order({{"lab_name", "Nile Lab"}});
  EXPECT_EQ(k.scalar("SELECT COUNT(*) FROM labs WHERE name='Nile Lab' AND deleted_at IS NULL"), 1);
  EXPECT_EQ(k.scalar("SELECT COUNT(*) FROM audit WHERE entity='labs' AND action='soft_delete'"), 1);
  set_test_clock(std::nullopt);
}

TEST(Labs, RefusalsStoreNothing) {
  Clinic k;
  int64_t lab = k.lab({{"name", "Z"}});
  int64_t id = k.order({{"lab_id", lab}, {"cost", 10}});
  int64_t gone = k.patient("Gone");
  ASSERT_EQ(k.call("DELETE", "/api/patients/" + std::to_string(gone)).status, 200);
  struct Case {
    std::string method, path;
    Json body;
    int status;
    std::string error;
    std::string role = "branch_manager";
  };
  std::string order = "/api/lab/" + std::to_string(id), labp = "/api/labs/" + std::to_string(lab);
  const std::vector<Case> cases = {
      {"POST", "/api/lab", {{"patient_id", k.pid}, {"status", "lost"}, {"lab_name", "New"}}, 400, "bad status"},
      {"POST", "/api/lab", {{"patient_id", k.pid}, {"status", ""}, {"lab_name", "New"}}, 400, "bad status"},
      {"POST", "/api/lab", {{"patient_id", k.pid}, {"cost", -1}, {"lab_name", "New"}}, 400, "cost must be a positive number"},
      {"POST", "/api/lab", {{"patient_id", k.pid}, {"cost", "abc"}, {"lab_name", "New"}}, 400, "cost must be a positive number"},
      {"POST", "/api/lab", {{"patient_id", k.pid}, {"cost", "NaN"}, {"lab_name", "New"}}, 400, "cost must be a positive number"},
      {"POST", "/api/lab", {{"patient_id", k.pid}, {"cost", "1e400"}, {"lab_name", "New"}}, 400, "cost must be a positive number"},
      {"POST", "/api/lab", {{"patient_id", k.pid}, {"cost", Json::array({1})}, {"lab_name", "New"}}, 400, "cost must be a positive number"},
      {"POST", "/api/lab", {{"patient_id", gone}, {"cost", 5}, {"lab_name", "New"}}, 400, "patient not found"},
      {"POST", "/api/lab", {{"cost", 5}, {"lab_name", "New"}}, 400, "patient not found"},
      {"POST", "/api/lab", {{"patient_id", k.pid}, {"lab_id", 9999}}, 400, "lab not found"},
      {"POST", "/api/lab", {{"patient_id", k.pid}, {"lab_name", Json::array({"x"})}}, 400, "lab_name must be text"},
      {"POST", "/api/lab", {{"patient_id", k.pid}, {"due_date", "2027-13-01"}, {"lab_name", "New"}}, 400, "invalid date"},
      {"POST", "/api/lab", {{"patient_id", k.pid}, {"doctor_id", "dr"}, {"lab_name", "New"}}, 400, "invalid doctor"},
      {"POST", "/api/lab", {{"patient_id", k.pid}}, 403, "permission denied: lab", "accountant"},
      {"PUT", order, {{"cost", -0.01}}, 400, "cost must be a positive number"},
      {"PUT", order, {{"status", "done"}}, 400, "bad status"},
      {"PUT", "/api/lab/99999", {{"cost", 1}}, 404, "lab order not found"},
      {"DELETE", "/api/lab/99999", nullptr, 404, "lab order not found"},
      {"POST", "/api/labs", {{"name", "   "}}, 400, "name required"},
      {"POST", "/api/labs", {{"name", "Q"}, {"prices", {{"bridge", "cheap"}}}}, 400, "prices must be numbers"},
      {"POST", "/api/labs", {{"name", "Q"}, {"prices", {{"bridge", true}}}}, 400, "prices must be numbers"},
      {"POST", "/api/labs", {{"name", "Q"}, {"prices", "[]"}}, 400, "prices must be numbers"},
      {"PUT", labp, {{"name", ""}}, 400, "name required"},
      {"PUT", "/api/labs/99999", {{"name", "Q"}}, 404, "lab not found"},
      {"DELETE", "/api/labs/99999", nullptr, 404, "lab not found"},
      {"GET", "/api/labs/99999/statement", nullptr, 404, "lab not found"},
      {"GET", labp + "/pay", nullptr, 405, "method not allowed"},
      {"POST", order, {{"cost", 1}}, 405, "method not allowed"},
      {"GET", "/api/lab/1/2/3", nullptr, 405, "method not allowed"},
  };
  std::string before = k.state();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body.dump());
    Reply r = k.call(c.method, c.path, c.body.is_null() ? std::nullopt : std::optional<Json>(c.body), c.role);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(error_of(r), c.error);
    }
    EXPECT_EQ(k.state(), before);
  }
  EXPECT_EQ(k.call("GET", "/api/lab", std::nullopt, "").status, 401);
}

// Eight orders at once naming the same new lab make one lab, and every order
// points at it.
TEST(Labs, SimultaneousOrdersNamingANewLabMakeOneLab) {
  Clinic k;
  constexpr int kN = 8;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kN; ++i)
    threads.emplace_back([&, i] {
      Reply r = k.call("POST", "/api/lab", Json{{"patient_id", k.pid}, {"lab_name", "Fresh Lab"}, {"cost", 10 + i}},
                       i % 2 ? "owner" : "branch_manager");
      if (r.status == 200) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, kN);
  EXPECT_EQ(k.scalar("SELECT COUNT(*) FROM labs"), 1);
  EXPECT_EQ(k.scalar("SELECT COUNT(DISTINCT lab_id) FROM lab_orders"), 1);
  EXPECT_EQ(k.scalar("SELECT COUNT(*) FROM expenses WHERE deleted_at IS NULL"), kN);
}

// Orders from before the lab directory are linked at start-up: to the live
// lab of their exact name, or to one made for it.
TEST(Labs, StartUpLinksOldOrdersToLabs) {
  TestServer s({}, false);
  std::filesystem::create_directories(s.dir.path + "/data");
  {
    auto c = s.core().db();
    c->exec_script(
        "CREATE TABLE labs (id INTEGER PRIMARY KEY, name TEXT NOT NULL, phone TEXT DEFAULT '', address TEXT DEFAULT '', "
        "contact TEXT DEFAULT '', prices TEXT DEFAULT '{}', notes TEXT DEFAULT '', created_at INTEGER, deleted_at INTEGER);"
        "CREATE TABLE lab_orders (id INTEGER PRIMARY KEY, patient_id INTEGER, doctor_id INTEGER, lab_name TEXT DEFAULT '', "
        "work_type TEXT DEFAULT 'other', teeth TEXT DEFAULT '', shade TEXT DEFAULT '', status TEXT DEFAULT 'sent', "
        "sent_date TEXT DEFAULT '', due_date TEXT DEFAULT '', received_date TEXT DEFAULT '', cost REAL DEFAULT 0, "
        "expense_id INTEGER, notes TEXT DEFAULT '', created_by INTEGER, created_at INTEGER, deleted_at INTEGER);"
        "INSERT INTO labs (id, name, deleted_at) VALUES (1, 'Old', 5), (2, 'Kept', NULL);"
        "INSERT INTO lab_orders (lab_name) VALUES ('Kept'), ('Old'), ('Old'), (''), ('kept');");
  }
  s.start();
  auto c = s.core().db();
  Json rows = c->query("SELECT o.lab_name, o.lab_id, l.name AS linked FROM lab_orders o LEFT JOIN labs l ON l.id = o.lab_id ORDER BY o.id");
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0]["lab_id"], 2);             // the live lab of that name
  EXPECT_EQ(rows[1]["linked"], "Old");         // a new lab: the old one is deleted
  EXPECT_NE(rows[1]["lab_id"], 1);
  EXPECT_EQ(rows[2]["lab_id"], rows[1]["lab_id"]);
  EXPECT_TRUE(rows[3]["lab_id"].is_null());    // no name, no lab
  EXPECT_EQ(rows[4]["linked"], "kept");        // names match exactly
  EXPECT_EQ(c->scalar("SELECT COUNT(*) FROM labs"), 4);
  EXPECT_EQ(c->scalar("SELECT fitted_date FROM lab_orders WHERE id=1"), "");
}
