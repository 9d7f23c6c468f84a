// Treatment plans, the price list and installments over real HTTP: items
// becoming treatments at their share of the discounted total, schedules whose
// parts add up exactly, due dates counted from the start, payments linked by
// their sync identity (refunds and deletions bring the received amount back
// down), races on one due and on one item, and refusals that store nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "clinic/plans.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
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

// Each test builds its own Clinic, so rows from one test never reach another. The base class
// supplies the server `s`, the two patient ids `pid` and `other`, and `call`. The helpers below
// choose a role that the route accepts, so a test passes a role of its own only when the role is
// what it checks.
struct Clinic : test::TwoPatientClinic {
  // The test clock is not a member of the fixture, so a test that pins it would otherwise leave
  // the next one running at a fixed date. Clearing it here also covers tests that stop early on an
  // ASSERT.
  ~Clinic() { set_test_clock(std::nullopt); }
  // Sends a request that must succeed and returns its parsed body. It uses EXPECT because gtest's
  // ASSERT macros only work in functions returning void. After a failure the caller gets an empty
  // object, so the message printed here is the one to read first, not the errors that follow from
  // missing keys.
  Json ok(const std::string& m, const std::string& target, const std::optional<Json>& body = std::nullopt,
          const std::string& role = "owner") {
    Reply r = call(m, target, body, role);
    EXPECT_EQ(r.status, 200) << m << " " << target << " " << r.body;
    return r.status == 200 ? r.json() : Json::object();
  }
  // Creates a plan for the first patient as a doctor and returns its id. The discount is Json, not
  // a number, so it goes into the body in whatever form the test gives. The default title matters
  // too: it ends up in the notes of the treatments made from the plan.
  int64_t plan(const Json& items, const Json& discount = 0, const std::string& title = "Upper") {
    return ok("POST", "/api/plans",
              Json{{"patient_id", pid}, {"title", title}, {"discount", discount}, {"items", items}}, "doctor")["id"];
  }
  // Finds one plan by searching the patient's list, because GET on a single plan is answered with
  // 405. If the id is not in the list, the result is a null Json rather than an empty object.
  Json plan_of(int64_t id) {
    Json all = ok("GET", "/api/plans?patient=" + std::to_string(pid), std::nullopt, "doctor");
    for (const Json& p : all["plans"])
      if (p["id"] == id) return p;
    return Json();
  }
  // The item id is taken as Json so that an id read from an earlier reply can be passed on without
  // converting it.
  Reply done(int64_t plan, const Json& item) {
    return call("POST", "/api/plans/" + std::to_string(plan) + "/done", Json{{"item_id", item}}, "doctor");
  }
  // Fills in the patient only when the body names none, which lets a refusal case send patient
  // 999. The role is branch_manager because the same request from a receptionist is held for
  // approval with 202 and creates no installments.
  Reply schedule(const Json& body) {
    Json b = body;
    if (!b.contains("patient_id")) b["patient_id"] = pid;
    return call("POST", "/api/installments/schedule", b, "branch_manager");
  }
  // The patient's installments as the list shows them.
  Json insts(const std::string& extra = "") {
    // `extra` is appended straight after the patient id, so it has to begin with an ampersand to
    // form a further query parameter.
    return ok("GET", "/api/installments?patient=" + std::to_string(pid) + extra, std::nullopt,
              "receptionist")["installments"];
  }
  // Leaving `amount` out sends a body without that key, which is a different request from sending
  // 0 or blank text. PayTable covers all three forms, and each one pays the whole remaining
  // amount.
  Reply pay(int64_t inst, const std::optional<Json>& amount = std::nullopt) {
    Json b = Json::object();
    if (amount) b["amount"] = *amount;
    return call("POST", "/api/installments/" + std::to_string(inst) + "/pay", b, "receptionist");
  }
  // Reads the tables directly, past the routes, so a test can see what is really stored:
  // soft-deleted rows, the raw status and the link text, none of which has to match what a listing
  // shows.
  Json db(const std::string& sql, const Params& p = {}) {
    auto c = s.core().db();
    return c->query(sql, p);
  }
  Json scalar(const std::string& sql, const Params& p = {}) {
    auto c = s.core().db();
    return c->scalar(sql, p);
  }
  // Rows of every table these routes write: a refusal must leave all alike.
  std::string state() {
    // Builds one text from a count and the newest deletion time of each table, so an added row and
    // a soft delete both change it. The inner COALESCE turns live rows into 0 and the outer one
    // covers an empty table, where MAX gives NULL; such a table reads "0:0/". Edits in place to a
    // plan do not show here, so the plan tests compare those separately.
    std::string out;
    for (const char* t : {"treatment_plans", "plan_items", "installments", "payments", "treatments"})
      out += scalar(std::string("SELECT COUNT(*) || ':' || COALESCE(MAX(COALESCE(deleted_at, 0)), 0) FROM ") + t)
                 .get<std::string>() +
             "/";
    // An installment can be changed without any change in the row count, so its amounts, statuses
    // and dates are added to the text. With no rows group_concat gives NULL, which COALESCE turns
    // into empty text so that reading it as a string still works.
    out += scalar("SELECT COALESCE(group_concat(amount || status || paid_amount || due_date), '') FROM installments")
               .get<std::string>();
    return out;
  }
};

// Checks the exact error text as well as the status, so a request refused for a different reason
// does not pass. A reply object without an `error` key compares as empty text and fails with the
// body printed, instead of throwing.
void expect_error(const Reply& r, int status, const std::string& error) {
  EXPECT_EQ(r.status, status) << r.body;
  EXPECT_EQ(r.json().value("error", ""), error) << r.body;
}

std::string id_path(const char* head, int64_t id, const char* tail = "") {
  return std::string(head) + std::to_string(id) + tail;
}

}  // namespace

