// Treatments, payments, refunds and invoices over real HTTP: the 0.001
// tolerances, refunds tied to their payment by the exact note prefix,
// balances on the treatment list, invoice numbering under concurrency and
// across a year change, restore, and refusals that store nothing.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include "clinic/money.hpp"
#include "core/clock.hpp"
#include "core/settings.hpp"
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

struct Clinic : test::TwoPatientClinic {
  // A treatment of the patient; its id.
  int64_t treatment(double cost, int64_t patient = 0, const std::string& date = "2026-03-01") {
    Reply r = call("POST", "/api/treatments",
                   Json{{"patient_id", patient ? patient : pid}, {"cost", cost}, {"type", "filling"}, {"date", date}},
                   "doctor");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["id"];
  }
  Reply pay(double amount, std::optional<int64_t> tid = std::nullopt, const std::string& note = "") {
    Json b{{"patient_id", pid}, {"amount", amount}, {"note", note}};
    if (tid) b["treatment_id"] = *tid;
    return call("POST", "/api/payments", b, "receptionist");
  }
  int64_t paid(double amount, std::optional<int64_t> tid = std::nullopt, const std::string& note = "") {
    Reply r = pay(amount, tid, note);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? r.json()["id"].get<int64_t>() : 0;
  }
  // Refunds and deletions are made by a branch manager: a receptionist's
  // wait for approval instead of running (see the approvals tests).
  Reply refund(int64_t payment, const Json& amount, const std::string& reason = "r") {
    return call("POST", "/api/payments/" + std::to_string(payment) + "/refund",
                Json{{"amount", amount}, {"reason", reason}}, "branch_manager");
  }
  Reply invoice(const Json& items, const Json& discount = 0) {
    return call("POST", "/api/invoices", Json{{"patient_id", pid}, {"items", items}, {"discount", discount}},
                "receptionist");
  }
  // The treatment as the list shows it.
  Json listed(int64_t tid) {
    Reply r = call("GET", "/api/treatments?patient=" + std::to_string(pid));
    EXPECT_EQ(r.status, 200) << r.body;
    Json list = r.json();
    for (const Json& t : list["treatments"])
      if (t["id"] == tid) return t;
    return Json();
  }
  Json db(const std::string& sql, const Params& p = {}) {
    auto c = s.core().db();
    return c->query(sql, p);
  }
  int64_t count(const std::string& table) {
    auto c = s.core().db();
    return c->scalar("SELECT COUNT(*) FROM " + table).get<int64_t>();
  }
  // Rows of every money table and the sequence: a refusal must leave all alike.
  std::string state() {
    auto c = s.core().db();
    return std::to_string(count("treatments")) + "/" + std::to_string(count("payments")) + "/" +
           std::to_string(count("invoices")) + "/" + std::to_string(count("invoice_items")) + "/" +
           get_setting(*c, "invoice_seq") + "/" +
           c->scalar("SELECT COUNT(*) FROM treatments WHERE deleted_at IS NOT NULL").dump() + "/" +
           c->scalar("SELECT COUNT(*) FROM payments WHERE deleted_at IS NOT NULL").dump() + "/" +
           c->scalar("SELECT TOTAL(cost) FROM treatments").dump();
  }
};

void expect_reply(const Reply& r, int status, const std::string& error) {
  EXPECT_EQ(r.status, status) << r.body;
  if (!error.empty()) {
    EXPECT_EQ(r.json().value("error", ""), error) << r.body;
  }
}

}  // namespace

