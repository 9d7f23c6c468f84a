// The change engine on one installation: the triggers that give every row
// its identity, time and counter value, muted writes, the change rows an
// export gives, and batches cut by size that carry the rows they point at.
#include <gtest/gtest.h>

#include "network/changes.hpp"
#include "sync_net.hpp"

using namespace odx;
using namespace odx::test;

// ---------------------------------------------------------------- tracking

TEST(SyncSchema, TriggersTrackChangesAndMutedWritesAreNotCounted) {
  Site s;
  int64_t p = s.patient("T");
  Json row = s.one("SELECT uid, mtime, seq FROM patients WHERE id=?", {p});
  EXPECT_EQ(row["uid"].get<std::string>().size(), 32u);
  EXPECT_GT(row["mtime"].get<int64_t>(), 1700000000000);
  int64_t seq = s.state("seq");
  EXPECT_EQ(row["seq"], seq);
  // an update takes the next counter value and a new mtime
  exec(s, "UPDATE patients SET phone='1' WHERE id=?", {p});
  Json upd = s.one("SELECT mtime, seq FROM patients WHERE id=?", {p});
  EXPECT_EQ(upd["seq"], seq + 1);
  EXPECT_GE(upd["mtime"].get<int64_t>(), row["mtime"].get<int64_t>());
  // a written mtime is kept
  exec(s, "UPDATE patients SET phone='2', mtime=5 WHERE id=?", {p});
  EXPECT_EQ(s.one("SELECT mtime FROM patients WHERE id=?", {p})["mtime"], 5);
  // muted: no counting, also when the action fails
  {
    auto c = s.s.core().db();
    muted(*c, [&] { c->exec("UPDATE patients SET phone='3' WHERE id=?", {p}); });
    EXPECT_THROW(muted(*c, [&] { throw std::runtime_error("boom"); }), std::runtime_error);
    c->commit();
  }
  EXPECT_EQ(s.state("seq"), seq + 2);
  EXPECT_EQ(s.state("mute"), 0);
  // export: references travel as uids, skipped columns never
  int64_t t = s.post("/api/treatments", Json{{"patient_id", p}, {"cost", 10}, {"type", "filling"}})["id"];
  (void)t;
  auto c = s.s.core().db();
  ExportBatch b = export_changes(s.s.core().cfg, *c, seq + 2);
  ASSERT_EQ(b.rows.size(), 1u);
  EXPECT_EQ(b.rows[0]["t"], "treatments");
  EXPECT_EQ(b.rows[0]["fk"]["patient_id"], row["uid"]);
  for (const char* k : {"id", "uid", "seq", "mtime", "patient_id"}) EXPECT_FALSE(b.rows[0]["data"].contains(k)) << k;
  EXPECT_EQ(b.max_seq, s.state("seq"));
}

TEST(SyncSchema, CutBatchCarriesTheParentsItsRowsPointAt) {
  Site s;
  int64_t start = s.state("seq");
  int64_t p = s.patient("Parent");
  s.post("/api/treatments", Json{{"patient_id", p}, {"cost", 10}, {"type", "filling"}});
  exec(s, "UPDATE patients SET phone='9' WHERE id=?", {p});  // the parent now sorts after its child
  auto c = s.s.core().db();
  ExportBatch first = export_changes(s.s.core().cfg, *c, start, nullptr, 1);
  ASSERT_TRUE(first.more);
  ASSERT_EQ(first.rows.size(), 2u);
  EXPECT_EQ(first.rows[0]["t"], "patients");  // parents first, so the reference resolves
  EXPECT_EQ(first.rows[1]["t"], "treatments");
  EXPECT_EQ(first.rows[1]["fk"]["patient_id"], first.rows[0]["uid"]);
  ExportBatch second = export_changes(s.s.core().cfg, *c, first.max_seq, nullptr, 1);
  EXPECT_FALSE(second.more);
  ASSERT_EQ(second.rows.size(), 1u);
  EXPECT_EQ(second.rows[0]["t"], "patients");
  EXPECT_EQ(second.max_seq, s.state("seq"));

  // rows of one table beyond the batch size are cut too
  for (const char* n : {"X", "Y", "Z"}) s.patient(n);
  int64_t before_xyz = second.max_seq;
  ExportBatch one_table = export_changes(s.s.core().cfg, *c, before_xyz, nullptr, 2);
  EXPECT_EQ(one_table.rows.size(), 2u);
  EXPECT_TRUE(one_table.more);
  EXPECT_EQ(export_changes(s.s.core().cfg, *c, one_table.max_seq, nullptr, 2).rows.size(), 1u);

  // applied elsewhere batch by batch, the reference holds
  Site other;
  auto oc = other.s.core().db();
  for (const ExportBatch* b : {&first, &second}) {
    oc->begin_immediate();
    apply_changes(other.s.core().cfg, *oc, b->rows);
    oc->commit();
  }
  EXPECT_EQ(oc->scalar("SELECT p.phone FROM treatments t JOIN patients p ON p.id=t.patient_id"), "9");
}