// 1000 and 500 less 300 make 1200: each done item becomes a treatment at its
// share (800, then 400), the first moves the plan to accepted, the last
// completes it, and the treatments are in the patient's money list.
TEST(Plans, ItemsBecomeTreatmentsAtTheirShare) {
  Clinic k;
  // The second item mixes input forms on purpose: the tooth is a number and comes back as text,
  // and the price is text with a quantity of 2. The subtotal is therefore 1000 + 250 * 2 = 1500,
  // and the total after the discount is 1200.
  int64_t id = k.plan(Json::array({Json{{"tooth", "16"}, {"type", "crown"}, {"price", 1000}, {"description", "zirconia"}},
                                   Json{{"tooth", 21}, {"type", "nonsense"}, {"price", "250"}, {"qty", 2}}}),
                      300);
  Json p = k.plan_of(id);
  EXPECT_EQ(p["status"], "proposed");
  EXPECT_EQ(p["subtotal"], 1500.0);
  EXPECT_EQ(p["total"], 1200.0);
  EXPECT_EQ(p["done_total"], 0.0);
  ASSERT_EQ(p["items"].size(), 2u);
  EXPECT_EQ(p["items"][1]["type"], "other");  // an unknown type
  EXPECT_EQ(p["items"][1]["tooth"], "21");

  // What is expected after each item is marked done. `cost` is the discounted share stored on the
  // treatment, while `done_total` adds up undiscounted item prices, so the two differ for the same
  // item: 800 against 1000 after the first step.
  struct Step {
    size_t item;
    double cost;
    const char* plan_status;
    double done_total;
  };
  // The steps build on each other and must stay in this order. The shares are 1000 * 1200 / 1500 =
  // 800 and 500 * 1200 / 1500 = 400, which together give back the discounted total.
  for (const Step& st : {Step{0, 800.0, "accepted", 1000.0}, Step{1, 400.0, "completed", 1500.0}}) {
    SCOPED_TRACE(st.item);
    Reply r = k.done(id, p["items"][st.item]["id"]);
    ASSERT_EQ(r.status, 200) << r.body;
    int64_t tid = r.json()["treatment_id"];
    Json t = k.db("SELECT * FROM treatments WHERE id=?", {tid})[0];
    EXPECT_EQ(t["cost"], st.cost);
    EXPECT_EQ(t["patient_id"], k.pid);
    EXPECT_EQ(t["status"], "done");
    EXPECT_EQ(t["date"], local_date_str(now_ts()));
    // The plan is read again after every step, because its status, its done total and the item's
    // link to the new treatment are all changed by the done route, not by an edit of the plan.
    Json now = k.plan_of(id);
    EXPECT_EQ(now["status"], st.plan_status);
    EXPECT_EQ(now["done_total"], st.done_total);
    EXPECT_EQ(now["items"][st.item]["treatment_id"], tid);
    // Checked in both passes: the first done item sets the acceptance time, and completing the
    // plan must not clear it.
    EXPECT_FALSE(now["accepted_at"].is_null());
  }
  Json t = k.db("SELECT tooth, type, notes FROM treatments ORDER BY id")[0];
  EXPECT_EQ(t["tooth"], "16");
  EXPECT_EQ(t["type"], "crown");
  // The notes join the item's description and the plan's title, here the default "Upper" of the
  // `plan` helper.
  EXPECT_EQ(t["notes"], "zirconia — Upper");
  Json listed = k.ok("GET", "/api/treatments?patient=" + std::to_string(k.pid))["treatments"];
  EXPECT_EQ(listed.size(), 2u);
  // The audit rows are filed under the plan's table, not under treatments, with one row for each
  // item done.
  EXPECT_EQ(k.scalar("SELECT COUNT(*) FROM audit WHERE action='plan_item_done' AND entity='treatment_plans'"), 2);
}

// A double click, or several at once: one treatment, the others told it is done.
TEST(Plans, SimultaneousDoneMakesOneTreatment) {
  Clinic k;
  // Two items, so the plan still has open work after the race and does not become completed while
  // the threads are running.
  int64_t id = k.plan(Json::array({Json{{"price", 100}}, Json{{"price", 50}}}));
  // The item id is read before the threads start, so the only thing they compete for is the done
  // request itself.
  Json item = k.plan_of(id)["items"][0]["id"];
  std::atomic<int> ok{0}, done_already{0};
  std::vector<std::thread> th;
  for (int i = 0; i < 8; ++i)
    th.emplace_back([&] {
      // The threads capture `k`, `id` and the counters by reference, which holds because they are
      // all joined before the test leaves this scope. Only the counters are written from several
      // threads, hence the atomics.
      Reply r = k.done(id, item);
      if (r.status == 200) ++ok;
      // The text is checked along with the status, so a 400 for another reason is not counted as
      // the expected answer.
      if (r.status == 400 && r.json().value("error", "") == "already done") ++done_already;
    });
  for (auto& t : th) t.join();
  EXPECT_EQ(ok.load(), 1);
  // One success and seven refusals account for all eight requests. A server error or a lock
  // timeout in any thread would leave the sum short and fail the test.
  EXPECT_EQ(done_already.load(), 7);
  EXPECT_EQ(k.scalar("SELECT COUNT(*) FROM treatments"), 1);
}

// Saving the items again: rows left out go unless done, a done row keeps its
// price whatever is sent, and rows of another plan are never touched.
TEST(Plans, SavingItemsKeepsDoneOnes) {
  Clinic k;
  int64_t id = k.plan(Json::array({Json{{"price", 100}}, Json{{"price", 200}}, Json{{"price", 300}}}));
  int64_t foreign = k.plan(Json::array({Json{{"price", 5}}}));
  // The ids are taken before any save, since the edits below name rows by id, and a row left out
  // of a save cannot be looked up afterwards.
  Json items = k.plan_of(id)["items"];
  Json foreign_item = k.plan_of(foreign)["items"][0]["id"];
  ASSERT_EQ(k.done(id, items[0]["id"]).status, 200);
  // The done row is not sent; the second changes; the foreign id is a new row.
  Json edit = k.ok("PUT", id_path("/api/plans/", id),
                   Json{{"items", Json::array({Json{{"id", items[1]["id"]}, {"price", 250}, {"type", "root"}},
                                               Json{{"id", foreign_item}, {"price", 7}}})},
                        {"discount", -20},
                        {"status", "accepted"}},
                   "doctor")["plan"];
  // Three rows remain: the done one that was not sent, the changed second one, and a new one for
  // the foreign id. The planned row priced 300 was not sent, so it is gone.
  ASSERT_EQ(edit["items"].size(), 3u);
  EXPECT_EQ(edit["discount"], 0.0);  // never below 0
  // The done row still counts towards the subtotal although the request did not name it: 100 + 250
  // + 7 = 357.
  EXPECT_EQ(edit["subtotal"], 100.0 + 250.0 + 7.0);
  std::vector<std::string> got;
  // Price and status are joined into one text per row, so a single comparison checks the order,
  // the values and the number of rows.
  for (const Json& it : edit["items"]) got.push_back(show(it["price"]) + ":" + it["status"].get<std::string>());
  // The done row keeps its place (sort 0), shared with the first row sent.
  EXPECT_EQ(got, (std::vector<std::string>{"100.0:done", "250.0:planned", "7.0:planned"}));
  // Sending another plan's item id made a new row here and left the original in its own plan at 5.
  EXPECT_EQ(k.plan_of(foreign)["items"][0]["price"], 5.0);
  // Sent with a changed price, the done row stays as it was.
  k.ok("PUT", id_path("/api/plans/", id), Json{{"items", Json::array({Json{{"id", items[0]["id"]}, {"price", 9}}})}},
       "doctor");
  // That save named only the done row, so the two planned rows priced 250 and 7 went, and the
  // attempted price of 9 was ignored.
  Json after = k.plan_of(id)["items"];
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["price"], 100.0);
  EXPECT_EQ(after[0]["status"], "done");
  // Beside the priced done row, a free procedure may join.
  Json free = k.ok("PUT", id_path("/api/plans/", id),
                   Json{{"items",
                         Json::array({Json{{"id", items[0]["id"]}}, Json{{"price", 0}, {"description", "check-up"}}})}},
                   "doctor")["plan"];
  // The request itself carries no price above 0: one row has only an id and the other is free. It
  // is accepted because the done row's stored price of 100 counts, whereas a plan left with
  // nothing priced is refused in the Refusals table.
  EXPECT_EQ(free["items"].size(), 2u);
}

