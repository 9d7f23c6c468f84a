#include <gtest/gtest.h>

#include "core/rowjson.hpp"
#include "support/test_server.hpp"

using namespace odx;

namespace {
std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += p;
  return out;
}
}  // namespace

TEST(RowJson, WritesWhatTheRecordWriterWrites) {
  odx::test::TempDir d;
  Conn c(d.path + "/t.db");
  c.exec_script("CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER, r REAL, s TEXT, z TEXT)");
  const char* texts[] = {"سارة \"q\" \\ \n", "\x01\x7f", "a\xC3(b", "", "plain"};
  // enough rows for the parallel path, with every kind of value
  for (int i = 0; i < 1500; ++i)
    c.exec("INSERT INTO t (n, r, s, z) VALUES (?, ?, ?, ?)",
           {i % 7 == 0 ? Json(nullptr) : Json(int64_t{i} * 1000000007), i % 5 == 0 ? Json(nullptr) : Json(i / 8.0),
            texts[i % 5], i % 3 ? Json("secret-" + std::to_string(i)) : Json(nullptr)});
  c.commit();
  const std::string sql = "SELECT * FROM t ORDER BY id DESC";
  EXPECT_EQ(joined(rows_to_json(c, sql, {}, {})), dump(c.query(sql)));

  // rewritten columns and extra members, as the patient list uses them
  RowJsonLayout layout;
  layout.rewrite.emplace_back("z", [](std::optional<std::string_view> v) {
    return v ? "<" + std::string(*v) + ">" : std::string("none");
  });
  layout.extra["restricted"] = false;
  Json expect = c.query(sql);
  for (auto& row : expect) {
    row["z"] = row["z"].is_null() ? "none" : "<" + row["z"].get<std::string>() + ">";
    row["restricted"] = false;
  }
  EXPECT_EQ(joined(json_member_object("rows", rows_to_json(c, sql, {}, layout))),
            dump(Json::object({{"rows", expect}})));
  EXPECT_EQ(joined(rows_to_json(c, "SELECT * FROM t WHERE id < 0", {}, layout)), "[]");
  EXPECT_EQ(joined(rows_to_json(c, "SELECT * FROM t WHERE id < 0", {}, {})), "[]");

  // A list of several megabytes leaves in more than one piece, each row whole.
  c.exec("UPDATE t SET s = s || ? WHERE id % 2 = 0", {std::string(3000, 'x') + "، نص"});
  c.commit();
  auto pieces = rows_to_json(c, sql, {}, {});
  EXPECT_GT(pieces.size(), 4u);
  EXPECT_EQ(joined(pieces), dump(c.query(sql)));
}

// Derived money columns are written to the cent, correctly rounded, on both
// the direct and the rewriting path; integers and nulls stay as they are.
TEST(RowJson, RoundsDerivedMoneyColumns) {
  odx::test::TempDir d;
  Conn c(d.path + "/t.db");
  c.exec_script("CREATE TABLE t (id INTEGER PRIMARY KEY, v, s TEXT)");
  const Json values[] = {2.675, 0.125, 1.115, 0.3 - 0.1, -0.0001, 7, nullptr, 1e15 + 0.3};
  const char* want[] = {"2.67", "0.12", "1.11", "0.2", "0.0", "7", "null", "1000000000000000.2"};
  for (const Json& v : values) c.exec("INSERT INTO t (v, s) VALUES (?, 'x')", {v});
  c.commit();
  for (bool rewrite : {false, true}) {
    RowJsonLayout layout;
    layout.round2 = {"v"};
    if (rewrite) layout.rewrite.emplace_back("s", [](std::optional<std::string_view>) { return std::string("y"); });
    Json rows = Json::parse(joined(rows_to_json(c, "SELECT v FROM t ORDER BY id", {}, layout)));
    ASSERT_EQ(rows.size(), std::size(want));
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(dump(rows[i]["v"]), want[i]) << "row " << i << " rewrite " << rewrite;
  }
}
