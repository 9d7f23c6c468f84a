// Input faults found in review, each as the smallest fixture that showed it.
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <chrono>
#include <thread>

#include "core/db.hpp"
#include "support/api.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"

namespace odx::test {
namespace {

// An IPv4 address of this machine other than loopback ("" when it has none).
std::string lan_address() {
  // getifaddrs allocates this list, and it must go back through freeifaddrs.
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* a = list; a && found.empty(); a = a->ifa_next) {
    // An interface may have no address at all, and the cast to sockaddr_in below is valid for
    // AF_INET entries only.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
    if (std::string(buf).rfind("127.", 0) != 0) found = buf;
  }
  // The text was copied into found, so nothing returned points into the freed list.
  freeifaddrs(list);
  return found;
}

// The same form is refused from elsewhere and accepted from this machine, so the outcome depends
// on where the request comes from and not on its content.
Json owner_form() { return Json{{"username", "first"}, {"password", "secret-1"}, {"full_name", "Dr. First"}}; }

// A forwarded-address header is written by the client: it can never make a
// request "from the server computer".
TEST(ReviewFaults, FirstRunGuardReadsTheSocketNotTheHeader) {
  std::string lan = lan_address();
  if (lan.empty()) GTEST_SKIP() << "this machine has no address besides loopback";
  TestServer srv(std::map<std::string, std::string>{{"ODONIX_BIND", "0.0.0.0"}, {"ODONIX_TRUST_PROXY", "1"}});
  struct Case {
    const char* name;
    std::string host;
    std::map<std::string, std::string> headers;
  };
  // Socket and header must both be local. A LAN socket is refused whatever the header claims, and
  // a loopback socket is refused when the header names an address elsewhere.
  for (const Case& c : std::vector<Case>{
           {"from the LAN, claiming loopback", lan, {{"X-Forwarded-For", "127.0.0.1"}}},
           {"from the LAN, claiming ::1 after a proxy", lan, {{"X-Forwarded-For", "10.0.0.9, ::1"}}},
           {"from the LAN, no header", lan, {}},
           {"through a local proxy from elsewhere", "127.0.0.1", {{"X-Forwarded-For", "198.51.100.7"}}},
       }) {
    Api api{srv.port(), c.host, c.headers};
    for (const char* route : {"/api/auth/setup", "/api/auth/register"}) {
      Reply r = api.call("POST", route, owner_form());
      EXPECT_EQ(r.status, 403) << c.name << " " << route;
    }
  }
  // Four cases on two routes make eight refusals, none of which left an account behind, so the
  // setup below still meets an empty table.
  EXPECT_EQ(srv.core().db()->scalar("SELECT COUNT(*) FROM users"), 0);
  Api here{srv.port(), "127.0.0.1", {}};
  EXPECT_EQ(here.call("POST", "/api/auth/setup", owner_form()).status, 200);
}

TEST(ReviewFaults, StatementCacheIsBounded) {
  // Declared before the connection and therefore destroyed after it, so the directory outlives the
  // open database.
  TempDir d;
  Conn c(d.path + "/t.db");
  c.exec_script("CREATE TABLE t(a, b)");
  // The number is part of the SQL text, so these are 1000 different statements and not one
  // statement with a bound value.
  for (int i = 0; i < 1000; ++i) c.query("SELECT a, b, " + std::to_string(i) + " FROM t");
  EXPECT_LE(c.cached_statements(), Conn::kStatementCache);
  // A statement still stepping is never the one evicted, however many others
  // run inside its loop.
  for (int i = 0; i < 3; ++i) c.exec("INSERT INTO t VALUES(?, ?)", {i, i});
  int rows = 0, inner = 0;
  c.each("SELECT a FROM t ORDER BY a", {}, [&](sqlite3_stmt* st) {
    // rows++ compares with 0, 1 and 2 in turn and leaves rows at 1, 2 or 3 for the code below.
    EXPECT_EQ(sqlite3_column_int(st, 0), rows++);
    // The offset keeps the texts apart between rows: 5000 to 5299, then 10000 to 10299, then 15000
    // to 15299. A selected number is not null, so each query adds one to inner.
    for (int i = 0; i < 300; ++i) inner += c.scalar("SELECT " + std::to_string(i + 5000 * rows)).is_null() ? 0 : 1;
  });
  EXPECT_EQ(rows, 3);
  EXPECT_EQ(inner, 900);
  // One more than the limit is allowed, because the outer statement could not be evicted while it
  // was stepping.
  EXPECT_LE(c.cached_statements(), Conn::kStatementCache + 1);
}

// Through the whole server: patient edits naming ever new sets of fields.
TEST(ReviewFaults, PatientEditsDoNotGrowTheStatementCache) {
  TestServer srv;
  Core& core = srv.core();
  std::string tok = seed_session(core, seed_user(core, "doc", "doctor"));
  Api api{srv.port(), "127.0.0.1", {}};
  int64_t pid = api.call("POST", "/api/patients", Json{{"name", "Mona"}}, tok).json()["id"].get<int64_t>();
  const char* fields[] = {"phone", "age", "dob", "gender", "address", "email", "source", "room", "notes", "history"};
  // The bits of mask choose the fields: mask 5 has bits 0 and 2 set and sends phone and dob. Each
  // value gives a different, non-empty set.
  for (int mask = 1; mask < 400; ++mask) {
    Json b = Json::object();
    for (int f = 0; f < 10; ++f)
      if (mask & (1 << f)) b[fields[f]] = "x";
    // A refused edit might not reach its UPDATE, so the test stops here rather than pass without
    // filling the cache.
    ASSERT_EQ(api.call("PUT", "/api/patients/" + std::to_string(pid), b, tok).status, 200);
  }
  auto c = core.db();
  EXPECT_LE(c->cached_statements(), Conn::kStatementCache);
}

TEST(ReviewFaults, TextThatLooksEncryptedReadsBackAsTyped) {
  TestServer srv;
  Core& core = srv.core();
  std::string tok = seed_session(core, seed_user(core, "doc", "doctor"));
  Api api{srv.port(), "127.0.0.1", {}};
  // The values begin with enc1: or enc2:, and one is nothing but the prefix, so code that judged
  // by the prefix alone would take typed text for encrypted text.
  Json typed = {{"name", "Mona"}, {"history", "enc2:not a secret"}, {"allergies", "enc1:{}"}, {"notes", "enc2:"}};
  int64_t pid = api.call("POST", "/api/patients", typed, tok).json()["id"].get<int64_t>();
  std::string path = "/api/patients/" + std::to_string(pid);
  // This field goes in by an edit, so that both creating and updating are covered.
  ASSERT_EQ(api.call("PUT", path, Json{{"medications", "enc1:abc"}}, tok).status, 200);
  Json p = api.call("GET", path, std::nullopt, tok).json()["patient"];
  EXPECT_EQ(p["history"], "enc2:not a secret");
  EXPECT_EQ(p["allergies"], "enc1:{}");
  EXPECT_EQ(p["notes"], "enc2:");
  EXPECT_EQ(p["medications"], "enc1:abc");
  Json stored = *row(core, "patients", pid);
  // The column must differ from what was typed: text that already has the prefix may not be stored
  // unchanged as if it were encrypted.
  for (const char* f : {"history", "allergies", "notes", "medications"}) EXPECT_NE(stored[f], p[f]) << f;
  EXPECT_EQ(api.call("GET", "/api/sysstatus", std::nullopt, tok).json()["sysstatus"]["field_key"], "ok");
}

// Starts a server with an owner, a doctor and a patient ready for booking. The members are
// initialised in the order they are declared, and pid is created by a request that needs srv, api
// and owner, so that order must stay.
struct BookTest : ::testing::Test {
  TestServer srv;
  Api api{srv.port(), "127.0.0.1", {}};
  std::string owner = seed_session(srv.core(), seed_user(srv.core(), "boss", "owner"));
  int64_t doctor = seed_user(srv.core(), "dr", "doctor");
  int64_t pid = api.call("POST", "/api/patients", Json{{"name", "Mona"}}, owner).json()["id"].get<int64_t>();
  // Patient, doctor and date are fixed, so two bookings in one test clash whenever their times
  // overlap.
  Reply book(const std::string& time, int duration = 30) {
    return api.call("POST", "/api/appointments",
                    Json{{"patient_id", pid}, {"doctor_id", doctor}, {"date", "2030-03-04"}, {"time", time},
                         {"duration", duration}},
                    owner);
  }
};

TEST_F(BookTest, EmptyWorkingHoursMeanTheDefaults) {
  // The settings stay in the same server from round to round; the rounds blank the end, then both,
  // then the start.
  for (const Json& s : {Json{{"work_end", ""}}, Json{{"work_start", ""}, {"work_end", ""}}, Json{{"work_start", ""}}}) {
    SCOPED_TRACE(dump(s));
    ASSERT_EQ(api.call("PUT", "/api/settings", s, owner).status, 200);
    auto c = srv.core().db();
    // Each round books the same slots, so leftovers from the round before would be refused as
    // conflicts.
    c->exec("DELETE FROM appointments");
    c->commit();
    EXPECT_EQ(book("10:00").status, 200);
    EXPECT_EQ(book("20:30").status, 200);  // ends at 21:00 exactly
    // 20:45 plus 30 minutes ends at 21:15, past the default end although the start lies within
    // hours.
    Reply late = book("20:45");
    EXPECT_EQ(late.status, 400);
    EXPECT_EQ(late.json()["error"], "appointment outside working hours (09:00-21:00)");
    // This one ends at 09:00 exactly, so it is the start that puts it outside.
    Reply early = book("08:30");
    EXPECT_EQ(early.json()["error"], "appointment outside working hours (09:00-21:00)");
  }
}

TEST_F(BookTest, RestoringABookingRunsTheConflictCheck) {
  int64_t a = book("10:00").json()["id"].get<int64_t>();
  ASSERT_EQ(api.call("DELETE", "/api/appointments/" + std::to_string(a), std::nullopt, owner).status, 200);
  // 10:15 to 10:45 overlaps the first booking's 10:00 to 10:30, and is accepted because that one
  // has been deleted.
  int64_t b = book("10:15").json()["id"].get<int64_t>();
  Reply r = api.call("POST", "/api/restore", Json{{"entity", "appointments"}, {"id", a}}, owner);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json()["error"], "appointment conflict: doctor already booked (appointment #" + std::to_string(b) + ")");
  // The row is checked as well as the status, since a refusal that came after the write would
  // still have restored it.
  EXPECT_FALSE((*row(srv.core(), "appointments", a))["deleted_at"].is_null()) << "restored anyway";
  // Once the slot is free again the booking comes back.
  ASSERT_EQ(api.call("DELETE", "/api/appointments/" + std::to_string(b), std::nullopt, owner).status, 200);
  EXPECT_EQ(api.call("POST", "/api/restore", Json{{"entity", "appointments"}, {"id", a}}, owner).status, 200);
  EXPECT_TRUE((*row(srv.core(), "appointments", a))["deleted_at"].is_null());
}

