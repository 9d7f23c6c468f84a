// The request handler over real HTTP: guards, framing, limits, static files,
// JSON bodies, incidents.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "core/errors.hpp"
#include "core/handler.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"

using namespace odx;
using odx::test::Client;
using odx::test::read_file;
using odx::test::request;
using odx::test::TestServer;

namespace {

// Sends the text byte for byte on a fresh connection and flattens the first reply into one string,
// the status, a space and the body, so a table can hold its expected answer as plain text such as
// "404 {...}". When no reply can be read the result is "no reply", which matches none of the
// expected texts because they all start with a status number.
std::string raw_request(int port, const std::string& head_and_body) {
  Client c(port);
  c.send_raw(head_and_body);
  auto r = c.read_reply();
  return r ? std::to_string(r->status) + " " + r->body : "no reply";
}

}  // namespace

// The bodies are compared as whole strings, so the order of the members and the spaces after
// colons and commas are part of what clients may rely on. Parsing the JSON first would hide a
// change in either.
TEST(Http, HealthIsByteExactAndConnectionsKeepAlive) {
  TestServer s;
  Client c(s.port());
  std::string get = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port()) + "\r\n\r\n";
  // Both requests leave in one write, so the server may read bytes of the second while it is still
  // handling the first. It has to keep them and answer twice, in order.
  c.send_raw(get + get);  // pipelined on one connection
  for (int i = 0; i < 2; ++i) {
    auto r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body,
              "{\"ok\": true, \"app\": \"MARVEK Odonix\", \"version\": \"5.6\", \"build\": "
              "\"2026.11.04.6\", \"db\": \"ok\"}");
    EXPECT_EQ(r->header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(r->header("cache-control"), "no-store");
    EXPECT_EQ(r->header("x-content-type-options"), "nosniff");
    EXPECT_EQ(r->header("x-frame-options"), "DENY");
    EXPECT_EQ(r->header("referrer-policy"), "no-referrer");
    // The connection must still be open after each reply; the second pass of this loop depends on
    // it too, since both replies are read from the same client.
    EXPECT_FALSE(r->closed);
  }
  // Nobody has been added to this server, which is why setup is still needed here.
  auto st = request(s.port(), "GET", "/api/setup/state");
  EXPECT_EQ(st.body, "{\"needs_setup\": true, \"app\": \"MARVEK Odonix\", \"version\": \"5.6\"}");
}

TEST(Http, LocalOriginGuard) {
  TestServer s;
  std::string p = std::to_string(s.port());
  struct Case {
    std::string headers;
    int status;
  } cases[] = {
      {"Host: 127.0.0.1:" + p + "\r\n", 200},
      {"Host: localhost:" + p + "\r\n", 200},
      {"Host: LOCALHOST\r\n", 200},
      {"Host: [::1]:" + p + "\r\n", 200},
      {"Host: evil.example:" + p + "\r\n", 403},
      {"Host: 127.0.0.1.evil.example\r\n", 403},
      {"Host: [::1\r\n", 403},
      {"", 403},  // no Host at all
      {"Host: 127.0.0.1\r\nHost: 127.0.0.1\r\n", 403},
      {"Host: 127.0.0.1:" + p + "\r\nOrigin: http://127.0.0.1:" + p + "\r\n", 200},
      {"Host: 127.0.0.1:" + p + "\r\nOrigin: HTTPS://127.0.0.1:" + p + "\r\n", 200},
      {"Host: 127.0.0.1:" + p + "\r\nOrigin: \r\n", 200},
      {"Host: 127.0.0.1:" + p + "\r\nOrigin: http://localhost:" + p + "\r\n", 403},
      {"Host: 127.0.0.1:" + p + "\r\nOrigin: http://127.0.0.1:1\r\n", 403},
      {"Host: 127.0.0.1:" + p + "\r\nOrigin: null\r\n", 403},
      {"Host: 127.0.0.1:" + p + "\r\nOrigin: ftp://127.0.0.1:" + p + "\r\n", 403},
      {"Host: 127.0.0.1:" + p + "\r\nOrigin: https://evil.example\r\n", 403},
  };
  for (const auto& c : cases) {
    // A new connection for each case, because a refusal closes the one it came on.
    Client cl(s.port());
    // The path and method stay the same for each case and give 200 when the headers pass, so a 403
    // can come from nothing but the headers under test.
    cl.send_raw("POST /api/health HTTP/1.1\r\n" + c.headers + "\r\n");
    auto r = cl.read_reply();
    ASSERT_TRUE(r) << c.headers;
    EXPECT_EQ(r->status, c.status) << c.headers;
    if (c.status == 403) {
      EXPECT_EQ(r->body, "{\"error\": \"local origin required\"}");
      EXPECT_TRUE(cl.peer_closed(2000)) << "a refused connection is closed";
    }
  }
}

