// The appointment book and the waiting queue over real HTTP: every rule of the
// conflict check, edits on the merged row, simultaneous bookings, the queue's
// flow with its stamps, filters and live events.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "clinic/appointments.hpp"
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

// The day the bookings fall on unless a case names another. The queue test sets its clock to the
// same date.
const char kDay[] = "2027-03-10";

// Adds direct database access to the staffed server. Tests write their starting rows here, past
// the checks of the API, and then act through call() as a given role. The patient made in the
// constructor is the one seed() books and the one most requests name.
struct Clinic : test::Staffed {
  int64_t patient = 0;
  Clinic() {
    patient = add_patient("Mona");
  }
  // Phone, age and file number are fixed because the queue test expects to read them back from the
  // list. A trashed patient differs from a live one just by a non-null deleted_at; the value 5
  // itself has no meaning.
  int64_t add_patient(const std::string& name, bool trashed = false) {
    auto c = s.core().db();
    c->exec("INSERT INTO patients(name, phone, age, file_no, created_at, deleted_at) VALUES(?, '0100', '30', 'F-1', 1, ?)",
            {name, trashed ? Json(5) : Json()});
    int64_t id = c->last_id();
    c->commit();
    return id;
  }
  // Holidays are one comma-separated text. The commit comes before the function returns, so that
  // the next request already works with these values.
  void settings(const std::string& start, const std::string& end, const std::string& holidays) {
    auto c = s.core().db();
    set_setting(*c, "work_start", start);
    set_setting(*c, "work_end", end);
    set_setting(*c, "holidays", holidays);
    c->commit();
  }
  // An appointment written straight into the book (the state a case starts from).
  int64_t seed(const Json& a) {
    auto c = s.core().db();
    // The defaults apply to members that are absent, not to odd ones: a duration of 0, an empty
    // time or the time "soon" is stored as given. That is how a case gets a row into the book
    // which the API itself would not have written in that form.
    c->exec("INSERT INTO appointments(patient_id, doctor_id, date, time, duration, chair, status, created_at, deleted_at) "
            "VALUES(?, ?, ?, ?, ?, ?, ?, 1, ?)",
            {patient, a.value("doctor_id", Json()), a.value("date", std::string(kDay)), a.value("time", Json("10:00")),
             a.value("duration", Json(30)), a.value("chair", ""), a.value("status", "upcoming"),
             a.value("deleted_at", Json())});
    int64_t id = c->last_id();
    c->commit();
    return id;
  }
  // The result is dereferenced without a check, so the id must belong to a stored row.
  // Soft-deleted rows are found as well, which the queue test uses to look at deleted_at.
  Json appointment(int64_t id) { return *odx::test::row(s.core(), "appointments", id); }
  Json queue_row(int64_t id) { return *odx::test::row(s.core(), "queue", id); }
};

}  // namespace

// Tests the three parsing helpers without a server, because the booking rules below are built on
// their odd cases.
TEST(AppointmentTimes, MinutesHoursAndDurations) {
  // The reader does arithmetic and leaves range checks to others: "9:60" is 9 * 60 + 60 = 600 and
  // "25:00" is 1500. Empty text means 09:00, which is 540. Blanks around either number are fine,
  // but exactly two groups of plain ASCII digits are needed, so signs, decimals and a third group
  // give no value.
  const std::pair<const char*, std::optional<int>> mins[] = {
      {"", 540},          {"09:00", 540},   {"9:60", 600},     {"0:0", 0},         {"24:00", 1440},
      {" 9 : 30 ", 570},  {"25:00", 1500},  {"9", std::nullopt}, {"9:00:00", std::nullopt},
      {"a:b", std::nullopt}, {":30", std::nullopt}, {"9:", std::nullopt}, {"+9:00", std::nullopt},
      {"9.5:00", std::nullopt}, {"\xd9\xa9:00", std::nullopt},  // Arabic-Indic nine
  };
  for (const auto& [v, want] : mins) EXPECT_EQ(hhmm_mins(v), want) << "'" << v << "'";
  // The limit is on the total, 0 to 1440 minutes, not on each part. "00:1440" therefore passes and
  // "24:01", which is 1441, does not. "-1:60" would add up to 0, but a sign is not read as a
  // number.
  const std::pair<const char*, bool> hours[] = {
      {"", true},      {"09:00", true},  {"00:1440", true}, {"24:00", true}, {"24:01", false},
      {"25:00", false}, {"9", false},    {"-1:60", false},  {"9:00:00", false},
  };
  for (const auto& [v, ok] : hours) EXPECT_EQ(valid_hhmm(v), ok) << "'" << v << "'";

  // Values that cannot be read as a whole number fall back to 30, and so does the number 0. The
  // text "0" is different: it stays 0, which a booking then refuses. Numbers are cut, not rounded,
  // so 30.7 gives 30. Whatever lies outside the range is pinned to -1 or 721, just beyond either
  // end, so that 1e300 cannot overflow an int and the caller needs one range check.
  const std::pair<Json, int> durations[] = {
      {Json(), 30},       {Json(""), 30},     {Json(0), 30},      {Json(0.0), 30},   {Json("abc"), 30},
      {Json("45.5"), 30}, {Json(true), 30},   {Json::array(), 30}, {Json(45), 45},   {Json(30.7), 30},
      {Json(" 60 "), 60}, {Json("0"), 0},     {Json(-15), -1},    {Json("-15"), -1}, {Json(720), 720},
      {Json(721), 721},   {Json(1e300), 721}, {Json("99999999999999999999"), 721}, {Json(-1e300), -1},
  };
  for (const auto& [v, want] : durations) EXPECT_EQ(appt_duration(v), want) << v.dump();
}

