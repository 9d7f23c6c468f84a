// Requests shaped to hurt the server: each is answered with a clear 4xx (or
// served normally), memory stays bounded, and the server keeps serving.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <vector>

#include "support/api.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"

namespace odx::test {
namespace {

// Peak resident memory of this process (the server runs in it), in KiB; 0
// where the system does not report it.
long peak_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string deep(size_t n) { return std::string(n, '[') + std::string(n, ']'); }

std::string wide_object(size_t n) {
  std::string s = "{";
  for (size_t i = 0; i < n; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  return s + "}";
}

std::string head(const std::string& method, const std::string& target, size_t body_len,
                 const std::string& token = "", const std::string& extra = "") {
  std::string h = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!token.empty()) h += "Authorization: Bearer " + token + "\r\n";
  if (body_len || method == "POST" || method == "PUT") h += "Content-Length: " + std::to_string(body_len) + "\r\n";
  return h + extra + "\r\n";
}

struct Shape {
  std::string name;
  std::function<std::string()> bytes;  // everything the client sends
  int status;                          // the answer expected
  std::string error;                   // in the reply's "error" ("" = not checked)
};

TEST(Hostile, EveryShapeIsAnsweredAndTheServerKeepsServing) {
  TestServer srv;
  Core& core = srv.core();
  std::string tok = seed_session(core, seed_user(core, "clerk", "receptionist"));
  Api api{srv.port(), "127.0.0.1", {}};
  int64_t pid = api.call("POST", "/api/patients", Json{{"name", "Mona"}}, tok).json()["id"].get<int64_t>();
  std::string patient = "/api/patients/" + std::to_string(pid);
  auto with_body = [](std::string method, std::string target, std::function<std::string()> body,
                      std::string token = "") {
    return [=] {
      std::string b = body();
      return head(method, target, b.size(), token) + b;
    };
  };
  const char* kDeep = "request body refused: nested too deeply";
  const char* kWide = "request body refused: too many members in one object";
  const char* kMany = "request body refused: too many values";

  std::vector<Shape> shapes = {
      // The request head
      {"200 KB of blank lines before the request line", [] { return repeat("\r\n", 100000) + head("GET", "/api/health", 0); },
       431, "request header too large"},
      {"a few blank lines, then a request", [] { return "\r\n\n\r\n" + head("GET", "/api/health", 0); }, 200, ""},
      {"101 headers", [] { return head("GET", "/api/health", 0, "", repeat("X-A: 1\r\n", 101)); }, 431,
       "request header too large"},
      {"one header of 70 KB", [] { return head("GET", "/api/health", 0, "", "X-A: " + std::string(70000, 'a') + "\r\n"); },
       431, "request header too large"},
      {"a request line of 70 KB", [] { return head("GET", "/api/" + std::string(70000, 'a'), 0); }, 431,
       "request header too large"},
      // Wide JSON, before any login
      {"160,000 keys in one object", with_body("POST", "/api/auth/login", [] { return wide_object(160000); }), 400, kWide},
      {"9,000 keys: read, then refused as a login", with_body("POST", "/api/auth/login", [] { return wide_object(9000); }),
       401, "invalid credentials"},
      {"one key repeated 100,000 times",
       with_body("POST", "/api/auth/login", [] { return "{" + repeat("\"username\":\"x\",", 100000) + "\"password\":\"y\"}"; }),
       401, "invalid credentials"},
      {"1,100,000 numbers in a list",
       with_body("POST", "/api/auth/login", [] { return "{\"a\":[" + repeat("0,", 1100000) + "0]}"; }), 400, kMany},
      {"8 MB of empty lists", with_body("POST", "/api/auth/login", [] { return "[" + repeat("[],", 2700000) + "[]]"; }),
       400, kMany},
      // Deep JSON, logged in, where routes read members
      {"60,000 deep in a patient edit",
       with_body("PUT", patient, [] { return "{\"name\":" + deep(60000) + "}"; }, tok), 400, kDeep},
      {"60,000 deep as a queue patient",
       with_body("POST", "/api/queue", [] { return "{\"patient_id\":" + deep(60000) + "}"; }, tok), 400, kDeep},
      {"60,000 deep as a booking's force",
       with_body("POST", "/api/appointments",
                 [=] { return "{\"patient_id\":" + std::to_string(pid) + ",\"force\":" + deep(60000) + "}"; }, tok),
       400, kDeep},
      {"60,000 deep objects before login",
       with_body("POST", "/api/auth/login", [] { return repeat("{\"a\":", 60000) + "1" + std::string(60000, '}'); }), 400,
       kDeep},
      {"32 levels are still read", with_body("POST", "/api/auth/login", [] {
         return "{\"username\":\"x\",\"password\":\"y\",\"n\":" + deep(31) + "}"; }),
       401, "invalid credentials"},
      // Bodies for routes that do not exist, or beyond the limit
      {"16 MiB announced to a big-body path with no route",
       [] { return head("POST", "/api/backup/gdrive", 16 << 20) + std::string(65536, '['); }, 404, "unknown endpoint"},
      {"16 MiB of nested arrays to the upload route before login",
       with_body("POST", "/api/attachments", [] { return std::string(16 << 20, '['); }), 400, kDeep},
      {"a body to an unknown route", with_body("POST", "/api/nothing-here", [] { return deep(1000); }), 404,
       "unknown endpoint"},
      {"one byte over the body limit", [] { return head("POST", "/api/patients", 8388609) + "{"; }, 413,
       "request body too large"},
  };

  long before = peak_kib();
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    Client c(srv.port());
    c.send_raw(s.bytes());
    std::optional<Reply> r = c.read_reply();
    ASSERT_TRUE(r) << "no answer";
    EXPECT_EQ(r->status, s.status) << r->body;
    if (!s.error.empty()) {
      EXPECT_EQ(r->json()["error"], s.error);
    }
    EXPECT_EQ(request(srv.port(), "GET", "/api/health").status, 200) << "not serving after it";
  }
  long after = peak_kib();
  if (before > 0) {
    EXPECT_LT(after - before, 128 * 1024) << "peak memory grew by " << (after - before) / 1024 << " MiB";
  }
  // Nothing was stored by the refused edits.
  EXPECT_EQ(api.call("GET", patient, std::nullopt, tok).json()["patient"]["name"], "Mona");
}

// A flood of idle connections cannot take the server's threads: past the cap
// the connection idle longest is ended, and a real request is still served.
TEST(Hostile, IdleConnectionFloodIsCapped) {
  TestServer srv;
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 300; ++i) idle.push_back(std::make_unique<Client>(srv.port()));
  // Some send half a head and stop, as a slow client would.
  for (int i = 0; i < 300; i += 3) idle[i]->send_raw("GET /api/health HTTP/1.1\r\n");
  EXPECT_EQ(request(srv.port(), "GET", "/api/health").status, 200);
  EXPECT_TRUE(idle.front()->peer_closed(10000)) << "the oldest idle connection was kept";
  // A connection busy with a request the moment the cap is reached is not cut off.
  Client busy(srv.port());
  busy.send_raw(head("GET", "/api/health", 0));
  auto r = busy.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

}  // namespace
}  // namespace odx::test
