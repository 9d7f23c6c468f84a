// Login over real HTTP: the throttle arithmetic on a fixed clock, name
// matching, scheme upgrades, session lifetime and logout.
#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "security/access.hpp"
#include "support/api.hpp"
#include "support/test_server.hpp"

namespace odx::test {
namespace {

// Drives logins over HTTP against a server started afresh for each test, while set_test_clock
// fixes the time so that waits and expiries can be checked to the second. The two clients differ
// just in the forwarded address they send, which makes one server see two callers. Tests seed
// accounts straight into the server's core, act through login(), then compare the reply with the
// rows left in users, sessions and audit. Time moves only when a test sets it, so the order of
// clock changes and requests is part of what is tested.
struct LoginTest : ::testing::Test {
  // Behind a trusted proxy the client address comes from X-Forwarded-For,
  // so one test can speak from several addresses.
  TestServer srv{{{"ODONIX_TRUST_PROXY", "1"}}};
  Api from_a{srv.port(), "127.0.0.1", {{"X-Forwarded-For", "203.0.113.1"}}};
  Api from_b{srv.port(), "127.0.0.1", {{"X-Forwarded-For", "203.0.113.2"}}};
  // The fixed time is not a member of the fixture, so it would outlast the test. TearDown also
  // runs when an ASSERT ends the body early.
  void TearDown() override { set_test_clock(std::nullopt); }

