// Event stream authentication: one-use tickets that expire after a minute,
// and the bearer header.
#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "support/api.hpp"
#include "support/test_server.hpp"

namespace odx::test {
namespace {

const char kHello[] = "data: {\"type\":\"hello\"}\n\n";

struct EventTicketTest : ::testing::Test {
  TestServer srv;
  Api api{srv.port(), "127.0.0.1", {}};
  std::string token;
  void SetUp() override { token = seed_session(srv.core(), seed_user(srv.core(), "sara", "assistant")); }
  void TearDown() override { set_test_clock(std::nullopt); }

  std::string ticket() {
    Reply r = api.call("POST", "/api/events/ticket", std::nullopt, token);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["ticket"];
  }
  // Opens the stream and gives what arrived first: the hello frame after a
  // 200 head, or a complete refusal.
  std::string open(const std::string& target, const std::string& bearer = "") {
    Client c(srv.port());
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(srv.port()) + "\r\n";
    if (!bearer.empty()) req += "Authorization: Bearer " + bearer + "\r\n";
    c.send_raw(req + "\r\n");
    // The head and the hello frame leave in one write; a refusal ends its body with "}".
    return c.read_until("}", 3000);
  }
};

bool streams(const std::string& got) {
  return got.rfind("HTTP/1.1 200", 0) == 0 && got.find("Content-Type: text/event-stream") != std::string::npos &&
         got.find(std::string("\r\n\r\n") + kHello) != std::string::npos;
}

bool refused(const std::string& got) {
  return got.rfind("HTTP/1.1 401", 0) == 0 && got.find("{\"error\": \"login required\"}") != std::string::npos;
}

TEST_F(EventTicketTest, ATicketOpensTheStreamOnce) {
  std::string t = ticket();
  EXPECT_EQ(t.size(), 48u);
  EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(streams(open("/api/events?ticket=" + t)));
  EXPECT_TRUE(refused(open("/api/events?ticket=" + t)));
  EXPECT_TRUE(refused(open("/api/events?ticket=" + std::string(48, 'a'))));
  EXPECT_TRUE(refused(open("/api/events")));
}

TEST_F(EventTicketTest, ATicketIsNeverAcceptedAfterItsMinute) {
  const int64_t t0 = 1'800'000'000;
  set_test_clock(t0);
  token = seed_session(srv.core(), seed_user(srv.core(), "omar", "assistant"));
  std::string late = ticket(), in_time = ticket(), unused = ticket();
  set_test_clock(t0 + 59);
  EXPECT_TRUE(streams(open("/api/events?ticket=" + in_time)));
  set_test_clock(t0 + 60);
  EXPECT_TRUE(refused(open("/api/events?ticket=" + late)));
  // An expired ticket is used up by the attempt, even once the clock is back.
  set_test_clock(t0);
  EXPECT_TRUE(refused(open("/api/events?ticket=" + late)));
  EXPECT_TRUE(streams(open("/api/events?ticket=" + unused)));
}

TEST_F(EventTicketTest, TheTicketCarriesTheSessionNotAPass) {
  std::string t = ticket();
  EXPECT_EQ(api.call("POST", "/api/auth/logout", std::nullopt, token).status, 200);
  EXPECT_TRUE(refused(open("/api/events?ticket=" + t)));
  EXPECT_EQ(api.call("POST", "/api/events/ticket").status, 401);
}

TEST_F(EventTicketTest, TheBearerHeaderOpensTheStreamToo) {
  EXPECT_TRUE(streams(open("/api/events", token)));
  EXPECT_TRUE(refused(open("/api/events", std::string(64, '0'))));
  // A live-event broadcast reaches a stream opened with a ticket.
  Client c(srv.port());
  c.send_raw("GET /api/events?ticket=" + ticket() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_NE(c.read_until(kHello, 3000).find(kHello), std::string::npos);
  srv.core().sse_broadcast("queue", Json{{"action", "add"}, {"id", 12}});
  EXPECT_NE(c.read_until("\n\n", 3000).find(R"(data: {"type": "queue", "payload": {"action": "add", "id": 12}})"),
            std::string::npos);
}

}  // namespace
}  // namespace odx::test