// Each case starts from an empty book with the given settings and existing
// bookings ("#$0", "#$1" in the expected text stand for their ids).
TEST(AppointmentConflicts, EveryRuleInOrderOverHttp) {
  // One server is shared by the whole table; the loop resets the book and the settings before each
  // case, so the cases do not depend on their order.
  Clinic k;
  struct Case {
    const char* what;
    // Seeded in the order listed, and that order decides which booking an error names. With 10:30
    // stored first and 10:00 for 60 minutes second, a new 10:40 overlaps both, and the first one
    // stored is named although it starts later. In "doctor before chair" the first booking shares
    // the chair and the second the doctor; the answer is the chair, so bookings are gone through
    // one by one, and doctor comes before chair only within the same booking.
    std::vector<Json> existing;
    Json body;  // patient_id and date are added unless given
    // The end of a booking may touch the closing time: 20:30 plus 30 minutes is 21:00 and passes,
    // 20:31 ends at 21:01 and does not. In the same way 720 minutes from 09:00 end exactly at
    // 21:00. Rule breaches give 400 and overlaps give 409.
    int status;
    std::string error;
    // An owner may force a booking past hours and holidays, so the cases about who can force name
    // their role explicitly.
    std::string role = "owner";
    // Opening time, closing time and holidays, in the order settings() takes them.
    std::vector<std::string> hours = {"09:00", "21:00", ""};
  } cases[] = {
      {"doctor must be an id", {}, {{"doctor_id", "abc"}, {"time", "10:00"}}, 400, "invalid doctor"},
      {"doctor checked before status", {}, {{"doctor_id", "3x"}, {"status", "cancelled"}}, 400, "invalid doctor"},
      {"doctor as a boolean", {}, {{"doctor_id", true}}, 400, "invalid doctor"},
      {"doctor as digits with blanks", {}, {{"doctor_id", " 7 "}, {"time", "10:00"}}, 200, ""},
      {"cancelled is never checked", {}, {{"time", "23:00"}, {"status", "cancelled"}}, 200, ""},
      {"no-show is never checked", {}, {{"time", "06:00"}, {"status", "no_show"}}, 200, ""},
      {"no date, no check", {}, {{"date", ""}, {"time", "23:30"}}, 200, ""},
      {"closing edge accepted", {}, {{"time", "20:30"}}, 200, ""},
      {"one minute past closing", {}, {{"time", "20:31"}}, 400, "appointment outside working hours (09:00-21:00)"},
      {"before opening", {}, {{"time", "08:59"}}, 400, "appointment outside working hours (09:00-21:00)"},
      {"owner forces after hours", {}, {{"time", "21:00"}, {"force", true}}, 200, ""},
      {"branch manager forces", {}, {{"time", "21:00"}, {"force", true}}, 200, "", "branch_manager"},
      {"reception cannot force", {}, {{"time", "21:00"}, {"force", true}}, 400,
       "appointment outside working hours (09:00-21:00)", "receptionist"},
      {"doctor cannot force", {}, {{"time", "21:00"}, {"force", true}}, 400,
       "appointment outside working hours (09:00-21:00)", "doctor"},
      {"clinic's own hours named", {}, {{"time", "09:30"}}, 400, "appointment outside working hours (10:00-18:00)",
       "owner", {"10:00", "18:00", ""}},
      {"malformed hours fall back", {}, {{"time", "21:00"}}, 400, "appointment outside working hours (09:00-21:00)",
       "owner", {"25:00", "18:00", ""}},
      {"open all day", {}, {{"time", "23:30"}}, 200, "", "owner", {"00:00", "24:00", ""}},
      {"holiday among blanks", {}, {{"time", "10:00"}}, 400, "clinic holiday - booking blocked", "owner",
       {"09:00", "21:00", " 2027-03-09 , ,2027-03-10,"}},
      {"hours before holidays", {}, {{"time", "22:00"}}, 400, "appointment outside working hours (09:00-21:00)",
       "owner", {"09:00", "21:00", "2027-03-10"}},
      {"owner forces a holiday", {}, {{"time", "10:00"}, {"force", true}}, 200, "", "owner",
       {"09:00", "21:00", "2027-03-10"}},
      {"duration text is 30", {}, {{"time", "20:30"}, {"duration", "abc"}}, 200, ""},
      {"duration null is 30", {}, {{"time", "20:30"}, {"duration", nullptr}}, 200, ""},
      {"duration 0 is 30", {}, {{"time", "20:30"}, {"duration", 0}}, 200, ""},
      {"duration text 0 refused", {}, {{"time", "10:00"}, {"duration", "0"}}, 400, "invalid appointment duration"},
      {"negative duration refused", {}, {{"time", "10:00"}, {"duration", -15}}, 400, "invalid appointment duration"},
      {"duration 721 refused", {}, {{"time", "09:00"}, {"duration", 721}}, 400, "invalid appointment duration"},
      {"duration 720 fills the day", {}, {{"time", "09:00"}, {"duration", 720}}, 200, ""},
      {"duration checked before hours", {}, {{"time", "23:00"}, {"duration", 800}}, 400, "invalid appointment duration"},
      {"touching ends do not overlap", {{{"doctor_id", 3}, {"time", "10:00"}}}, {{"doctor_id", 3}, {"time", "10:30"}},
       200, ""},
      {"ending where the other starts", {{{"doctor_id", 3}, {"time", "10:30"}}}, {{"doctor_id", 3}, {"time", "10:00"}},
       200, ""},
      {"same doctor overlapping", {{{"doctor_id", 3}, {"time", "10:00"}}}, {{"doctor_id", 3}, {"time", "10:15"}}, 409,
       "appointment conflict: doctor already booked (appointment #$0)"},
      {"doctor id as text and with zeros", {{{"doctor_id", 3}, {"time", "10:00"}}}, {{"doctor_id", "03"}, {"time", "10:00"}},
       409, "appointment conflict: doctor already booked (appointment #$0)"},
      {"long booking covers a later start", {{{"doctor_id", 3}, {"time", "10:00"}, {"duration", 120}}},
       {{"doctor_id", 3}, {"time", "11:45"}}, 409, "appointment conflict: doctor already booked (appointment #$0)"},
      {"stored zero duration counts 30", {{{"doctor_id", 3}, {"time", "10:00"}, {"duration", 0}}},
       {{"doctor_id", 3}, {"time", "10:29"}}, 409, "appointment conflict: doctor already booked (appointment #$0)"},
      {"first overlapping booking named",
       {{{"doctor_id", 3}, {"time", "10:30"}}, {{"doctor_id", 3}, {"time", "10:00"}, {"duration", 60}}},
       {{"doctor_id", 3}, {"time", "10:40"}}, 409, "appointment conflict: doctor already booked (appointment #$0)"},
      {"doctor before chair",
       {{{"doctor_id", 4}, {"time", "10:00"}, {"chair", "1"}}, {{"doctor_id", 3}, {"time", "10:00"}, {"chair", "2"}}},
       {{"doctor_id", 3}, {"time", "10:00"}, {"chair", "1"}}, 409, "appointment conflict: chair already booked (appointment #$0)"},
      {"same doctor same chair names the doctor", {{{"doctor_id", 3}, {"time", "10:00"}, {"chair", "1"}}},
       {{"doctor_id", 3}, {"time", "10:00"}, {"chair", "1"}}, 409,
       "appointment conflict: doctor already booked (appointment #$0)"},
      {"two doctors one chair", {{{"doctor_id", 3}, {"time", "10:00"}, {"chair", "2"}}},
       {{"doctor_id", 4}, {"time", "10:10"}, {"chair", " 2 "}}, 409,
       "appointment conflict: chair already booked (appointment #$0)"},
      {"chair given as a number", {{{"doctor_id", 3}, {"time", "10:00"}, {"chair", "2"}}},
       {{"time", "10:10"}, {"chair", 2}}, 409, "appointment conflict: chair already booked (appointment #$0)"},
      {"two doctors two chairs", {{{"doctor_id", 3}, {"time", "10:00"}, {"chair", "1"}}},
       {{"doctor_id", 4}, {"time", "10:00"}, {"chair", "2"}}, 200, ""},
      {"no doctor no chair never conflicts", {{{"doctor_id", 3}, {"time", "10:00"}, {"chair", "1"}}, {{"time", "10:00"}}},
       {{"time", "10:00"}}, 200, ""},
      {"unassigned booking is no doctor's", {{{"time", "10:00"}}}, {{"doctor_id", 3}, {"time", "10:00"}}, 200, ""},
      {"empty time is 09:00", {{{"doctor_id", 3}, {"time", "09:00"}}}, {{"doctor_id", 3}, {"time", ""}}, 409,
       "appointment conflict: doctor already booked (appointment #$0)"},
      {"stored empty time is 09:00", {{{"doctor_id", 3}, {"time", ""}}}, {{"doctor_id", 3}, {"time", "09:15"}}, 409,
       "appointment conflict: doctor already booked (appointment #$0)"},
      {"stored unreadable time is skipped", {{{"doctor_id", 3}, {"time", "soon"}}}, {{"doctor_id", 3}, {"time", "09:00"}},
       200, ""},
      {"force never lifts an overlap", {{{"doctor_id", 3}, {"time", "10:00"}}},
       {{"doctor_id", 3}, {"time", "10:00"}, {"force", true}}, 409,
       "appointment conflict: doctor already booked (appointment #$0)"},
      {"cancelled, missed and deleted bookings free the slot",
       {{{"doctor_id", 3}, {"status", "cancelled"}}, {{"doctor_id", 3}, {"status", "no_show"}},
        {{"doctor_id", 3}, {"deleted_at", 9}}},
       {{"doctor_id", 3}, {"time", "10:00"}}, 200, ""},
      {"other days do not count", {{{"doctor_id", 3}, {"date", "2027-03-11"}}}, {{"doctor_id", 3}, {"time", "10:00"}},
       200, ""},
      {"a done booking still holds its slot", {{{"doctor_id", 3}, {"status", "done"}}},
       {{"doctor_id", 3}, {"time", "10:00"}}, 409, "appointment conflict: doctor already booked (appointment #$0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // The inner scope lets go of this connection before the settings are written and the request
      // is sent.
      auto db = k.s.core().db();
      db->exec("DELETE FROM appointments");
      db->commit();
    }
    k.settings(c.hours[0], c.hours[1], c.hours[2]);
    std::vector<int64_t> ids;
    // The ids are kept in seeding order, so ids[0] is the booking that "#$0" stands for.
    for (const Json& e : c.existing) ids.push_back(k.seed(e));
    Json body = c.body;
    // Filled in when absent, not when empty: the case with an empty date must reach the server
    // with that empty date, since it tests that an undated booking is not checked.
    if (!body.contains("patient_id")) body["patient_id"] = k.patient;
    if (!body.contains("date")) body["date"] = kDay;
    Reply r = k.call("POST", "/api/appointments", body, c.role);
    std::string want = c.error;
    for (size_t i = 0; i < ids.size(); ++i) {
      // The closing bracket belongs to the mark, so that "#$1)" could not match the beginning of
      // "#$10)". With a first id of 41, "(appointment #$0)" turns into "(appointment #41)".
      std::string mark = "#$" + std::to_string(i) + ")";
      if (auto p = want.find(mark); p != std::string::npos) want.replace(p, mark.size(), "#" + std::to_string(ids[i]) + ")");
    }
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(error_of(r), want);
    // A refused booking leaves the book as it was.
    auto db = k.s.core().db();
    // Counts rows of any state, cancelled and soft-deleted ones too. The case with three freed
    // slots must therefore end with 3 + 1 = 4 rows, and a refused case with just the seeded ones.
    EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM appointments").get<int64_t>(),
              static_cast<int64_t>(ids.size()) + (c.status == 200 ? 1 : 0));
  }
}

