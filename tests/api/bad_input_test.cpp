// Wrong types in body fields are the client's mistake: a 400 that names the
// field, never a 500, and nothing written.
#include <gtest/gtest.h>

#include "support/api.hpp"
#include "support/test_server.hpp"

namespace odx::test {
namespace {

// Sends bodies with a wrong type or broken JSON and expects status 400 with an exact error text
// for each. Both tests hand a table of cases to expect_refused, the first on a server without
// users, the second with an owner's session. That helper looks at the replies only, so each test
// afterwards counts rows in the database to show that the refused requests left nothing behind.
// The body is kept as plain text because some cases are not valid JSON, and the path is a string
// because some contain the id of a seeded user.
struct BadBody {
  const char* method;
  std::string path;
  const char* body;
  const char* error;
};

// Uses EXPECT and not ASSERT, so one wrong reply does not hide the cases after it. The streamed
// text names the case, since the line number is the same for all of them.
void expect_refused(const Api& api, const std::string& token, const std::vector<BadBody>& cases) {
  for (const BadBody& c : cases) {
    Reply r = api.call_raw(c.method, c.path, c.body, token);
    EXPECT_EQ(r.status, 400) << c.method << " " << c.path << " " << c.body << " -> " << r.body;
    EXPECT_EQ(r.json()["error"], c.error) << c.method << " " << c.path << " " << c.body;
  }
}

// These routes are called without a token. The server must have no users, because the closing
// checks rely on setup still being open.
TEST(BadInput, FirstRunRoutesOnAnEmptyServer) {
  TestServer srv;
  Api api{srv.port(), "127.0.0.1", {}};
  // Each body has one field of the wrong type, and that field must be the one named. The type is
  // judged before the value: login expects 400 although no user exists, and recover/complete
  // complains about action although "x" is no session that this test has opened.
  expect_refused(api, "", {
      {"POST", "/api/auth/setup", R"({"username": 5, "password": "secret-1"})", "username must be text"},
      {"POST", "/api/auth/setup", R"({"username": "abc", "password": ["secret-1"]})", "password must be text"},
      {"POST", "/api/auth/setup", R"({"username": "abc", "password": "secret-1", "full_name": 7})", "full_name must be text"},
      {"POST", "/api/auth/register", R"({"full_name": null, "username": "abc", "password": "secret-1"})", "full_name must be text"},
      {"POST", "/api/auth/register", R"({"full_name": "A", "username": ["abc"], "password": "secret-1"})", "username must be text"},
      {"POST", "/api/auth/register", R"({"full_name": "A", "username": "abc", "password": 123456})", "password must be text"},
      {"POST", "/api/auth/login", R"({"username": 5, "password": "x"})", "username must be text"},
      {"POST", "/api/auth/login", R"({"username": null, "password": "x"})", "username must be text"},
      {"POST", "/api/auth/login", R"({"username": "a", "password": ["x"]})", "password must be text"},
      {"POST", "/api/auth/login", R"({"username": "a", "password": "x", "remember": "yes"})", "remember must be true or false"},
      {"POST", "/api/auth/recover/verify", R"({"recovery_code": 123456789012})", "recovery_code must be text"},
      {"POST", "/api/auth/recover/verify", R"({"recovery_code": null})", "recovery_code must be text"},
      {"POST", "/api/auth/recover/complete", R"({"recovery_session": ["x"]})", "recovery_session must be text"},
      {"POST", "/api/auth/recover/complete", R"({"recovery_session": "x", "action": 5})", "action must be text"},
      {"POST", "/api/auth/recover/complete", R"({"recovery_session": "x", "new_password": {}})", "new_password must be text"},
      {"POST", "/api/auth/recover/complete", R"({"recovery_session": "x", "confirm_password": false})", "confirm_password must be text"},
  });
  // A setup or register case that got through would have left a user row here.
  EXPECT_EQ(srv.core().db()->scalar("SELECT COUNT(*) FROM users"), 0);
  // The same result seen from outside: the server still asks for its first account.
  EXPECT_EQ(api.call("GET", "/api/setup/state").json()["needs_setup"], true);
}

TEST(BadInput, LoggedInRoutes) {
  TestServer srv;
  Api api{srv.port(), "127.0.0.1", {}};
  Core& core = srv.core();
  // The inner call creates the owner and returns the id for which the session is then opened.
  std::string tok = seed_session(core, seed_user(core, "boss", "owner"));
  // The second account is only the target of the PUT cases, so none of them touches the owner who
  // sends them.
  std::string t = "/api/users/" + std::to_string(seed_user(core, "clerk", "receptionist"));
  // Some limits are finer than the type. For active, 2 is refused as well as "yes" and null; for
  // id, 1.5 and "abc" are refused as well as a missing one. A numeric work_start gets the working
  // hours text instead of the general one. The last two cases fail on the body as a whole: an
  // array is valid JSON but no object, and the other is cut off in the middle of a value.
  expect_refused(api, tok, {
      {"POST", "/api/auth/set-recovery", R"({"current_password": null})", "current_password must be text"},
      {"POST", "/api/auth/change-password", R"({"current": 5, "new": "pass-5678"})", "current must be text"},
      {"POST", "/api/auth/change-password", R"({"current": "pass-1234", "new": ["a"]})", "new must be text"},
      {"POST", "/api/users", R"({"username": 5, "password": "pass-1234"})", "username must be text"},
      {"POST", "/api/users", R"({"username": "abc", "password": []})", "password must be text"},
      {"POST", "/api/users", R"({"username": "abc", "password": "pass-1234", "role": 7})", "role must be text"},
      {"POST", "/api/users", R"({"username": "abc", "password": "pass-1234", "full_name": {}})", "full_name must be text"},
      {"PUT", t, R"({"active": "yes"})", "active must be true or false"},
      {"PUT", t, R"({"active": null})", "active must be true or false"},
      {"PUT", t, R"({"active": 2})", "active must be true or false"},
      {"PUT", t, R"({"password": 123456})", "password must be text"},
      {"PUT", t, R"({"password": null})", "password must be text"},
      {"PUT", t, R"({"role": ["doctor"]})", "role must be text"},
      {"PUT", t, R"({"full_name": 5})", "full_name must be text"},
      {"PUT", t, R"({"username": 12345})", "username must be text"},
      {"PUT", t, R"({"recovery_code": "yes"})", "recovery_code must be true or false"},
      {"PUT", t, R"({"full_name": "ok", "new_recovery_code": []})", "new_recovery_code must be true or false"},
      {"PUT", t + "/perms", R"({"perms": "lab"})", "perms must be a list of known permissions"},
      {"PUT", t + "/perms", R"({"perms": [1]})", "perms must be a list of known permissions"},
      {"PUT", t + "/perms", R"({"perms": null})", "perms must be a list of known permissions"},
      {"PUT", t + "/perms", R"({"reset": "x"})", "reset must be true or false"},
      {"PUT", "/api/settings", R"({"clinic": null})", "clinic must be text or a number"},
      {"PUT", "/api/settings", R"({"holidays": ["2026-01-01"]})", "holidays must be text or a number"},
      {"PUT", "/api/settings", R"({"work_start": 9})", "working hours must look like 09:00"},
      {"PUT", "/api/settings", R"({"ui_theme": {"a": 1}})", "ui_theme must be text or a number"},
      {"POST", "/api/restore", R"({"entity": 5, "id": 1})", "entity must be text"},
      {"POST", "/api/restore", R"({"entity": "patients"})", "id must be a whole number"},
      {"POST", "/api/restore", R"({"entity": "patients", "id": "abc"})", "id must be a whole number"},
      {"POST", "/api/restore", R"({"entity": "patients", "id": null})", "id must be a whole number"},
      {"POST", "/api/restore", R"({"entity": "patients", "id": [1]})", "id must be a whole number"},
      {"POST", "/api/restore", R"({"entity": "patients", "id": 1.5})", "id must be a whole number"},
      {"POST", "/api/users", "[1, 2]", "request body must be a JSON object"},
      {"PUT", t, "{\"active\": tru", "request body must be a valid JSON object"},
  });
  auto c = core.db();
  // The owner and the clerk seeded above; a user created by one of the POST cases would make it
  // more.
  EXPECT_EQ(c->scalar("SELECT COUNT(*) FROM users"), 2);
  // These are the four keys the settings cases tried to write, so none of them may have a row.
  EXPECT_EQ(c->scalar("SELECT COUNT(*) FROM settings WHERE key IN ('clinic', 'holidays', 'work_start', 'ui_theme')"), 0);
  // Seeding leaves no audit rows either, so a single accepted and logged change would show up
  // here.
  EXPECT_EQ(c->scalar("SELECT COUNT(*) FROM audit"), 0);
  // The owner's session must still work after all the refused password and account requests.
  EXPECT_EQ(api.call("GET", "/api/auth/me", std::nullopt, tok).status, 200);
}

}  // namespace
}  // namespace odx::test