// After logout, deactivation or deletion the stream ends at the next heartbeat.
TEST(ReviewFaults, EventStreamsEndWithTheirSession) {
  TestServer srv;
  Core& core = srv.core();
  // A short heartbeat, set before any stream opens, lets the session's end show well within the
  // 5000 ms limits below.
  core.sse_heartbeat_ms = 100;
  struct Case {
    const char* name;
    std::function<void(int64_t uid, const std::string& tok)> end;
  };
  Api api{srv.port(), "127.0.0.1", {}};
  // Logout goes through the API, while the other two write to the database directly, so no route
  // is there to tell the stream; it has to find out by itself.
  std::vector<Case> cases = {
      {"logout", [&](int64_t, const std::string& tok) { api.call("POST", "/api/auth/logout", Json::object(), tok); }},
      {"deactivated",
       [&](int64_t uid, const std::string&) {
         auto c = core.db();
         c->exec("UPDATE users SET active = 0 WHERE id = ?", {uid});
         c->commit();
       }},
      {"deleted",
       [&](int64_t uid, const std::string&) {
         auto c = core.db();
         c->exec("UPDATE users SET deleted_at = 1 WHERE id = ?", {uid});
         c->commit();
       }},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    int64_t uid = seed_user(core, "u" + std::to_string(n++), "doctor");
    std::string tok = seed_session(core, uid);
    Client s(srv.port());
    // The request is written by hand because this response has no end to wait for while the
    // session lives.
    s.send_raw("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + tok + "\r\n\r\n");
    // A heartbeat must arrive first, or a stream that was refused at once would pass for one that
    // ended properly.
    ASSERT_NE(s.read_until(": heartbeat", 5000).find(": heartbeat"), std::string::npos) << "stream did not start";
    k.end(uid, tok);
    // An event sent after the session's end must not keep the stream alive.
    core.sse_broadcast("queue", Json::object({{"id", 1}}));
    EXPECT_TRUE(s.peer_closed(5000)) << "the stream outlived its session";
  }
}

TEST(ReviewFaults, WrongCurrentPasswordsAreThrottledLikeLogins) {
  TestServer srv;
  Core& core = srv.core();
  Api api{srv.port(), "127.0.0.1", {}};
  struct Case {
    const char* route;
    // The two routes name the current password differently, so each case builds its own body.
    std::function<Json(const std::string& pw)> body;
  };
  std::vector<Case> cases = {
      {"/api/auth/change-password", [](const std::string& pw) { return Json{{"current", pw}, {"new", "pass-9999"}}; }},
      {"/api/auth/set-recovery", [](const std::string& pw) { return Json{{"current_password", pw}}; }},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.route);
    // A separate account per route keeps the five failures of the first from locking the second.
    std::string name = "victim" + std::to_string(n++);
    std::string tok = seed_session(core, seed_user(core, name, "doctor"));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(api.call("POST", k.route, k.body("guess-" + std::to_string(i)), tok).status, 403);
    Reply r = api.call("POST", k.route, k.body("pass-1234"), tok);  // the right one, too late
    EXPECT_EQ(r.status, 429);
    EXPECT_NE(r.json()["error"].get<std::string>().find("too many failed login attempts"), std::string::npos);
    // The right password is refused at the login route too, so both kinds of guess feed one count.
    EXPECT_EQ(api.call("POST", "/api/auth/login", Json{{"username", name}, {"password", "pass-1234"}}).status, 429)
        << "the guesses count against the login too";
  }
  // The sixth call to set-recovery carried the right password, so a throttle applied after the
  // work would have left a hash here.
  EXPECT_EQ(core.db()->scalar("SELECT COUNT(*) FROM users WHERE recovery_hash IS NOT NULL"), 0)
      << "a guessed password must not yield a recovery code";
}

}  // namespace
}  // namespace odx::test