// Every money rule at its edge: exactly at the limit passes, 0.01 beyond is
// refused, 0.0005 beyond is within the tolerance.
TEST(Money, ToleranceTable) {
  Clinic k;
  struct Case {
    const char* rule;
    double over;  // how far past the limit the request goes
    std::function<Reply(Clinic&, double)> act;
    const char* refusal;
  };
  const std::vector<Case> rules = {
      {"payment <= cost", 0,
       [](Clinic& k, double over) { return k.pay(100 + over, k.treatment(100)); }, "payment exceeds treatment cost"},
      {"refund <= what is left of the payment", 0,
       [](Clinic& k, double over) {
         int64_t p = k.paid(100);
         EXPECT_EQ(k.refund(p, 40).status, 200);
         return k.refund(p, 60 + over);
       },
       "refund exceeds the original payment"},
      {"edited cost >= paid", 0,
       [](Clinic& k, double over) {
         int64_t t = k.treatment(100);
         k.paid(60, t);
         return k.call("PUT", "/api/treatments/" + std::to_string(t), Json{{"cost", 60 - over}}, "doctor");
       },
       "cost cannot be less than what was already paid (60.0)"},
      {"delete blocked while net paid > 0.001", 0,
       [](Clinic& k, double over) {
         int64_t t = k.treatment(100);
         if (over > 0) {
           k.paid(over, t);
         } else {  // paid and refunded: net 0
           EXPECT_EQ(k.refund(k.paid(5, t), 5).status, 200);
         }
         return k.call("DELETE", "/api/treatments/" + std::to_string(t), std::nullopt, "doctor");
       },
       "treatment has payments (0.01) - refund or delete them first"},
      {"discount <= subtotal", 0,
       [](Clinic& k, double over) {
         return k.invoice(Json::array({{{"description", "a"}, {"price", 60}}, {{"description", "b"}, {"price", 40}}}),
                          100 + over);
       },
       "discount cannot exceed the invoice subtotal"},
  };
  for (const Case& c : rules) {
    for (double over : {0.0, 0.01, 0.0005}) {
      SCOPED_TRACE(std::string(c.rule) + " +" + fmt_real(over));
      std::string before;
      Reply r = c.act(k, over);
      if (over == 0.01) {
        expect_reply(r, 400, c.refusal);
      } else {
        expect_reply(r, 200, "");
      }
    }
  }
  // What the accepted edges left behind: an invoice discounted to nothing
  // totals 0.0 (never -0.0), and the refused ones stored nothing.
  Json totals = k.db("SELECT total FROM invoices ORDER BY id");
  ASSERT_EQ(totals.size(), 2u);
  EXPECT_EQ(dump(totals[0]["total"]), "0.0");
  EXPECT_EQ(dump(totals[1]["total"]), "0.0");
  EXPECT_EQ(k.count("invoice_items"), 4);
}

// A refusal part-way stores nothing: the check runs before any write.
TEST(Money, RefusalsStoreNothing) {
  Clinic k;
  int64_t t = k.treatment(100);
  int64_t p = k.paid(100, t);
  std::string before = k.state();
  expect_reply(k.pay(0.01, t), 400, "payment exceeds treatment cost");
  expect_reply(k.refund(p, 100.01), 400, "refund exceeds the original payment");
  expect_reply(k.call("PUT", "/api/treatments/" + std::to_string(t), Json{{"cost", 99}, {"notes", "x"}}, "doctor"), 400,
               "cost cannot be less than what was already paid (100.0)");
  expect_reply(k.call("DELETE", "/api/treatments/" + std::to_string(t), std::nullopt, "doctor"), 400,
               "treatment has payments (100.0) - refund or delete them first");
  expect_reply(k.invoice(Json::array({{{"price", 10}}}), 10.01), 400, "discount cannot exceed the invoice subtotal");
  EXPECT_EQ(k.state(), before);
  EXPECT_EQ(k.db("SELECT notes FROM treatments WHERE id=?", {t})[0]["notes"], "");
}

