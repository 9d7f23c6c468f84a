// The patient file over real HTTP: roles, medical privacy, file numbers,
// search, trash, and what reaches the disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "clinic/patients.hpp"
#include "core/clock.hpp"
#include "support/api.hpp"
#include "support/staff.hpp"
#include "support/test_server.hpp"

using namespace odx;
using odx::test::Api;
using odx::test::seed_session;
using odx::test::seed_user;
using odx::test::TestServer;

namespace {

// Sends patient requests over HTTP under a chosen role's token and judges the answers by status,
// exact error text and what a later read or a direct database query shows. The helpers cover the
// common path: create gives the id, which the tests build into later paths for get, PUT, DELETE
// and restore. Each test starts its own Clinic, but the steps inside a test share its records.
// Table rows and single calls therefore often depend on what earlier ones left behind, and
// reordering them changes the expected values.
struct Clinic : test::Staffed {
  // A refusal is recorded as a failure without stopping the test; the id is 0 when the answer
  // object carries none.
  int64_t create(const Json& body, const std::string& role = "owner") {
    auto r = api.call("POST", "/api/patients", body, tok[role]);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json().value("id", int64_t{0});
  }
  // Any status but 200 comes back as a bare number in place of the record, so a test can compare
  // the result with Json(404).
  Json get(int64_t id, const std::string& role = "owner") {
    auto r = api.call("GET", "/api/patients/" + std::to_string(id), std::nullopt, tok[role]);
    return r.status == 200 ? r.json()["patient"] : Json(r.status);
  }
  // The query goes out as written, including its leading "?", so the caller must percent-encode
  // whatever needs it.
  Json list(const std::string& query, const std::string& role = "owner") {
    return api.call("GET", "/api/patients" + query, std::nullopt, tok[role]).json()["patients"];
  }
};

// Keeps the order of the list, so comparing the result also checks how the list is sorted.
std::vector<std::string> names(const Json& patients) {
  std::vector<std::string> out;
  for (const auto& p : patients) out.push_back(p["name"]);
  return out;
}

}  // namespace

// Each role in turn creates a patient, reads the shared one, then tries to edit it. The order of
// the rows matters, because a permitted edit changes what the next role should read.
TEST(Patients, RolesCreateReadAndEdit) {
  Clinic k;
  struct Case {
    std::string role;
    int create;            // POST with a medical history
    bool sees_medical;     // reads history and notes in clear
    int edit_medical;      // PUT allergies
    // Error expected from the edit; empty where the edit is allowed.
    std::string refusal;
  } cases[] = {
      {"owner", 200, true, 200, ""},
      {"doctor", 200, true, 200, ""},
      {"branch_manager", 200, true, 200, ""},
      {"receptionist", 200, false, 403, "reception cannot edit medical fields: allergies"},
      {"assistant", 403, false, 403, "permission denied: patients.write"},
      {"accountant", 403, false, 403, "permission denied: patients.write"},
  };
  int64_t base = k.create({{"name", "Base"}, {"allergies", "penicillin"}, {"notes", "anxious"}});
  std::string allergies = "penicillin";  // as the last permitted edit left it
  for (const auto& c : cases) {
    auto r = k.api.call("POST", "/api/patients",
                        Json{{"name", "P " + c.role}, {"phone", "0100"}, {"allergies", "latex"}, {"notes", "n"}},
                        k.tok[c.role]);
    EXPECT_EQ(r.status, c.create) << c.role << r.body;
    if (c.create == 403) {
      EXPECT_EQ(r.json()["error"], "permission denied: patients.write");
    }

    // Read before this role's own edit, so the doctor's row expects "latex owner" from the row
    // above. Restricted roles get the fields as empty text with medical_restricted set, not a
    // refusal.
    Json p = k.get(base, c.role);
    EXPECT_EQ(p["allergies"], c.sees_medical ? allergies : "") << c.role;
    EXPECT_EQ(p["notes"], c.sees_medical ? "anxious" : "") << c.role;
    EXPECT_EQ(p["medical_restricted"], !c.sees_medical) << c.role;
    EXPECT_EQ(p["name"], "Base");

    auto e = k.api.call("PUT", "/api/patients/" + std::to_string(base), Json{{"allergies", "latex " + c.role}},
                        k.tok[c.role]);
    EXPECT_EQ(e.status, c.edit_medical) << c.role << e.body;
    // Only an accepted edit moves the expectation; after a 403 the old value must still be there.
    if (e.status == 200) allergies = "latex " + c.role;
    if (!c.refusal.empty()) {
      EXPECT_EQ(e.json()["error"], c.refusal);
    }
  }
  // The three roles after the branch manager were refused, so that edit is the last one to hold.
  EXPECT_EQ(k.get(base)["allergies"], "latex branch_manager");
  // No token at all is a 401, unlike the 403 of a known role that lacks the permission.
  EXPECT_EQ(k.api.call("GET", "/api/patients").status, 401);
}

