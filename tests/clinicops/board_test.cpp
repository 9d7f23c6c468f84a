// The rooms and the patient-flow board over real HTTP, on a fixed clock:
// stages, late and waiting minutes, flags masked by rights, what a doctor
// sees, free capacity counting overlapping visits, the actions writing the
// appointment and the queue together (also eight clicks at once), and rooms.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/clock.hpp"
#include "core/settings.hpp"
#include "support/api.hpp"
#include "support/http_client.hpp"
#include "support/staff.hpp"
#include "support/test_server.hpp"

using namespace odx;
using odx::test::Api;
using odx::test::Client;
using odx::test::Reply;
using odx::test::seed_session;
using odx::test::seed_user;
using odx::test::TestServer;

namespace {

// Tied by hand to the date inside at(): change one and the other must follow. The capacity test
// also leans on the weekday, since it treats 12 March as the Friday and 14 March as the Sunday of
// the same week.
const char kDay[] = "2027-03-10";  // a Wednesday

// 10:mm on the day, local time.
int64_t at(int hour, int minute) { return local_midnight(2027, 3, 10) + hour * 3600 + minute * 60; }

// Two kinds of helper live here. patient(), board() and act() go through HTTP and so pass the
// rights checks, while appt(), queue(), setting() and one() work on the database directly, to set
// up states or read back what a request stored.
struct Clinic : test::Staffed {
  Clinic() : Staffed({}, "Dr ") {}
  // Fields in extra are merged after the name, so an extra "name" would replace it. A failed
  // create is recorded but does not stop the test, because EXPECT_EQ carries on.
  int64_t patient(const std::string& name, const Json& extra = Json::object()) {
    Json b{{"name", name}};
    b.update(extra);
    Reply r = call("POST", "/api/patients", b);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["id"];
  }
  // The new id is read on the same connection and before the commit, so it belongs to this insert.
  // The commit is what lets the server's later requests see the row.
  int64_t exec(const std::string& sql, const Params& p = {}) {
    auto c = s.core().db();
    c->exec(sql, p);
    int64_t id = c->last_id();
    c->commit();
    return id;
  }
  // An appointment written straight into the book.
  int64_t appt(int64_t patient, const std::string& time, const Json& extra = Json::object()) {
    // Going past the API lets a test store values such as the time "later", an empty status or a
    // duration of 0. Keys absent from extra get defaults: no doctor, kDay, 30 minutes, no chair,
    // upcoming, unconfirmed. A "time" key in extra is ignored, as the time comes from the
    // parameter.
    return exec(
        "INSERT INTO appointments (patient_id, doctor_id, date, time, duration, chair, status, confirmed, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 1)",
        {patient, extra.value("doctor_id", Json()), extra.value("date", std::string(kDay)), time,
         extra.value("duration", Json(30)), extra.value("chair", ""), extra.value("status", "upcoming"),
         extra.value("confirmed", 0)});
  }
  // Doctor, chair and call time are left unset, so the entry is tied to a visit just by patient
  // and date. The arrival is in epoch seconds, not minutes.
  int64_t queue(int64_t patient, const std::string& status, int64_t arrived, const std::string& date = kDay) {
    return exec("INSERT INTO queue (patient_id, status, date, arrived_at) VALUES (?, ?, ?, ?)",
                {patient, status, date, arrived});
  }
  void setting(const std::string& k, const std::string& v) {
    auto c = s.core().db();
    set_setting(*c, k, v);
    c->commit();
  }
  // The date is always spelled out by default, so a test can move the clock and still look at the
  // same day. On a failed request the body is not parsed; the caller gets an empty object and the
  // failure is already recorded.
  Json board(const std::string& role = "owner", const std::string& query = std::string("?date=") + kDay) {
    Reply r = call("GET", "/api/board" + query, std::nullopt, role);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? r.json() : Json::object();
  }
  // Gives a null value when the visit is not on the board, for example when the caller's role or
  // the filter hides it.
  static Json find(const Json& day, int64_t id) {
    for (const Json& a : day["appointments"])
      if (a["id"] == id) return a;
    return Json();
  }
  // The reply is returned unchecked, since the tests use this for refusals as well as for
  // successes.
  Reply act(int64_t appt, const std::string& action, const std::string& role = "receptionist") {
    return call("POST", "/api/board/action", Json{{"appointment_id", appt}, {"action", action}}, role);
  }
  // The first row as an object keyed by column name, or null when nothing matches.
  Json one(const std::string& sql, const Params& p = {}) {
    auto c = s.core().db();
    auto r = c->one(sql, p);
    return r ? *r : Json();
  }
};

}  // namespace