// Refunds of one payment add up to at most its amount; a refund is never
// refunded; the treatment's balance follows; deleting the payment takes its
// refunds with it.
TEST(Money, RefundsAndBalances) {
  Clinic k;
  int64_t t = k.treatment(800);
  int64_t p = k.paid(500, t);
  Json row = k.listed(t);
  EXPECT_EQ(dump(row["paid"]), "500.0");
  EXPECT_EQ(dump(row["remaining"]), "300.0");
  EXPECT_EQ(row["patient_name"], "Salma");

  Reply r1 = k.refund(p, 200);
  expect_reply(r1, 200, "");
  int64_t refund1 = r1.json()["id"];
  row = k.listed(t);
  EXPECT_EQ(dump(row["paid"]), "300.0");
  EXPECT_EQ(dump(row["remaining"]), "500.0");
  expect_reply(k.refund(p, "300"), 200, "");
  expect_reply(k.refund(p, 1), 400, "refund exceeds the original payment");
  expect_reply(k.refund(refund1, 1), 400, "original payment not found");
  expect_reply(k.refund(p, 0), 400, "refund amount must be positive");
  expect_reply(k.refund(p, -5), 400, "refund amount must be positive");
  expect_reply(k.refund(999999, 1), 400, "original payment not found");

  // The refund row copies the payment and points back at it.
  Json rf = k.db("SELECT * FROM payments WHERE id=?", {refund1})[0];
  EXPECT_EQ(rf["kind"], "refund");
  EXPECT_EQ(rf["note"], "refund-of:" + std::to_string(p) + ": r");
  EXPECT_EQ(rf["treatment_id"], t);
  EXPECT_EQ(rf["patient_id"], k.pid);
  EXPECT_EQ(rf["method"], "cash");
  EXPECT_EQ(dump(rf["amount"]), "-200.0");

  // Fully refunded: nothing net is paid, so the treatment could go.
  row = k.listed(t);
  EXPECT_EQ(dump(row["paid"]), "0.0");
  EXPECT_EQ(dump(row["remaining"]), "800.0");

  // A second payment, partly refunded, then deleted: both rows go, with one stamp.
  int64_t p2 = k.paid(100, t);
  int64_t refund2 = k.refund(p2, 30).json()["id"];
  EXPECT_EQ(dump(k.listed(t)["paid"]), "70.0");
  Reply d = k.call("DELETE", "/api/payments/" + std::to_string(p2), std::nullopt, "branch_manager");
  expect_reply(d, 200, "");
  EXPECT_EQ(d.json()["soft_deleted"], true);
  Json stamps = k.db("SELECT deleted_at FROM payments WHERE id IN (?, ?)", {p2, refund2});
  ASSERT_EQ(stamps.size(), 2u);
  EXPECT_FALSE(stamps[0]["deleted_at"].is_null());
  EXPECT_EQ(stamps[0]["deleted_at"], stamps[1]["deleted_at"]);
  EXPECT_EQ(dump(k.listed(t)["paid"]), "0.0");
  expect_reply(k.call("DELETE", "/api/payments/" + std::to_string(p2), std::nullopt, "branch_manager"), 404,
               "payment not found");
  // The first payment's refunds were not touched by the second's deletion.
  EXPECT_EQ(k.db("SELECT COUNT(*) AS n FROM payments WHERE kind='refund' AND deleted_at IS NULL")[0]["n"], 2);

  expect_reply(k.call("DELETE", "/api/treatments/" + std::to_string(t), std::nullopt, "doctor"), 200, "");
  EXPECT_TRUE(k.listed(t).is_null());
  expect_reply(k.call("PUT", "/api/treatments/" + std::to_string(t), Json{{"cost", 1}}, "doctor"), 404,
               "treatment not found");
}

// The link between a refund and its payment is the exact prefix
// "refund-of:<id>: " on a row of kind refund: payment 1's refunds are not
// payment 12's, and a normal payment whose note happens to start that way is
// neither counted as a refund nor deleted with payment 1.
TEST(Money, RefundPrefixIsExact) {
  Clinic k;
  std::vector<int64_t> ids;
  for (int i = 0; i < 12; ++i) ids.push_back(k.paid(100));
  ASSERT_EQ(ids.front(), 1);
  ASSERT_EQ(ids.back(), 12);
  expect_reply(k.refund(1, 100, "all of it"), 200, "");
  // Payment 12 is whole: none of payment 1's refund counts against it.
  expect_reply(k.refund(12, 60, "part"), 200, "");
  expect_reply(k.refund(12, 40, "rest"), 200, "");
  expect_reply(k.refund(12, 0.01), 400, "refund exceeds the original payment");
  // A normal payment noted like a refund, and pattern characters in reasons.
  int64_t lookalike = k.paid(5, std::nullopt, "refund-of:1: not a refund");
  int64_t wild = k.paid(100);
  expect_reply(k.refund(wild, 10, "%"), 200, "");
  expect_reply(k.refund(wild, 90, "_"), 200, "");
  // Payment 1 is fully refunded; the lookalike did not count against it either
  // way (it would have made room for 5 more had it counted as a negative).
  expect_reply(k.refund(1, 0.01), 400, "refund exceeds the original payment");

  expect_reply(k.call("DELETE", "/api/payments/1", std::nullopt, "branch_manager"), 200, "");
  Json live = k.db("SELECT id, note FROM payments WHERE deleted_at IS NULL AND kind='refund' ORDER BY id");
  std::vector<std::string> notes;
  for (const Json& r : live) notes.push_back(r["note"]);
  EXPECT_EQ(notes, (std::vector<std::string>{"refund-of:12: part", "refund-of:12: rest",
                                             "refund-of:" + std::to_string(wild) + ": %",
                                             "refund-of:" + std::to_string(wild) + ": _"}));
  EXPECT_TRUE(k.db("SELECT deleted_at FROM payments WHERE id=?", {lookalike})[0]["deleted_at"].is_null());
  EXPECT_EQ(k.db("SELECT COUNT(*) AS n FROM payments WHERE deleted_at IS NOT NULL")[0]["n"], 2);
}

