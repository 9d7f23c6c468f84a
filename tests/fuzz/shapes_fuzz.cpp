// Structure-aware fuzzing: the fuzzer's bytes are a recipe for the shapes
// that short random inputs never reach. Each recipe step names a shape and a
// count that is scaled up (blank lines by the thousand, nesting tens of
// thousands deep, objects with many thousand keys, hundreds of headers), and
// the result goes through the whole request path and the JSON reader.
#include <cstdint>
#include <string>

#include "harness.hpp"

namespace {

// Reads the recipe left to right; running out of bytes reads zeros.
struct Recipe {
  const uint8_t* p;
  size_t n;
  uint8_t byte() { return n ? (--n, *p++) : 0; }
  size_t count(size_t scale) { return (static_cast<size_t>(byte()) << 8 | byte()) % 64 * scale + byte(); }
  std::string text(size_t max) {
    size_t k = std::min<size_t>(byte() % (max + 1), n);
    std::string s(reinterpret_cast<const char*>(p), k);
    p += k;
    n -= k;
    return s;
  }
};

void repeat(std::string& out, const std::string& s, size_t n) {
  for (size_t i = 0; i < n; ++i) out += s;
}

// A JSON value built from the recipe: deep, wide, long or mixed.
void json_value(Recipe& r, std::string& out, int budget) {
  switch (budget <= 0 ? 7 : r.byte() % 8) {
    case 0: {  // nested lists or objects, possibly far past any limit
      size_t d = r.count(1024);
      bool obj = r.byte() & 1;
      for (size_t i = 0; i < d; ++i) out += obj ? "{\"a\":" : "[";
      json_value(r, out, budget - 1);
      for (size_t i = 0; i < d; ++i) out += obj ? "}" : "]";
      break;
    }
    case 1: {  // an object with many keys, some repeated
      size_t k = r.count(256);
      size_t mod = r.byte() + 1;
      out += "{";
      for (size_t i = 0; i < k; ++i) out += (i ? ",\"k" : "\"k") + std::to_string(r.byte() & 1 ? i : i % mod) + "\":0";
      out += "}";
      break;
    }
    case 2: {  // a long list of small values
      size_t k = r.count(512);
      out += "[";
      for (size_t i = 0; i < k; ++i) out += i ? ",[]" : "[]";
      out += "]";
      break;
    }
    case 3: {  // a long string with escapes
      out += "\"";
      repeat(out, r.byte() & 1 ? "\\u00e9" : "x\\\"", r.count(512));
      out += "\"";
      break;
    }
    case 4: {  // an object of several fuzzed members
      out += "{";
      int m = r.byte() % 6;
      for (int i = 0; i < m; ++i) {
        if (i) out += ",";
        out += "\"" + std::string(i % 2 ? "patient_id" : "name") + "\":";
        json_value(r, out, budget - 1);
      }
      out += "}";
      break;
    }
    case 5: out += std::to_string(static_cast<int64_t>(r.count(1 << 20)) - 100000); break;
    case 6: out += r.text(64); break;  // raw bytes: broken JSON
    default: out += "null";
  }
}

// Login and first-run routes hash passwords (a fifth of a second each) and are
// left out; every other route reads its body before its login check.
const char* const kTargets[] = {"/api/auth/me", "/api/patients", "/api/patients/1", "/api/queue",
                                "/api/appointments", "/api/attachments", "/api/settings", "/api/restore",
                                "/api/nothing", "/api/health", "/api/events?ticket=x"};
const char* const kMethods[] = {"GET", "POST", "PUT", "DELETE", "PATCH"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Recipe r{data, size};
  std::string in;
  int requests = 1 + r.byte() % 3;
  for (int q = 0; q < requests; ++q) {
    uint8_t shape = r.byte();
    if (shape & 1) repeat(in, r.byte() & 1 ? "\r\n" : "\n", r.count(2048));  // blank lines first
    std::string body;
    json_value(r, body, 4);
    in += std::string(kMethods[r.byte() % 5]) + " " + kTargets[r.byte() % 11] + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (shape & 2) repeat(in, "X-" + std::to_string(r.byte()) + ": v\r\n", r.count(4));  // many headers
    if (shape & 4) in += "X-Long: " + std::string(r.count(2048), 'a') + "\r\n";           // one long header
    if (shape & 8) in += "Authorization: Bearer " + r.text(40) + "\r\n";
    if (shape & 16) in += r.text(32);  // fuzzed header bytes
    if (!(shape & 32)) in += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    in += "\r\n" + body;
    fuzz::read_body(body);
  }
  fuzz::run_connection(in, true);
  return 0;
}