// Where each visit stands, from the appointment and the newest queue entry
// of its patient that day; late and waiting minutes on a fixed clock.
TEST(Board, StagesLateAndWaiting) {
  // The clock is set before the clinic starts, and the inner block destroys the clinic before the
  // clock is released, so the server never runs on a mix of fixed and real time.
  set_test_clock(at(10, 11));
  {
    Clinic k;
    // One visit per row, with the expected stage and late minutes side by side, because the stage
    // decides whether lateness is reported at all.
    struct Case {
      const char* label;
      Json appt;                  // status, confirmed, time
      std::vector<const char*> queue;  // statuses, oldest first
      const char* stage;
      int late;
    };
    // Late is the full distance from the booked time once it passes 10 minutes: 10:11 less 10:00
    // gives 11, while 10:01 gives 10 and is reported as 0. The visits at 09:00 would be 71 minutes
    // late, but those that are waiting, in the chair, done, cancelled or missed show 0.
    const std::vector<Case> cases = {
        {"booked at 10:00, seen at 10:11", {{"time", "10:00"}}, {}, "booked", 11},
        {"booked at 10:01: 10 minutes, not late", {{"time", "10:01"}}, {}, "booked", 0},
        {"confirmed and late", {{"time", "09:30"}, {"confirmed", 1}}, {}, "confirmed", 41},
        {"not yet due", {{"time", "11:00"}}, {}, "booked", 0},
        {"queue completed, appointment upcoming", {{"time", "09:00"}}, {"completed"}, "done", 0},
        {"appointment done", {{"time", "09:00"}, {"status", "done"}}, {"waiting"}, "done", 0},
        {"in the chair", {{"time", "09:00"}}, {"treatment"}, "in_chair", 0},
        {"newest entry decides", {{"time", "09:00"}}, {"in_consultation", "checked_in"}, "waiting", 0},
        {"cancelled wins over the queue", {{"time", "09:00"}, {"status", "cancelled"}}, {"waiting"}, "cancelled", 0},
        {"no-show", {{"time", "09:00"}, {"status", "no_show"}}, {}, "no_show", 0},
        {"empty status counts as upcoming", {{"time", "09:00"}, {"status", ""}}, {}, "booked", 71},
        {"no readable time is never late", {{"time", "later"}}, {}, "booked", 0},
    };
    std::vector<int64_t> ids;
    for (const Case& c : cases) {
      // Each case needs its own patient: queue entries are matched by patient and day, so a shared
      // patient would let one case's queue change another's stage.
      int64_t p = k.patient(c.label);
      Json extra = c.appt;
      ids.push_back(k.appt(p, c.appt.value("time", ""), extra));
      // Arrivals go up by one second per entry, which makes the last status in the list the newest
      // one.
      int64_t t = at(10, 0);
      for (const char* st : c.queue) k.queue(p, st, t++);
    }
    Json day = k.board();
    EXPECT_EQ(day["today"], true);
    // Minutes since local midnight: 10 * 60 + 11.
    EXPECT_EQ(day["now_min"], 611);
    for (size_t i = 0; i < cases.size(); ++i) {
      Json a = Clinic::find(day, ids[i]);
      EXPECT_EQ(a["stage"], cases[i].stage) << cases[i].label;
      EXPECT_EQ(a["late"], cases[i].late) << cases[i].label;
    }
    // The last case is the one with the time "later"; text that cannot be read as a time gives a
    // null start, not 0, which would mean midnight.
    EXPECT_EQ(Clinic::find(day, ids.back())["start"], nullptr);

    // Waiting since 10:05 at 10:11 is 6 minutes; the same day seen from
    // another date has neither late nor wait nor now_min.
    int64_t p = k.patient("Walk-in");
    int64_t w = k.appt(p, "10:00");
    // The arrival is really 10:04:30, so 390 seconds have passed by 10:11. That is 6.5 minutes and
    // must be cut to 6, not rounded up to 7.
    k.queue(p, "waiting", at(10, 5) - 30);
    EXPECT_EQ(Clinic::find(k.board(), w)["wait"], 6);
    // One day on, while board() still asks for kDay, so the day on view is no longer today.
    set_test_clock(at(10, 11) + 86400);
    Json later = k.board();
    EXPECT_EQ(later["today"], false);
    EXPECT_EQ(later["now_min"], nullptr);
    EXPECT_EQ(Clinic::find(later, w)["wait"], 0);
    // This same visit was 11 minutes late while its day was today.
    EXPECT_EQ(Clinic::find(later, ids[0])["late"], 0);
    // Well formed but not in the calendar, so checking the shape of the text alone would let it
    // through.
    EXPECT_EQ(error_of(k.call("GET", "/api/board?date=2027-02-30")), "bad date");
    EXPECT_EQ(k.call("GET", "/api/board", std::nullopt, "nobody").status, 401);
  }
  // Hands time back to the real clock. Tests that set none, such as the one with eight arrivals,
  // would otherwise inherit this one when run in the same process.
  set_test_clock(std::nullopt);
}