// Every refusal of the plan routes, each storing nothing.
TEST(Plans, Refusals) {
  Clinic k;
  // Three plans feed the table: `id` has its only item done, `live` is open and is the target of
  // the edits, and `gone` is soft-deleted. All of this must happen before the snapshots below are
  // taken.
  int64_t id = k.plan(Json::array({Json{{"price", 100}}}));
  int64_t done_item = k.plan_of(id)["items"][0]["id"];
  ASSERT_EQ(k.done(id, done_item).status, 200);
  int64_t live = k.plan(Json::array({Json{{"price", 10}}}));
  int64_t gone = k.plan(Json::array({Json{{"price", 10}}}));
  k.ok("DELETE", id_path("/api/plans/", gone), std::nullopt, "doctor");
  auto create = [&](const Json& items, const Json& discount = 0) {
    return Json{{"patient_id", k.pid}, {"items", items}, {"discount", discount}};
  };
  // A row that leaves `role` out runs as a doctor, through the default member initializer. The
  // rows about permissions and the price list name their own role.
  struct Case {
    const char* what;
    const char* method;
    std::string path;
    Json body;
    int status;
    const char* error;
    const char* role = "doctor";
  };
  // Several rows pair a valid field with a bad one, such as the title "changed" beside a negative
  // price, so that a partial save would show up afterwards. Order of checks matters as well: the
  // row for patient 999 sends an item without a price and still expects "patient not found", so
  // the patient is checked before the prices.
  const Case cases[] = {
      {"price not a number", "POST", "/api/plans", create(Json::array({Json{{"price", "abc"}}})), 400,
       "price and quantity must be numbers"},
      {"qty NaN", "POST", "/api/plans", create(Json::array({Json{{"qty", "nan"}}})), 400,
       "price and quantity must be numbers"},
      {"price infinite", "POST", "/api/plans", create(Json::array({Json{{"price", "inf"}}})), 400,
       "price and quantity must be numbers"},
      {"price huge", "POST", "/api/plans", create(Json::array({Json{{"price", 1e300}}})), 400,
       "price and quantity must be numbers"},
      {"negative price", "POST", "/api/plans", create(Json::array({Json{{"price", -1}}})), 400,
       "price cannot be negative and quantity must be positive"},
      {"zero qty", "POST", "/api/plans", create(Json::array({Json{{"price", 1}, {"qty", 0}}})), 400,
       "price cannot be negative and quantity must be positive"},
      {"no items", "POST", "/api/plans", create(Json::array()), 400, "add at least one procedure"},
      {"items absent", "POST", "/api/plans", Json{{"patient_id", k.pid}}, 400, "add at least one procedure"},
      {"nothing priced", "POST", "/api/plans",
       create(Json::array({Json{{"price", 0}}, Json{{"description", "check-up"}}})), 400,
       "give at least one procedure a price"},
      {"edit leaving nothing priced", "PUT", id_path("/api/plans/", live),
       Json{{"title", "changed"}, {"items", Json::array({Json{{"price", 0}, {"qty", 3}}})}}, 400,
       "give at least one procedure a price"},
      {"items not a list", "POST", "/api/plans", create("x"), 400, "items must be a list"},
      {"item not an object", "POST", "/api/plans", create(Json::array({1})), 400, "each procedure must be an object"},
      {"tooth a list", "POST", "/api/plans", create(Json::array({Json{{"tooth", Json::array()}}})), 400,
       "tooth must be text"},
      {"bad discount", "POST", "/api/plans", create(Json::array({Json{{"price", 1}}}), "lots"), 400,
       "discount must be a number"},
      {"no such patient", "POST", "/api/plans", Json{{"patient_id", 999}, {"items", Json::array({Json::object()})}},
       400, "patient not found"},
      {"edit of a missing plan", "PUT", "/api/plans/999", Json{{"title", "x"}}, 404, "plan not found"},
      {"edit of a deleted plan", "PUT", id_path("/api/plans/", gone), Json{{"title", "x"}}, 404, "plan not found"},
      {"bad status", "PUT", id_path("/api/plans/", live), Json{{"status", "done"}, {"title", "changed"}}, 400,
       "bad status"},
      {"edit with bad items", "PUT", id_path("/api/plans/", live),
       Json{{"title", "changed"}, {"items", Json::array({Json{{"price", -5}}})}}, 400,
       "price cannot be negative and quantity must be positive"},
      {"done of a missing plan", "POST", "/api/plans/999/done", Json{{"item_id", done_item}}, 404, "plan not found"},
      {"item of another plan", "POST", id_path("/api/plans/", live, "/done"), Json{{"item_id", done_item}}, 404,
       "item not found"},
      {"no item", "POST", id_path("/api/plans/", live, "/done"), Json::object(), 404, "item not found"},
      {"already done", "POST", id_path("/api/plans/", id, "/done"), Json{{"item_id", done_item}}, 400, "already done"},
      {"delete of a missing plan", "DELETE", "/api/plans/999", Json(), 404, "plan not found"},
      {"GET one plan", "GET", id_path("/api/plans/", live), Json(), 405, "method not allowed"},
      {"POST on a plan", "POST", id_path("/api/plans/", live), Json::object(), 405, "method not allowed"},
      {"unknown action", "POST", id_path("/api/plans/", live, "/undo"), Json::object(), 405, "method not allowed"},
      {"id not a number", "PUT", "/api/plans/abc", Json::object(), 400, "invalid id"},
      {"list without patient", "GET", "/api/plans", Json(), 400, "patient required"},
      {"no treatments.write", "POST", "/api/plans", create(Json::array({Json{{"price", 1}}})), 403,
       "permission denied: treatments.write", "receptionist"},
      {"prices without settings.write", "PUT", "/api/plans/prices", Json{{"prices", Json{{"crown", 1}}}}, 403,
       "permission denied: settings.write", "doctor"},
      {"prices unreadable", "PUT", "/api/plans/prices", Json{{"prices", Json{{"crown", 5}, {"root", "x"}}}}, 400,
       "prices must be numbers", "branch_manager"},
      {"prices not an object", "PUT", "/api/plans/prices", Json{{"prices", Json::array()}}, 400,
       "prices must be numbers", "branch_manager"},
  };
  std::string before = k.state();
  // The price list is stored in the settings table, which `state` does not cover, so it gets a
  // snapshot of its own. One refused row mixes a good price for crown with a bad one for root, and
  // the good one must not be kept.
  std::string prices_before = k.ok("GET", "/api/plans/prices")["prices"].dump();
  // `state` does not look at plan titles, so this catches a refused edit that saved its title
  // before failing on another field.
  Json title_before = k.plan_of(live)["title"];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A null body in the table means that the request is sent with no body at all, which is not
    // the same as sending an empty object.
    Reply r = k.call(c.method, c.path, c.body.is_null() ? std::nullopt : std::optional<Json>(c.body), c.role);
    expect_error(r, c.status, c.error);
  }
  EXPECT_EQ(k.state(), before);
  EXPECT_EQ(k.ok("GET", "/api/plans/prices")["prices"].dump(), prices_before);
  EXPECT_EQ(k.plan_of(live)["title"], title_before);
}

