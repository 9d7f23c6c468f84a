// First-run owner creation and account recovery over real HTTP.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "core/clock.hpp"
#include "security/accounts.hpp"
#include "support/api.hpp"
#include "support/test_server.hpp"

namespace odx::test {
namespace {

// Creates the first owner account and recovers lost accounts through HTTP requests to a server
// running in the test process, then checks what was stored through srv.core(). The registration
// tests depend on call order, because the first success changes the answer to later attempts.
// Recovery takes two steps: verify trades a code for a session id, and complete spends that id,
// replaces the code and may change the password. The tests on rate limits and session expiry set
// the clock by hand, and both fixtures put the real one back in TearDown.
const std::regex kCodeForm("^[A-HJKMNP-Z2-9]{4}-[A-HJKMNP-Z2-9]{4}-[A-HJKMNP-Z2-9]{4}$");
const char kFromServerOnly[] = "the owner account can only be created on the server computer itself";
const char kNeedLink[] =
    "this online server needs the setup link (?setup=...) to create the owner account";

// The defaults pass the field checks, so a caller names only the field it wants refused. No setup
// token is included; the tests that need one add it to the returned body.
Json reg(const std::string& un, const std::string& pw = "secret-1", const std::string& full = "Dr Owner") {
  return Json{{"full_name", full}, {"username", un}, {"password", pw}};
}

struct FirstRunTest : ::testing::Test {
  // Runs even when an ASSERT has ended the test early, so a clock fixed by one test cannot leak
  // into the next one in the same process.
  void TearDown() override { set_test_clock(std::nullopt); }
};

TEST_F(FirstRunTest, RegistrationCreatesTheOwnerOnce) {
  TestServer srv;
  Api api{srv.port(), "127.0.0.1", {}};
  EXPECT_EQ(api.call("GET", "/api/setup/state").json()["needs_setup"], true);
  // These must run while no account exists, since afterwards registration answers 403 whatever the
  // body holds. Three blanks count as a missing name, not a name of length 3, so trimming comes
  // before the length check. "ab" and "12345" each sit one character under their minimum.
  const std::pair<Json, const char*> refusals[] = {
      {Json::object(), "all fields are required"},
      {reg("   "), "all fields are required"},
      {reg("ab"), "username at least 3 characters"},
      {reg("abc", "12345"), "password must be at least 6 characters"},
  };
  for (const auto& [body, msg] : refusals) {
    Reply r = api.call("POST", "/api/auth/register", body);
    EXPECT_EQ(r.status, 400) << dump(body);
    EXPECT_EQ(r.json()["error"], msg) << dump(body);
  }
  // The blanks around the name are deliberate: the row read further down must hold "owner1"
  // without them.
  Reply ok = api.call("POST", "/api/auth/register", reg(" owner1 "));
  ASSERT_EQ(ok.status, 200) << ok.body;
  Json j = ok.json();
  EXPECT_EQ(j["role"], "owner");
  // A code is three groups of four joined by dashes, from an alphabet without I, L, O, 0 and 1.
  EXPECT_TRUE(std::regex_match(j["recovery_code"].get<std::string>(), kCodeForm)) << j;
  EXPECT_EQ(api.call("GET", "/api/setup/state").json()["needs_setup"], false);

  // The same situation gets two different answers: register replies 403 and setup replies 400,
  // each with its own text.
  Reply again = api.call("POST", "/api/auth/register", reg("owner2"));
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(again.json()["error"],
            "registration is disabled - user accounts are created by the clinic owner");
  Reply setup = api.call("POST", "/api/auth/setup", reg("owner3"));
  EXPECT_EQ(setup.status, 400);
  EXPECT_EQ(setup.json()["error"], "setup already done");

  Json row = *test::row(srv.core(), "users", j["id"]);
  EXPECT_EQ(row["username"], "owner1");
  EXPECT_EQ(row["role"], "owner");
  EXPECT_EQ(row["pw_algo"], "argon2id");
  EXPECT_FALSE(row["pw_updated_at"].is_null());
  // Recomputing the lookup value from the code in the reply shows that the code handed to the
  // owner is the one the database will recognise.
  EXPECT_EQ(row["recovery_lookup"], recovery_lookup(*srv.core().db(), j["recovery_code"]));
  auto c = srv.core().db();
  Json audit = c->query("SELECT * FROM audit WHERE action = 'register'");
  ASSERT_EQ(audit.size(), 1u);
  // Nobody is logged in during first registration, so the audit row has no acting user and the new
  // name is kept in detail instead.
  EXPECT_TRUE(audit[0]["user_id"].is_null());
  EXPECT_EQ(audit[0]["detail"], "owner1");
}

TEST_F(FirstRunTest, SetupRefusesOnceAnyRowExistsEvenADeletedOne) {
  {
    TestServer srv;
    Api api{srv.port(), "127.0.0.1", {}};
    // The setup route words this refusal slightly differently from the register route, so the two
    // texts are not interchangeable.
    EXPECT_EQ(api.call("POST", "/api/auth/setup", reg("ab")).json()["error"],
              "username at least 3 characters required");
    EXPECT_EQ(api.call("POST", "/api/auth/setup", reg("abc", "12345")).json()["error"],
              "password must be at least 6 characters");
    Reply r = api.call("POST", "/api/auth/setup", reg("first"));
    ASSERT_EQ(r.status, 200) << r.body;
    // Unlike register, setup creates the owner without returning a recovery code.
    EXPECT_FALSE(r.json().contains("recovery_code"));
    EXPECT_EQ((*row(srv.core(), "users", r.json()["id"]))["role"], "owner");
  }
  TestServer srv;
  Api api{srv.port(), "127.0.0.1", {}};
  // The only row on this second server is a deleted, inactive owner. That separates the two rules:
  // setup counts any row, while the setup state and registration look for an account in use.
  seed_user(srv.core(), "gone", "owner", "pass-1234", Json{{"deleted_at", 5}, {"active", 0}});
  EXPECT_EQ(api.call("POST", "/api/auth/setup", reg("first")).json()["error"], "setup already done");
  // Registration only looks at accounts in use, but a deleted one still holds its name.
  EXPECT_EQ(api.call("GET", "/api/setup/state").json()["needs_setup"], true);
  Reply taken = api.call("POST", "/api/auth/register", reg("gone"));
  EXPECT_EQ(taken.status, 400);
  EXPECT_EQ(taken.json()["error"], "username already exists");
  EXPECT_EQ(api.call("POST", "/api/auth/register", reg("second")).status, 200);
}

TEST_F(FirstRunTest, ASetupTokenGatesBothRoutes) {
  TestServer srv(std::map<std::string, std::string>{{"ODONIX_SETUP_TOKEN", "tok-8d2f"}});
  Api api{srv.port(), "127.0.0.1", {}};
  auto with_token = [](const Json& tok) {
    Json b = reg("first");
    b["setup_token"] = tok;
    return b;
  };
  // Covers a missing token, one a character short, one a character long, an empty one and null.
  // The short and long ones would catch a comparison that only looks at a common prefix.
  const Json bodies[] = {reg("first"), with_token("tok-8d2"), with_token("tok-8d2fx"),
                         with_token(""), with_token(nullptr)};
  // Ten refused requests, five bodies on two routes, must leave no account behind, or the good
  // token below would meet a finished setup instead of a 200.
  for (const char* route : {"/api/auth/setup", "/api/auth/register"})
    for (const Json& b : bodies) {
      Reply r = api.call("POST", route, b);
      EXPECT_EQ(r.status, 403) << route << dump(b);
      EXPECT_EQ(r.json()["error"], kNeedLink);
    }
  Json good = reg("first");
  good["setup_token"] = "tok-8d2f";
  EXPECT_EQ(api.call("POST", "/api/auth/register", good).status, 200);
}

TEST_F(FirstRunTest, BeyondLoopbackOnlyTheServerComputerCreatesTheOwner) {
  // 127.0.0.2 is not the loopback address the server treats as local-only, so
  // it stands in for a LAN address without leaving this machine.
  TestServer srv(std::map<std::string, std::string>{{"ODONIX_BIND", "127.0.0.2"}, {"ODONIX_TRUST_PROXY", "1"}});
  ASSERT_EQ(srv.core().listen_address, "127.0.0.2");
  // With the proxy trusted, the forwarded header makes this client count as 198.51.100.7. The
  // local client connects to the same address but sends no such header, so it counts as the server
  // computer.
  Api remote{srv.port(), "127.0.0.2", {{"X-Forwarded-For", "198.51.100.7"}}};
  Api local{srv.port(), "127.0.0.2", {}};
  for (const char* route : {"/api/auth/setup", "/api/auth/register"}) {
    Reply r = remote.call("POST", route, reg("intruder"));
    EXPECT_EQ(r.status, 403) << route;
    EXPECT_EQ(r.json()["error"], kFromServerOnly);
  }
  EXPECT_EQ(local.call("POST", "/api/auth/setup", reg("first")).status, 200);

  // With a setup token the link is what counts, wherever the browser is.
  TestServer linked(std::map<std::string, std::string>{
      {"ODONIX_BIND", "127.0.0.2"}, {"ODONIX_TRUST_PROXY", "1"}, {"ODONIX_SETUP_TOKEN", "tok-77"}});
  Api far{linked.port(), "127.0.0.2", {{"X-Forwarded-For", "198.51.100.7"}}};
  Json b = reg("first");
  b["setup_token"] = "tok-77";
  EXPECT_EQ(far.call("POST", "/api/auth/setup", b).status, 200);
}

TEST_F(FirstRunTest, SimultaneousRegistrationsCreateOneOwner) {
  TestServer srv;
  Api api{srv.port(), "127.0.0.1", {}};
  // Sized before the threads start, so each one writes its own element and no lock is needed. The
  // results are read only after every join.
  std::vector<int> status(3);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&, i] {
      status[i] = api.call("POST", "/api/auth/register", reg("owner" + std::to_string(i))).status;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(status.begin(), status.end(), 200), 1);
  // The losers must get the ordinary "already registered" status, not a server error from a clash
  // in the database. The row count then confirms that no second account slipped in.
  EXPECT_EQ(std::count(status.begin(), status.end(), 403), 2);
  EXPECT_EQ(srv.core().db()->scalar("SELECT COUNT(*) FROM users"), 1);
}

TEST_F(FirstRunTest, RegistrationAttemptsAreLimitedPerAddress) {
  TestServer srv(std::map<std::string, std::string>{{"ODONIX_TRUST_PROXY", "1"}});
  Api a{srv.port(), "127.0.0.1", {{"X-Forwarded-For", "203.0.113.1"}}};
  Api b{srv.port(), "127.0.0.1", {{"X-Forwarded-For", "203.0.113.2"}}};
  const int64_t t0 = 1'800'000'000;
  set_test_clock(t0);
  // Attempts count even when their body is refused: twenty empty bodies get 400 and the
  // twenty-first gets 429.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(a.call("POST", "/api/auth/register", Json::object()).status, 400);
  Reply r = a.call("POST", "/api/auth/register", Json::object());
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.json()["error"], "too many registration attempts - try again later");
  EXPECT_EQ(b.call("POST", "/api/auth/register", Json::object()).status, 400);
  // The twenty attempts were all made at t0, so 3599 seconds later they still count, and at 3600
  // they no longer do.
  set_test_clock(t0 + 3599);
  EXPECT_EQ(a.call("POST", "/api/auth/register", Json::object()).status, 429);
  set_test_clock(t0 + 3600);
  EXPECT_EQ(a.call("POST", "/api/auth/register", Json::object()).status, 400);
}