// Free capacity counts every live visit overlapping a slot, overlaps in one
// room included; closed days have no slots.
TEST(Board, CapacityCountsOverlaps) {
  set_test_clock(at(8, 0));
  {
    Clinic k;
    // Two empty records are enough to make two unnamed rooms, and the number of rooms is the
    // capacity of each slot.
    ASSERT_EQ(k.call("PUT", "/api/board/rooms", Json{{"rooms", Json::array({Json::object(), Json::object()})}}).status, 200);
    // Two working hours in 30-minute slots give 4 slots, and with two rooms 8 places in all, the
    // base for the free and occupancy figures below.
    k.setting("work_start", "09:00");
    k.setting("work_end", "11:00");
    k.setting("wa_bot_slot_minutes", "30");
    int64_t p = k.patient("P");
    k.appt(p, "09:00", {{"duration", 60}, {"chair", "1"}});  // 09:00 and 09:30
    // Runs from 09:15 to 09:45 and so takes a place in both slots it touches, though it fills
    // neither.
    k.appt(p, "09:15", {{"duration", 30}, {"chair", "1"}});  // 09:00 and 09:30, same room
    k.appt(p, "09:00", {{"duration", 10}, {"chair", "2"}});  // 09:00: a third, beyond capacity
    k.appt(p, "10:00", {{"duration", 0}});                   // 10:00 for one slot length
    k.appt(p, "10:40", {{"duration", 10}});                  // 10:30
    k.appt(p, "09:30", {{"status", "cancelled"}});           // holds nothing
    k.appt(p, "10:30", {{"status", "no_show"}});             // holds nothing
    k.appt(p, "");                                           // no start: counted, no slot
    Json day = k.board();
    EXPECT_EQ(day["capacity"], 2);
    EXPECT_EQ(day["slot"], 30);
    EXPECT_EQ(day["work_start"], 540);
    EXPECT_EQ(day["work_end"], 660);
    EXPECT_EQ(day["open_day"], true);
    // Slots 09:00 (3 used), 09:30 (2), 10:00 (1), 10:30 (1): free 0+0+1+1 of 8.
    EXPECT_EQ(day["kpis"]["free"], 2);
    // Taken from the places, not from the visits: (8 - 2) / 8 is 75 percent. The third visit at
    // 09:00 does not push the slot below zero free, otherwise free would be 1.
    EXPECT_EQ(day["kpis"]["occupancy"], 75);
    // Eight rows less the cancelled one and the no-show; the visit with an empty time still
    // counts.
    EXPECT_EQ(day["kpis"]["booked"], 6);
    EXPECT_EQ(day["kpis"]["no_show"], 1);
    // The empty name stands for visits without a room and comes first; "1" is listed once although
    // two visits use it.
    EXPECT_EQ(day["chairs"], Json::array({"", "1", "2"}));
    for (const Json& a : day["appointments"])
      if (a["time"] == "10:00") {
        EXPECT_EQ(a["duration"], 30);  // none stored: the slot length
      }

    // A holiday and a closed weekday (Friday by default) have no slots.
    k.setting("holidays", std::string("2027-01-01, ") + kDay);
    Json holiday = k.board();
    EXPECT_EQ(holiday["open_day"], false);
    EXPECT_EQ(holiday["kpis"]["free"], 0);
    // With no slots there is nothing to divide by, and the answer has to be 0.
    EXPECT_EQ(holiday["kpis"]["occupancy"], 0);
    EXPECT_EQ(k.board("owner", "?date=2027-03-12")["open_day"], false);
    // The stored list replaces the Friday default instead of adding to it. The unreadable "x" is
    // skipped, and 6 closes Sunday the 14th, so weekdays count from Monday as 0.
    k.setting("wa_bot_days_off", "x, 6");
    EXPECT_EQ(k.board("owner", "?date=2027-03-12")["open_day"], true);
    EXPECT_EQ(k.board("owner", "?date=2027-03-14")["open_day"], false);
  }
  set_test_clock(std::nullopt);
}