// Payments racing for one treatment never pass its cost; invoices racing for
// the sequence get distinct consecutive numbers.
TEST(Money, ConcurrentPaymentsAndInvoices) {
  Clinic k;
  constexpr int N = 8;
  int64_t t = k.treatment(100);
  std::vector<int> status(N);
  std::vector<std::thread> threads;
  for (int i = 0; i < N; ++i)
    threads.emplace_back([&, i] { status[i] = k.pay(30, t).status; });
  for (auto& th : threads) th.join();
  threads.clear();
  EXPECT_EQ(std::count(status.begin(), status.end(), 200), 3);
  EXPECT_EQ(std::count(status.begin(), status.end(), 400), N - 3);
  EXPECT_EQ(dump(k.listed(t)["paid"]), "90.0");

  std::vector<std::string> numbers(N);
  for (int i = 0; i < N; ++i)
    threads.emplace_back([&, i] {
      Reply r = k.invoice(Json::array({{{"description", "x"}, {"price", 10}}}));
      if (r.status == 200) numbers[i] = r.json()["number"];
    });
  for (auto& th : threads) th.join();
  std::set<std::string> got(numbers.begin(), numbers.end());
  std::string year = std::to_string(local_date(now_ts()).year);
  std::set<std::string> want;
  for (int i = 1; i <= N; ++i) {
    char b[32];
    std::snprintf(b, sizeof b, "INV-%s-%04d", year.c_str(), i);
    want.insert(b);
  }
  EXPECT_EQ(got, want);
  auto c = k.s.core().db();
  EXPECT_EQ(get_setting(*c, "invoice_seq"), std::to_string(N));
}

// Treatment edits and deletions take the write lock before their check: a
// payment racing a cost cut never leaves the cost below what is paid, and one
// racing a deletion never lands on a deleted treatment.
TEST(Money, ConcurrentEditsKeepCostAbovePaid) {
  Clinic k;
  for (int round = 0; round < 8; ++round) {
    bool cut = round % 2 == 0;
    int64_t t = k.treatment(100);
    if (cut) k.paid(50, t);
    std::string target = "/api/treatments/" + std::to_string(t);
    std::thread edit([&] {
      if (cut)
        k.call("PUT", target, Json{{"cost", 50}}, "doctor");
      else
        k.call("DELETE", target, std::nullopt, "doctor");
    });
    std::thread payer([&] { k.pay(50, t); });
    edit.join();
    payer.join();
    Json row = k.db("SELECT cost, deleted_at, (SELECT TOTAL(amount) FROM payments WHERE treatment_id=t.id AND "
                    "deleted_at IS NULL) AS paid FROM treatments t WHERE id=?",
                    {t})[0];
    SCOPED_TRACE(row.dump());
    EXPECT_LE(row["paid"].get<double>(), row["cost"].get<double>() + MONEY_TOLERANCE);
    if (!row["deleted_at"].is_null()) {
      EXPECT_EQ(row["paid"].get<double>(), 0.0);
    }
  }
}

// Numbers run on across a year change: the sequence is never reset, and a
// number already taken is passed over rather than reused.
TEST(Money, InvoiceNumbersAcrossYears) {
  Clinic k;
  // Local time of the test zone: late on the last day of 2026, then early 2027.
  int64_t eve = local_midnight(2027, 1, 1) - 60;
  set_test_clock(eve);
  k.tok["receptionist"] = seed_session(k.s.core(), seed_user(k.s.core(), "late", "receptionist"));
  Json one = Json::array({{{"description", "x"}, {"price", 10}, {"qty", ""}}});
  Reply a = k.invoice(one), b = k.invoice(one);
  set_test_clock(eve + 120);
  Reply c = k.invoice(one);
  // The stored sequence set back (a database brought back from an older copy).
  {
    auto conn = k.s.core().db();
    set_setting(*conn, "invoice_seq", "2");
    conn->commit();
  }
  Reply d = k.invoice(one);
  set_test_clock(std::nullopt);
  for (const Reply* r : {&a, &b, &c, &d}) EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(a.json()["number"], "INV-2026-0001");
  EXPECT_EQ(b.json()["number"], "INV-2026-0002");
  EXPECT_EQ(c.json()["number"], "INV-2027-0003");
  EXPECT_EQ(d.json()["number"], "INV-2027-0004");
  EXPECT_EQ(dump(a.json()["total"]), "10.0");
}