// Medical fields from the reception are treated differently by the two calls: on create they are
// dropped and the rest is stored, on edit a filled one refuses the request.
TEST(Patients, ReceptionRegistersWithoutMedicalHistory) {
  Clinic k;
  int64_t id = k.create({{"name", " Mona "}, {"phone", "0111"}, {"history", "diabetes"}, {"allergies", "latex"},
                         {"notes", "prefers mornings"}, {"age", 42}, {"unknown", "ignored"}},
                        "receptionist");
  // Read as the owner: the reception sees blanks in any case, so its own view could not show that
  // nothing was stored.
  Json p = k.get(id);
  EXPECT_EQ(p["name"], "Mona");
  EXPECT_EQ(p["history"], "");
  EXPECT_EQ(p["allergies"], "");
  EXPECT_EQ(p["notes"], "prefers mornings");  // notes are the reception's to write
  // Sent as the number 42, read back as text.
  EXPECT_EQ(p["age"], "42");
  EXPECT_FALSE(p.contains("unknown"));

  // the form comes back with the blanked fields: accepted
  auto ok = k.api.call("PUT", "/api/patients/" + std::to_string(id),
                       Json{{"phone", "0122"}, {"history", ""}, {"allergies", "  "}, {"chronic", nullptr}, {"notes", ""}},
                       k.tok["receptionist"]);
  // Empty text, spaces only and null all count as blank here.
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(k.get(id)["phone"], "0122");
  EXPECT_EQ(k.get(id)["notes"], "prefers mornings");  // a blank sent back does not erase
  // one filled medical field refuses the whole request
  auto no = k.api.call("PUT", "/api/patients/" + std::to_string(id),
                       Json{{"phone", "0999"}, {"history", "asthma"}, {"medications", "x"}, {"notes", ""}},
                       k.tok["receptionist"]);
  EXPECT_EQ(no.status, 403);
  // Names just the filled medical fields; the blank notes in the same body are not listed.
  EXPECT_EQ(no.json()["error"], "reception cannot edit medical fields: history,medications");
  // The phone sent along with the refused fields was not written either.
  EXPECT_EQ(k.get(id)["phone"], "0122");
}

TEST(Patients, EditAndDeleteRules) {
  Clinic k;
  int64_t id = k.create({{"name", "Omar"}});
  std::string path = "/api/patients/" + std::to_string(id);
  struct Case {
    std::string method, target;
    std::optional<Json> body;
    int status;
    std::string error;
  } cases[] = {
      {"POST", "/api/patients", Json{{"name", "   "}}, 400, "name required"},
      {"POST", "/api/patients", Json{{"phone", "1"}}, 400, "name required"},
      {"POST", "/api/patients", Json{{"name", Json::array({"a"})}}, 400, "name must be text"},
      {"POST", "/api/patients", Json{{"name", "x"}, {"phone", Json::object()}}, 400, "phone must be text"},
      {"PUT", path, Json{{"name", ""}}, 400, "name required"},
      {"PUT", "/api/patients/999", Json{{"name", "x"}}, 404, "not found"},
      {"PUT", "/api/patients/abc", Json{{"name", "x"}}, 404, "not found"},
      {"DELETE", "/api/patients/999", std::nullopt, 404, "not found"},
      {"POST", path, Json::object(), 405, "method not allowed"},
      {"GET", path + "/extra", std::nullopt, 405, "method not allowed"},
  };
  // Run as the owner, so the refusals come from the rules on input and records rather than from a
  // missing permission.
  for (const auto& c : cases) {
    auto r = k.api.call(c.method, c.target, c.body, k.tok["owner"]);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << r.body;
    EXPECT_EQ(r.json()["error"], c.error) << c.method << " " << c.target;
  }
  EXPECT_EQ(k.api.call("PUT", path, Json{{"unknown", 1}}, k.tok["owner"]).status, 200);  // nothing to write
  EXPECT_EQ(k.api.call("PUT", path, Json{{"name", " Omar Ali "}}, k.tok["owner"]).status, 200);
  EXPECT_EQ(k.get(id)["name"], "Omar Ali");

  // A receptionist's deletion waits for approval and leaves the file as it is.
  auto held = k.api.call("DELETE", path, std::nullopt, k.tok["receptionist"]);
  EXPECT_EQ(held.status, 202);
  EXPECT_TRUE(k.get(id, "doctor")["deleted_at"].is_null());
  auto del = k.api.call("DELETE", path, std::nullopt, k.tok["doctor"]);
  // Compares the raw body, so key order and spacing are checked too.
  EXPECT_EQ(del.body, "{\"ok\": true, \"soft_deleted\": true}");
  EXPECT_EQ(k.get(id, "doctor"), Json(404));                 // trashed: gone for most
  EXPECT_FALSE(k.get(id, "owner")["deleted_at"].is_null());  // but visible to trash.restore
  // The owner can read a trashed file but not edit it; it has to be restored first.
  EXPECT_EQ(k.api.call("PUT", path, Json{{"name", "y"}}, k.tok["owner"]).status, 404);
  EXPECT_EQ(k.api.call("DELETE", path, std::nullopt, k.tok["doctor"]).status, 200);  // already in the trash
  auto restored = k.api.call("POST", "/api/restore", Json{{"entity", "patients"}, {"id", id}}, k.tok["owner"]);
  EXPECT_EQ(restored.status, 200);
  EXPECT_TRUE(k.get(id, "doctor")["deleted_at"].is_null());
  auto c = k.s.core().db();
  // One row each for create, update, soft_delete and restore. The edit with no known field, the
  // held deletion and the repeated deletion must add none of these.
  EXPECT_EQ(c->scalar("SELECT COUNT(*) FROM audit WHERE entity='patients' AND action IN "
                      "('create', 'update', 'soft_delete', 'restore')").get<int64_t>(), 4);
  EXPECT_EQ(c->scalar("SELECT detail FROM audit WHERE action='create'"), "Omar");
  // An update is logged with the name of the changed field, not its value.
  EXPECT_EQ(c->scalar("SELECT detail FROM audit WHERE action='update' AND entity='patients'"), "name");
}

