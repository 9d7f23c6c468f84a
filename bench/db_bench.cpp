// What an API request pays for its database connection: opening a fresh one
// (with the connection settings) against taking one from the pool.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "core/db.hpp"
#include "core/schema.hpp"

namespace {

std::string bench_db() {
  static std::string path = [] {
    auto dir = std::filesystem::temp_directory_path() / "odonix-db-bench";
    std::filesystem::create_directories(dir);
    std::string p = (dir / "clinic.db").string();
    odx::Conn c(p);
    odx::init_core_schema(c);
    return p;
  }();
  return path;
}

void BM_OpenConnectionPerRequest(benchmark::State& st) {
  std::string path = bench_db();
  for (auto _ : st) {
    odx::Conn c(path);
    benchmark::DoNotOptimize(c.scalar("SELECT COUNT(*) FROM users WHERE deleted_at IS NULL"));
  }
}
BENCHMARK(BM_OpenConnectionPerRequest);

void BM_PooledConnectionPerRequest(benchmark::State& st) {
  static odx::DbPool pool(bench_db());
  for (auto _ : st) {
    auto c = pool.get();
    benchmark::DoNotOptimize(c->scalar("SELECT COUNT(*) FROM users WHERE deleted_at IS NULL"));
  }
}
BENCHMARK(BM_PooledConnectionPerRequest)->Threads(1)->Threads(2);

}  // namespace