  Reply login(const Api& api, const std::string& un, const std::string& pw, bool remember = false) {
    return api.call("POST", "/api/auth/login",
                    Json{{"username", un}, {"password", pw}, {"remember", remember}});
  }
  // The result of row() is dereferenced unchecked, so id must belong to an existing row.
  Json db_row(int64_t id) { return *row(srv.core(), "users", id); }
};

TEST_F(LoginTest, FiveFailuresLockTheNameAndAddressForFiveMinutes) {
  seed_user(srv.core(), "sara", "doctor", "right-pass");
  const int64_t t0 = 1'800'000'000;
  // The failures fall on t0 to t0 + 4, one second apart, so the remaining time reveals which of
  // them starts the wait.
  for (int i = 0; i < 5; ++i) {
    set_test_clock(t0 + i);
    EXPECT_EQ(login(from_a, "sara", "wrong-pass").status, 401);
  }
  // Even the right password waits, counted from the fifth failure (t0 + 4);
  // the name is compared without regard to case.
  set_test_clock(t0 + 10);
  for (const char* name : {"sara", "SARA"}) {
    Reply r = login(from_a, name, "right-pass");
    EXPECT_EQ(r.status, 429);
    // The wait ends at t0 + 4 + 300, which leaves 304 - 10 = 294 seconds; counted from the first
    // failure it would be 290.
    EXPECT_EQ(r.json()["error"], "too many failed login attempts - try again in 294 seconds");
  }
  // This success does not lift the lock on the first address, as the next refusal shows.
  EXPECT_EQ(login(from_b, "sara", "right-pass").status, 200);  // another address is free
  // One second is left although two refused tries came at t0 + 10, so a refused try does not
  // restart the wait.
  set_test_clock(t0 + 4 + 299);
  EXPECT_EQ(login(from_a, "sara", "right-pass").json()["error"],
            "too many failed login attempts - try again in 1 seconds");
  // At exactly 300 seconds the lock is already over.
  set_test_clock(t0 + 4 + 300);
  EXPECT_EQ(login(from_a, "sara", "right-pass").status, 200);
}

TEST_F(LoginTest, SuccessClearsTheNameButNotTheAddress) {
  seed_user(srv.core(), "sara", "doctor", "right-pass");
  const int64_t t0 = 1'800'000'000;
  set_test_clock(t0);
  // Four failures stay one short of the limit of five.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(login(from_a, "sara", "wrong-pass").status, 401);
  EXPECT_EQ(login(from_a, "sara", "right-pass").status, 200);
  // A fifth failure would lock the name had the success not cleared it.
  EXPECT_EQ(login(from_a, "sara", "wrong-pass").status, 401);
  EXPECT_EQ(login(from_a, "sara", "right-pass").status, 200);
  // The address has five failures on record; twenty-five more (other names)
  // lock every name from it.
  for (int i = 0; i < 25; ++i) login_failed(srv.core(), "*|203.0.113.1");
  set_test_clock(t0 + 20);
  Reply r = login(from_a, "sara", "right-pass");
  EXPECT_EQ(r.status, 429);
  // All the failures were recorded at t0, so the wait ends at t0 + 300 and 300 - 20 = 280 seconds
  // remain.
  EXPECT_EQ(r.json()["error"], "too many failed login attempts - try again in 280 seconds");
  EXPECT_EQ(login(from_b, "sara", "right-pass").status, 200);
}

TEST_F(LoginTest, NamesMatchCaseInsensitivelyOnlyWhenUnambiguous) {
  Core& core = srv.core();
  seed_user(core, "sara", "doctor", "pw-sara-1");
  seed_user(core, "nour", "doctor", "pw-nour-1");
  seed_user(core, "NOUR", "doctor", "pw-nour-2", Json{{"active", 0}});  // inactive: not a rival
  seed_user(core, "omar", "doctor", "pw-omar-1");
  seed_user(core, "OMAR", "doctor", "pw-omar-2");
  struct Case {
    const char* name;
    const char* password;
    int status;
  };
  // Accounts whose names differ only in case have different passwords, so a 200 also tells which
  // row was chosen. The padded name shows that surrounding spaces are dropped first.
  const Case cases[] = {
      {"  SARA  ", "pw-sara-1", 200},
      {"NOUR", "pw-nour-1", 200},  // the exact match is inactive: the one active match wins
      {"Omar", "pw-omar-1", 401},  // two active accounts match: refused, never guessed
      {"OMAR", "pw-omar-2", 200},  // an exact match is never ambiguous
  };
  for (const Case& c : cases) {
    Reply r = login(from_a, c.name, c.password);
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.body;
    // An ambiguous name gets the ordinary refusal text, so the reply does not reveal that two
    // accounts match.
    if (c.status == 401) {
      EXPECT_EQ(r.json()["error"], "invalid credentials");
    }
  }
}

TEST_F(LoginTest, OlderPasswordRowsAreUpgradedToArgon2id) {
  Core& core = srv.core();
  const std::string sc_salt = "00112233445566778899aabbccddeeff";
  // The "row" member overrides the columns seed_user fills in. The last entry is Argon2id already,
  // but with t=2,p=1, so the upgrade has to look at the parameters and not just at pw_algo.
  const Json older[] = {
      {{"username", "pbkdf2-user"}, {"password", "pass-1234"}, {"row", Json::object()}},
      {{"username", "scrypt-user"},
       {"password", "pass-1234"},
       {"row", {{"pw_algo", "scrypt"}, {"pw_salt", sc_salt}, {"pw_hash", scrypt_hex("pass-1234", sc_salt)}}}},
      {{"username", "argon-t2-user"},
       {"password", "password"},
       {"row",
        {{"pw_algo", "argon2id"},
         {"pw_salt", ""},
         {"pw_hash", "$argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc"}}}},
  };
  for (const Json& c : older) {
    std::string un = c["username"], pw = c["password"];
    int64_t id = seed_user(core, un, "assistant", pw, c["row"]);
    ASSERT_EQ(login(from_a, un, pw).status, 200) << un;
    Json after = db_row(id);
    EXPECT_EQ(after["pw_algo"], "argon2id") << un;
    // The encoded Argon2id string carries its own salt, so the separate column is emptied.
    EXPECT_EQ(after["pw_salt"], "") << un;
    // rfind with position 0 tests for a prefix, which pins the cost parameters without fixing salt
    // or hash.
    EXPECT_EQ(after["pw_hash"].get<std::string>().rfind("$argon2id$v=19$m=65536,t=3,p=2$", 0), 0u)
        << un;
    // The new hash verifies, and a current one is left alone.
    EXPECT_EQ(login(from_a, un, pw).status, 200) << un;
    // Hashing again with a fresh salt would change the string, so equality shows the row was not
    // rewritten.
    EXPECT_EQ(db_row(id)["pw_hash"], after["pw_hash"]) << un;
    EXPECT_EQ(login(from_a, un, pw + "x").status, 401) << un;
  }
}

TEST_F(LoginTest, FailuresAreAuditedAndIndistinguishable) {
  int64_t id = seed_user(srv.core(), "sara", "doctor", "right-pass");
  Reply wrong = login(from_a, "sara", "wrong-pass");
  Reply unknown = login(from_a, "nobody-here", "wrong-pass");
  EXPECT_EQ(wrong.status, 401);
  // Whole bodies are compared, so any hint that one name exists would fail here.
  EXPECT_EQ(wrong.body, unknown.body);
  auto c = srv.core().db();
  Json rows = c->query("SELECT * FROM audit WHERE action = 'login_failed' ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0]["user_id"].is_null());
  EXPECT_EQ(rows[0]["username"], "system");
  EXPECT_EQ(rows[0]["entity"], "users");
  EXPECT_EQ(rows[0]["entity_id"], std::to_string(id));
  // The address is the forwarded one, not the loopback address of the socket.
  EXPECT_EQ(rows[0]["detail"], "sara @203.0.113.1");
  // No account matched, so there is no id to record; the audit row keeps the difference that the
  // reply hides.
  EXPECT_EQ(rows[1]["entity_id"], "");
  EXPECT_EQ(c->scalar("SELECT COUNT(*) FROM sessions"), 0);
}

TEST_F(LoginTest, SessionsLastTwelveHoursOrThirtyDaysAndEndAtLogout) {
  int64_t id = seed_user(srv.core(), "sara", "doctor", "right-pass");
  const int64_t t0 = 1'800'000'000;
  set_test_clock(t0);
  Reply r = login(from_a, "sara", "right-pass");
  ASSERT_EQ(r.status, 200);
  std::string shortlived = r.json()["token"];
  EXPECT_EQ(shortlived.size(), 64u);
  EXPECT_EQ(r.json()["user"]["last_login"], t0);
  std::string remembered = login(from_a, "sara", "right-pass", true).json()["token"];
  {
    auto c = srv.core().db();
    // Only the hash of a token is stored.
    EXPECT_TRUE(c->scalar("SELECT 1 FROM sessions WHERE token = ?", {shortlived}).is_null());
    EXPECT_FALSE(c->scalar("SELECT 1 FROM sessions WHERE token = ?", {tok_hash(shortlived)}).is_null());
  }
  auto me = [&](const std::string& tok) { return from_a.call("GET", "/api/auth/me", std::nullopt, tok).status; };
  // Twelve hours are 43200 seconds: the session holds at 43199 and is refused at 43200 itself.
  set_test_clock(t0 + 43199);
  EXPECT_EQ(me(shortlived), 200);
  set_test_clock(t0 + 43200);
  EXPECT_EQ(me(shortlived), 401);
  EXPECT_EQ(me(remembered), 200);
  // Thirty days are 30 * 86400 = 2592000 seconds, and the end is again exclusive.
  set_test_clock(t0 + 2592000);
  EXPECT_EQ(me(remembered), 401);
  // Expired rows go at the next successful login.
  set_test_clock(t0 + 2592001);
  std::string fresh = login(from_a, "sara", "right-pass").json()["token"];
  // The short and the remembered session have both expired, so only the fresh row is left.
  EXPECT_EQ(srv.core().db()->scalar("SELECT COUNT(*) FROM sessions WHERE user_id = ?", {id}), 1);
  EXPECT_EQ(from_a.call("POST", "/api/auth/logout", std::nullopt, fresh).json()["ok"], true);
  EXPECT_EQ(me(fresh), 401);
  EXPECT_EQ(from_a.call("POST", "/api/auth/logout").status, 200);  // no token: still ok
}

TEST_F(LoginTest, InactiveAndDeletedUsersNeitherLogInNorKeepSessions) {
  Core& core = srv.core();
  int64_t a = seed_user(core, "anna", "doctor", "right-pass");
  int64_t b = seed_user(core, "badr", "doctor", "right-pass");
  std::string ta = seed_session(core, a), tb = seed_session(core, b);
  {
    auto c = core.db();
    c->exec("UPDATE users SET active = 0 WHERE id = ?", {a});
    c->exec("UPDATE users SET deleted_at = 5 WHERE id = ?", {b});
    c->commit();
  }
  // The updates touched users alone, so the 401 comes from the state of the account and not from a
  // missing session row.
  for (const std::string& t : {ta, tb})
    EXPECT_EQ(from_a.call("GET", "/api/auth/me", std::nullopt, t).status, 401);
  EXPECT_EQ(login(from_a, "anna", "right-pass").status, 401);
  EXPECT_EQ(login(from_a, "badr", "right-pass").status, 401);
}

}  // namespace
}  // namespace odx::test