// Binding to an address outside the loopback names while trusting a proxy switches the origin
// guard off, since the public host name is then the proxy's business.
TEST(Http, GuardIsSkippedOnAProxiedLanServer) {
  // 127.0.0.2 stands in for a LAN address: not one of the loopback names
  TestServer s({{"ODONIX_BIND", "127.0.0.2"}, {"ODONIX_TRUST_PROXY", "1"}});
  // Checked first, because with a loopback bind the request below would be testing a different
  // setup.
  EXPECT_EQ(s.core().listen_address, "127.0.0.2");
  Client c(s.port(), "127.0.0.2");
  // This foreign Host would get a 403 in LocalOriginGuard. Here it must reach the health route.
  c.send_raw("GET /api/health HTTP/1.1\r\nHost: clinic.example\r\nOrigin: https://clinic.example\r\n\r\n");
  auto r = c.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The captured output is searched as well, so that a start which printed a refusal does not pass
  // unnoticed.
  EXPECT_EQ(s.out.str().find("Refusing"), std::string::npos);
}

// The limits are lowered to 100 bytes for normal bodies and 1000 for upload paths, so a few bytes
// are enough to stand on either side of each limit.
TEST(Http, FramingAndBodyLimits) {
  TestServer s({{"ODONIX_MAX_BODY", "100"}, {"ODONIX_MAX_BODY_BIG", "1000"}});
  std::string host = "Host: 127.0.0.1\r\n";
  // The rows also fix which check answers first. Bad framing gives 400 on a path that has no
  // route, so it comes before routing. An oversized body gives 413 without a login, so size comes
  // before authentication. A length of 23 digits does not fit in 64 bits and must still count as
  // too large instead of wrapping to a small number. The upload body is 7 + 92 + 2 = 101 bytes:
  // over the normal limit, under the big one.
  struct Case {
    std::string req;
    std::string expect;
  } cases[] = {
      {"POST /api/x HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "400 {\"error\": \"bad request framing\"}"},
      {"POST /api/x HTTP/1.1\r\n" + host + "Transfer-Encoding: identity\r\nContent-Length: 2\r\n\r\n{}",
       "400 {\"error\": \"bad request framing\"}"},
      {"POST /api/x HTTP/1.1\r\n" + host + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}",
       "400 {\"error\": \"bad request framing\"}"},
      {"POST /api/x HTTP/1.1\r\n" + host + "Content-Length: -1\r\n\r\n", "400 {\"error\": \"bad request framing\"}"},
      {"POST /api/x HTTP/1.1\r\n" + host + "Content-Length: 1e2\r\n\r\n", "400 {\"error\": \"bad request framing\"}"},
      {"POST /api/x HTTP/1.1\r\n" + host + "Content-Length: \r\n\r\n", "400 {\"error\": \"bad request framing\"}"},
      // one byte over the normal limit is refused before the body is sent
      {"POST /api/patients HTTP/1.1\r\n" + host + "Content-Length: 101\r\n\r\n",
       "413 {\"error\": \"request body too large\"}"},
      {"PUT /api/patients/1 HTTP/1.1\r\n" + host + "Content-Length: 99999999999999999999999\r\n\r\n",
       "413 {\"error\": \"request body too large\"}"},
      {"POST /api/attachments HTTP/1.1\r\n" + host + "Content-Length: 1001\r\n\r\n",
       "413 {\"error\": \"request body too large\"}"},
      // the same size on an upload path passes the limit and reaches its route, which wants a login
      {"POST /api/attachments HTTP/1.1\r\n" + host + "Content-Length: 101\r\n\r\n{\"a\": \"" +
           std::string(92, 'x') + "\"}",
       "401 {\"error\": \"login required\"}"},
      // a big-body path no component owns gets no big limit: answered before its body
      {"POST /api/backup/gdrive HTTP/1.1\r\n" + host + "Content-Length: 000102\r\n\r\n{\"a\": \"" +
           std::string(93, 'x') + "\"}",
       "404 {\"error\": \"unknown endpoint\"}"},
      {"POST /api/backup/gdrive HTTP/1.1\r\n" + host + "Content-Length: 50000000\r\n\r\n",
       "404 {\"error\": \"unknown endpoint\"}"},
      {"DELETE /api/patients/1 HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\n{}",
       "400 {\"error\": \"request body not supported for this method\"}"},
      {"GET /api/health HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n", "200 "},
      {"PATCH /api/health HTTP/1.1\r\n" + host + "\r\n", "501 {\"error\": \"unsupported method (PATCH)\"}"},
      {"GET /api/health HTTP/3\r\n" + host + "\r\n", "400 {\"error\": \"bad request\"}"},
  };
  for (const auto& c : cases) {
    std::string got = raw_request(s.port(), c.req);
    // Compares just as many characters as the case gives, so "200 " accepts any body while the
    // error cases spell theirs out to the end.
    EXPECT_EQ(got.substr(0, c.expect.size()), c.expect) << c.req.substr(0, 80);
  }
}