// The price list covers every type; unknown keys are ignored, negatives and
// blanks become 0, and an unreadable stored value reads as 0.
TEST(Plans, PriceList) {
  Clinic k;
  Json p = k.ok("GET", "/api/plans/prices", std::nullopt, "assistant")["prices"];
  // Comparing the size as well as each type means the reply can hold no extra keys. Nothing has
  // been saved yet, so an unset price reads as 0 rather than being left out.
  ASSERT_EQ(p.size(), TYPES.size());
  for (const char* t : TYPES) EXPECT_EQ(p[t], 0.0) << t;
  // A number sent as text is read as a number. Blank text is accepted as 0 here, while text such
  // as "x" makes the whole request fail with 400, as the Refusals table shows.
  Json put = k.ok("PUT", "/api/plans/prices",
                  Json{{"prices", Json{{"crown", "1500.5"}, {"root", -3}, {"clean", ""}, {"bogus", 9}}}},
                  "branch_manager");
  EXPECT_EQ(put["prices"]["crown"], 1500.5);
  EXPECT_EQ(put["prices"]["root"], 0.0);
  EXPECT_FALSE(put["prices"].contains("bogus"));
  k.ok("PUT", "/api/plans/prices", Json{{"prices", Json{{"filling", 300}}}}, "branch_manager");
  Json got = k.ok("GET", "/api/plans/prices", std::nullopt, "doctor")["prices"];
  EXPECT_EQ(got["crown"], 1500.5);  // an update keeps what it does not name
  EXPECT_EQ(got["filling"], 300.0);
  {
    auto c = k.s.core().db();
    // Writes the stored list directly, because the route would refuse "oops". UPDATE only touches
    // an existing row, so this relies on the earlier PUTs having saved the list. The inner scope
    // gives the connection back before the next request.
    c->exec("UPDATE settings SET value=? WHERE key='price_list'", {R"({"crown": "oops", "root": 70})"});
    c->commit();
  }
  got = k.ok("GET", "/api/plans/prices", std::nullopt, "doctor")["prices"];
  EXPECT_EQ(got["crown"], 0.0);
  // One unreadable entry must not spoil the rest of the list, so root still reads as 70 beside the
  // broken crown.
  EXPECT_EQ(got["root"], 70.0);
}

TEST(Plans, AddMonths) {
  struct Case {
    const char* start;
    int n;
    const char* due;
  };
  // A day that the target month lacks is cut to that month's last day, and only for that result:
  // January 31 plus 1 month is February 29, but plus 2 months is March 31 again. The years 2100
  // and 2000 check the century rule, where only the one divisible by 400 is a leap year. The rows
  // from November and December cross into the next year.
  const Case cases[] = {
      {"2024-01-31", 0, "2024-01-31"}, {"2024-01-31", 1, "2024-02-29"}, {"2024-01-31", 2, "2024-03-31"},
      {"2023-01-31", 1, "2023-02-28"}, {"2100-01-31", 1, "2100-02-28"}, {"2000-01-31", 1, "2000-02-29"},
      {"2024-11-30", 3, "2025-02-28"}, {"2024-12-15", 1, "2025-01-15"}, {"2024-03-31", 13, "2025-04-30"},
      {"2024-05-10", 24, "2026-05-10"},
  };
  for (const Case& c : cases) EXPECT_EQ(add_months(c.start, c.n), c.due) << c.start << " + " << c.n;
  // A start that is not a real day is refused instead of being moved to a nearby date.
  EXPECT_THROW(add_months("2024-02-30", 1), BadInput);
}

// Schedules: the down payment is an ordinary payment, the parts add up to the
// rest exactly, and every due date is counted from the start.
TEST(Installments, ScheduleTable) {
  // `parts` lists the expected installments in the order they are created. An empty `dues` means
  // the dates are not checked for that row.
  struct Case {
    double total, down;
    int count;
    const char* start;
    std::vector<double> parts;
    std::vector<std::string> dues;
  };
  // Each part is the rest divided by the count and rounded to cents, and the last one takes up the
  // difference. For 100 over 7, 100 / 7 rounds to 14.29, six of those make 85.74, and the last is
  // 14.26. The first due date is the start date itself, not a month later.
  const Case cases[] = {
      {800, 400, 2, "2026-01-10", {200, 200}, {"2026-01-10", "2026-02-10"}},
      {1000, 100, 3, "2026-01-10", {300, 300, 300}, {"2026-01-10", "2026-02-10", "2026-03-10"}},
      {1000, 0, 3, "2026-01-10", {333.33, 333.33, 333.34}, {"2026-01-10", "2026-02-10", "2026-03-10"}},
      {100, 0, 7, "2026-01-10", {14.29, 14.29, 14.29, 14.29, 14.29, 14.29, 14.26}, {}},
      {1000, 0, 3, "2024-01-31", {333.33, 333.33, 333.34}, {"2024-01-31", "2024-02-29", "2024-03-31"}},
      {500, 0, 2, "2023-01-31", {250, 250}, {"2023-01-31", "2023-02-28"}},
      {0.05, 0.01, 1, "2026-06-01", {0.04}, {"2026-06-01"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.total) + " / " + std::to_string(c.count) + " from " + c.start);
    // A fresh clinic for each row, so the unfiltered queries on installments and payments below
    // see only this schedule.
    Clinic k;
    Reply r = k.schedule(Json{{"total", c.total},
                              {"down_payment", c.down},
                              {"count", c.count},
                              {"start_date", c.start},
                              {"method", "card"},
                              {"note", "braces"}});
    ASSERT_EQ(r.status, 200) << r.body;
    Json rows = k.db("SELECT amount, due_date, status, note, paid_amount FROM installments ORDER BY id");
    ASSERT_EQ(rows.size(), c.parts.size());
    double sum = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
      // Compared exactly, so each stored part must be the very double written in the table,
      // already rounded to cents.
      EXPECT_EQ(rows[i]["amount"], c.parts[i]) << i;
      if (!c.dues.empty()) {
        EXPECT_EQ(rows[i]["due_date"], c.dues[i]) << i;
      }
      EXPECT_EQ(rows[i]["status"], "due");
      EXPECT_EQ(rows[i]["note"], "braces");
      sum += rows[i]["amount"].get<double>();
    }
    // Adding cents as doubles leaves tiny binary errors, so the sum gets a tolerance far below one
    // cent.
    EXPECT_NEAR(sum + c.down, c.total, 1e-9);
    Json pays = k.db("SELECT amount, method, note, kind, treatment_id FROM payments WHERE deleted_at IS NULL");
    // A down payment of 0 must leave no payment row at all, rather than a payment of 0.
    if (c.down > 0) {
      ASSERT_EQ(pays.size(), 1u);
      EXPECT_EQ(pays[0]["amount"], c.down);
      EXPECT_EQ(pays[0]["method"], "card");
      // The note "braces" sent with the schedule goes to the installments only. The down payment
      // carries this fixed text, and it is tied to no treatment.
      EXPECT_EQ(pays[0]["note"], "مقدّم تقسيط");
      EXPECT_EQ(pays[0]["kind"], "payment");
      EXPECT_TRUE(pays[0]["treatment_id"].is_null());
    } else {
      EXPECT_EQ(pays.size(), 0u);
    }
    EXPECT_EQ(k.scalar("SELECT detail FROM audit WHERE action='installments_schedule' AND entity_id=?",
                       {std::to_string(k.pid)}),
              fmt_real(c.total) + " / " + std::to_string(c.count));
  }
}