// What the lists and the invoice carry: balances rounded to the cent, the
// order of each list, the patient filter, and the audit trail.
TEST(Money, ListsInvoiceAndAudit) {
  Clinic k;
  int64_t t1 = k.treatment(0.3, 0, "2026-03-01");
  int64_t t2 = k.treatment(50, 0, "2026-04-01");
  int64_t t3 = k.treatment(70, 0, "2026-03-01");
  int64_t t4 = k.treatment(20, k.other, "2026-05-01");
  k.paid(0.1, t1);
  k.paid(150);  // on account: the patient's, no treatment's
  // remaining 0.3 - 0.1 is 0.19999999999999998 as held; shown to the cent
  Json row = k.listed(t1);
  EXPECT_EQ(dump(row["paid"]), "0.1");
  EXPECT_EQ(dump(row["remaining"]), "0.2");
  EXPECT_EQ(dump(k.listed(t2)["paid"]), "0.0");

  Json all = k.call("GET", "/api/treatments", std::nullopt, "assistant").json()["treatments"];
  std::vector<int64_t> order;
  for (const Json& t : all) order.push_back(t["id"]);
  EXPECT_EQ(order, (std::vector<int64_t>{t4, t2, t3, t1}));  // date, then id, newest first
  EXPECT_EQ(all[0]["patient_name"], "Omar");
  EXPECT_EQ(dump(all[3]["remaining"]), "0.2");
  Json mine = k.call("GET", "/api/treatments?patient=" + std::to_string(k.pid)).json()["treatments"];
  EXPECT_EQ(mine.size(), 3u);
  // The one-patient list is the whole list narrowed, row for row.
  Json narrowed = Json::array();
  for (const Json& t : all)
    if (t["patient_id"] == k.pid) narrowed.push_back(t);
  EXPECT_EQ(mine, narrowed);
  expect_reply(k.call("GET", "/api/treatments?patient=abc"), 400, "invalid id");

  Json pays = k.call("GET", "/api/payments", std::nullopt, "accountant").json()["payments"];
  ASSERT_EQ(pays.size(), 2u);
  EXPECT_GT(pays[0]["id"].get<int64_t>(), pays[1]["id"].get<int64_t>());
  EXPECT_EQ(pays[0]["patient_name"], "Salma");
  EXPECT_TRUE(pays[0]["treatment_id"].is_null());
  EXPECT_EQ(pays[0]["kind"], "payment");
  EXPECT_EQ(k.call("GET", "/api/payments?patient=" + std::to_string(k.other)).json()["payments"].size(), 0u);

  Reply inv = k.invoice(Json::array({{{"description", "فحص"}, {"tooth", 16}, {"qty", "2"}, {"price", "12.5"}},
                                     {{"description", "x"}}}),
                        "5");
  expect_reply(inv, 200, "");
  EXPECT_EQ(dump(inv.json()["total"]), "20.0");
  int64_t iid = inv.json()["id"];
  Json got = k.call("GET", "/api/invoices/" + std::to_string(iid), std::nullopt, "accountant").json()["invoice"];
  EXPECT_EQ(got["patient_name"], "Salma");
  EXPECT_EQ(got["patient_phone"], "0100");
  EXPECT_EQ(dump(got["patient_paid_total"]), "150.1");
  ASSERT_EQ(got["items"].size(), 2u);
  EXPECT_EQ(got["items"][0]["description"], "فحص");
  EXPECT_EQ(got["items"][0]["tooth"], "16");
  EXPECT_EQ(dump(got["items"][0]["qty"]), "2.0");
  EXPECT_EQ(dump(got["items"][1]["qty"]), "1.0");   // absent qty counts as 1
  EXPECT_EQ(dump(got["items"][1]["price"]), "0.0");  // absent price counts as 0
  EXPECT_EQ(got["created_by"], k.db("SELECT id FROM users WHERE username='u_receptionist'")[0]["id"]);
  // A payment may name the invoice of its own patient only.
  expect_reply(k.call("POST", "/api/payments", Json{{"patient_id", k.other}, {"amount", 1}, {"invoice_id", iid}},
                      "receptionist"),
               400, "invoice does not belong to this patient");
  expect_reply(k.call("POST", "/api/payments", Json{{"patient_id", k.pid}, {"amount", 1}, {"invoice_id", iid}},
                      "receptionist"),
               200, "");
  // Deleted, it leaves the list but can still be read.
  expect_reply(k.call("DELETE", "/api/invoices/" + std::to_string(iid), std::nullopt, "branch_manager"), 200, "");
  EXPECT_EQ(k.call("GET", "/api/invoices", std::nullopt, "accountant").json()["invoices"].size(), 0u);
  Reply trashed = k.call("GET", "/api/invoices/" + std::to_string(iid), std::nullopt, "accountant");
  expect_reply(trashed, 200, "");
  EXPECT_FALSE(trashed.json()["invoice"]["deleted_at"].is_null());
  expect_reply(k.call("GET", "/api/invoices/9999"), 404, "invoice not found");

  Json trail = k.db("SELECT action, entity, detail FROM audit WHERE entity IN ('treatments', 'payments', 'invoices') "
                    "ORDER BY id");
  std::vector<std::string> seen;
  for (const Json& a : trail)
    seen.push_back(a["action"].get<std::string>() + " " + a["entity"].get<std::string>() + " " +
                   a["detail"].get<std::string>());
  std::string year = std::to_string(local_date(now_ts()).year);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "create treatments ", "create treatments ", "create treatments ", "create treatments ",
                      "create payments 0.1", "create payments 150.0", "create invoices INV-" + year + "-0001",
                      "create payments 1.0", "soft_delete invoices "}));
}