// ------------------------------------------------------------------ recovery

struct RecoveryTest : ::testing::Test {
  // Trusting the proxy lets the forwarded header set the client address, so a and b are limited
  // separately although both connect from 127.0.0.1. The server must stay declared before them,
  // because their initialisers read its port.
  TestServer srv{{{"ODONIX_TRUST_PROXY", "1"}}};
  Api a{srv.port(), "127.0.0.1", {{"X-Forwarded-For", "203.0.113.1"}}};
  Api b{srv.port(), "127.0.0.1", {{"X-Forwarded-For", "203.0.113.2"}}};
  void TearDown() override { set_test_clock(std::nullopt); }

  // A user holding a known recovery code.
  int64_t user_with_code(const std::string& name, const std::string& code, const Json& extra = Json::object()) {
    int64_t id = seed_user(srv.core(), name, "doctor", "pass-1234", extra);
    auto c = srv.core().db();
    recovery_store(*c, id, code);
    c->commit();
    return id;
  }
  Reply verify(const Api& api, const std::string& code) {
    return api.call("POST", "/api/auth/recover/verify", Json{{"recovery_code", code}});
  }
  Reply complete(const Api& api, const std::string& sid, const Json& more = Json::object()) {
    // Keys in more are merged over this body. With none given, no action is sent, which the server
    // treats as keep.
    Json body = {{"recovery_session", sid}};
    body.update(more);
    return api.call("POST", "/api/auth/recover/complete", body);
  }
};