TEST(Patients, FileNumbersFollowTheMonthAndSkipTakenOnes) {
  // Set before any local date is worked out, since the month in a file number is the local one.
  setenv("TZ", "Africa/Cairo", 1);
  tzset();
  Clinic k;
  set_test_clock(local_midnight(2026, 11, 20) + 3600);
  auto file_no = [&](const Json& body) { return k.get(k.create(body))["file_no"].get<std::string>(); };
  EXPECT_EQ(file_no({{"name", "a"}}), "2026-11-001");
  EXPECT_EQ(file_no({{"name", "b"}, {"file_no", " "}}), "2026-11-002");
  EXPECT_EQ(file_no({{"name", "typed"}, {"file_no", "2026-11-004"}}), "2026-11-004");  // stored as given
  EXPECT_EQ(file_no({{"name", "c"}}), "2026-11-005");  // 4 patients this month; 004 is taken
  int64_t gone = k.create({{"name", "d"}});
  k.api.call("DELETE", "/api/patients/" + std::to_string(gone), std::nullopt, k.tok["owner"]);
  // d took 006, so reusing a trashed number would give 006 here.
  EXPECT_EQ(file_no({{"name", "e"}}), "2026-11-007");  // a trashed patient keeps its number
  // One minute into December in Cairo is still 22:01 on 30 November in UTC, so a month taken from
  // UTC would fail here.
  set_test_clock(local_midnight(2026, 12, 1) + 60);
  EXPECT_EQ(file_no({{"name", "f"}}), "2026-12-001");

  // registrations at the same moment never share a number
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) ts.emplace_back([&, i] { k.create({{"name", "r" + std::to_string(i)}}); });
  for (auto& t : ts) t.join();
  std::set<std::string> seen;
  for (const auto& p : k.list("")) seen.insert(p["file_no"].get<std::string>());
  // A set drops repeats, so the sizes agree only if every listed number is distinct.
  EXPECT_EQ(seen.size(), k.list("").size());
  // Back to the real clock, so the fixed time does not carry over into later tests.
  set_test_clock(std::nullopt);
}

