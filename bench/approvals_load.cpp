// What the approvals interceptor costs the writes it lets through: POST
// /api/patients from 1 and 4 keep-alive receptionist clients with the
// interceptor in its slot against the same server with the slot emptied,
// in turns within one run (median of the turns), then the ratio. Also the
// rate of held writes (a receptionist's payment deletions, each stored as a
// pending request). Argument: seconds per run (default 5).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

#include "core/clock.hpp"
#include "load_support.hpp"
#include "security/access.hpp"

using namespace odx;

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 5;
  bench::LoadServer server("approvals");
  Core& core = server.core();
  const std::string token = "bench-approvals-reception";
  {
    auto c = core.db();
    c->begin_immediate();
    c->exec("INSERT INTO users (username, pw_hash, pw_salt, role, created_at) VALUES ('desk', 'x', 'x', 'receptionist', 0)");
    c->exec("INSERT INTO sessions (token, user_id, created_at, expires_at) VALUES (?, ?, 0, ?)",
            {tok_hash(token), c->last_id(), now_ts() + 86400});
    c->exec("INSERT INTO patients (name, created_at) VALUES ('مريض', 0)");
    for (int i = 0; i < 20000; ++i)
      c->exec("INSERT INTO payments (patient_id, amount, kind, created_at) VALUES (1, 100, 'payment', 0)");
    c->commit();
  }
  const Interceptor in_place = core.approvals;
  std::atomic<int> seq{0};
  auto body = [](int i) {
    return "{\"name\": \"مريض رقم " + std::to_string(i) + "\", \"phone\": \"0100" + std::to_string(i) + "\"}";
  };
  constexpr int kTurns = 3;
  std::printf("POST /api/patients as a receptionist, %d turns of %.0f s each way, alternating.\n\n", kTurns, seconds);
  std::printf("| slot | clients | requests | per second | p50 | p99 |\n|---|---|---|---|---|---|\n");
  for (int clients : {1, 4}) {
    std::vector<double> with, without;
    for (int turn = 0; turn < kTurns; ++turn) {
      for (bool on : {true, false}) {
        // Swapped only between runs: no request is in flight.
        core.approvals = on ? in_place : Interceptor();
        std::printf("| %s ", on ? "interceptor" : "empty");
        double r = bench::post_rate(server.port(), token, "/api/patients", clients, seconds, seq, body);
        (on ? with : without).push_back(r);
      }
    }
    core.approvals = in_place;
    double a = bench::median(with), b = bench::median(without);
    std::printf("\n%d client(s): median %.0f/s with the interceptor, %.0f/s with the slot empty: %.3fx\n\n", clients, a,
                b, a / b);
    std::printf("| slot | clients | requests | per second | p50 | p99 |\n|---|---|---|---|---|---|\n");
  }

  // Held writes: each is a rule match, a login, a summary lookup and one
  // immediate transaction storing the request.
  std::printf("Held: DELETE /api/payments/<id> as a receptionist (each a new pending request).\n\n");
  std::printf("| clients | requests | per second | p50 | p99 |\n|---|---|---|---|---|\n");
  std::atomic<int> next{1};
  {
    std::atomic<bool> stop{false};
    std::vector<std::vector<double>> lat(4);
    std::vector<std::thread> ts;
    auto t0 = bench::Clock::now();
    for (int t = 0; t < 4; ++t)
      ts.emplace_back([&, t] {
        bench::Conn1 conn(server.port());
        while (!stop) {
          int id = next++;
          if (id > 20000) break;
          auto s = bench::Clock::now();
          auto [status, reply] = conn.call("DELETE", "/api/payments/" + std::to_string(id), token);
          lat[static_cast<size_t>(t)].push_back(bench::ms_since(s));
          if (status != 202) {
            std::fprintf(stderr, "not held: %d %s\n", status, reply.c_str());
            std::exit(1);
          }
        }
      });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& th : ts) th.join();
    double secs = bench::ms_since(t0) / 1000;
    std::vector<double> all;
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    std::printf("| 4 | %zu | %.0f | %.2f ms | %.2f ms |\n", all.size(), all.size() / secs, bench::pct(all, 0.5),
                bench::pct(all, 0.99));
  }
  return 0;
}