TEST(Appointments, CreateStoresNormalisedValuesAndListsTheBook) {
  Clinic k;
  // Live for now, because a booking needs a live patient. It is trashed further down, after its
  // appointment has been stored.
  int64_t gone = k.add_patient("Gone");
  // Starts from a valid patient and day and lets the case overwrite single members, so each
  // refusal below comes from the one value it changes.
  auto post = [&](const Json& extra) {
    Json b = {{"patient_id", k.patient}, {"date", kDay}};
    b.update(extra);
    return k.call("POST", "/api/appointments", b, "receptionist");
  };
  // Each member arrives in a loose form: a time without leading zeros, a duration that is no
  // number, a doctor id as text with a leading zero, and a chair as a number. The checks that
  // follow show the one form in which each is stored.
  Reply a = post({{"time", "9:5"}, {"duration", "abc"}, {"doctor_id", "0" + std::to_string(k.uid["doctor"])},
                  {"reason", "ألم"}, {"chair", 2}});
  ASSERT_EQ(a.status, 200) << a.body;
  Json row = k.appointment(a.json()["id"]);
  EXPECT_EQ(row["time"], "09:05");
  EXPECT_EQ(row["duration"], 30);
  // Stored as a number even though it was sent as text, so that a comparison with other bookings
  // of this doctor works.
  EXPECT_EQ(row["doctor_id"], k.uid["doctor"]);
  EXPECT_EQ(row["chair"], "2");
  EXPECT_EQ(row["status"], "upcoming");
  EXPECT_EQ(row["reason"], "ألم");
  // The patient id may be text as well, and the fraction of the duration is dropped.
  Reply b = post({{"time", "11:00"}, {"duration", 30.7}, {"patient_id", std::to_string(gone)}});
  ASSERT_EQ(b.status, 200) << b.body;
  EXPECT_EQ(k.appointment(b.json()["id"])["duration"], 30);
  EXPECT_EQ(k.appointment(b.json()["id"])["patient_id"], gone);
  // Booked for the day before and deleted later, so this appointment would head the list if
  // deleted ones were still shown.
  Reply c = post({{"time", "10:00"}, {"date", "2027-03-09"}});
  ASSERT_EQ(c.status, 200) << c.body;

  // Refusals of what the book cannot hold.
  const std::pair<Json, std::string> bad[] = {
      {{{"patient_id", 999}}, "patient not found"},
      {{{"patient_id", nullptr}}, "patient not found"},
      {{{"date", "2027-02-30"}}, "invalid date"},
      {{{"date", "10/03/2027"}}, "invalid date"},
      {{{"time", "9"}}, "invalid time"},
      {{{"time", "9:75"}}, "invalid time"},
      {{{"time", "24:00"}}, "invalid time"},
      {{{"status", "Cancelled"}}, "bad status"},
      {{{"reason", Json::array()}}, "reason must be text"},
  };
  // "24:00" is worth noting: it is valid as a closing time in the settings, but no appointment can
  // start then.
  for (const auto& [extra, msg] : bad) {
    Reply r = post(extra);
    EXPECT_EQ(r.status, 400) << extra.dump();
    EXPECT_EQ(error_of(r), msg) << extra.dump();
  }
  // Leaving the patient out gives the same answer as an unknown or null one.
  Json missing = k.call("POST", "/api/appointments", Json{{"date", kDay}}).json();
  EXPECT_EQ(missing["error"], "patient not found");

  // The whole live book, by date then time, with names also of trashed patients.
  {
    auto db = k.s.core().db();
    // Trashing a patient does not remove the appointment from the book, and the list must still be
    // able to show the name.
    db->exec("UPDATE patients SET deleted_at = 7 WHERE id = ?", {gone});
    db->commit();
  }
  // A doctor may delete too, and the reply says that the row was marked and not removed.
  Reply d = k.call("DELETE", "/api/appointments/" + std::to_string(c.json()["id"].get<int64_t>()), std::nullopt, "doctor");
  EXPECT_EQ(d.body, R"({"ok": true, "soft_deleted": true})");
  Json list = k.call("GET", "/api/appointments", std::nullopt, "assistant").json()["appointments"];
  // Three were booked and one deleted. The two left come in order of time, 09:05 before 11:00.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["time"], "09:05");
  EXPECT_EQ(list[0]["patient_name"], "Mona");
  EXPECT_EQ(list[1]["patient_name"], "Gone");
  EXPECT_TRUE(list[0].contains("created_at") && list[0].contains("deleted_at"));
  EXPECT_EQ(k.call("DELETE", "/api/appointments/9999").status, 404);
  // A single appointment cannot be fetched, but its path exists for other methods, hence 405 and
  // not 404.
  EXPECT_EQ(k.call("GET", "/api/appointments/1").status, 405);

  auto db = k.s.core().db();
  // The refused bookings and the delete of an unknown id leave no entry. The inner query sorts by
  // id first, so that the actions are joined in the order they happened.
  EXPECT_EQ(db->scalar("SELECT group_concat(action) FROM (SELECT action FROM audit WHERE entity = 'appointments' ORDER BY id)"),
            "create,create,create,soft_delete");
}