TEST(Installments, ScheduleRefusals) {
  Clinic k;
  // Created with a direct request because the `plan` helper always uses the first patient. It
  // serves the row that tries to tie a schedule to somebody else's plan.
  int64_t others_plan =
      k.ok("POST", "/api/plans", Json{{"patient_id", k.other}, {"items", Json::array({Json{{"price", 1}}})}},
           "doctor")["id"];
  // Two messages separate values that cannot be read as numbers from readable ones out of range. A
  // count of 2.5 belongs to the first group, since it is not rounded, while an absent count falls
  // in the second, like 0.
  const char* unreadable = "total, down payment and count must be numbers";
  const char* range = "check the total, the down payment (less than the total) and 1-60 installments";
  struct Case {
    const char* what;
    Json body;
    int status;
    const char* error;
  };
  // The rows with a bad start date and with another patient's plan also send a down payment. If
  // that payment were stored before the later check failed, the payments count in `state` would
  // change.
  const Case cases[] = {
      {"total text", Json{{"total", "many"}, {"count", 3}}, 400, unreadable},
      {"down NaN", Json{{"total", 100}, {"down_payment", "NaN"}, {"count", 3}}, 400, unreadable},
      {"count a list", Json{{"total", 100}, {"count", Json::array()}}, 400, unreadable},
      {"count not whole", Json{{"total", 100}, {"count", 2.5}}, 400, unreadable},
      {"total huge", Json{{"total", 1e300}, {"count", 3}}, 400, unreadable},
      {"total 0", Json{{"total", 0}, {"count", 3}}, 400, range},
      {"down negative", Json{{"total", 100}, {"down_payment", -1}, {"count", 3}}, 400, range},
      {"down equals total", Json{{"total", 100}, {"down_payment", 100}, {"count", 3}}, 400, range},
      {"count 0", Json{{"total", 100}, {"count", 0}}, 400, range},
      {"count absent", Json{{"total", 100}}, 400, range},
      {"count 61", Json{{"total", 100}, {"count", 61}}, 400, range},
      {"start not a date", Json{{"total", 100}, {"count", 3}, {"start_date", "2026-02-30"}}, 400,
       "start_date must be a date (YYYY-MM-DD)"},
      {"start garbage", Json{{"total", 100}, {"count", 3}, {"start_date", "soon"}, {"down_payment", 10}}, 400,
       "start_date must be a date (YYYY-MM-DD)"},
      {"no patient", Json{{"patient_id", 999}, {"total", 100}, {"count", 3}}, 400, "patient not found"},
      {"another patient's plan", Json{{"total", 100}, {"count", 3}, {"plan_id", others_plan}, {"down_payment", 5}},
       400, "plan not found"},
  };
  std::string before = k.state();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_error(k.schedule(c.body), c.status, c.error);
  }
  EXPECT_EQ(k.state(), before);
  // Count 60 is the last accepted; a count sent as text is read too.
  EXPECT_EQ(k.schedule(Json{{"total", 600}, {"count", "60"}}).status, 200);
  // The table is counted without a filter, so 60 also confirms that none of the refused schedules
  // left a row behind.
  EXPECT_EQ(k.scalar("SELECT COUNT(*) FROM installments"), 60);
}