// A doctor sees their own and unassigned visits whatever the filter; others
// may narrow the board to one doctor. Flags carry only what the user may see.
TEST(Board, WhoSeesWhatAndFlags) {
  set_test_clock(at(8, 0));
  {
    Clinic k;
    int64_t sick = k.patient("Sick", {{"allergies", "Penicillin"}, {"chronic", "Diabetes"}});
    int64_t regular = k.patient("Regular");
    int64_t once_cancelled = k.patient("Once cancelled");
    // Earlier visits decide who is a new patient: a kept one in January makes "Regular" known,
    // whereas the cancelled one on the next line must not count.
    k.appt(regular, "09:00", {{"date", "2027-01-05"}});
    k.appt(once_cancelled, "09:00", {{"date", "2027-01-05"}, {"status", "cancelled"}});
    // One visit for the doctor, one for nobody and one for the owner, at rising times, so the
    // lists below check the order as well as the choice.
    int64_t mine = k.appt(sick, "09:00", {{"doctor_id", k.uid["doctor"]}});
    int64_t nobody = k.appt(regular, "09:30");
    int64_t owners = k.appt(once_cancelled, "10:00", {{"doctor_id", k.uid["owner"]}});
    // The balance is the cost of treatments less payments: 500 - 200 leaves the 300.0 expected
    // below.
    ASSERT_EQ(k.call("POST", "/api/treatments", Json{{"patient_id", sick}, {"cost", 500}}, "doctor").status, 200);
    ASSERT_EQ(k.call("POST", "/api/payments", Json{{"patient_id", sick}, {"amount", 200}}, "receptionist").status,
              200);
    // No status is given, and the board later shows this order as "sent".
    ASSERT_EQ(k.call("POST", "/api/lab", Json{{"patient_id", sick}, {"lab_name", "L"}, {"work_type", "bridge"},
                                              {"due_date", "2027-03-20"}}, "receptionist").status, 200);
    ASSERT_EQ(k.call("POST", "/api/lab", Json{{"patient_id", sick}, {"lab_name", "L"}, {"status", "fitted"}},
                     "receptionist").status, 200);

    auto ids = [&](const Json& day) {
      std::vector<int64_t> out;
      for (const Json& a : day["appointments"]) out.push_back(a["id"]);
      return out;
    };
    std::string d = std::string("?date=") + kDay;
    EXPECT_EQ(ids(k.board("doctor")), (std::vector<int64_t>{mine, nobody}));
    // Asking for the owner's visits does not widen a doctor's view; the filter has no effect for
    // that role.
    EXPECT_EQ(ids(k.board("doctor", d + "&doctor=" + std::to_string(k.uid["owner"]))),
              (std::vector<int64_t>{mine, nobody}));
    // Narrowing to one doctor drops the unassigned visit too, unlike a doctor's own view, which
    // keeps it.
    EXPECT_EQ(ids(k.board("owner", d + "&doctor=" + std::to_string(k.uid["owner"]))), (std::vector<int64_t>{owners}));
    // A filter that is not a number is ignored, giving the whole board and not an error.
    EXPECT_EQ(ids(k.board("owner", d + "&doctor=abc")), (std::vector<int64_t>{mine, nobody, owners}));

    // The rights each role is expected to have. They drive both the board's own flags and the
    // masking of each visit.
    struct Case {
      const char* role;
      bool medical, money, lab;
    };
    const std::vector<Case> cases = {
        {"owner", true, true, true},          {"doctor", true, false, true},
        {"receptionist", false, true, true},  {"assistant", false, false, true},
        {"accountant", false, true, false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.role);
      Json day = k.board(c.role);
      EXPECT_EQ(day["medical"], c.medical);
      EXPECT_EQ(day["money"], c.money);
      EXPECT_EQ(day["lab"], c.lab);
      Json a = Clinic::find(day, mine);
      // Allergies and chronic illness are joined into one text. Without the medical right it is
      // empty, whereas balance and lab turn null when hidden.
      EXPECT_EQ(a["alert"], c.medical ? "Penicillin / Diabetes" : "");
      EXPECT_EQ(a["balance"], c.money ? Json(300.0) : Json());
      if (c.lab) {
        ASSERT_EQ(a["lab"].size(), 1u);  // the fitted order is closed
        EXPECT_EQ(a["lab"][0], Json({{"work_type", "bridge"}, {"status", "sent"}, {"due", "2027-03-20"}}));
      } else {
        EXPECT_EQ(a["lab"], nullptr);
      }
      // The owner's visit is missing from the doctor's board, so these checks would find nothing
      // there.
      if (std::string(c.role) != "doctor") {
        Json n = Clinic::find(day, nobody);
        // Zero and null must stay apart: 0.0 says nothing is owed, null says the user may not
        // know. The empty lab list and null on the next line differ in the same way.
        EXPECT_EQ(n["balance"], c.money ? Json(0.0) : Json());
        EXPECT_EQ(n["lab"], c.lab ? Json::array() : Json());
        EXPECT_EQ(n["new_patient"], false);                          // came in January
        EXPECT_EQ(Clinic::find(day, owners)["new_patient"], true);  // only a cancelled visit before
      }
      EXPECT_EQ(a["new_patient"], true);
      EXPECT_EQ(a["doctor"], "Dr doctor");
      EXPECT_EQ(day["can"]["appointments"], std::string(c.role) != "assistant" && std::string(c.role) != "accountant");
    }
    Json doctors = k.board()["doctors"];
    ASSERT_EQ(doctors.size(), 2u);
    EXPECT_EQ(doctors[0]["name"], "Dr doctor");  // by full name
    EXPECT_EQ(doctors[1]["name"], "Dr owner");
  }
  set_test_clock(std::nullopt);
}