// An edit sends a few members; the server lays them over the stored row and checks the result as
// if it were booked anew. Most steps below send one member and depend on the stored ones for the
// outcome.
TEST(Appointments, EditsAreCheckedOnTheMergedRow) {
  Clinic k;
  int64_t doc = k.uid["doctor"];
  // With the default 30 minutes this one holds 10:00 to 10:30 and the next 11:00 to 11:30, both
  // for the same doctor.
  int64_t first = k.seed({{"doctor_id", doc}, {"time", "10:00"}});
  int64_t moving = k.seed({{"doctor_id", doc}, {"time", "11:00"}});
  auto put = [&](int64_t id, const Json& b, const std::string& role = "receptionist") {
    return k.call("PUT", "/api/appointments/" + std::to_string(id), b, role);
  };
  // Moving an appointment within its own slot never collides with itself.
  EXPECT_EQ(put(moving, {{"time", "11:15"}}).status, 200);
  // The body has neither doctor nor duration. The stored ones make it 10:20 to 10:50 for the same
  // doctor, which runs into the first booking's last ten minutes.
  Reply clash = put(moving, {{"time", "10:20"}});
  EXPECT_EQ(clash.status, 409);
  EXPECT_EQ(error_of(clash), "appointment conflict: doctor already booked (appointment #" + std::to_string(first) + ")");
  EXPECT_EQ(k.appointment(moving)["time"], "11:15");  // the refusal changed nothing

  // Hours changed since booking: "done" is checked again, "cancelled" never.
  k.settings("12:00", "20:00", "");
  // No time is sent, yet the stored 10:00 now lies before opening, so marking it done is refused.
  // Cancelling the same row just below goes through.
  Reply done = put(first, {{"status", "done"}});
  EXPECT_EQ(done.status, 400);
  EXPECT_EQ(error_of(done), "appointment outside working hours (12:00-20:00)");
  EXPECT_EQ(put(first, {{"status", "cancelled"}}).status, 200);
  EXPECT_EQ(k.appointment(first)["status"], "cancelled");
  // The hours are back to normal, so 11:15 is fine again and the holiday is the rule left to
  // break.
  k.settings("09:00", "21:00", kDay);
  EXPECT_EQ(error_of(put(moving, {{"status", "done"}})), "clinic holiday - booking blocked");
  // Force lets the owner past the holiday. It is sent with the edit and does not need a change of
  // date or time.
  EXPECT_EQ(put(moving, {{"status", "done"}, {"force", true}}, "owner").status, 200);
  // The edits that follow come from a receptionist, who cannot force, so the holiday has to be
  // gone.
  k.settings("09:00", "21:00", "");

  // Only the members sent are written, normalised as on create.
  ASSERT_EQ(put(moving, {{"duration", "45"}, {"reason", "follow-up"}}).status, 200);
  // The row now runs from 11:15 for 45 minutes. Time and status were not sent and must be what
  // they were, and the duration sent as text is stored as a number.
  Json row = k.appointment(moving);
  EXPECT_EQ(row["duration"], 45);
  EXPECT_EQ(row["time"], "11:15");
  EXPECT_EQ(row["status"], "done");

  // The patient may change only to a live one.
  int64_t trashed = k.add_patient("Trashed", true);
  // Unlike an existing booking, which outlives its patient's removal, a new link to a trashed
  // patient is refused.
  EXPECT_EQ(error_of(put(moving, {{"patient_id", trashed}})), "patient not found");
  int64_t other = k.add_patient("Other");
  EXPECT_EQ(put(moving, {{"patient_id", other}}).status, 200);
  EXPECT_EQ(k.appointment(moving)["patient_id"], other);

  // Missing records are not found; a trashed one may still be corrected.
  Reply none = put(9999, {{"status", "done"}});
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(error_of(none), "not found");
  // After this soft delete the row still accepts a correction, but the checks on its values still
  // hold: an unknown status is refused as before.
  ASSERT_EQ(k.call("DELETE", "/api/appointments/" + std::to_string(moving)).status, 200);
  EXPECT_EQ(put(moving, {{"reason", "fixed"}}).status, 200);
  EXPECT_EQ(put(moving, {{"status", "maybe"}}).status, 400);
  // An assistant may read the book but not change it.
  EXPECT_EQ(put(moving, {{"reason", "x"}}, "assistant").status, 403);

  auto db = k.s.core().db();
  // The six edits that went through: the move to 11:15, the cancellation, the forced "done", the
  // duration with its reason, the new patient, and the correction after the delete. Refused edits
  // are not recorded.
  EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM audit WHERE entity = 'appointments' AND action = 'update'"), 6);
}