// Restore brings a record back with its balances right: a payment without
// its refunds, and only where it still fits within its treatment's cost.
TEST(Money, Restore) {
  Clinic k;
  auto restore = [&](const char* entity, int64_t id) {
    return k.call("POST", "/api/restore", Json{{"entity", entity}, {"id", id}}, "owner");
  };
  int64_t t = k.treatment(100);
  int64_t p = k.paid(80, t);
  int64_t r = k.refund(p, 30).json()["id"];
  expect_reply(k.call("DELETE", "/api/payments/" + std::to_string(p), std::nullopt, "branch_manager"), 200, "");
  EXPECT_EQ(dump(k.listed(t)["remaining"]), "100.0");
  // The refund cannot come back while its payment is in the trash.
  expect_reply(restore("payments", r), 400, "original payment not found");
  expect_reply(restore("payments", p), 200, "");
  Json row = k.listed(t);
  EXPECT_EQ(dump(row["paid"]), "80.0");  // the refund stayed in the trash
  EXPECT_EQ(dump(row["remaining"]), "20.0");
  expect_reply(restore("payments", r), 200, "");
  EXPECT_EQ(dump(k.listed(t)["paid"]), "50.0");

  // A payment that no longer fits stays in the trash.
  int64_t p2 = k.paid(50, t);
  expect_reply(k.call("DELETE", "/api/payments/" + std::to_string(p2), std::nullopt, "branch_manager"), 200, "");
  k.paid(30, t);
  expect_reply(restore("payments", p2), 400, "payment exceeds treatment cost");
  EXPECT_EQ(dump(k.listed(t)["paid"]), "80.0");

  // A treatment comes back with what was paid on it.
  int64_t t2 = k.treatment(40);
  int64_t p3 = k.paid(40, t2);
  k.refund(p3, 40);
  expect_reply(k.call("DELETE", "/api/treatments/" + std::to_string(t2), std::nullopt, "doctor"), 200, "");
  EXPECT_TRUE(k.listed(t2).is_null());
  expect_reply(restore("treatments", t2), 200, "");
  row = k.listed(t2);
  EXPECT_EQ(dump(row["paid"]), "0.0");
  EXPECT_EQ(dump(row["remaining"]), "40.0");
}