// Each action writes the appointment and the queue together, with its stamps,
// audit row and live event; rights follow the action.
TEST(Board, ActionsMoveTheVisit) {
  set_test_clock(at(9, 0));
  {
    Clinic k;
    // The stream is opened with a ticket obtained first, and before any action, so that the events
    // of the arrival cannot be missed. Reading up to "hello" makes sure the subscription is live.
    std::string ticket = k.call("POST", "/api/events/ticket", Json::object(), "receptionist").json()["ticket"];
    Client stream(k.s.port());
    stream.send_raw("GET /api/events?ticket=" + ticket + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    stream.read_until("\"hello\"}\n\n", 5000);

    int64_t p = k.patient("Flow");
    int64_t a = k.appt(p, "09:00", {{"doctor_id", k.uid["doctor"]}, {"chair", "2"}});
    ASSERT_EQ(k.act(a, "confirm").status, 200);
    EXPECT_EQ(k.one("SELECT confirmed FROM appointments WHERE id=?", {a})["confirmed"], 1);
    EXPECT_EQ(Clinic::find(k.board(), a)["stage"], "confirmed");

    // An assistant may do this although "confirm" is refused to the same role further down:
    // arriving asks for queue.write, confirming for appointments.write.
    ASSERT_EQ(k.act(a, "arrive", "assistant").status, 200);
    Json q = k.one("SELECT * FROM queue WHERE patient_id=?", {p});
    EXPECT_EQ(q["status"], "waiting");
    EXPECT_EQ(q["arrived_at"], at(9, 0));
    EXPECT_EQ(q["called_at"], nullptr);
    // Doctor and chair are carried over from the appointment, as the request names neither.
    EXPECT_EQ(q["doctor_id"], k.uid["doctor"]);
    EXPECT_EQ(q["chair"], "2");
    EXPECT_EQ(q["date"], kDay);
    EXPECT_EQ(Clinic::find(k.board(), a)["queue_id"], q["id"]);
    // The text read ends with the board event for this visit, so finding the queue event in it
    // shows that both were sent, the queue one first.
    std::string got = stream.read_until("\"board\", \"id\": " + std::to_string(a) + "}}\n\n", 5000);
    EXPECT_NE(got.find("\"type\": \"queue\""), std::string::npos) << got;

    set_test_clock(at(9, 5));
    ASSERT_EQ(k.act(a, "in_chair").status, 200);
    EXPECT_EQ(k.one("SELECT called_at FROM queue WHERE id=?", {q["id"]})["called_at"], at(9, 5));
    set_test_clock(at(9, 7));
    ASSERT_EQ(k.act(a, "in_chair").status, 200);  // already called: the first call time stays
    EXPECT_EQ(k.one("SELECT called_at FROM queue WHERE id=?", {q["id"]})["called_at"], at(9, 5));
    ASSERT_EQ(k.act(a, "done").status, 200);
    Json done = k.one("SELECT * FROM queue WHERE id=?", {q["id"]});
    EXPECT_EQ(done["status"], "completed");
    EXPECT_EQ(done["done_at"], at(9, 7));
    EXPECT_EQ(k.one("SELECT status FROM appointments WHERE id=?", {a})["status"], "done");

    ASSERT_EQ(k.act(a, "reset").status, 200);
    // Reset marks the queue entry as deleted and keeps the row; the board then stops linking to
    // it.
    EXPECT_FALSE(k.one("SELECT deleted_at FROM queue WHERE id=?", {q["id"]})["deleted_at"].is_null());
    EXPECT_EQ(k.one("SELECT status FROM appointments WHERE id=?", {a})["status"], "upcoming");
    EXPECT_EQ(Clinic::find(k.board(), a)["queue_id"], nullptr);

    // Straight into the chair makes an entry already called.
    ASSERT_EQ(k.act(a, "in_chair").status, 200);
    // The entry removed by reset is still in the table for this patient, so the filter on
    // deleted_at is needed to get the new one.
    Json fresh = k.one("SELECT * FROM queue WHERE patient_id=? AND deleted_at IS NULL", {p});
    EXPECT_EQ(fresh["status"], "in_consultation");
    EXPECT_EQ(fresh["called_at"], at(9, 7));
    ASSERT_EQ(k.act(a, "no_show").status, 200);
    Json gone = k.one("SELECT * FROM queue WHERE id=?", {fresh["id"]});
    EXPECT_EQ(gone["status"], "no_show");
    EXPECT_EQ(gone["done_at"], at(9, 7));
    // Accepted straight after a no-show: the visit need not be reset first.
    ASSERT_EQ(k.act(a, "cancel").status, 200);
    EXPECT_EQ(k.one("SELECT status FROM appointments WHERE id=?", {a})["status"], "cancelled");

    auto db = k.s.core().db();
    // Confirm, arrive, in_chair twice, done, reset, in_chair, no_show and cancel make nine. The
    // repeated in_chair is counted although it left the call time alone.
    EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM audit WHERE entity='appointments' AND action LIKE 'board_%'"), 9);
    EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM audit WHERE action='board_arrive' AND entity_id=?", {std::to_string(a)}),
              1);

    // Refusals change nothing.
    std::string before = db->scalar("SELECT COUNT(*) || '/' || TOTAL(confirmed) || '/' || group_concat(status) FROM appointments").get<std::string>();
    EXPECT_EQ(error_of(k.act(a, "confirm", "assistant")), "permission denied: appointments.write");
    EXPECT_EQ(error_of(k.act(a, "arrive", "accountant")), "permission denied: queue.write");
    EXPECT_EQ(error_of(k.act(a, "teleport")), "unknown action");
    EXPECT_EQ(error_of(k.act(99999, "confirm")), "appointment not found");
    // A request without an appointment_id gets the same answer as one with an unknown id.
    EXPECT_EQ(error_of(k.call("POST", "/api/board/action", Json{{"action", "confirm"}})), "appointment not found");
    ASSERT_EQ(k.call("DELETE", "/api/appointments/" + std::to_string(a)).status, 200);
    EXPECT_EQ(error_of(k.act(a, "reset")), "appointment not found");
    EXPECT_EQ(k.call("DELETE", "/api/board").status, 405);
    EXPECT_EQ(k.call("GET", "/api/board/action").status, 405);
    // The delete above comes between the two readings and the count still matches, so a deleted
    // appointment keeps its row and status and is merely hidden from the actions.
    EXPECT_EQ(db->scalar("SELECT COUNT(*) || '/' || TOTAL(confirmed) || '/' || group_concat(status) FROM appointments"),
              before);
  }
  set_test_clock(std::nullopt);
}