// No case logs in, which makes the order of the checks visible: a broken body sent to the patients
// route gets 400, not 401, so the JSON is parsed before the session is looked at.
TEST(Http, JsonBodiesAndRouting) {
  TestServer s;
  // Two different 404 texts are expected. A path below /api/ that nothing owns is an "unknown
  // endpoint"; /api itself and paths elsewhere are "not found", the same answer a missing static
  // file gets.
  struct Case {
    std::string method, target, body;
    int status;
    std::string out;
  } cases[] = {
      {"POST", "/api/patients", "[1, 2]", 400, "{\"error\": \"request body must be a JSON object\"}"},
      {"POST", "/api/patients", "\"text\"", 400, "{\"error\": \"request body must be a JSON object\"}"},
      {"POST", "/api/patients", "{\"a\": ", 400, "{\"error\": \"request body must be a valid JSON object\"}"},
      {"PUT", "/api/patients/1", "\xff\xfe{}", 400, "{\"error\": \"request body must be a valid JSON object\"}"},
      // a path no component owns is answered before its body is read or parsed
      {"POST", "/api/anything", "{\"a\": ", 404, "{\"error\": \"unknown endpoint\"}"},
      {"POST", "/api/anything", "{\"a\": 1}", 404, "{\"error\": \"unknown endpoint\"}"},
      {"POST", "/api/anything", "", 404, "{\"error\": \"unknown endpoint\"}"},
      {"GET", "/api/update?q=a", "", 404, "{\"error\": \"unknown endpoint\"}"},  // a slot not filled yet
      {"GET", "/api/patients?q=a", "", 401, "{\"error\": \"login required\"}"},
      {"GET", "/api", "", 404, "{\"error\": \"not found\"}"},
      {"GET", "/elsewhere/patients", "", 404, "{\"error\": \"not found\"}"},
      {"GET", "/api/events", "", 401, "{\"error\": \"login required\"}"},
      {"POST", "/api/events/ticket", "", 401, "{\"error\": \"login required\"}"},
  };
  for (const auto& c : cases) {
    // A POST or PUT without a body states a length of 0 explicitly; the other cases add no headers
    // of their own.
    auto r = request(s.port(), c.method, c.target, c.body,
                     c.body.empty() && (c.method == "POST" || c.method == "PUT")
                         ? std::map<std::string, std::string>{{"Content-Length", "0"}}
                         : std::map<std::string, std::string>{});
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body;
    EXPECT_EQ(r.body, c.out) << c.method << " " << c.target;
  }
}