// Looking for a conflict and storing the booking have to happen as one step. If two requests could
// both look before either stores, both would find the slot free and the doctor would be booked
// twice.
TEST(Appointments, SimultaneousBookingsOfOneSlotLetExactlyOneThrough) {
  Clinic k;
  constexpr int kN = 8;
  // Different patients and rooms, one doctor: only the doctor can collide.
  std::vector<int64_t> patients;
  // Added before the threads start, so the bookings are the only writes that compete.
  for (int i = 0; i < kN; ++i) patients.push_back(k.add_patient("P" + std::to_string(i)));
  // Atomic because the threads count at the same time. The third counter keeps any answer other
  // than 200 or 409 from being mistaken for a conflict.
  std::atomic<int> ok{0}, conflict{0}, other{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kN; ++i)
    threads.emplace_back([&, i] {
      // The loop index is captured by value, since the loop moves on while the thread runs. It
      // gives each request its own patient and chair, which leaves the doctor as the one thing
      // they share.
      Reply r = k.call("POST", "/api/appointments",
                       Json{{"patient_id", patients[i]}, {"doctor_id", k.uid["doctor"]}, {"date", kDay},
                            {"time", "12:00"}, {"chair", std::to_string(i)}},
                       i % 2 ? "receptionist" : "doctor");
      (r.status == 200 ? ok : r.status == 409 ? conflict : other)++;
    });
  // The counters are final only once each thread has ended.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(conflict, kN - 1);
  // Losing the race must look like an ordinary conflict, not like a server error.
  EXPECT_EQ(other, 0);
  auto db = k.s.core().db();
  // The table agrees with the replies: the seven refused bookings left no row.
  EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM appointments"), 1);
}