// Eight "arrive" clicks at once make one queue entry.
TEST(Board, SimultaneousArrivalsMakeOneQueueEntry) {
  // No fixed clock here, so the visit is dated today from the real one.
  Clinic k;
  int64_t p = k.patient("Rush");
  int64_t a = k.appt(p, "09:00", {{"date", local_date_str(now_ts())}});
  constexpr int kN = 8;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  // The index is captured by value because the loop changes it while threads run. The rest is
  // captured by reference and outlives the threads, which are joined below.
  for (int i = 0; i < kN; ++i)
    threads.emplace_back([&, i] {
      if (k.act(a, "arrive", i % 2 ? "assistant" : "receptionist").status == 200) ++ok;
    });
  // Joining comes first: the count is final only once all threads have ended, and they still use
  // the clinic.
  for (auto& t : threads) t.join();
  // Later clicks succeed too and are not refused as repeats, so staff who click second see no
  // error.
  EXPECT_EQ(ok, kN);
  auto db = k.s.core().db();
  // Counts deleted rows as well, so a duplicate made and then removed would also show up.
  EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM queue"), 1);
}

// The day's columns: visits without a room first, then the rooms in their
// order, then rooms named only by an appointment, sorted; no column without a
// room when every visit has one.
TEST(Board, ColumnsStartWithVisitsWithoutARoom) {
  set_test_clock(at(8, 0));
  {
    Clinic k;
    int64_t p = k.patient("P");
    k.appt(p, "09:00", {{"chair", "3"}});
    k.appt(p, "09:30", {{"chair", "Z"}});
    k.appt(p, "10:00", {{"chair", "A"}});
    // "3" is already one of the six default rooms and is not listed again. "A" comes before "Z"
    // although its visit is later, so the extra names are sorted and not in order of use.
    EXPECT_EQ(k.board()["chairs"], Json::array({"1", "2", "3", "4", "5", "6", "A", "Z"}));
    k.appt(p, "10:30");
    // A chair of blanks is trimmed to empty and joins the visits without a room, instead of
    // opening a column of its own.
    k.appt(p, "11:00", {{"chair", " "}});
    Json day = k.board();
    EXPECT_EQ(day["chairs"], Json::array({"", "1", "2", "3", "4", "5", "6", "A", "Z"}));
    int unassigned = 0;
    for (const Json& a : day["appointments"]) unassigned += a["chair"] == "" ? 1 : 0;
    EXPECT_EQ(unassigned, 2);
  }
  set_test_clock(std::nullopt);
}

