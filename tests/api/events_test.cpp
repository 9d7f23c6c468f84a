// Live event streams and their one-use tickets over real HTTP.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/clock.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"

using namespace odx;
using odx::test::Client;
using odx::test::request;
using odx::test::TestServer;

namespace {

// Stands in for the login check: the token "tok" is a logged-in user.
void accept_token_tok(TestServer& s) {
  // Replaces the server's login check, so these tests need no user rows or sessions. Any other
  // token counts as not logged in, which later makes the ticket for "gone" worthless.
  s.core().authenticate = [](Conn&, const std::string& token) -> std::optional<Json> {
    if (token != "tok") return std::nullopt;
    return Json::object({{"id", 1}, {"username", "owner"}, {"role", "owner"}});
  };
}

// Sends the request without reading a reply. Each line in extra must bring its own line end,
// because the blank line that closes the head follows directly. The pointer lets a test hang up at
// a chosen moment with reset.
std::unique_ptr<Client> open_stream(TestServer& s, const std::string& target, const std::string& extra = "") {
  auto c = std::make_unique<Client>(s.port());
  c->send_raw("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n");
  return c;
}

const char kHello[] = "data: {\"type\":\"hello\"}\n\n";

// Polls up to 200 times with pauses of 10 ms, about 2 seconds, for exactly n streams. It gives up
// silently, so a caller that depends on the count must check it afterwards.
void wait_for_streams(TestServer& s, size_t n) {
  for (int i = 0; i < 200 && s.core().events.size() != n; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

TEST(Events, StreamSendsHelloEventsAndHeartbeats) {
  TestServer s;
  accept_token_tok(s);
  EXPECT_EQ(request(s.port(), "GET", "/api/events").status, 401);
  EXPECT_EQ(request(s.port(), "GET", "/api/events", "", {{"Authorization", "Bearer nope"}}).status, 401);

  auto a = open_stream(s, "/api/events", "Authorization: Bearer tok\r\n");
  // A second stream shows that a broadcast goes to every listener and is not used up by the first.
  auto b = open_stream(s, "/api/events", "Authorization: Bearer tok\r\n");
  std::string head = a->read_until(kHello, 3000);
  EXPECT_EQ(head.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos);
  EXPECT_NE(head.find("Cache-Control: no-cache\r\n"), std::string::npos);
  EXPECT_EQ(head.find("Content-Length"), std::string::npos);
  EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), kHello);
  b->read_until(kHello, 3000);
  // Both streams must be registered before the first broadcast, or one could miss events and the
  // comparison below would fail.
  wait_for_streams(s, 2);

  s.core().sse_broadcast("queue", Json::object({{"action", "add"}, {"id", 12}}));
  s.core().sse_broadcast("team", Json::object({{"from", 1}, {"note", "مرحبا"}}));
  // Without a payload argument the frame carries an empty object.
  s.core().sse_broadcast("sync");
  std::string expect =
      "data: {\"type\": \"queue\", \"payload\": {\"action\": \"add\", \"id\": 12}}\n\n"
      "data: {\"type\": \"team\", \"payload\": {\"from\": 1, \"note\": \"\\u0645\\u0631\\u062d\\u0628\\u0627\"}}\n\n"
      "data: {\"type\": \"sync\", \"payload\": {}}\n\n";
  EXPECT_EQ(a->read_until("sync", 3000), expect);
  EXPECT_EQ(b->read_until("sync", 3000), expect);
  // quiet streams get a comment frame (the interval is shortened for tests)
  EXPECT_EQ(a->read_until("\n\n", 3000), ": heartbeat\n\n");

  // a browser that leaves is noticed at the next write and its queue dropped
  a.reset();
  b.reset();
  s.core().sse_broadcast("queue");
  wait_for_streams(s, 0);
  // Needed after the wait, which also returns when its time runs out.
  EXPECT_EQ(s.core().events.size(), 0u);
}

TEST(Events, TicketsWorkOnceAndExpire) {
  TestServer s;
  accept_token_tok(s);
  // Issuing a ticket needs a login of its own.
  EXPECT_EQ(request(s.port(), "POST", "/api/events/ticket", "", {{"Content-Length", "0"}}).status, 401);
  auto t = request(s.port(), "POST", "/api/events/ticket", "", {{"Authorization", "Bearer tok"}, {"Content-Length", "0"}});
  ASSERT_EQ(t.status, 200);
  std::string ticket = t.json()["ticket"];
  EXPECT_EQ(ticket.size(), 48u);
  EXPECT_EQ(ticket.find_first_not_of("0123456789abcdef"), std::string::npos);

  // The stream stays open in first while the ticket is tried again, so it is spent on opening and
  // not when the stream ends.
  auto first = open_stream(s, "/api/events?ticket=" + ticket);
  EXPECT_NE(first->read_until(kHello, 3000).find(kHello), std::string::npos);
  EXPECT_EQ(request(s.port(), "GET", "/api/events?ticket=" + ticket).status, 401);  // used up

  // a ticket for a session that is no longer valid opens nothing
  EXPECT_EQ(request(s.port(), "GET", "/api/events?ticket=" + s.core().tickets.issue("gone")).status, 401);

  int64_t t0 = now_ts();
  // With the clock fixed, both tickets are issued at exactly t0 and the limit can be tested to the
  // second: 59 seconds later one still opens a stream, at 60 the other is refused.
  set_test_clock(t0);
  std::string late = s.core().tickets.issue("tok");
  std::string in_time = s.core().tickets.issue("tok");
  set_test_clock(t0 + 59);
  EXPECT_NE(open_stream(s, "/api/events?ticket=" + in_time)->read_until(kHello, 3000).find(kHello), std::string::npos);
  set_test_clock(t0 + 60);
  EXPECT_EQ(request(s.port(), "GET", "/api/events?ticket=" + late).status, 401);
  // tickets never presented do not pile up
  set_test_clock(t0 + 200);
  s.core().tickets.issue("tok");
  // Counts only the ticket just issued; all earlier ones are at least 200 seconds old by the test
  // clock.
  EXPECT_EQ(s.core().tickets.size(), 1u);
  // The test clock does not belong to the server object, so it has to be released here or later
  // tests in the same process would run at a fixed time.
  set_test_clock(std::nullopt);
}