TEST(Patients, SearchAndTrashVisibility) {
  Clinic k;
  k.create({{"name", "Ahmed Ali"}, {"phone", "0105551234"}, {"file_no", "F-1"}});
  k.create({{"name", "سارة محمد"}, {"phone", "0127"}, {"file_no", "2026-05-003"}});
  k.create({{"name", "Room 05 walk-in"}, {"phone", "011"}, {"file_no", "F-3"}});
  k.create({{"name", "100% sure"}, {"phone", "012"}, {"file_no", "F-4"}});
  k.create({{"name", "a_b"}, {"phone", "013"}, {"file_no", "F-5"}});
  int64_t gone = k.create({{"name", "Ahmed Trashed"}, {"phone", "0105"}, {"file_no", "F-6"}});
  k.api.call("DELETE", "/api/patients/" + std::to_string(gone), std::nullopt, k.tok["owner"]);

  // The "05" row finds one patient by name, one by file number and one by phone; the trashed one
  // also has 05 in its phone and must stay out. As a wildcard, "_" would match every patient
  // instead of one.
  struct Case {
    std::string q;
    std::vector<std::string> found;  // newest first
  } cases[] = {
      {"05", {"Room 05 walk-in", "سارة محمد", "Ahmed Ali"}},
      {"ahmed", {"Ahmed Ali"}},
      {"سارة", {"سارة محمد"}},
      {"%25", {"100% sure"}},  // a percent sign matches only itself
      {"_", {"a_b"}},
      {"zzz", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(k.list("?q=" + c.q)), c.found) << c.q;
  EXPECT_EQ(k.list("").size(), 5u);
  // Without the permission the flag is ignored rather than refused.
  EXPECT_EQ(k.list("?include_deleted=1", "receptionist").size(), 5u);  // no trash.restore
  // Even for the owner, "true" does not switch the flag on; "1" does.
  EXPECT_EQ(k.list("?include_deleted=true", "owner").size(), 5u);
  EXPECT_EQ(names(k.list("?include_deleted=1&q=Ahmed", "owner")),
            (std::vector<std::string>{"Ahmed Trashed", "Ahmed Ali"}));
}

TEST(Patients, MedicalTextNeverReachesTheDiskInClear) {
  Clinic k;
  // Two are stored by the create and one by the edit, so both ways of writing are covered.
  const std::string secrets[] = {"PENICILLIN-ALLERGY-7731", "حساسية-من-البنسلين", "NOTE-FEAR-OF-NEEDLES"};
  int64_t id = k.create({{"name", "Private"}, {"allergies", secrets[0]}, {"history", secrets[1]}});
  k.api.call("PUT", "/api/patients/" + std::to_string(id), Json{{"notes", secrets[2]}}, k.tok["doctor"]);
  // Shows that the note was really stored and can be read back; otherwise its absence from the
  // files would prove nothing.
  EXPECT_EQ(k.get(id, "doctor")["notes"], secrets[2]);
  auto c = k.s.core().db();
  std::string stored = c->scalar("SELECT allergies FROM patients WHERE id=?", {id}).get<std::string>();
  EXPECT_EQ(stored.rfind("enc2:", 0), 0u);
  std::string bytes;
  // Recent commits may sit in the write-ahead log and not yet in the main file, so both are
  // searched.
  for (const char* f : {"/data/clinic.db", "/data/clinic.db-wal"}) bytes += odx::test::read_file(k.s.dir.path + f);
  // Stops the test if hardly anything was read, as a search of empty bytes would pass for every
  // secret.
  ASSERT_GT(bytes.size(), 4096u);
  for (const auto& s : secrets) EXPECT_EQ(bytes.find(s), std::string::npos) << s;
  EXPECT_NE(bytes.find("Private"), std::string::npos);  // the scan does see clear text
}

TEST(Patients, CheckPatientGuardsOtherRecords) {
  Clinic k;
  int64_t live = k.create({{"name", "live"}});
  int64_t gone = k.create({{"name", "gone"}});
  k.api.call("DELETE", "/api/patients/" + std::to_string(gone), std::nullopt, k.tok["owner"]);
  // A small route that does nothing but call check_patient, so its answers can be tested apart
  // from any real record.
  k.s.core().replace_routes(
      {"queue", Miss::refuse, {{"POST", "", kPublic, BodyClass::normal, [](H& h, Conn& c, const ApiCall& a) {
                                  // On false the handler just returns: check_patient has already
                                  // sent the 400, and a missing patient_id reaches it as null.
                                  if (!check_patient(h, c, a.body.value("patient_id", Json(nullptr)))) return;
                                  h.send_json(200, Json{{"ok", true}});
                                }}}});
  struct Case {
    Json id;
    // The id is accepted as a number or as its digits in text. A trashed patient is refused with
    // the same error as one that never existed.
    int status;
  } cases[] = {{live, 200}, {std::to_string(live), 200}, {gone, 400}, {999, 400}, {"", 400}, {nullptr, 400},
               {"1x", 400}, {Json::array(), 400}};
  for (const auto& c : cases) {
    auto r = k.api.call("POST", "/api/queue", Json{{"patient_id", c.id}}, k.tok["owner"]);
    EXPECT_EQ(r.status, c.status) << dump(c.id);
    if (c.status == 400) {
      EXPECT_EQ(r.json()["error"], "patient not found");
    }
  }
}