// Dots in a path are resolved before the folder check: /static/sub/../app.js ends inside and is
// served, while /static/sub/../../secret.txt ends outside and is not. The static-other case
// catches a check that merely compares the start of the path text, since that sibling folder's
// name begins with "static" too.
TEST(Http, StaticFilesStayInsideTheirFolder) {
  TestServer s;
  const std::string csp =
      "default-src 'self'; script-src 'self'; script-src-attr 'none'; object-src 'none'; "
      "style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; connect-src 'self'; "
      "frame-ancestors 'none'; base-uri 'self'; form-action 'self'";
  struct Case {
    std::string target;
    int status;
    // The icon's expected start is built with an explicit length of 4, because a string made from
    // the bare literal would end at its first zero byte.
    std::string type, body_start;
    // True for the HTML pages, which carry the content security policy; scripts, styles, the
    // manifest and the icon are sent without it.
    bool csp;
  } cases[] = {
      {"/", 200, "text/html; charset=utf-8", "<!doctype html><title>index", true},
      {"/?v=2", 200, "text/html; charset=utf-8", "<!doctype html><title>index", true},
      {"/book", 200, "text/html; charset=utf-8", "<!doctype html><title>book", true},
      {"/book/", 200, "text/html; charset=utf-8", "<!doctype html><title>book", true},
      {"/static/app.js", 200, "text/javascript", "console.log", false},
      {"/static/sub/Style.CSS", 200, "text/css", "body{}", false},
      {"/static/sub/../app.js", 200, "text/javascript", "console.log", false},
      {"/sw.js", 200, "text/javascript", "self.add", false},
      {"/manifest.webmanifest", 200, "application/manifest+json", "{}", false},
      {"/favicon.ico", 200, "image/x-icon", std::string("\0\0\1\0", 4), false},
      {"/static/../secret.txt", 404, "", "", false},
      {"/static/sub/../../secret.txt", 404, "", "", false},
      {"/static/%2e%2e/secret.txt", 404, "", "", false},
      {"/static/..%2fsecret.txt", 404, "", "", false},
      {"/static/../static-other/leak.txt", 404, "", "", false},
      {"/static//etc/passwd", 404, "", "", false},
      {"/static/", 404, "", "", false},
      {"/static/sub", 404, "", "", false},
      {"/static/missing.js", 404, "", "", false},
      {"/book.html", 404, "", "", false},
  };
  for (const auto& c : cases) {
    auto r = request(s.port(), "GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    // The same body for a file outside the folder, a directory and a missing name, so a reply does
    // not tell which of them exists.
    if (c.status == 404) {
      EXPECT_EQ(r.body, "{\"error\": \"not found\"}") << c.target;
      continue;
    }
    EXPECT_EQ(r.header("content-type"), c.type) << c.target;
    EXPECT_EQ(r.body.substr(0, c.body_start.size()), c.body_start) << c.target;
    EXPECT_EQ(r.header("content-security-policy"), c.csp ? csp : "") << c.target;
    EXPECT_EQ(r.header("x-frame-options"), "DENY");
    EXPECT_EQ(r.header("cache-control"), "");  // the service worker decides caching
  }
}

// Follows one failure from the handler to the client and to the log. The client gets a short
// incident number, the log gets the details, and the number links the two.
TEST(Http, UnexpectedErrorsBecomeIncidentsInTheLog) {
  TestServer s;
  // Replaces the patients routes with one handler that fails in three ways, chosen by the first
  // path segment: a BadInput, an error after the reply has gone out, and an unexpected library
  // exception for anything else.
  s.core().replace_routes(
      {"patients", Miss::refuse, {{"*", "*", kPublic, BodyClass::normal, [](H& h, Conn&, const ApiCall& a) {
                                     if (a.seg(0) == "bad") throw BadInput("name required");
                                     if (a.seg(0) == "half") {
                                       h.send_json(200, Json::object({{"ok", true}}));
                                       throw std::runtime_error("after the reply");
                                     }
                                     Json empty = Json::object();
                                     (void)empty.at("missing");  // an unexpected library error
                                   }}}});
  // Filled below with 1048577 bytes, one more than 1024 * 1024, so that the next entry has to
  // rotate it.
  std::string log = s.dir.path + "/data/logs/errors.log";
  // an old log over the size limit is rotated before the entry is written
  odx::test::write_file(log, std::string(1048577, 'o'));

  auto bad = request(s.port(), "POST", "/api/patients/bad", "{}");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"error\": \"name required\"}");

  // The query string is there to prove that it stays out of the log.
  auto r = request(s.port(), "GET", "/api/patients/7?secret=1");
  EXPECT_EQ(r.status, 500);
  std::smatch m;
  // Captures the eight hex digits, which the search below needs to find this very incident in the
  // log.
  ASSERT_TRUE(std::regex_match(r.body, m, std::regex(R"re(\{"error": "server error \(incident ([0-9a-f]{8})\)"\})re")))
      << r.body;
  std::string text = read_file(log);
  // The newline straight after the path shows that the entry ends there, with the query cut off.
  EXPECT_NE(text.find(" incident=" + m[1].str() + " GET /api/patients/7\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_NE(text.find("nlohmann"), std::string::npos) << "the entry names the error's type";
  EXPECT_NE(text.find("key 'missing' not found"), std::string::npos);
  EXPECT_EQ(r.body.find("missing"), std::string::npos) << "the client never sees the trace";
  // The old log must have moved to ".1" whole, with its size unchanged, and the new one must hold
  // little more than the fresh entry.
  EXPECT_EQ(std::filesystem::file_size(log + ".1"), 1048577u);
  EXPECT_LT(std::filesystem::file_size(log), 100000u);

  // a failure after the reply is logged, never answered twice
  Client c(s.port());
  // The health request is sent behind the failing one on the same connection. If the failure were
  // answered as well, that extra 500 would be read as the second reply and the checks below would
  // fail.
  c.send_raw("GET /api/patients/half HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  auto first = c.read_reply();
  auto second = c.read_reply();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(second->status, 200);
  EXPECT_NE(second->body.find("MARVEK"), std::string::npos);
  EXPECT_NE(read_file(log).find("after the reply"), std::string::npos);
}

// The handler echoes the address the server worked out, so each combination of trust setting and
// header can be read straight from the reply.
TEST(Http, ClientAddressBehindATrustedProxy) {
  auto echo_ip = [](H& h, Conn&, const ApiCall&) { h.send_json(200, Json::object({{"ip", h.client_ip()}})); };
  struct Case {
    // Trust is on for the value "1" and off for an empty value or "yes". When it is on, the last
    // element of the list counts, with blanks trimmed; earlier ones can be made up by the client.
    std::string trust, xff, ip;
  } cases[] = {
      {"1", "203.0.113.9", "203.0.113.9"},
      {"1", "10.0.0.1, 198.51.100.7 ", "198.51.100.7"},  // the proxy appends the real peer last
      {"1", "203.0.113.9, ", "127.0.0.1"},                 // an empty last element falls back
      {"1", "", "127.0.0.1"},
      {"", "203.0.113.9", "127.0.0.1"},                    // without trust the header is ignored
      {"yes", "203.0.113.9", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    // The setting is given when the server is built, so each case needs a server of its own.
    TestServer s({{"ODONIX_TRUST_PROXY", c.trust}});
    s.core().replace_routes({"patients", Miss::refuse, {{"GET", "", kPublic, BodyClass::none, echo_ip}}});
    std::map<std::string, std::string> headers;
    // An empty value means the header is not sent at all.
    if (!c.xff.empty()) headers["X-Forwarded-For"] = c.xff;
    auto r = request(s.port(), "GET", "/api/patients", "", headers);
    EXPECT_EQ(r.json()["ip"], c.ip) << c.trust << " / " << c.xff;
  }
}