// Paying a due: the whole remaining by default, part of it, the 0.001 edge.
TEST(Installments, PayTable) {
  // `paid` and `stored` are the received amount and the status expected in the row afterwards. For
  // refused payments they are the untouched values, 0 and "due".
  struct Case {
    const char* what;
    std::optional<Json> amount;
    int status;
    std::string error;
    double paid;
    const char* stored;
  };
  // The remaining amount is 300 in every row, and the tolerance is 0.001. Sending 300.001 is
  // accepted but recorded on the installment as 300.0, so the received amount does not pass what
  // was due, while 300.01 is refused.
  const Case cases[] = {
      {"no amount pays it all", std::nullopt, 200, "", 300, "paid"},
      {"0 pays it all", Json(0), 200, "", 300, "paid"},
      {"blank pays it all", Json(""), 200, "", 300, "paid"},
      {"part", Json(100), 200, "", 100, "due"},
      {"part as text", Json("100.5"), 200, "", 100.5, "due"},
      {"within the tolerance", Json(300.001), 200, "", 300.0, "paid"},
      {"beyond the remaining", Json(300.01), 400, "amount must be between 0 and the remaining 300.0", 0, "due"},
      {"negative", Json(-5), 400, "amount must be between 0 and the remaining 300.0", 0, "due"},
      {"NaN", Json("nan"), 400, "amount must be a number", 0, "due"},
      {"a list", Json(Json::array()), 400, "amount must be a number", 0, "due"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Clinic k;
    // One part and no down payment, so the payments table is empty before the request and any
    // payment found later comes from it.
    ASSERT_EQ(k.schedule(Json{{"total", 300}, {"count", 1}}).status, 200);
    int64_t inst = k.insts()[0]["id"];
    Reply r = k.pay(inst, c.amount);
    ASSERT_EQ(r.status, c.status) << r.body;
    Json row = k.db("SELECT * FROM installments WHERE id=?", {inst})[0];
    EXPECT_EQ(row["paid_amount"], c.paid);
    EXPECT_EQ(row["status"], c.stored);
    if (c.status != 200) {
      EXPECT_EQ(r.json()["error"], c.error);
      EXPECT_EQ(k.scalar("SELECT COUNT(*) FROM payments"), 0);
      continue;
    }
    // The payment is looked up by the id in the reply, and the installment must point to that same
    // row.
    Json p = k.db("SELECT * FROM payments WHERE id=?", {r.json()["payment_id"]})[0];
    EXPECT_EQ(row["payment_id"], p["id"]);
    EXPECT_EQ(p["patient_id"], k.pid);
    EXPECT_EQ(p["kind"], "payment");
    // The request names no method, so this is the default.
    EXPECT_EQ(p["method"], "cash");
    // The note gives the due date as day/month/year, cut out of the stored text by position: for
    // 2026-01-10 the pieces are "10", "01" and "2026".
    EXPECT_EQ(p["note"], "قسط مستحق " + row["due_date"].get<std::string>().substr(8, 2) + "/" +
                             row["due_date"].get<std::string>().substr(5, 2) + "/" +
                             row["due_date"].get<std::string>().substr(0, 4));
    // `pay_links` is JSON kept as text. `uids` names the linked payments by their uid, not by row
    // id, and `base` is the received part that no linked payment explains, which is 0 for an
    // installment first paid through this route.
    Json links = parse_json(row["pay_links"].get<std::string>());
    EXPECT_EQ(links["base"], 0.0);
    EXPECT_EQ(links["uids"], Json::array({p["uid"]}));
    Json listed = k.insts()[0];
    EXPECT_EQ(listed["remaining"], round2(300 - c.paid) + 0.0);
    EXPECT_EQ(k.scalar("SELECT COUNT(*) FROM audit WHERE action='installment_pay'"), 1);
  }
}

TEST(Installments, RefusalsOfOneInstallment) {
  Clinic k;
  ASSERT_EQ(k.schedule(Json{{"total", 300}, {"count", 3}}).status, 200);
  Json rows = k.insts();
  // Three installments of 100 in three states: fully paid, 40 received, and deleted while nothing
  // was paid on it. That last condition matters, since deleting one with money received is refused
  // in the table.
  int64_t paid = rows[0]["id"], part = rows[1]["id"], gone = rows[2]["id"];
  ASSERT_EQ(k.pay(paid).status, 200);
  ASSERT_EQ(k.pay(part, 40).status, 200);
  k.ok("DELETE", id_path("/api/installments/", gone), std::nullopt, "branch_manager");
  struct Case {
    const char* what;
    const char* method;
    std::string path;
    std::optional<Json> body;
    int status;
    const char* error;
    const char* role = "branch_manager";
  };
  // The state of the row decides the answer: the paid one is refused with 400, while the deleted
  // one answers 404 just as an id that never existed does. The doctor rows check rights, and the
  // listing error names finance.read.
  const Case cases[] = {
      {"pay of a missing one", "POST", "/api/installments/999/pay", Json::object(), 404, "installment not found"},
      {"pay of a deleted one", "POST", id_path("/api/installments/", gone, "/pay"), Json::object(), 404,
       "installment not found"},
      {"pay of a paid one", "POST", id_path("/api/installments/", paid, "/pay"), Json::object(), 400, "already paid"},
      {"delete with something paid", "DELETE", id_path("/api/installments/", part), std::nullopt, 400,
       "a paid installment cannot be deleted (refund the payment instead)"},
      {"delete of a missing one", "DELETE", "/api/installments/999", std::nullopt, 404, "installment not found"},
      {"edit of a missing one", "PUT", "/api/installments/999", Json{{"note", "x"}}, 404, "installment not found"},
      {"edit amount 0", "PUT", id_path("/api/installments/", part), Json{{"amount", 0}}, 400,
       "amount must be a positive number"},
      {"edit amount infinite", "PUT", id_path("/api/installments/", part), Json{{"amount", "inf"}}, 400,
       "amount must be a positive number"},
      {"edit due date not a day", "PUT", id_path("/api/installments/", part), Json{{"due_date", "2026-13-01"}}, 400,
       "due_date must be a date (YYYY-MM-DD)"},
      {"edit due date blank", "PUT", id_path("/api/installments/", part),
       Json{{"due_date", ""}, {"note", "changed"}}, 400, "due_date must be a date (YYYY-MM-DD)"},
      {"GET one", "GET", id_path("/api/installments/", part), std::nullopt, 405, "method not allowed"},
      {"PUT schedule", "PUT", "/api/installments/schedule", Json::object(), 405, "method not allowed"},
      {"unknown action", "POST", id_path("/api/installments/", part, "/skip"), Json::object(), 405,
       "method not allowed"},
      {"list without either right", "GET", "/api/installments", std::nullopt, 403, "permission denied: finance.read",
       "doctor"},
      {"pay without payments.write", "POST", id_path("/api/installments/", part, "/pay"), Json::object(), 403,
       "permission denied: payments.write", "doctor"},
      {"list with a bad patient", "GET", "/api/installments?patient=x", std::nullopt, 400, "invalid id"},
  };
  std::string before = k.state();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_error(k.call(c.method, c.path, c.body, c.role), c.status, c.error);
  }
  EXPECT_EQ(k.state(), before);
  // Both roles may list, and together with the doctor's 403 above this shows that the listing is
  // not simply open to everyone.
  EXPECT_EQ(k.call("GET", "/api/installments", std::nullopt, "accountant").status, 200);
  EXPECT_EQ(k.call("GET", "/api/installments", std::nullopt, "receptionist").status, 200);
}

// Edits change only an open installment; its status follows the amount, and
// each edit and deletion leaves an audit row.
TEST(Installments, EditAndDelete) {
  Clinic k;
  ASSERT_EQ(k.schedule(Json{{"total", 300}, {"count", 3}, {"start_date", "2026-01-10"}}).status, 200);
  Json rows = k.insts();
  // `a` becomes partly paid with 40 of 100, `b` fully paid, and `c` stays unpaid so that it can be
  // deleted.
  int64_t a = rows[0]["id"], b = rows[1]["id"], c = rows[2]["id"];
  ASSERT_EQ(k.pay(a, 40).status, 200);
  ASSERT_EQ(k.pay(b).status, 200);
  k.ok("PUT", id_path("/api/installments/", a), Json{{"due_date", "2026-01-20"}, {"note", "moved"}}, "branch_manager");
  Json row = k.db("SELECT * FROM installments WHERE id=?", {a})[0];
  EXPECT_EQ(row["due_date"], "2026-01-20");
  EXPECT_EQ(row["note"], "moved");
  EXPECT_EQ(row["amount"], 100.0);
  // Moving the date or the note does not touch the status: 40 of 100 is still open.
  EXPECT_EQ(row["status"], "due");
  // Lowered to what was received: paid.
  k.ok("PUT", id_path("/api/installments/", a), Json{{"amount", "40"}}, "branch_manager");
  row = k.db("SELECT * FROM installments WHERE id=?", {a})[0];
  // The new amount was sent as text and is stored as a number. With 40 received against 40 due
  // nothing is left, so the status changes although no payment was made.
  EXPECT_EQ(row["amount"], 40.0);
  EXPECT_EQ(row["status"], "paid");
  // A paid one is left as it is, and the reply is still ok.
  k.ok("PUT", id_path("/api/installments/", b), Json{{"amount", 500}, {"note", "x"}}, "branch_manager");
  row = k.db("SELECT * FROM installments WHERE id=?", {b})[0];
  EXPECT_EQ(row["amount"], 100.0);
  // The schedule was made without a note, which is stored as empty text. Finding it still empty
  // shows that the note of the ignored edit was dropped along with the amount.
  EXPECT_EQ(row["note"], "");
  k.ok("DELETE", id_path("/api/installments/", c), std::nullopt, "branch_manager");
  // Deletion only marks the row: it stays in the table with a deletion time, while the listing
  // below leaves it out.
  EXPECT_FALSE(k.scalar("SELECT deleted_at FROM installments WHERE id=?", {c}).is_null());
  EXPECT_EQ(k.insts().size(), 2u);
  // Both updates belong to `a`. The ignored edit of `b` leaves no audit row, even though its reply
  // was 200.
  EXPECT_EQ(k.scalar("SELECT COUNT(*) FROM audit WHERE entity='installments' AND action='update'"), 2);
  EXPECT_EQ(k.scalar("SELECT COUNT(*) FROM audit WHERE entity='installments' AND action='soft_delete'"), 1);
  // A receptionist's edit waits for approval and changes nothing yet.
  Reply held = k.call("PUT", id_path("/api/installments/", a), Json{{"note", "r"}}, "receptionist");
  // 202 means the request was taken but is waiting for approval, so the tests check the stored
  // data and not just the reply.
  EXPECT_EQ(held.status, 202) << held.body;
  EXPECT_EQ(k.scalar("SELECT note FROM installments WHERE id=?", {a}), "moved");
  Reply held2 = k.call("POST", "/api/installments/schedule", Json{{"patient_id", k.pid}, {"total", 9}, {"count", 1}},
                       "receptionist");
  EXPECT_EQ(held2.status, 202) << held2.body;
  // The three original rows, counting the soft-deleted one. The held schedule has added none.
  EXPECT_EQ(k.scalar("SELECT COUNT(*) FROM installments"), 3);
}