// Rooms: six unnamed by default, 1 to 30 stored, doctors checked; a queue
// entry given a room and no doctor takes the room's doctor.
TEST(Board, Rooms) {
  Clinic k;
  Json def = k.call("GET", "/api/board/rooms", std::nullopt, "assistant").json();
  ASSERT_EQ(def["rooms"].size(), 6u);
  EXPECT_EQ(def["rooms"][5], Json({{"id", "6"}, {"name", ""}, {"doctor_id", nullptr}, {"specialty", ""}, {"doctor_name", ""}}));
  EXPECT_EQ(def["chairs"], Json::array({"1", "2", "3", "4", "5", "6"}));
  EXPECT_EQ(k.board()["capacity"], 6);

  // A doctor whose account is marked deleted, to be offered below as the doctor of a room.
  int64_t gone = seed_user(k.s.core(), "u_gone", "doctor", "pass-1234", Json{{"deleted_at", 5}});
  std::string long_name(50, 'x');
  // Each entry tests one rule: a name to trim, a name to shorten with an id sent as text, a
  // deleted doctor, an unreadable id, and an item that is no record. None carries an id, because
  // rooms are numbered by position.
  Json rooms = Json::array({
      {{"name", "  غرفة الأطفال  "}, {"doctor_id", k.uid["doctor"]}, {"specialty", "Pediatric"}},
      {{"name", long_name}, {"doctor_id", std::to_string(k.uid["owner"])}},
      {{"name", "C"}, {"doctor_id", gone}},
      {{"name", "D"}, {"doctor_id", "x1"}},
      "not a record",
  });
  // Saved through the chairs path but read back later from the rooms path, so both must reach the
  // same stored list.
  Reply put = k.call("PUT", "/api/board/chairs", Json{{"rooms", rooms}}, "branch_manager");
  ASSERT_EQ(put.status, 200) << put.body;
  Json got = put.json()["rooms"];
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], Json({{"id", "1"}, {"name", "غرفة الأطفال"}, {"doctor_id", k.uid["doctor"]},
                          {"specialty", "Pediatric"}, {"doctor_name", "Dr doctor"}}));
  // The 50 characters sent are cut to 40 and not refused.
  EXPECT_EQ(got[1]["name"], std::string(40, 'x'));
  EXPECT_EQ(got[1]["doctor_id"], k.uid["owner"]);
  // A doctor who is deleted, or whose id cannot be read, leaves the room without one; the rest of
  // the save goes through.
  EXPECT_EQ(got[2]["doctor_id"], nullptr);
  EXPECT_EQ(got[3]["doctor_id"], nullptr);
  // The item that was no record becomes an unnamed room and is not dropped, which would shift the
  // numbers of any rooms after it.
  EXPECT_EQ(got[4]["name"], "");
  {
    auto c = k.s.core().db();
    EXPECT_NE(get_setting(*c, "rooms").find("غرفة الأطفال"), std::string::npos);  // stored unescaped
    EXPECT_EQ(c->scalar("SELECT detail FROM audit WHERE action='rooms' AND entity='settings'"), "5 rooms");
  }

  // Other chair values in use follow the rooms, sorted.
  int64_t p = k.patient("Q");
  // Stored with blanks around it and listed below as "Z". The chair "2" matches a room and adds
  // nothing to the list.
  k.appt(p, "09:00", {{"chair", " Z "}});
  k.appt(p, "10:00", {{"chair", "A"}});
  k.appt(p, "11:00", {{"chair", "2"}});
  EXPECT_EQ(k.call("GET", "/api/board/rooms").json()["chairs"], Json::array({"1", "2", "3", "4", "5", "A", "Z"}));

  Reply q = k.call("POST", "/api/queue", Json{{"patient_id", p}, {"chair", "1"}}, "receptionist");
  ASSERT_EQ(q.status, 200);
  EXPECT_EQ(k.one("SELECT doctor_id FROM queue WHERE id=?", {q.json()["id"]})["doctor_id"], k.uid["doctor"]);
  // A doctor named in the request wins over the room's own.
  Reply q2 = k.call("POST", "/api/queue", Json{{"patient_id", p}, {"chair", "1"}, {"doctor_id", k.uid["owner"]}});
  EXPECT_EQ(k.one("SELECT doctor_id FROM queue WHERE id=?", {q2.json()["id"]})["doctor_id"], k.uid["owner"]);

  // Refusals.
  Json many = Json::array();
  // One more than the limit of 30.
  for (int i = 0; i < 31; ++i) many.push_back(Json{{"name", "R"}});
  std::string before = k.call("GET", "/api/board/rooms").body;
  // Too many, none, a value that is not a list, and no value at all get the same refusal.
  for (const Json& bad : {Json{{"rooms", many}}, Json{{"rooms", Json::array()}}, Json{{"rooms", "3"}}, Json::object()})
    EXPECT_EQ(error_of(k.call("PUT", "/api/board/rooms", bad)), "between 1 and 30 rooms") << bad.dump();
  // The same list was accepted from a branch manager above, so the refusal here comes from the
  // rights alone.
  EXPECT_EQ(error_of(k.call("PUT", "/api/board/rooms", Json{{"rooms", rooms}}, "receptionist")),
            "permission denied: settings.write");
  EXPECT_EQ(k.call("GET", "/api/board/rooms").body, before);
  // A damaged setting falls back to the six default rooms.
  {
    auto c = k.s.core().db();
    // Written directly, since the API would store a well-formed list. Reading it must not fail,
    // and the five rooms saved earlier are no longer shown.
    set_setting(*c, "rooms", "{broken");
    c->commit();
  }
  EXPECT_EQ(k.call("GET", "/api/board/rooms").json()["rooms"].size(), 6u);
}