TEST(Queue, FlowStampsFiltersAndLiveEvents) {
  // Ten in the morning, local time, on kDay. Later steps add seconds to this, which keeps the
  // whole test within the same day.
  int64_t t0 = local_midnight(2027, 3, 10) + 10 * 3600;
  // Set before the clinic is built, so that sessions, ticket and stamps are all made on the test
  // clock.
  set_test_clock(t0);
  {
    Clinic k;
    // Reception's screen listens to the live stream.
    std::string ticket = k.call("POST", "/api/events/ticket", Json::object(), "receptionist").json()["ticket"];
    Client stream(k.s.port());
    // The ticket is used while the clock still stands at t0; it lasts a minute, and the steps
    // below move the clock on by more than that.
    stream.send_raw("GET /api/events?ticket=" + ticket + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // Waiting for the hello frame does two jobs: the stream is known to be open before the first
    // change is made, and what is read at the end begins with the first queue event.
    stream.read_until("\"hello\"}\n\n", 5000);

    int64_t doc = k.uid["doctor"];
    // The owner's id serves as the second doctor, so one entry belongs to somebody other than the
    // doctor who looks at the queue later.
    int64_t other_doc = k.uid["owner"];
    auto add = [&](const Json& b, const std::string& role = "receptionist") {
      Json body = {{"patient_id", k.patient}};
      // add({}) passes a null value, not an empty object, and merging null would throw.
      if (b.is_object()) body.update(b);
      return k.call("POST", "/api/queue", body, role);
    };
    Reply mine = add({{"doctor_id", doc}, {"reason", "pain"}, {"status", "waiting"}});
    ASSERT_EQ(mine.status, 200) << mine.body;
    int64_t q1 = mine.json()["id"];
    // The clock moves a minute between arrivals, so the order by arrival is clear.
    set_test_clock(t0 + 60);
    int64_t q2 = add({{"doctor_id", std::to_string(other_doc)}}, "assistant").json()["id"];
    set_test_clock(t0 + 120);
    int64_t q3 = add({{"chair", 3}}).json()["id"];  // unassigned

    Json r1 = k.queue_row(q1);
    EXPECT_EQ(r1["status"], "waiting");
    EXPECT_EQ(r1["date"], "2027-03-10");
    // Arrival is the server's time at the moment of adding, and the date of the entry comes from
    // the same clock.
    EXPECT_EQ(r1["arrived_at"], t0);
    EXPECT_EQ(r1["called_at"], nullptr);
    // Sent as text, stored as a number, as with appointments.
    EXPECT_EQ(k.queue_row(q2)["doctor_id"], other_doc);
    EXPECT_EQ(k.queue_row(q3)["chair"], "3");
    EXPECT_EQ(k.queue_row(q3)["status"], "waiting");  // the default

    // Refusals.
    EXPECT_EQ(error_of(add({{"status", "arrived"}})), "bad status");
    // The queue takes live patients only, so the trashed one is refused like an unknown one.
    EXPECT_EQ(error_of(add({{"patient_id", k.add_patient("T", true)}})), "patient not found");
    EXPECT_EQ(error_of(add({{"doctor_id", "dr"}})), "invalid doctor");
    // The body would be fine for reception; it is the role that is refused.
    EXPECT_EQ(add({}, "accountant").status, 403);

    // Called twice: the second call moves called_at; closing stamps done_at.
    auto set = [&](int64_t id, const Json& status, const std::string& role = "doctor") {
      // Takes the status as a JSON value so that a null can be sent as well.
      return k.call("PUT", "/api/queue/" + std::to_string(id), Json{{"status", status}}, role);
    };
    set_test_clock(t0 + 300);
    EXPECT_EQ(set(q1, "called").status, 200);
    EXPECT_EQ(k.queue_row(q1)["called_at"], t0 + 300);
    set_test_clock(t0 + 400);
    EXPECT_EQ(set(q1, "called").status, 200);
    EXPECT_EQ(k.queue_row(q1)["called_at"], t0 + 400);
    set_test_clock(t0 + 500);
    EXPECT_EQ(set(q1, "in_consultation").status, 200);
    // Going into consultation moves called_at just as a call does, so after this step it holds t0
    // + 500 and no longer t0 + 400.
    EXPECT_EQ(k.queue_row(q1)["called_at"], t0 + 500);
    set_test_clock(t0 + 900);
    EXPECT_EQ(set(q1, "completed").status, 200);
    Json done = k.queue_row(q1);
    // Completing sets done_at and leaves called_at alone, so the consultation can be read off as
    // 900 - 500 = 400 seconds.
    EXPECT_EQ(done["done_at"], t0 + 900);
    EXPECT_EQ(done["called_at"], t0 + 500);
    // Any status may follow any other.
    EXPECT_EQ(set(q1, "waiting").status, 200);
    // Going back to waiting does not clear the earlier stamp.
    EXPECT_EQ(k.queue_row(q1)["done_at"], t0 + 900);
    EXPECT_EQ(error_of(set(q1, "gone")), "bad status");
    EXPECT_EQ(error_of(set(q1, nullptr)), "bad status");
    EXPECT_EQ(set(9999, "called").status, 404);

    // What each sees: a doctor their own and unassigned arrivals, by arrival.
    auto ids = [&](const std::string& role, const std::string& q = "") {
      // Returns the ids in the order the server lists them, so the comparisons check the sorting
      // as well as the filter.
      std::vector<int64_t> out;
      Json reply = k.call("GET", "/api/queue" + q, std::nullopt, role).json();
      for (const Json& e : reply["queue"]) out.push_back(e["id"]);
      return out;
    };
    EXPECT_EQ(ids("owner"), (std::vector<int64_t>{q1, q2, q3}));
    // The second entry is missing here because it is assigned to the owner; the unassigned third
    // one is shown.
    EXPECT_EQ(ids("doctor"), (std::vector<int64_t>{q1, q3}));
    Json first = k.call("GET", "/api/queue", std::nullopt, "doctor").json()["queue"][0];
    EXPECT_EQ(first["patient_name"], "Mona");
    EXPECT_EQ(first["patient_phone"], "0100");
    EXPECT_EQ(first["patient_age"], "30");
    EXPECT_EQ(first["patient_file_no"], "F-1");
    // The days on either side are empty, so the filter takes exactly the one day asked for.
    EXPECT_EQ(ids("owner", "?date=2027-03-09"), std::vector<int64_t>{});
    EXPECT_EQ(ids("owner", "?date=2027-03-10"), (std::vector<int64_t>{q1, q2, q3}));
    EXPECT_EQ(ids("owner", "?date=2027-03-11"), std::vector<int64_t>{});
    // A date in another order is refused instead of giving an empty list, which would look like a
    // day without patients.
    EXPECT_EQ(k.call("GET", "/api/queue?date=10-03-2027").status, 400);

    // Removal is soft and unaudited; a trashed patient's entries disappear.
    // (A receptionist's removal waits for approval; a branch manager's is done at once.)
    Reply gone = k.call("DELETE", "/api/queue/" + std::to_string(q2), std::nullopt, "branch_manager");
    EXPECT_EQ(gone.body, R"({"ok": true, "soft_deleted": true})");
    // The row is still there, marked as deleted.
    EXPECT_NE(k.queue_row(q2)["deleted_at"], nullptr);
    {
      auto db = k.s.core().db();
      // The first and third entries are not touched themselves. They vanish from the list because
      // their patient is trashed.
      db->exec("UPDATE patients SET deleted_at = 1 WHERE id = ?", {k.patient});
      db->commit();
    }
    EXPECT_EQ(ids("owner"), std::vector<int64_t>{});

    auto db = k.s.core().db();
    // Three additions and five status changes. The removal is absent, and so are the refused
    // calls.
    EXPECT_EQ(db->scalar("SELECT group_concat(action) FROM (SELECT action FROM audit WHERE entity = 'queue' ORDER BY id)"),
              "queue_add,queue_add,queue_add,queue_called,queue_called,queue_in_consultation,queue_completed,"
              "queue_waiting");

    // The stream carried each change, in order.
    std::string q = "data: {\"type\": \"queue\", \"payload\": ";
    // Builds the full expected text, frame by frame, because the comparison is meant to catch an
    // event that is missing, doubled or out of order.
    std::string want = q + "{\"action\": \"add\", \"id\": " + std::to_string(q1) + "}}\n\n" + q +
                       "{\"action\": \"add\", \"id\": " + std::to_string(q2) + "}}\n\n" + q +
                       "{\"action\": \"add\", \"id\": " + std::to_string(q3) + "}}\n\n";
    // The five status changes that succeeded. The two bad statuses and the unknown id must not
    // have reached the stream.
    for (const char* s : {"called", "called", "in_consultation", "completed", "waiting"})
      want += q + "{\"action\": \"status\", \"id\": " + std::to_string(q1) + ", \"status\": \"" + s + "\"}}\n\n";
    want += q + "{\"action\": \"remove\", \"id\": " + std::to_string(q2) + "}}\n\n";
    // The removal is the last event expected, so reading up to its frame collects everything
    // before it.
    std::string got = stream.read_until("\"remove\", \"id\": " + std::to_string(q2) + "}}\n\n", 5000);
    for (size_t p; (p = got.find(": heartbeat\n\n")) != std::string::npos;) got.erase(p, 14);
    EXPECT_EQ(got, want);
  }
  // Real time comes back after the inner scope has ended, when clinic and stream are gone and
  // nothing can stamp with a mix of both clocks.
  set_test_clock(std::nullopt);
}