TEST_F(RecoveryTest, ACodeTypedInLowerCaseWithSpacesRecoversTheAccount) {
  Core& core = srv.core();
  std::string owner_tok = seed_session(core, seed_user(core, "boss", "owner"));
  Reply created = a.call("POST", "/api/users",
                         Json{{"username", "sara"}, {"password", "first-pass"}, {"role", "doctor"},
                              {"full_name", "Dr Sara"}},
                         owner_tok);
  ASSERT_EQ(created.status, 200) << created.body;
  std::string code = created.json()["recovery_code"];
  int64_t sara = created.json()["id"];
  // This is an ordinary login session, not a recovery session. It shows later whether a recovery
  // leaves existing logins alone or ends them.
  std::string sara_tok = seed_session(core, sara);

  std::string typed;
  // A code such as ABCD-EFGH-JKMN is sent as "abcd efgh jkmn" with extra blanks around it, so the
  // match depends on the server normalising case and separators.
  for (char ch : code) typed += ch == '-' ? ' ' : static_cast<char>(std::tolower(ch));
  Reply v = verify(a, "  " + typed + " ");
  ASSERT_EQ(v.status, 200) << typed << " " << v.body;
  EXPECT_EQ(v.json()["doctor_name"], "Dr Sara");
  EXPECT_EQ(v.json()["username"], "sara");
  EXPECT_EQ(v.json()["recovery_session"].get<std::string>().size(), 48u);

  // keep: the password and the sessions stay, the code is replaced.
  Reply kept = complete(a, v.json()["recovery_session"], Json{{"action", "keep"}});
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(kept.json()["password_changed"], false);
  std::string code2 = kept.json()["new_recovery_code"];
  EXPECT_NE(code2, code);
  EXPECT_EQ(a.call("GET", "/api/auth/me", std::nullopt, sara_tok).status, 200);
  EXPECT_EQ(verify(a, code).json()["error"], "invalid recovery code");

  // change: a refusal leaves the session usable; success ends every session.
  Reply v2 = verify(a, code2);
  ASSERT_EQ(v2.status, 200);
  std::string sid = v2.json()["recovery_session"];
  // The two passwords differ only in the case of the last letter, so the comparison must be exact.
  // The same session id is used again straight afterwards.
  Reply mismatch = complete(a, sid, Json{{"action", "change"}, {"new_password", "second-pass"},
                                         {"confirm_password", "second-pasS"}});
  EXPECT_EQ(mismatch.status, 400);
  EXPECT_EQ(mismatch.json()["error"], "passwords do not match");
  Reply changed = complete(a, sid, Json{{"action", "change"}, {"new_password", "second-pass"},
                                        {"confirm_password", "second-pass"}});
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.json()["password_changed"], true);
  EXPECT_TRUE(std::regex_match(changed.json()["new_recovery_code"].get<std::string>(), kCodeForm));
  EXPECT_EQ(a.call("GET", "/api/auth/me", std::nullopt, sara_tok).status, 401);
  EXPECT_EQ(a.login("sara", "first-pass"), "");
  EXPECT_NE(a.login("sara", "second-pass"), "");

  // The list is compared whole, so it also shows that the mismatched attempt and the outdated code
  // left no recovery entry under this user's id.
  Json actions = core.db()->query("SELECT action FROM audit WHERE entity_id = ? AND action LIKE 'recovery%' ORDER BY id",
                                  {std::to_string(sara)});
  EXPECT_EQ(actions, Json::parse(R"([{"action": "recovery_verify"}, {"action": "recovery_complete_keep"},
      {"action": "recovery_verify"}, {"action": "recovery_complete_change"}])"));
}

