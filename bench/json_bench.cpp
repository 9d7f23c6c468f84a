// The bounded JSON body reader against the same reader without bounds and
// against the stock reader, on bodies of 1 KB, 100 KB and 8 MB, wide (rows
// of records, and one object of 10,000 members) and nested (chains of
// objects and lists 24 deep). Bytes per second are the figure to compare.
#include <benchmark/benchmark.h>

#include <limits>
#include <string>

#include "core/json.hpp"

namespace {

using odx::Json;

// Rows of records like a list of patients, up to about `size` bytes.
std::string wide_rows(size_t size) {
  std::string s = "[";
  for (int i = 0; s.size() < size; ++i) {
    if (i) s += ",";
    s += R"({"id": )" + std::to_string(i) + R"(, "name": "مريض رقم )" + std::to_string(i) +
         R"(", "phone": "0100)" + std::to_string(1000000 + i) +
         R"(", "age": 34, "gender": "F", "address": "12 Nile St", "email": "", "file_no": "2026-12-)" +
         std::to_string(i % 1000) + R"(", "notes": "follow up", "balance": 150.5, "active": true, "room": null})";
  }
  return s + "]";
}

// Chains 24 deep, alternating objects and lists, up to about `size` bytes.
std::string nested(size_t size) {
  std::string one;
  for (int d = 0; d < 24; ++d) one += d % 2 ? "[" : R"({"k": )";
  one += R"("leaf")";
  for (int d = 23; d >= 0; --d) one += d % 2 ? "]" : "}";
  std::string s = "[";
  for (int i = 0; s.size() < size; ++i) s += (i ? "," : "") + one;
  return s + "]";
}

std::string wide_object(size_t members) {
  std::string s = "{";
  for (size_t i = 0; i < members; ++i) s += (i ? ",\"key" : "\"key") + std::to_string(i) + "\": " + std::to_string(i);
  return s + "}";
}

// The checks of the default limits, with room for 4 million values: the 8 MB
// nested body holds about 1.6 million, which the default refuses.
const odx::JsonLimits kBounds{32, 10000, 4000000};
const odx::JsonLimits kNoBounds{std::numeric_limits<size_t>::max(), std::numeric_limits<size_t>::max(),
                                std::numeric_limits<size_t>::max()};

enum Reader { bounded, unbounded, stock };

template <Reader R>
void read(benchmark::State& st, const std::string& doc) {
  for (auto _ : st) {
    Json v = R == bounded ? odx::parse_json(doc, kBounds) : R == unbounded ? odx::parse_json(doc, kNoBounds) : Json::parse(doc);
    benchmark::DoNotOptimize(v);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * doc.size()));
}

const std::string& doc(int which) {
  static const std::string docs[] = {wide_rows(1024),   wide_rows(100 * 1024), wide_rows(8 << 20),
                                     nested(1024),      nested(100 * 1024),    nested(8 << 20),
                                     wide_object(10000)};
  return docs[which];
}

const char* const kNames[] = {"wide 1KB", "wide 100KB", "wide 8MB", "nested 1KB", "nested 100KB", "nested 8MB",
                              "object of 10000 members"};

int reg = [] {
  for (int d = 0; d < 7; ++d) {
    std::string n = kNames[d];
    benchmark::RegisterBenchmark((n + " / bounded").c_str(), [d](benchmark::State& s) { read<bounded>(s, doc(d)); });
    benchmark::RegisterBenchmark((n + " / unbounded").c_str(), [d](benchmark::State& s) { read<unbounded>(s, doc(d)); });
    benchmark::RegisterBenchmark((n + " / stock reader").c_str(), [d](benchmark::State& s) { read<stock>(s, doc(d)); });
  }
  return 0;
}();

}  // namespace
