// The logged-in endpoints of the core: settings, restore, system status,
// doctors and the audit list.
#include <gtest/gtest.h>

#include "support/api.hpp"
#include "support/test_server.hpp"

namespace odx::test {
namespace {

// Calls the core endpoints as an owner and compares the replies with rows that are seeded or read
// directly in the database. GoogleTest builds a new fixture for each test, so every test has its
// own server and starts with the owner as the only user. Requests go through call, which adds the
// owner's token; rows written directly are committed before the request that should see them.
struct CoreRoutesTest : ::testing::Test {
  TestServer srv;
  // Members are initialised in the order they are declared, so srv must stay above api, which
  // needs its port.
  Api api{srv.port(), "127.0.0.1", {}};
  std::string tok;  // the owner's
  void SetUp() override { tok = seed_session(srv.core(), seed_user(srv.core(), "boss", "owner")); }
  Reply call(const std::string& method, const std::string& path, const std::optional<Json>& body = std::nullopt) {
    return api.call(method, path, body, tok);
  }
  // Reads the settings back over HTTP, so checks made with it cover the stored value and the
  // listing together.
  Json settings() { return call("GET", "/api/settings").json()["settings"]; }
};

TEST_F(CoreRoutesTest, SettingsStoreListedKeysAndRefuseBadHoursWhole) {
  EXPECT_EQ(settings(), Json::object());  // nothing stored yet, nothing listed
  // The clinic name is valid and only the hour is wrong. The empty settings afterwards show that
  // the good half was not stored either.
  Reply bad = call("PUT", "/api/settings", Json{{"clinic", "Smile"}, {"work_start", "25:00"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json()["error"], "working hours must look like 09:00");
  EXPECT_EQ(settings(), Json::object());

  // Mixes listed keys with three that clients may not set. Those are passed over without an error,
  // and the number 14 comes back as the text "14".
  Reply ok = call("PUT", "/api/settings",
                  Json{{"work_end", "9:60"}, {"clinic", "عيادة"}, {"tax", 14}, {"work_start", ""},
                       {"recovery_pepper", "mine"}, {"invoice_seq", "99"}, {"last_backup_at", "1"}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  // Reply order is the fixed key order; unlisted keys were not written.
  EXPECT_EQ(dump(settings()), R"({"clinic": "عيادة", "tax": "14", "work_start": "", "work_end": "9:60"})");
  auto c = srv.core().db();
  // Still the value from before the request, not the "99" that was sent.
  EXPECT_EQ(c->scalar("SELECT value FROM settings WHERE key = 'invoice_seq'"), "0");
  // The text sent has 4 characters, so a length of 64 shows that the stored value was not
  // replaced.
  EXPECT_EQ(c->scalar("SELECT length(value) FROM settings WHERE key = 'recovery_pepper'"), 64);
  // One row for the whole accepted request, not one per key, and none for the refused request
  // before it.
  EXPECT_EQ(c->scalar("SELECT COUNT(*) FROM audit WHERE action = 'update' AND entity = 'settings'"), 1);
  EXPECT_EQ(call("POST", "/api/settings", Json::object()).status, 405);
}

TEST_F(CoreRoutesTest, TheClinicLanguageIsArabicOrEnglish) {
  // "AR" shows that case matters, and "" that the language cannot be cleared the way work_start
  // can.
  for (const char* bad : {"fr", "", "AR"}) {
    Reply r = call("PUT", "/api/settings", Json{{"clinic", "X"}, {"lang", bad}});
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.json()["error"], "lang must be ar or en");
  }
  EXPECT_EQ(settings(), Json::object());  // a refusal stores nothing, not even the clinic name
  ASSERT_EQ(call("PUT", "/api/settings", Json{{"lang", "en"}}).status, 200);
  EXPECT_EQ(settings()["lang"], "en");
  ASSERT_EQ(call("PUT", "/api/settings", Json{{"lang", "ar"}}).status, 200);
  EXPECT_EQ(settings()["lang"], "ar");
}

TEST_F(CoreRoutesTest, RestoreClearsTheDeletionOfAListedTableOnly) {
  int64_t pid;
  {
    auto c = srv.core().db();
    c->exec("INSERT INTO patients(name, created_at, deleted_at) VALUES('P', 1, 2)");
    pid = c->last_id();
    c->commit();
  }
  // A user with id 1 exists, the owner, so it is the table name that is refused and not the id.
  Reply bad = call("POST", "/api/restore", Json{{"entity", "users"}, {"id", 1}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json()["error"], "bad entity");
  // An id without a row is no error: the reply is 200 just as for a real restore.
  EXPECT_EQ(call("POST", "/api/restore", Json{{"entity", "patients"}, {"id", 12345}}).status, 200);
  // The id may also be text, as long as it is a whole number.
  EXPECT_EQ(call("POST", "/api/restore", Json{{"entity", "patients"}, {"id", std::to_string(pid)}}).status, 200);
  EXPECT_TRUE((*row(srv.core(), "patients", pid))["deleted_at"].is_null());
  auto c = srv.core().db();
  EXPECT_EQ(c->scalar("SELECT COUNT(*) FROM audit WHERE action = 'restore' AND entity = 'patients' AND entity_id = ?",
                      {std::to_string(pid)}),
            1);
  EXPECT_EQ(call("GET", "/api/restore").status, 404);  // POST only
}

TEST_F(CoreRoutesTest, SystemStatus) {
  Json s = call("GET", "/api/sysstatus").json()["sysstatus"];
  std::vector<std::string> keys;
  // The keys are collected in the order of the reply, so the comparison fixes their order as well
  // as their names.
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "last_backup_at", "db_size", "server_time", "version",
                                            "field_key", "key_location"}));
  EXPECT_EQ(s["ok"], true);
  EXPECT_EQ(s["last_backup_at"], "");
  EXPECT_GT(s["db_size"].get<int64_t>(), 0);
  EXPECT_TRUE(s["server_time"].is_number_integer());
  EXPECT_EQ(s["version"], "5.6");
  EXPECT_EQ(s["field_key"], "no_encrypted_data");
  EXPECT_EQ(s["key_location"], "external");
  // once a medical history is stored, the key is proven against it
  EXPECT_EQ(call("POST", "/api/patients", Json{{"name", "p"}, {"history", "asthma"}}).status, 200);
  // The same field read "no_encrypted_data" before the patient was added, so it depends on the
  // stored data and not on the key alone.
  EXPECT_EQ(call("GET", "/api/sysstatus").json()["sysstatus"]["field_key"], "ok");
}

TEST_F(CoreRoutesTest, DoctorsAreTheActiveDoctorsAndOwners) {
  Core& core = srv.core();
  // Ids follow the order of seeding after the owner's 1: doc1 is 2, clerk 3, doc-off 4, doc-gone 5
  // and owner2 6. Role, active flag and deletion remove 3, 4 and 5, which leaves 1, 2 and 6.
  // Moving a line changes the ids in the expected text.
  seed_user(core, "doc1", "doctor");
  seed_user(core, "clerk", "receptionist");
  seed_user(core, "doc-off", "doctor", "pass-1234", Json{{"active", 0}});
  seed_user(core, "doc-gone", "doctor", "pass-1234", Json{{"deleted_at", 9}});
  seed_user(core, "owner2", "owner", "pass-1234", Json{{"full_name", "Dr Two"}});
  EXPECT_EQ(dump(call("GET", "/api/doctors").json()),
            R"({"doctors": [{"id": 1, "username": "boss", "full_name": "boss full", "role": "owner"}, )"
            R"({"id": 2, "username": "doc1", "full_name": "doc1 full", "role": "doctor"}, )"
            R"({"id": 6, "username": "owner2", "full_name": "Dr Two", "role": "owner"}]})");
}

TEST_F(CoreRoutesTest, AuditListsTheNewest300NewestFirst) {
  {
    auto c = srv.core().db();
    // Entity id and time both equal i, so a row's place can be told from its number. Of 305 rows
    // the newest 300 are 305 down to 6; the oldest five fall away.
    for (int i = 1; i <= 305; ++i)
      c->exec("INSERT INTO audit(user_id, username, action, entity, entity_id, detail, at) "
              "VALUES(NULL, 'system', 'a', 'e', ?, '', ?)",
              {std::to_string(i), i});
    c->commit();
  }
  Json rows = call("GET", "/api/audit").json()["audit"];
  ASSERT_EQ(rows.size(), 300u);
  EXPECT_EQ(rows[0]["entity_id"], "305");
  EXPECT_EQ(rows[299]["entity_id"], "6");
  std::vector<std::string> keys;
  for (auto it = rows[0].begin(); it != rows[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "user_id", "username", "action", "entity", "entity_id",
                                            "detail", "at"}));
}

}  // namespace
}  // namespace odx::test