TEST_F(RecoveryTest, WrongCodesSlowDownThenLockTheAddress) {
  user_with_code("sara", "ABCD-EFGH-JKMN");
  for (int i = 0; i < 5; ++i) {
    // Differs from the real code only in its last letter. Five such failures are allowed, and the
    // sixth request is refused before the code matters.
    Reply r = verify(a, "ABCD-EFGH-JKMP");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["error"], "invalid recovery code");
  }
  Reply locked = verify(a, "ABCD-EFGH-JKMN");  // even the right code
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.json()["error"], "too many recovery attempts - try again later");
  Reply other = verify(b, "abcdefghjkmn");
  ASSERT_EQ(other.status, 200);
  // A completed recovery clears the failures of the address that completed it.
  ASSERT_EQ(complete(a, other.json()["recovery_session"]).status, 200);
  EXPECT_EQ(verify(a, "ABCD-EFGH-JKMN").status, 400);  // replaced by the completion, not locked
}

TEST_F(RecoveryTest, ASessionIsClaimedByOneCompletionAndReleasedOnRefusal) {
  int64_t id = user_with_code("sara", "ABCD-EFGH-JKMN");
  // Each completion replaces the code, so a new known one is stored for the same user before
  // verifying. EXPECT is used because ASSERT cannot be used in a function that returns a value.
  auto fresh_session = [&] {
    std::string code = gen_recovery_code();
    auto c = srv.core().db();
    recovery_store(*c, id, code);
    c->commit();
    Reply v = verify(a, code);
    EXPECT_EQ(v.status, 200) << v.body;
    return v.json()["recovery_session"].get<std::string>();
  };
  std::string sid = verify(a, "ABCD-EFGH-JKMN").json()["recovery_session"];
  Reply bad = complete(a, sid, Json{{"action", "reset"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json()["error"], "bad action");
  EXPECT_EQ(complete(a, sid).status, 200);  // released, then used (no action means keep)
  EXPECT_EQ(complete(a, sid).json()["error"], "recovery session expired - start again");

  // Two completions at once: exactly one goes through.
  sid = fresh_session();
  std::vector<Reply> replies(2);
  std::vector<std::thread> ts;
  for (int i = 0; i < 2; ++i)
    ts.emplace_back([&, i] {
      replies[i] = complete(a, sid, Json{{"action", "change"}, {"new_password", "p-" + std::to_string(i) + "-long"},
                                         {"confirm_password", "p-" + std::to_string(i) + "-long"}});
    });
  for (auto& t : ts) t.join();
  int ok = 0;
  for (const Reply& r : replies) {
    if (r.status == 200) {
      ++ok;
    } else {
      std::string e = r.json()["error"];
      // Which refusal the loser gets depends on timing: 409 if the winner still holds the session,
      // 400 if it has already spent it. Both are correct.
      EXPECT_TRUE((r.status == 409 && e == "recovery already in progress") ||
                  (r.status == 400 && e == "recovery session expired - start again"))
          << r.status << " " << e;
    }
  }
  EXPECT_EQ(ok, 1);

  // A deactivated account cannot finish; the session outlives its minute.
  sid = fresh_session();
  {
    auto c = srv.core().db();
    // The account is switched off after verify succeeded, so completion has to check the user
    // again and cannot rely on the earlier step.
    c->exec("UPDATE users SET active = 0 WHERE id = ?", {id});
    c->commit();
  }
  EXPECT_EQ(complete(a, sid).json()["error"], "account not available");
  EXPECT_EQ(complete(a, sid).json()["error"], "account not available");  // released again
  set_test_clock(now_ts() + 600);
  EXPECT_EQ(complete(a, sid).json()["error"], "recovery session expired - start again");
  // Inactive accounts cannot start a recovery at all.
  EXPECT_EQ(verify(a, "ABCD-EFGH-JKMN").json()["error"], "invalid recovery code");
}

TEST_F(RecoveryTest, UnknownStepsAndMethods) {
  Reply r = a.call("POST", "/api/auth/recover/start", Json::object());
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json()["error"], "unknown recovery step");
  EXPECT_EQ(a.call("GET", "/api/auth/recover/verify").status, 405);
  EXPECT_EQ(a.call("GET", "/api/auth/login").status, 405);
  // An unknown name under auth gets 405 like a wrong method, whereas an unknown step under recover
  // gets 404.
  EXPECT_EQ(a.call("POST", "/api/auth/nothing", Json::object()).status, 405);
}

}  // namespace
}  // namespace odx::test