// What an installment has received follows its linked payments: refunds and
// deletions bring it back down, and a row from before links were kept keeps
// the part that no tracked payment explains.
TEST(Installments, LinkedPaymentsTable) {
  struct Case {
    const char* what;
    // Acts on the clinic with the installment (amount 300) and returns nothing.
    std::function<void(Clinic&, int64_t inst)> act;
    double paid;
    const char* stored;
  };
  // Pays through the installment route, which is what links the payment to the installment, and
  // returns the payment's id. Without an amount it pays everything that remains.
  auto pay_id = [](Clinic& k, int64_t inst, const std::optional<Json>& amount = std::nullopt) {
    Reply r = k.pay(inst, amount);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["payment_id"].get<int64_t>();
  };
  // Returns the id of the refund, which is a row of its own among the payments. A case can
  // therefore delete the refund without touching the payment it refunds.
  auto refund = [](Clinic& k, int64_t payment, double amount) {
    Reply r = k.call("POST", id_path("/api/payments/", payment, "/refund"), Json{{"amount", amount}, {"reason", "x"}},
                     "branch_manager");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["id"].get<int64_t>();
  };
  auto del = [](Clinic& k, int64_t payment) {
    Reply r = k.call("DELETE", id_path("/api/payments/", payment), std::nullopt, "branch_manager");
    EXPECT_EQ(r.status, 200) << r.body;
  };
  // A payment of the patient made outside the installment routes.
  auto plain_payment = [](Clinic& k, double amount) {
    return k.ok("POST", "/api/payments", Json{{"patient_id", k.pid}, {"amount", amount}}, "receptionist")["id"]
        .get<int64_t>();
  };
  // The installment is always 300 with nothing received at first. Its status is worked out again
  // each time the received amount changes, so a paid one goes back to "due" as soon as a refund or
  // a deletion opens a gap. The lambdas capture the helpers above by reference and are run in this
  // same function.
  const std::vector<Case> cases = {
      {"paid in full", [&](Clinic& k, int64_t i) { pay_id(k, i); }, 300, "paid"},
      {"refund of 50", [&](Clinic& k, int64_t i) { refund(k, pay_id(k, i), 50); }, 250, "due"},
      {"refund then delete", [&](Clinic& k, int64_t i) {
         int64_t p = pay_id(k, i);
         refund(k, p, 50);
         // Deleting the payment takes its refund out of the sum too: the result is 0, not the -50
         // that a refund counted alone would give.
         del(k, p);
       }, 0, "due"},
      {"two payments, the first deleted", [&](Clinic& k, int64_t i) {
         int64_t p = pay_id(k, i, 100);
         pay_id(k, i, 200);
         del(k, p);
       }, 200, "due"},
      {"refund deleted on its own brings it back", [&](Clinic& k, int64_t i) {
         del(k, refund(k, pay_id(k, i), 50));
       }, 300, "paid"},
      {"another payment's refund changes nothing", [&](Clinic& k, int64_t i) {
         pay_id(k, i, 100);
         // The refunded payment belongs to the same patient but is not linked to the installment,
         // so the received amount must follow the links and not the patient.
         refund(k, plain_payment(k, 80), 80);
       }, 100, "due"},
      {"legacy link with a base", [&](Clinic& k, int64_t i) {
         int64_t x = plain_payment(k, 150);
         auto c = k.s.core().db();
         // Imitates an older row: it has a payment id but no links. Of the 200 received, the
         // payment explains 150, so the other 50 becomes the base and is what remains after the
         // payment is deleted.
         c->exec("UPDATE installments SET paid_amount=200, payment_id=?, pay_links='' WHERE id=?", {x, i});
         c->commit();
         del(k, x);
       }, 50, "due"},
      {"legacy link, refund", [&](Clinic& k, int64_t i) {
         int64_t x = plain_payment(k, 150);
         auto c = k.s.core().db();
         // The same older form with NULL instead of empty text; both must be read as having no
         // links. The base is 300 - 150 = 150, the payment counts 150 - 30 = 120 after the refund,
         // and together they give 270.
         c->exec("UPDATE installments SET paid_amount=300, status='paid', payment_id=?, pay_links=NULL WHERE id=?",
                 {x, i});
         c->commit();
         refund(k, x, 30);
       }, 270, "due"},
      {"legacy row paid again", [&](Clinic& k, int64_t i) {
         int64_t x = plain_payment(k, 100);
         {
           auto c = k.s.core().db();
           // Of the 120 received, the payment explains 100, so the base is 20. Paying 80 more
           // brings the sum to 200, and deleting the first payment leaves 20 + 80 = 100.
           c->exec("UPDATE installments SET paid_amount=120, payment_id=? WHERE id=?", {x, i});
           c->commit();
         }
         pay_id(k, i, 80);  // links built from the older form, then this payment added
         del(k, x);
       }, 100, "due"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Clinic k;
    ASSERT_EQ(k.schedule(Json{{"total", 300}, {"count", 1}}).status, 200);
    int64_t inst = k.insts()[0]["id"];
    c.act(k, inst);
    Json row = k.db("SELECT paid_amount, status FROM installments WHERE id=?", {inst})[0];
    EXPECT_EQ(row["paid_amount"], c.paid);
    EXPECT_EQ(row["status"], c.stored);
  }
}

// However many pays of one due arrive together, what is recorded never
// passes the remaining (plus the tolerance), and the installment's received
// amount equals the payments that went in.
TEST(Installments, SimultaneousPaysNeverOverpay) {
  // Three shapes of race: 100 divides the remaining 300 evenly, 70 leaves a rest too small for
  // another payment, and 0 stands for a request without an amount, where the first one takes
  // everything.
  for (double each : {100.0, 70.0, 0.0}) {
    SCOPED_TRACE(each);
    Clinic k;
    ASSERT_EQ(k.schedule(Json{{"total", 300}, {"count", 1}}).status, 200);
    int64_t inst = k.insts()[0]["id"];
    std::atomic<int> ok{0};
    std::vector<std::thread> th;
    for (int i = 0; i < 10; ++i)
      th.emplace_back([&] {
        if (k.pay(inst, each == 0 ? std::nullopt : std::optional<Json>(each)).status == 200) ++ok;
      });
    for (auto& t : th) t.join();
    // TOTAL gives 0.0 for no rows where SUM would give NULL, so reading it as a double works even
    // if every payment was refused.
    double paid = k.scalar("SELECT TOTAL(amount) FROM payments WHERE deleted_at IS NULL").get<double>();
    EXPECT_LE(paid, 300 + 0.001);
    // An exact match is fair here because the amounts are whole numbers, which doubles add without
    // error. A payment stored without updating the installment, or an update lost between threads,
    // would break it.
    EXPECT_EQ(k.scalar("SELECT paid_amount FROM installments WHERE id=?", {inst}), paid);
    // The division is cut down to a whole number: for 70, 300 / 70 gives 4, which makes 280 and
    // leaves 20, so a fifth 70 is refused. The other requests of the ten must all fail.
    int expected = each == 0 ? 1 : static_cast<int>(300 / each);
    EXPECT_EQ(ok.load(), expected);
    // The row count must equal the number of successful replies, so no refused request left a
    // payment behind.
    EXPECT_EQ(k.scalar("SELECT COUNT(*) FROM payments"), expected);
  }
}

// "overdue" is computed on the way out: the stored status stays "due".
TEST(Installments, OverdueAndFilters) {
  Clinic k;
  // The clock is fixed at 10:00 local time on 2026-05-10 before anything is scheduled. The due
  // dates are chosen around that day: May 9 is just past and June 9 is still ahead.
  set_test_clock(local_midnight(2026, 5, 10) + 10 * 3600);
  ASSERT_EQ(k.schedule(Json{{"total", 300}, {"count", 3}, {"start_date", "2026-04-09"}}).status, 200);
  ASSERT_EQ(k.call("POST", "/api/installments/schedule",
                   Json{{"patient_id", k.other}, {"total", 50}, {"count", 1}, {"start_date", "2026-05-09"}},
                   "branch_manager")
                .status,
            200);
  Json rows = k.insts();  // 04-09 paid below, 05-09 overdue, 06-09 due
  ASSERT_EQ(k.pay(rows[0]["id"]).status, 200);
  struct Case {
    std::string query;
    std::vector<std::string> statuses;
  };
  // Without a patient the list mixes both patients, ordered by due date: April 9, the two of May
  // 9, then June 9. The paid one is also past its date but stays "paid", and the open filter keeps
  // overdue installments as well as those still ahead.
  const Case cases[] = {
      {"?patient=" + std::to_string(k.pid), {"paid", "overdue", "due"}},
      {"?patient=" + std::to_string(k.pid) + "&filter=open", {"overdue", "due"}},
      {"?patient=" + std::to_string(k.pid) + "&filter=overdue", {"overdue"}},
      {"?filter=overdue", {"overdue", "overdue"}},
      {"", {"paid", "overdue", "overdue", "due"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Json list = k.ok("GET", "/api/installments" + c.query, std::nullopt, "accountant")["installments"];
    std::vector<std::string> got;
    for (const Json& i : list) got.push_back(i["status"]);
    EXPECT_EQ(got, c.statuses);
  }
  // The patient is given as well as the filter, because both patients have an installment due on
  // May 9 and the name checked below belongs to the first one.
  Json one = k.ok("GET", "/api/installments?filter=overdue&patient=" + std::to_string(k.pid), std::nullopt,
                  "accountant")["installments"][0];
  EXPECT_EQ(one["patient_name"], "Salma");
  EXPECT_EQ(one["patient_phone"], "0100");
  EXPECT_EQ(one["remaining"], 100.0);
  EXPECT_EQ(k.scalar("SELECT COUNT(*) FROM installments WHERE status='overdue'"), 0);
  // Installments of a patient in the trash are still listed.
  k.ok("DELETE", id_path("/api/patients/", k.other));
  // Still two, one for each patient, so money owed does not drop out of the list.
  // `due_installments` behaves differently and leaves such patients out, as the next test shows.
  EXPECT_EQ(k.ok("GET", "/api/installments?filter=overdue", std::nullopt, "accountant")["installments"].size(), 2u);
}

// The automation's reading: unpaid, live, due within the window, of live patients.
TEST(Installments, DueInstallments) {
  Clinic k;
  // All the windows below are counted from this fixed day, so the dates in the table hold whenever
  // the tests run.
  set_test_clock(local_midnight(2026, 5, 10) + 10 * 3600);
  ASSERT_EQ(k.schedule(Json{{"total", 500}, {"count", 5}, {"start_date", "2026-03-12"}}).status, 200);
  // 03-12 paid below, 04-12 partly paid, 05-12 due in 2 days, 06-12 and 07-12 later.
  ASSERT_EQ(k.call("POST", "/api/installments/schedule",
                   Json{{"patient_id", k.other}, {"total", 50}, {"count", 1}, {"start_date", "2026-05-01"}},
                   "branch_manager")
                .status,
            200);
  Json rows = k.insts();
  ASSERT_EQ(k.pay(rows[0]["id"]).status, 200);
  // Each part is 100, so 70 remains. A partly paid installment must still be reported, with only
  // the rest as its remaining amount.
  ASSERT_EQ(k.pay(rows[1]["id"], 30).status, 200);
  struct Case {
    int days;
    std::vector<std::string> dues;
  };
  // The window has no lower end, so overdue installments appear even with 0 days. The upper end is
  // included: from May 10, 1 day reaches May 11 and misses May 12, while 2 days just reach it.
  // With 40 days the window ends on June 19, which takes in June 12 but not July 12.
  const Case cases[] = {
      {0, {"2026-04-12", "2026-05-01"}},
      {1, {"2026-04-12", "2026-05-01"}},
      {2, {"2026-04-12", "2026-05-01", "2026-05-12"}},
      {40, {"2026-04-12", "2026-05-01", "2026-05-12", "2026-06-12"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.days);
    auto conn = k.s.core().db();
    // Called directly on a connection, not through a route, so no role or permission is involved.
    Json due = due_installments(*conn, c.days);
    std::vector<std::string> got;
    for (const Json& d : due) got.push_back(d["due_date"]);
    EXPECT_EQ(got, c.dues);
  }
  {
    auto conn = k.s.core().db();
    // Results come by due date, so the first is the installment of April 12 with 30 already paid.
    // Each row also carries the patient's name, phone and `optout` value, so the caller needs no
    // second lookup.
    Json first = due_installments(*conn, 0)[0];
    EXPECT_EQ(first["status"], "overdue");
    EXPECT_EQ(first["remaining"], 70.0);
    EXPECT_EQ(first["patient_name"], "Salma");
    EXPECT_EQ(first["phone"], "0100");
    EXPECT_EQ(first["optout"], 0);
  }
  k.ok("DELETE", id_path("/api/patients/", k.other));
  auto conn = k.s.core().db();
  // With the second patient in the trash the installment of May 1 drops out, and only the one of
  // April 12 is left.
  EXPECT_EQ(due_installments(*conn, 0).size(), 1u);
}