// Input that is not what a field holds is a 400 naming it, and stores nothing.
TEST(Money, BadInput) {
  Clinic k;
  int64_t t = k.treatment(100);
  int64_t p = k.paid(10, t);
  int64_t elsewhere = k.treatment(100, k.other);
  std::string ts = std::to_string(t), ps = std::to_string(p);
  struct Case {
    const char* method;
    std::string path;
    Json body;
    int status;
    std::string error;
  };
  Json item = {{"description", "x"}, {"price", 1}};
  const std::vector<Case> cases = {
      // ids that do not parse
      {"PUT", "/api/treatments/abc", {{"cost", 1}}, 400, "invalid id"},
      {"PUT", "/api/treatments/1.5", {{"cost", 1}}, 400, "invalid id"},
      {"DELETE", "/api/treatments/-1", nullptr, 400, "invalid id"},
      {"DELETE", "/api/payments/1x", nullptr, 400, "invalid id"},
      {"POST", "/api/payments/99999999999999999999/refund", {{"amount", 1}}, 400, "invalid id"},
      {"GET", "/api/invoices/%27", nullptr, 400, "invalid id"},
      {"DELETE", "/api/invoices/abc", nullptr, 400, "invalid id"},
      {"POST", "/api/payments", {{"patient_id", k.pid}, {"amount", 1}, {"treatment_id", "abc"}}, 400,
       "treatment_id must be a whole number"},
      {"POST", "/api/payments", {{"patient_id", k.pid}, {"amount", 1}, {"invoice_id", {1}}}, 400,
       "invoice_id must be a whole number"},
      {"POST", "/api/payments", {{"patient_id", "x"}, {"amount", 1}}, 400, "patient not found"},
      {"POST", "/api/treatments", {{"patient_id", {{"id", 1}}}, {"cost", 1}}, 400, "patient not found"},
      // amounts
      {"POST", "/api/payments", {{"patient_id", k.pid}, {"amount", "abc"}}, 400, "amount must be numeric"},
      {"POST", "/api/payments", {{"patient_id", k.pid}, {"amount", "1e999"}}, 400, "amount must be numeric"},
      {"POST", "/api/payments", {{"patient_id", k.pid}, {"amount", "NaN"}}, 400, "amount must be numeric"},
      {"POST", "/api/payments", {{"patient_id", k.pid}, {"amount", "inf"}}, 400, "amount must be numeric"},
      {"POST", "/api/payments", {{"patient_id", k.pid}, {"amount", {{"v", 1}}}}, 400, "amount must be numeric"},
      {"POST", "/api/payments", {{"patient_id", k.pid}, {"amount", {1}}}, 400, "amount must be numeric"},
      {"POST", "/api/payments", {{"patient_id", k.pid}, {"amount", true}}, 400, "amount must be numeric"},
      {"POST", "/api/payments", {{"patient_id", k.pid}, {"amount", 1e300}}, 400, "amount is too large"},
      {"POST", "/api/payments", {{"patient_id", k.pid}}, 400, "amount must be positive"},
      {"POST", "/api/payments", {{"patient_id", k.pid}, {"amount", "-3"}}, 400, "amount must be positive"},
      {"POST", "/api/payments/" + ps + "/refund", {{"amount", "NaN"}}, 400, "amount must be numeric"},
      {"POST", "/api/treatments", {{"patient_id", k.pid}, {"cost", "abc"}}, 400, "cost must be numeric"},
      {"POST", "/api/treatments", {{"patient_id", k.pid}, {"cost", -1}}, 400, "cost cannot be negative"},
      {"PUT", "/api/treatments/" + ts, {{"cost", "1e999"}}, 400, "cost must be numeric"},
      {"PUT", "/api/treatments/" + ts, {{"cost", -0.5}}, 400, "cost cannot be negative"},
      // texts, dates and doctors
      {"POST", "/api/treatments", {{"patient_id", k.pid}, {"tooth", {{"a", 1}}}}, 400, "tooth must be text"},
      {"POST", "/api/treatments", {{"patient_id", k.pid}, {"date", "2026-02-31"}}, 400, "invalid date"},
      {"POST", "/api/treatments", {{"patient_id", k.pid}, {"doctor_id", "dr"}}, 400, "invalid doctor"},
      {"PUT", "/api/treatments/" + ts, {{"notes", {1, 2}}}, 400, "notes must be text"},
      {"POST", "/api/payments", {{"patient_id", k.pid}, {"amount", 1}, {"method", false}}, 400,
       "method must be text"},
      {"POST", "/api/payments/" + ps + "/refund", {{"amount", 1}, {"reason", {{"r", 1}}}}, 400,
       "reason must be text"},
      // other records
      {"POST", "/api/payments", {{"patient_id", k.pid}, {"amount", 1}, {"treatment_id", 99999}}, 400,
       "treatment not found"},
      {"POST", "/api/payments", {{"patient_id", k.pid}, {"amount", 1}, {"treatment_id", elsewhere}}, 400,
       "treatment does not belong to this patient"},
      {"POST", "/api/payments", {{"patient_id", k.pid}, {"amount", 1}, {"invoice_id", 99999}}, 400,
       "invoice does not belong to this patient"},
      {"PUT", "/api/treatments/99999", {{"cost", 1}}, 404, "treatment not found"},
      // invoices
      {"POST", "/api/invoices", {{"items", {item}}}, 400, "patient and items required"},
      {"POST", "/api/invoices", {{"patient_id", k.pid}}, 400, "patient and items required"},
      {"POST", "/api/invoices", {{"patient_id", 0}, {"items", {item}}}, 400, "patient and items required"},
      {"POST", "/api/invoices", {{"patient_id", k.pid}, {"items", Json::array()}}, 400, "patient and items required"},
      {"POST", "/api/invoices", {{"patient_id", k.pid}, {"items", "x|1|100"}}, 400, "items must be a list"},
      {"POST", "/api/invoices", {{"patient_id", k.pid}, {"items", item}}, 400, "items must be a list"},
      {"POST", "/api/invoices", {{"patient_id", 99999}, {"items", {item}}}, 400, "patient not found"},
      {"POST", "/api/invoices", {{"patient_id", k.pid}, {"items", {item, 5}}}, 400, "invoice item must be an object"},
      {"POST", "/api/invoices", {{"patient_id", k.pid}, {"items", {{{"price", "abc"}}}}}, 400,
       "invoice item qty/price must be numeric"},
      {"POST", "/api/invoices", {{"patient_id", k.pid}, {"items", {{{"qty", "NaN"}}}}}, 400,
       "invoice item qty/price must be numeric"},
      {"POST", "/api/invoices", {{"patient_id", k.pid}, {"items", {{{"price", 1e300}}}}}, 400,
       "invoice item qty/price must be numeric"},
      {"POST", "/api/invoices", {{"patient_id", k.pid}, {"items", {{{"qty", 0}}}}}, 400,
       "invoice item quantity must be positive"},
      {"POST", "/api/invoices", {{"patient_id", k.pid}, {"items", {{{"price", -1}}}}}, 400,
       "invoice item price cannot be negative"},
      {"POST", "/api/invoices", {{"patient_id", k.pid}, {"items", {item}}, {"discount", -1}}, 400,
       "discount cannot exceed the invoice subtotal"},
      {"POST", "/api/invoices", {{"patient_id", k.pid}, {"items", {item}}, {"discount", "x"}}, 400,
       "discount must be numeric"},
      {"POST", "/api/invoices", {{"patient_id", k.pid}, {"items", Json::array({item, item}) }, {"discount", 2.01}},
       400, "discount cannot exceed the invoice subtotal"},
      // what the routes do not own
      {"PUT", "/api/payments/" + ps, {{"amount", 1}}, 405, "method not allowed"},
      {"POST", "/api/treatments/" + ts + "/refund", {{"amount", 1}}, 405, "method not allowed"},
      {"PUT", "/api/invoices/1", {{"discount", 1}}, 405, "method not allowed"},
  };
  std::string before = k.state();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body.dump());
    Reply r = k.api.call(c.method, c.path, c.body.is_null() ? std::nullopt : std::optional<Json>(c.body),
                         k.tok["owner"]);
    expect_reply(r, c.status, c.error);
  }
  EXPECT_EQ(k.state(), before);

  // Item lists past any invoice's size: the JSON reader's bounds, and our own.
  std::string huge = "{\"patient_id\": " + std::to_string(k.pid) + ", \"items\": [";
  for (int i = 0; i < 600000; ++i) huge += i ? ",{\"price\":1}" : "{\"price\":1}";
  huge += "]}";
  Reply r = k.api.call_raw("POST", "/api/invoices", huge, k.tok["owner"]);
  expect_reply(r, 400, "request body refused: too many values");
  Json many = Json::array();
  for (size_t i = 0; i <= MAX_INVOICE_ITEMS; ++i) many.push_back(item);
  expect_reply(k.invoice(many), 400, "too many invoice items (1000 at most)");
  EXPECT_EQ(k.state(), before);
  many.erase(many.begin());
  expect_reply(k.invoice(many), 200, "");
  EXPECT_EQ(k.count("invoice_items"), static_cast<int64_t>(MAX_INVOICE_ITEMS));
}
