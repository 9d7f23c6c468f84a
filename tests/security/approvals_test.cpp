// Approvals of sensitive actions over real HTTP: which writes of which roles
// are held, that a held write changes nothing until it is approved, that
// two approvers at once apply it exactly once, that the approval header
// cannot be forged, and the routes that list and decide the requests.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/clock.hpp"
#include "security/approvals.hpp"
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

// Server, staff and one patient for each test. The "Full " prefix is what later shows up in
// username and decided_by, as in "Full doctor". The constructor stores the first patient's id in
// pid, and the payment, invoice, queue and attachment helpers all attach their records to it, so
// it has to run before them. A call() without a role acts as the owner, whose writes are not held,
// so these helpers get 200 and a real id.
struct Clinic : test::Staffed {
  int64_t pid = 0;
  Clinic() : Staffed({}, "Full ") {
    pid = patient("سلمى علي");
  }
  // Helpers that return a value use EXPECT, since the ASSERT macros need a function returning
  // void. Patients made with the default argument share one file number, which the create route
  // accepts.
  int64_t patient(const std::string& name, const std::string& file_no = "2026-03-007") {
    Reply r = call("POST", "/api/patients", Json{{"name", name}, {"file_no", file_no}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["id"];
  }
  int64_t payment(double amount, const std::string& date = "2026-03-02") {
    Reply r = call("POST", "/api/payments", Json{{"patient_id", pid}, {"amount", amount}, {"date", date}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["id"];
  }
  int64_t invoice() {
    Reply r = call("POST", "/api/invoices",
                   Json{{"patient_id", pid}, {"items", Json::array({Json{{"description", "x"}, {"price", 2500}}})}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["id"];
  }
  int64_t queued() {
    Reply r = call("POST", "/api/queue", Json{{"patient_id", pid}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["id"];
  }
  int64_t attachment() {
    Reply r = call("POST", "/api/attachments",
                   Json{{"patient_id", pid}, {"filename", "xray.png"}, {"data_b64", "iVBORw0KGgo="}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["id"];
  }
  // Reads the database directly, past the HTTP routes. The connection handle lives only for this
  // call, so no test keeps one open while it sends its next request.
  Json q(const std::string& sql, const Params& p = {}) {
    auto c = s.core().db();
    return c->query(sql, p);
  }
  Json one(const std::string& sql, const Params& p = {}) {
    auto c = s.core().db();
    return c->scalar(sql, p);
  }
  // Deletion is soft: the row stays and deleted_at is set. A payment whose deletion is still
  // waiting therefore counts as live, and an approved one does not. The table name is joined into
  // the text because SQL parameters can stand for values but not for names.
  bool live(const std::string& table, int64_t id) {
    return one("SELECT deleted_at IS NULL FROM " + table + " WHERE id=?", {id}) == 1;
  }
  // The row must exist, because the first result is taken without a check for an empty one.
  Json request_row(int64_t id) { return q("SELECT * FROM pending_actions WHERE id=?", {id})[0]; }
  int64_t requests() { return one("SELECT COUNT(*) FROM pending_actions").get<int64_t>(); }
  // Every row of every table a held write could touch, as one text.
  std::string state() {
    std::string out;
    // The fixed order of tables and ids makes two snapshots equal as text whenever the rows are
    // equal. Requests themselves are left out, since holding a write does add a row to
    // pending_actions.
    for (const char* t : {"patients", "payments", "invoices", "queue", "attachments"})
      out += q(std::string("SELECT * FROM ") + t + " ORDER BY id").dump();
    return out;
  }
};

// For example, path_of("/api/payments/", 7, "/refund") gives "/api/payments/7/refund".
std::string path_of(const char* base, int64_t id, const char* tail = "") {
  return std::string(base) + std::to_string(id) + tail;
}

}  // namespace

// The rule table by role: each write of each role either is held (202,
// nothing changed, one request stored) or reaches its route at once.
TEST(Approvals, HeldOrPassedByRole) {
  Clinic k;
  // Here held expects 202 and one more stored request, passes expects 200, and route_403 means the
  // write was not held but its own route refused the role. The last two must leave the number of
  // requests as it was.
  enum Outcome { held, passes, route_403 };
  struct Write {
    const char* name;
    // Called once per role, because a delete that passes uses up its target and the next role
    // needs another one.
    std::function<std::pair<std::string, std::string>(Clinic&)> make;  // method, path of a fresh target
    std::optional<Json> body;
    std::map<std::string, Outcome> by_role;
  };
  const std::vector<Write> writes = {
      {"payment delete",
       [](Clinic& k) { return std::make_pair(std::string("DELETE"), path_of("/api/payments/", k.payment(100))); },
       std::nullopt,
       {{"owner", passes}, {"branch_manager", passes}, {"receptionist", held}, {"accountant", held},
        {"doctor", route_403}, {"assistant", route_403}}},
      {"refund",
       [](Clinic& k) { return std::make_pair(std::string("POST"), path_of("/api/payments/", k.payment(100), "/refund")); },
       Json{{"amount", 40}, {"reason", "r"}},
       {{"owner", passes}, {"branch_manager", passes}, {"receptionist", held}, {"accountant", held},
        {"doctor", route_403}, {"assistant", route_403}}},
      {"invoice delete",
       [](Clinic& k) { return std::make_pair(std::string("DELETE"), path_of("/api/invoices/", k.invoice())); },
       std::nullopt,
       {{"owner", passes}, {"branch_manager", passes}, {"receptionist", held}, {"accountant", held},
        {"doctor", route_403}, {"assistant", route_403}}},
      {"patient delete",
       [](Clinic& k) { return std::make_pair(std::string("DELETE"), path_of("/api/patients/", k.patient("p"))); },
       std::nullopt,
       {{"owner", passes}, {"branch_manager", passes}, {"doctor", passes}, {"receptionist", held},
        {"accountant", route_403}, {"assistant", route_403}}},
      {"attachment delete",
       [](Clinic& k) { return std::make_pair(std::string("DELETE"), path_of("/api/attachments/", k.attachment())); },
       std::nullopt,
       {{"owner", passes}, {"branch_manager", passes}, {"doctor", passes}, {"receptionist", held},
        {"accountant", route_403}, {"assistant", route_403}}},
      {"queue removal",
       [](Clinic& k) { return std::make_pair(std::string("DELETE"), path_of("/api/queue/", k.queued())); },
       std::nullopt,
       {{"owner", passes}, {"branch_manager", passes}, {"doctor", held}, {"receptionist", held},
        {"assistant", held}, {"accountant", route_403}}},
      // Writes no rule names pass for everyone who may make them.
      {"payment taken",
       [](Clinic&) { return std::make_pair(std::string("POST"), std::string("/api/payments")); },
       Json{{"patient_id", 1}, {"amount", 10}},
       {{"receptionist", passes}, {"accountant", passes}, {"doctor", route_403}}},
      {"patient edited",
       [](Clinic& k) { return std::make_pair(std::string("PUT"), path_of("/api/patients/", k.pid)); },
       Json{{"phone", "0100"}},
       {{"receptionist", passes}, {"doctor", passes}}},
  };
  for (const Write& w : writes) {
    for (const auto& [role, outcome] : w.by_role) {
      SCOPED_TRACE(std::string(w.name) + " by " + role);
      // The target is made before the snapshot and the count, so that its own new rows are not
      // mistaken for an effect of the write under test.
      auto [method, path] = w.make(k);
      std::string before = k.state();
      int64_t n = k.requests();
      Reply r = k.call(method, path, w.body, role);
      if (outcome == held) {
        // ASSERT ends the test here because the checks below need the id that only a 202 answer
        // carries.
        ASSERT_EQ(r.status, 202) << r.body;
        EXPECT_EQ(r.json()["pending"], true);
        EXPECT_EQ(r.json()["message"], "اتبعت للمالك للموافقة — هيتنفذ أول ما يوافق");
        EXPECT_EQ(k.state(), before);
        EXPECT_EQ(k.requests(), n + 1);
        // The stored row must hold enough to repeat the write later and to show who asked: the
        // method and path as sent, the role, and the same summary the requester was given.
        Json row = k.request_row(r.json()["id"]);
        EXPECT_EQ(row["status"], "pending");
        EXPECT_EQ(row["method"], method);
        EXPECT_EQ(row["path"], path);
        EXPECT_EQ(row["role"], role);
        EXPECT_EQ(row["username"], "Full " + role);
        EXPECT_EQ(row["summary"], r.json()["summary"]);
      } else {
        EXPECT_EQ(r.status, outcome == passes ? 200 : 403) << r.body;
        if (outcome == route_403) {
          // Finding the text at position 0 is a test for a prefix; what follows "permission
          // denied: " is left open.
          EXPECT_EQ(r.json()["error"].get<std::string>().rfind("permission denied: ", 0), 0u);
        }
        EXPECT_EQ(k.requests(), n);
      }
    }
  }
  // Without a login nothing is held: the route answers 401 itself.
  int64_t n = k.requests();
  // This goes through k.api without a token. k.call would fill in the owner's login, and the
  // deletion would then pass.
  EXPECT_EQ(k.api.call("DELETE", path_of("/api/payments/", k.payment(5))).status, 401);
  EXPECT_EQ(k.requests(), n);
}

// The approvers and the kind a row carries, and who may decide it.
TEST(Approvals, RulesAndApprovers) {
  // A row expects either no rule at all, or a rule with this kind and this additional approver
  // role. An empty extra means that nobody beyond the usual approvers may decide.
  struct Case {
    const char* method;
    const char* path;
    const char* kind;  // nullptr: no rule
    const char* extra;
  };
  // The table shows how narrowly paths match. An expense id must be a number, so "x" has no rule,
  // while "buy_1" is accepted under supplies. Extra slashes are ignored, but an additional segment
  // such as "/7/x" is not. The id of twenty nines is beyond the largest 64-bit value,
  // 9223372036854775807, and so does not count as an id.
  const Case cases[] = {
      {"DELETE", "/api/payments/7", "payment", ""},
      {"PUT", "/api/payments/7", nullptr, ""},
      {"POST", "/api/payments/7/refund", "refund", ""},
      {"DELETE", "/api/invoices/3", "invoice", ""},
      {"POST", "/api/expenses", "expense", ""},
      {"PUT", "/api/expenses/4", "expense", ""},
      {"DELETE", "/api/expenses/x", nullptr, ""},
      {"POST", "/api/supplies", "supplies", ""},
      {"POST", "/api/supplies/buy_1", "supplies", ""},
      {"POST", "/api/installments", "installment", ""},
      {"DELETE", "/api/installments/9", "installment", ""},
      {"POST", "/api/installments/schedule", "installment_schedule", ""},
      {"POST", "/api/installments/9/pay", nullptr, ""},
      {"POST", "/api/labs/2/pay", "lab_payment", ""},
      {"DELETE", "/api/labs/2/payments/5", "lab_payment", ""},
      {"DELETE", "/api/labs/2", nullptr, ""},
      {"DELETE", "/api/patients/5", "patient", "doctor"},
      {"DELETE", "/api/attachments/5", "attachment", "doctor"},
      {"DELETE", "/api/queue/5", "queue", ""},
      {"PUT", "/api/queue/5", nullptr, ""},
      {"GET", "/api/payments/7", nullptr, ""},
      // spellings the router reads the same way
      {"DELETE", "//api//payments//7//", "payment", ""},
      {"DELETE", "/api/payments/7/", "payment", ""},
      {"DELETE", "/api/payments/7/x", nullptr, ""},
      {"DELETE", "/api/payments/99999999999999999999", nullptr, ""},  // not an id: the route's 400
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto r = approval_rule(c.method, c.path);
    if (!c.kind) {
      EXPECT_FALSE(r.has_value());
      // The optional is empty here, so the checks below must not dereference it.
      continue;
    }
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_EQ(r->extra_role, c.extra);
  }
}

// A doctor decides a receptionist's patient deletion, not a payment's.
TEST(Approvals, WhoDecides) {
  Clinic k;
  // One request of each sort is left waiting: the patient deletion that a doctor may decide, and
  // the payment deletion that a doctor may not. The same receptionist makes both, so only the kind
  // of the request can explain the different answers.
  int64_t p = k.patient("Omar", "");
  int64_t pay = k.payment(100);
  Reply rp = k.call("DELETE", path_of("/api/patients/", p), std::nullopt, "receptionist");
  Reply rm = k.call("DELETE", path_of("/api/payments/", pay), std::nullopt, "receptionist");
  ASSERT_EQ(rp.status, 202);
  ASSERT_EQ(rm.status, 202);
  int64_t patient_req = rp.json()["id"], pay_req = rm.json()["id"];
  EXPECT_EQ(k.request_row(patient_req)["approvers"], "owner,branch_manager,doctor");
  EXPECT_EQ(k.request_row(pay_req)["approvers"], "owner,branch_manager");
  EXPECT_EQ(k.request_row(patient_req)["target_id"], p);

  Json doc = k.call("GET", "/api/approvals", std::nullopt, "doctor").json();
  // Both requests are waiting, yet the doctor's list holds one. The size is asserted first because
  // the next line reads element 0.
  ASSERT_EQ(doc["to_approve"].size(), 1u);
  EXPECT_EQ(doc["to_approve"][0]["id"], patient_req);
  EXPECT_EQ(doc["can_approve"], true);
  // These roles see an empty list and are also refused when they post the decision by id, so the
  // rule does not rest on what the list shows.
  for (const char* role : {"receptionist", "accountant", "assistant"}) {
    SCOPED_TRACE(role);
    Json l = k.call("GET", "/api/approvals", std::nullopt, role).json();
    EXPECT_EQ(l["to_approve"].size(), 0u);
    EXPECT_EQ(l["can_approve"], false);
    Reply d = k.call("POST", path_of("/api/approvals/", pay_req, "/approve"), std::nullopt, role);
    EXPECT_EQ(d.status, 403);
    EXPECT_EQ(d.json()["error"], "only the owner / branch manager can decide");
  }
  // A doctor may approve in general, as can_approve says, but the decision is checked against the
  // approvers of this one request. The payment must still be live after four refused attempts.
  Reply d = k.call("POST", path_of("/api/approvals/", pay_req, "/approve"), std::nullopt, "doctor");
  EXPECT_EQ(d.status, 403);
  EXPECT_TRUE(k.live("payments", pay));

  Reply ok = k.call("POST", path_of("/api/approvals/", patient_req, "/approve"), std::nullopt, "doctor");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json(), (Json{{"ok", true}, {"status", "approved"}}));
  EXPECT_FALSE(k.live("patients", p));
  Json row = k.request_row(patient_req);
  EXPECT_EQ(row["status"], "approved");
  EXPECT_EQ(row["decided_by"], "Full doctor");
  // The secret is emptied once the request is decided, so the row no longer holds a value that the
  // approval header could match. The result keeps the text the deletion route answered with.
  EXPECT_EQ(row["secret"], "");
  EXPECT_EQ(row["result"], R"({"ok": true, "soft_deleted": true})");
  // The deletion's own audit row names the doctor who approved it.
  EXPECT_EQ(k.one("SELECT user_id FROM audit WHERE action='soft_delete' AND entity='patients' AND entity_id=?",
                  {std::to_string(p)}),
            k.uid["doctor"]);
  EXPECT_EQ(k.one("SELECT COUNT(*) FROM audit WHERE action='approval_approve' AND entity='patient' AND entity_id=?",
                  {std::to_string(patient_req)}),
            1);
}

// The whole life of a held payment deletion, the list, and its events.
TEST(Approvals, HeldPaymentDeletionIsApplied) {
  Clinic k;
  int64_t pay = k.payment(1250.5, "2026-03-02");
  // Subscribed after the payment is made and before the deletion is asked for, so the first event
  // popped is the one for the new request and cannot be missed.
  auto events = k.s.core().events.subscribe();
  Reply r = k.call("DELETE", path_of("/api/payments/", pay), std::nullopt, "receptionist");
  ASSERT_EQ(r.status, 202) << r.body;
  int64_t id = r.json()["id"];
  // The payment is 1250.5 and the summary says 1,250: amounts are shown without decimals, and a
  // half goes to the even neighbour.
  EXPECT_EQ(r.json()["summary"], "حذف دفعة 1,250 ج.م — سلمى علي (2026-03-02)");
  auto ev = events->pop(5000);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(parse_json(*ev), (Json{{"type", "approvals"}, {"payload", {{"action", "new"}, {"id", id}}}}));
  Json row = k.request_row(id);
  // A request sent without a body is stored as an empty object, not as an empty text or null.
  EXPECT_EQ(row["body"], "{}");
  EXPECT_EQ(row["kind"], "payment");
  EXPECT_EQ(k.one("SELECT detail FROM audit WHERE action='approval_request' AND entity='payment' AND entity_id=?",
                  {std::to_string(id)}),
            r.json()["summary"]);

  // The requester sees it as theirs; the owner as waiting; neither sees body or secret.
  Json mine = k.call("GET", "/api/approvals", std::nullopt, "receptionist").json();
  ASSERT_EQ(mine["mine"].size(), 1u);
  Json listed = mine["mine"][0];
  // Compares the complete set of keys and their order. A column added to the listing makes this
  // fail, which is the point for body and secret: they must not reach the list even though the row
  // has them.
  std::vector<std::string> keys;
  for (auto it = listed.begin(); it != listed.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "username", "role", "method", "path", "kind", "summary", "target_id",
                                            "status", "result", "created_at", "decided_by", "decided_at"}));
  Json owners = k.call("GET", "/api/approvals", std::nullopt, "owner").json();
  EXPECT_EQ(owners["to_approve"].size(), 1u);
  EXPECT_EQ(owners["mine"].size(), 0u);

  // Checked just before the approval, so that the change seen after it can only come from the
  // decision.
  EXPECT_TRUE(k.live("payments", pay));
  Reply a = k.call("POST", path_of("/api/approvals/", id, "/approve"), std::nullopt, "branch_manager");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_FALSE(k.live("payments", pay));
  EXPECT_EQ(k.request_row(id)["status"], "approved");
  // The next event in the queue must be the decision. An event of type approvals sent in between,
  // or one for the deletion itself on this channel, would be popped here instead and fail the
  // comparison.
  ev = events->pop(5000);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(parse_json(*ev), (Json{{"type", "approvals"}, {"payload", {{"action", "decided"}, {"id", id}}}}));
  k.s.core().events.unsubscribe(events);

  // Decided once: every further decision is refused and changes nothing.
  for (const char* step : {"/approve", "/reject"}) {
    // The owner is allowed to decide this kind, so the 409 comes from the state of the request and
    // not from the role. Withdrawal by the requester meets the same answer below.
    Reply again = k.call("POST", path_of("/api/approvals/", id, step), std::nullopt, "owner");
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.json()["error"], "already decided");
  }
  EXPECT_EQ(k.call("DELETE", path_of("/api/approvals/", id), std::nullopt, "receptionist").status, 409);
  EXPECT_EQ(k.request_row(id)["status"], "approved");
}

// Two approvers at once: exactly one replay runs, the other gets 409, and
// the held refund is written exactly once. Repeated, so the race is met.
TEST(Approvals, ConcurrentApprovalsApplyOnce) {
  Clinic k;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    // A new payment per round keeps the refund count at the end of the round independent of
    // earlier rounds.
    int64_t pay = k.payment(100);
    Reply r = k.call("POST", path_of("/api/payments/", pay, "/refund"), Json{{"amount", 30}, {"reason", "x"}},
                     "receptionist");
    ASSERT_EQ(r.status, 202);
    int64_t id = r.json()["id"];
    // A starting gate: each thread adds one and then spins until it reads 2, so neither sends its
    // approval before the other is ready. Without it the first thread could finish before the
    // second has started, and the two decisions would not overlap.
    std::atomic<int> go{0};
    Reply a, b;
    auto decide = [&](Reply& out, const char* role) {
      go.fetch_add(1);
      while (go.load() < 2) std::this_thread::yield();
      out = k.call("POST", path_of("/api/approvals/", id, "/approve"), std::nullopt, role);
    };
    // std::ref is needed because std::thread copies its arguments, and the replies have to land in
    // a and b. Each thread writes only its own reply, and both are read only after the joins.
    std::thread t1(decide, std::ref(a), "owner"), t2(decide, std::ref(b), "branch_manager");
    t1.join();
    t2.join();
    // Either approver may win, so the two statuses are compared without regard to order.
    std::multiset<int> statuses{a.status, b.status};
    EXPECT_EQ(statuses, (std::multiset<int>{200, 409})) << a.body << " / " << b.body;
    // The colon and space after the id keep similar ids apart: the pattern for payment 1,
    // "refund-of:1: %", does not match a note that begins "refund-of:12: ".
    EXPECT_EQ(k.one("SELECT COUNT(*) FROM payments WHERE kind='refund' AND note LIKE ?",
                    {"refund-of:" + std::to_string(pay) + ": %"}),
              1);
    EXPECT_EQ(k.request_row(id)["status"], "approved");
  }
}

// The header of a replay lets exactly the running row's secret through.
TEST(Approvals, ForgedApprovalHeaderIsHeld) {
  Clinic k;
  int64_t pay = k.payment(100);
  Reply first = k.call("DELETE", path_of("/api/payments/", pay), std::nullopt, "accountant");
  ASSERT_EQ(first.status, 202);
  int64_t id = first.json()["id"];
  const std::string secret(32, 'a');
  // Puts the row directly into a chosen state with a known secret. During a real approval the
  // executing state is brief and the secret is not shown in any answer, so the test could not
  // otherwise send a matching header.
  auto set_row = [&](const char* status, const std::string& s) {
    auto c = k.s.core().db();
    c->exec("UPDATE pending_actions SET status=?, secret=? WHERE id=?", {status, s, id});
    c->commit();
  };
  // Works on a copy of the client, so the header does not stay on k.api for later calls. The value
  // has the form id, colon, secret, for example "5:" followed by 32 letters.
  auto send = [&](const std::string& header) {
    Api a = k.api;
    a.headers["X-Odonix-Approval"] = header;
    return a.call("DELETE", path_of("/api/payments/", pay), std::nullopt, k.tok["receptionist"]);
  };
  set_row("executing", secret);
  struct Case {
    const char* why;
    std::string header;
  };
  // Each header departs from the valid one in one respect. The one with 31 of the 32 characters
  // shows that a matching beginning is not enough, and the empty one that leaving the secret out
  // does not match either.
  const Case forged[] = {
      {"wrong secret", std::to_string(id) + ":" + std::string(32, 'b')},
      {"secret cut short", std::to_string(id) + ":" + secret.substr(0, 31)},
      {"empty secret", std::to_string(id) + ":"},
      {"another row", std::to_string(id + 1) + ":" + secret},
      {"no id", ":" + secret},
      {"no colon", std::to_string(id) + secret},
  };
  for (const Case& c : forged) {
    SCOPED_TRACE(c.why);
    Reply r = send(c.header);
    // A header that does not match is no error: the write is treated like any other from a
    // receptionist and is held, so the answer is 202 and the payment stays.
    EXPECT_EQ(r.status, 202) << r.body;
    EXPECT_TRUE(k.live("payments", pay));
  }
  // The same secret on a row that is not running does not pass either.
  for (const char* status : {"pending", "approved", "failed"}) {
    SCOPED_TRACE(status);
    set_row(status, secret);
    EXPECT_EQ(send(std::to_string(id) + ":" + secret).status, 202);
    EXPECT_TRUE(k.live("payments", pay));
  }
  // While it runs, its own secret is the one that passes.
  set_row("executing", secret);
  // The same receptionist and the same deletion now get 200, so the earlier 202 answers were due
  // to the header or the state of the row and not to the request itself.
  EXPECT_EQ(send(std::to_string(id) + ":" + secret).status, 200);
  EXPECT_FALSE(k.live("payments", pay));
}

// An approval whose route now refuses leaves the row failed with the route's answer.
TEST(Approvals, ApprovalThatFailsIsRecorded) {
  Clinic k;
  int64_t pay = k.payment(100);
  Reply r = k.call("DELETE", path_of("/api/payments/", pay), std::nullopt, "receptionist");
  ASSERT_EQ(r.status, 202);
  int64_t id = r.json()["id"];
  // The owner's deletion is not held and takes effect at once. The waiting request stays as it is
  // and only finds out when it is applied.
  ASSERT_EQ(k.call("DELETE", path_of("/api/payments/", pay)).status, 200);  // the owner deletes it meanwhile
  Reply a = k.call("POST", path_of("/api/approvals/", id, "/approve"));
  // The approval itself answers 400 and carries the route's whole answer inside its own error
  // text, while the row keeps that answer alone in result.
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.json()["error"], R"(could not apply: {"error": "payment not found"})");
  Json row = k.request_row(id);
  EXPECT_EQ(row["status"], "failed");
  EXPECT_EQ(row["result"], R"({"error": "payment not found"})");
  EXPECT_EQ(row["secret"], "");
  EXPECT_EQ(row["decided_by"], "Full owner");
  EXPECT_EQ(k.one("SELECT COUNT(*) FROM audit WHERE action='approval_failed' AND entity_id=?", {std::to_string(id)}), 1);
  // The owner decided the request but did not make it, so it is not among the owner's own. The
  // receptionist finds it there, with the reason for the failure.
  Json listed = k.call("GET", "/api/approvals").json()["mine"];
  EXPECT_EQ(listed.size(), 0u);
  Json theirs = k.call("GET", "/api/approvals", std::nullopt, "receptionist").json()["mine"][0];
  EXPECT_EQ(theirs["status"], "failed");
  EXPECT_EQ(theirs["result"], R"({"error": "payment not found"})");

  // A refund beyond what is left: the route's own 400 is the result.
  int64_t p2 = k.payment(50);
  Reply rf = k.call("POST", path_of("/api/payments/", p2, "/refund"), Json{{"amount", 80}}, "receptionist");
  ASSERT_EQ(rf.status, 202);
  Reply af = k.call("POST", path_of("/api/approvals/", rf.json()["id"].get<int64_t>(), "/approve"));
  EXPECT_EQ(af.json()["error"], R"(could not apply: {"error": "refund exceeds the original payment"})");
  EXPECT_EQ(k.one("SELECT COUNT(*) FROM payments WHERE kind='refund'"), 0);
}

// A second identical request answers with the first one's id; a different
// body, or another user, is a request of its own.
TEST(Approvals, DuplicatesAnswerTheExistingRequest) {
  Clinic k;
  int64_t pay = k.payment(500);
  const std::string path = path_of("/api/payments/", pay, "/refund");
  Reply a = k.call("POST", path, Json{{"reason", "r"}, {"amount", 100}}, "receptionist");
  ASSERT_EQ(a.status, 202);
  // The same members in another order are the same request.
  Reply b = k.call("POST", path, Json{{"amount", 100}, {"reason", "r"}}, "receptionist");
  EXPECT_EQ(b.status, 202);
  EXPECT_EQ(b.json()["id"], a.json()["id"]);
  EXPECT_EQ(b.json()["message"], "الطلب ده مستني موافقة المالك بالفعل");
  // The first request was sent with reason before amount, and the stored text has amount first.
  // Sorting the members gives both orders the same text, which is how the second one can be
  // recognised.
  EXPECT_EQ(k.request_row(a.json()["id"])["body"], R"({"amount": 100, "reason": "r"})");
  // Another spelling of the same path too.
  Reply c = k.call("POST", "/api//payments/" + std::to_string(pay) + "/refund/", Json{{"amount", 100}, {"reason", "r"}},
                   "receptionist");
  // The extra slash and the trailing slash are ignored when requests are compared, so the path is
  // not matched letter by letter as sent.
  EXPECT_EQ(c.json()["id"], a.json()["id"]);
  EXPECT_NE(k.call("POST", path, Json{{"amount", 101}, {"reason", "r"}}, "receptionist").json()["id"], a.json()["id"]);
  EXPECT_NE(k.call("POST", path, Json{{"amount", 100}, {"reason", "r"}}, "accountant").json()["id"], a.json()["id"]);
  // The three are the first request, the one for 101, and the accountant's. The repeated ones
  // added no row.
  EXPECT_EQ(k.requests(), 3);

  // Many identical requests at once still store one.
  int64_t pay2 = k.payment(70);
  std::vector<std::thread> ts;
  // Sized before the threads start, so each writes to its own existing element and the vector
  // never moves its contents under them.
  std::vector<Reply> rs(6);
  for (size_t i = 0; i < rs.size(); ++i)
    ts.emplace_back([&, i] { rs[i] = k.call("DELETE", path_of("/api/payments/", pay2), std::nullopt, "receptionist"); });
  for (auto& t : ts) t.join();
  // Every caller must get an id, and the same one, whichever of the six was stored first. The
  // count by path below shows that the others left no rows behind.
  for (const Reply& r : rs) EXPECT_EQ(r.json()["id"], rs[0].json()["id"]) << r.body;
  EXPECT_EQ(k.one("SELECT COUNT(*) FROM pending_actions WHERE path=?", {path_of("/api/payments/", pay2)}), 1);

  // Once withdrawn, the same request may be made again.
  int64_t first = a.json()["id"];
  // Only a waiting request absorbs repeats. After the withdrawal the same user, path and body get
  // a new id.
  ASSERT_EQ(k.call("DELETE", path_of("/api/approvals/", first), std::nullopt, "receptionist").status, 200);
  EXPECT_NE(k.call("POST", path, Json{{"amount", 100}, {"reason", "r"}}, "receptionist").json()["id"], first);
}

// No spelling of a held path reaches its route without being held.
TEST(Approvals, PathSpellingsDoNotSlipThrough) {
  Clinic k;
  int64_t pay = k.payment(100);
  const std::string n = std::to_string(pay);
  // The digits 0 to 9 are the bytes 0x30 to 0x39, so "%3" followed by the last digit of the id is
  // that digit in encoded form: for an id ending in 1, "%31" decodes to "1". Likewise "%73" is the
  // letter s. The others vary case, slashes, leading characters and what follows the path.
  const std::vector<std::string> spellings = {
      "/api/payments/" + n + "/",  "/api//payments/" + n,       "//api/payments//" + n + "//",
      "/api/PAYMENTS/" + n,        "/api/Payments/" + n,         "/api/payments/%3" + n.substr(n.size() - 1),
      "/api/payment%73/" + n,      "/api/payments/0" + n,        "/api/payments/" + n + "?x=1",
      "/api/payments/" + n + "#x", "/api/payments/+" + n,        "/API/payments/" + n,
  };
  for (const std::string& s : spellings) {
    SCOPED_TRACE(s);
    Reply r = k.api.call("DELETE", s, std::nullopt, k.tok["receptionist"]);
    // A spelling may be held or refused, and the test does not say which. What it rules out is any
    // other success, because that would mean the deletion ran. All spellings aim at the same
    // payment, so one that got through would also show in the live check.
    EXPECT_TRUE(r.status == 202 || r.status >= 400) << r.status << " " << r.body;
    EXPECT_TRUE(k.live("payments", pay));
  }
}

// The decision routes' refusals.
TEST(Approvals, RouteErrors) {
  Clinic k;
  int64_t pay = k.payment(100);
  int64_t id = k.call("DELETE", path_of("/api/payments/", pay), std::nullopt, "receptionist").json()["id"];
  struct Case {
    const char* method;
    std::string path;
    const char* role;
    int status;
    const char* error;
  };
  // All cases use the one waiting request, so none of them may decide it. An id that is not a
  // number answers 404 like an unknown one, while a known id with an unknown step or the wrong
  // method answers 405. An accountant cannot withdraw what a receptionist asked for.
  const Case cases[] = {
      {"GET", "/api/approvals", "", 401, "login required"},
      {"POST", "/api/approvals/999/approve", "owner", 404, "request not found"},
      {"POST", "/api/approvals/abc/approve", "owner", 404, "request not found"},
      {"DELETE", "/api/approvals/999", "receptionist", 404, "request not found"},
      {"POST", path_of("/api/approvals/", id, "/frobnicate"), "owner", 405, "method not allowed"},
      {"PUT", path_of("/api/approvals/", id), "owner", 405, "method not allowed"},
      {"GET", path_of("/api/approvals/", id, "/approve"), "owner", 405, "method not allowed"},
      {"POST", "/api/approvals", "owner", 405, "method not allowed"},
      {"DELETE", path_of("/api/approvals/", id), "accountant", 403, "only the requester can withdraw a request"},
      {"POST", path_of("/api/approvals/", id, "/reject"), "receptionist", 403,
       "only the owner / branch manager can decide"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.role);
    // An empty role sends no token, which is how the 401 case is made; looking it up in the token
    // map is avoided.
    Reply r = k.api.call(c.method, c.path, std::nullopt, *c.role ? k.tok[c.role] : "");
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.json()["error"], c.error);
  }
  // None of the refusals above may have touched the request, and the rejection that follows needs
  // it to be waiting still.
  EXPECT_EQ(k.request_row(id)["status"], "pending");

  // Reject: nothing happens to the payment.
  Reply rj = k.call("POST", path_of("/api/approvals/", id, "/reject"));
  EXPECT_EQ(rj.json(), (Json{{"ok", true}, {"status", "rejected"}}));
  EXPECT_TRUE(k.live("payments", pay));
  Json row = k.request_row(id);
  EXPECT_EQ(row["status"], "rejected");
  EXPECT_EQ(row["decided_by"], "Full owner");
  EXPECT_EQ(k.one("SELECT COUNT(*) FROM audit WHERE action='approval_reject' AND entity_id=?", {std::to_string(id)}), 1);

  // Withdraw by the requester.
  int64_t w = k.call("DELETE", path_of("/api/payments/", pay), std::nullopt, "receptionist").json()["id"];
  ASSERT_NE(w, id);
  EXPECT_EQ(k.call("DELETE", path_of("/api/approvals/", w), std::nullopt, "receptionist").json(), (Json{{"ok", true}}));
  EXPECT_EQ(k.request_row(w)["status"], "withdrawn");
  // A withdrawal also fills decided_at, and it is as final as a decision: the owner's approval
  // afterwards gets 409 and the payment stays.
  EXPECT_FALSE(k.request_row(w)["decided_at"].is_null());
  EXPECT_EQ(k.call("POST", path_of("/api/approvals/", w, "/approve")).status, 409);
  EXPECT_TRUE(k.live("payments", pay));
}

// Pending rows stay listed however old; decided ones for seven days.
TEST(Approvals, ListWindow) {
  Clinic k;
  // Three requests for three payments: a is left waiting, b and c are rejected. Age alone then
  // separates b from c, and state alone separates a from b.
  int64_t a = k.call("DELETE", path_of("/api/payments/", k.payment(1)), std::nullopt, "receptionist").json()["id"];
  int64_t b = k.call("DELETE", path_of("/api/payments/", k.payment(2)), std::nullopt, "receptionist").json()["id"];
  int64_t c = k.call("DELETE", path_of("/api/payments/", k.payment(3)), std::nullopt, "receptionist").json()["id"];
  ASSERT_EQ(k.call("POST", path_of("/api/approvals/", b, "/reject")).status, 200);
  ASSERT_EQ(k.call("POST", path_of("/api/approvals/", c, "/reject")).status, 200);
  {
    auto conn = k.s.core().db();
    int64_t now = now_ts();
    // Moves a and b to 10 past the limit and c to 100 within it. The wide margin on c keeps it
    // inside the window even if the listing runs a little later than now was read.
    conn->exec("UPDATE pending_actions SET created_at=? WHERE id IN (?, ?)", {now - APPROVALS_HISTORY - 10, a, b});
    conn->exec("UPDATE pending_actions SET created_at=? WHERE id=?", {now - APPROVALS_HISTORY + 100, c});
    conn->commit();
  }
  Json mine = k.call("GET", "/api/approvals", std::nullopt, "receptionist").json()["mine"];
  std::vector<int64_t> ids;
  for (const Json& r : mine) ids.push_back(r["id"]);
  // The waiting a is listed in spite of its age and comes after c, which is the more recent of the
  // two.
  EXPECT_EQ(ids, (std::vector<int64_t>{c, a}));  // newest first; b is old and decided
}

// The Arabic summaries of the kinds whose records exist, and the plain form.
TEST(Approvals, Summaries) {
  Clinic k;
  int64_t pay = k.payment(1250);
  int64_t inv = k.invoice();
  // The server assigns the invoice number, so the expected summary is built from the stored value.
  std::string inv_no = k.one("SELECT number FROM invoices WHERE id=?", {inv});
  int64_t att = k.attachment();
  int64_t qid = k.queued();
  int64_t nameless = k.patient("Zed", "");
  struct Case {
    std::string method, path;
    std::optional<Json> body;
    std::string summary;
  };
  // Ids of 99999 have no record, and the summary then falls back to the number or, for a refund,
  // to the plain path. Such writes are held all the same. In a refund the amount comes from the
  // request body: "1000.5" is read as a number and shown as 1,000, while "lots" is shown as it was
  // sent.
  const std::vector<Case> cases = {
      {"DELETE", path_of("/api/payments/", pay), std::nullopt, "حذف دفعة 1,250 ج.م — سلمى علي (2026-03-02)"},
      {"DELETE", "/api/payments/99999", std::nullopt, "حذف دفعة #99999"},
      {"POST", path_of("/api/payments/", pay, "/refund"), Json{{"amount", "1000.5"}},
       "استرداد 1,000 ج.م من دفعة 1,250 ج.م — سلمى علي"},
      {"POST", path_of("/api/payments/", pay, "/refund"), Json{{"amount", "lots"}},
       "استرداد lots ج.م من دفعة 1,250 ج.م — سلمى علي"},
      {"POST", "/api/payments/99999/refund", Json{{"amount", 5}}, "إضافة /api/payments/99999/refund"},
      {"DELETE", path_of("/api/invoices/", inv), std::nullopt, "حذف فاتورة " + inv_no + " (2,500 ج.م) — سلمى علي"},
      {"DELETE", "/api/invoices/99999", std::nullopt, "حذف فاتورة #99999"},
      {"DELETE", path_of("/api/attachments/", att), std::nullopt, "حذف مرفق xray.png — سلمى علي"},
      {"DELETE", "/api/attachments/99999", std::nullopt, "حذف مرفق #99999"},
      {"DELETE", path_of("/api/patients/", k.pid), std::nullopt, "حذف نهائي للمريض: سلمى علي (2026-03-007)"},
      {"DELETE", "/api/patients/99999", std::nullopt, "حذف مريض #99999"},
      {"DELETE", path_of("/api/queue/", qid), std::nullopt, "حذف من قائمة الانتظار: سلمى علي"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Every write is held, so the deletions listed first leave their records in place and later
    // cases can still name them. The two refunds of one payment have different bodies and so
    // become separate requests, each with its own summary.
    Reply r = k.call(c.method, c.path, c.body, "receptionist");
    ASSERT_EQ(r.status, 202) << r.body;
    EXPECT_EQ(r.json()["summary"], c.summary);
  }
  // A patient without a file number has no brackets.
  {
    auto c = k.s.core().db();
    // Sets the column directly, so that it is empty whatever the create route stored for the empty
    // file number.
    c->exec("UPDATE patients SET file_no='' WHERE id=?", {nameless});
    c->commit();
  }
  int64_t nameless_req = k.call("DELETE", path_of("/api/patients/", nameless), std::nullopt, "receptionist").json()["id"];
  EXPECT_EQ(k.request_row(nameless_req)["summary"], "حذف نهائي للمريض: Zed");
}

TEST(Approvals, AmountFormat) {
  // Halves go to the even neighbour: 1250.5 becomes 1,250 but 1251.5 becomes 1,252. Text is
  // trimmed and read as a number, so " 75.4 " gives 75; text that is not a number comes back
  // unchanged, and null gives an empty text. Large values are written out in full, without an
  // exponent.
  const std::pair<Json, const char*> cases[] = {
      {0, "0"},          {999, "999"},         {1000, "1,000"},      {1250.5, "1,250"},   {1251.5, "1,252"},
      {-1500, "-1,500"}, {1234567.0, "1,234,567"}, {"2500", "2,500"}, {" 75.4 ", "75"},  {"abc", "abc"},
      {"", ""},          {Json(), ""},         {1e15, "1,000,000,000,000,000"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(fmt_amount(v), want) << v.dump();
}

TEST(Approvals, StoredBodyText) {
  // Members are sorted at every depth, also inside objects within arrays, with a space after each
  // comma and colon. Arabic text is kept as it is and not escaped. Requests are compared through
  // this form, so a change in it would stop new requests from matching the ones already waiting.
  EXPECT_EQ(sorted_body_text(Json::object()), "{}");
  EXPECT_EQ(sorted_body_text(parse_json(R"({"b": 1, "a": {"z": "ع", "y": [{"d": 1, "c": 2}]}})")),
            R"({"a": {"y": [{"c": 2, "d": 1}], "z": "ع"}, "b": 1})");
}

// The lab-cost test: only writes that change what the clinic owes a lab wait.
TEST(Approvals, LabCostTest) {
  TestServer s;
  auto c = s.core().db();
  // Four starting points: order 3 owes 500, order 4 costs nothing, order 5 has a cost of 300 but
  // is cancelled, and order 6 is deleted. The last two owe nothing in spite of their cost.
  c->exec_script(
      "CREATE TABLE IF NOT EXISTS lab_orders (id INTEGER PRIMARY KEY, patient_id INTEGER, doctor_id INTEGER, "
      "lab_name TEXT DEFAULT '', status TEXT DEFAULT 'sent', cost REAL DEFAULT 0, deleted_at INTEGER);"
      "INSERT INTO lab_orders (id, cost, status) VALUES (3, 500, 'sent'), (4, 0, 'sent'), (5, 300, 'cancelled');"
      "INSERT INTO lab_orders (id, cost, status, deleted_at) VALUES (6, 900, 'sent', 1);");
  struct Case {
    const char* method;
    const char* path;
    Json body;
    bool held;
  };
  // What is owed is the cost, or 0 for an order that is cancelled, deleted or absent; a write
  // waits when that amount changes. For order 3, a cost of 600 moves it from 500 to 600 and
  // cancelling from 500 to 0, so both wait, while 500.0005 is too close to count. Order 5 stays at
  // 0 with a new cost but goes from 0 to 300 when its status returns to sent. A cost that is not a
  // number does not make a write wait.
  const Case cases[] = {
      {"POST", "/api/lab", Json{{"cost", 0}}, false},
      {"POST", "/api/lab", Json::object(), false},
      {"POST", "/api/lab", Json{{"cost", ""}}, false},
      {"POST", "/api/lab", Json{{"cost", 250}, {"status", "cancelled"}}, false},
      {"POST", "/api/lab", Json{{"cost", 250}}, true},
      {"POST", "/api/lab", Json{{"cost", "250"}}, true},
      {"POST", "/api/lab", Json{{"cost", "a lot"}}, false},
      {"POST", "//api/lab/", Json{{"cost", 1}}, true},
      {"POST", "/api/lab/3", Json{{"cost", 1}}, false},
      {"PUT", "/api/lab/3", Json{{"status", "received"}}, false},
      {"PUT", "/api/lab/3", Json{{"status", "fitted"}, {"cost", 500}}, false},
      {"PUT", "/api/lab/3", Json{{"cost", 500.0005}}, false},
      {"PUT", "/api/lab/3", Json{{"cost", 600}}, true},
      {"PUT", "/api/lab/3", Json{{"status", "cancelled"}}, true},
      {"PUT", "/api/lab/3", Json{{"cost", "x"}}, false},
      {"PUT", "/api/lab/4", Json{{"status", "cancelled"}}, false},
      {"PUT", "/api/lab/4", Json{{"cost", 10}}, true},
      {"PUT", "/api/lab/5", Json{{"cost", 900}}, false},  // still cancelled
      {"PUT", "/api/lab/5", Json{{"status", "sent"}}, true},
      {"DELETE", "/api/lab/3", Json::object(), true},
      {"DELETE", "/api/lab/4", Json::object(), false},
      {"DELETE", "/api/lab/5", Json::object(), false},
      {"DELETE", "/api/lab/6", Json::object(), false},  // already deleted
      {"DELETE", "/api/lab/77", Json::object(), false},
      {"PUT", "/api/lab", Json{{"cost", 5}}, false},
      {"GET", "/api/lab/3", Json::object(), false},
      {"POST", "/api/labs", Json{{"cost", 5}}, false},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(std::string(cs.method) + " " + cs.path + " " + cs.body.dump());
    // Only the question is asked and no case is sent to the server, so each is judged against the
    // orders as inserted above.
    EXPECT_EQ(lab_cost_needs_approval(*c, cs.method, cs.path, cs.body), cs.held);
  }
}
