/*
 * Runs schema creation, migration, file numbering, row counts, the connection pool and the damage
 * check against real SQLite files, each in its own temporary folder. Some tests open a Conn
 * directly and call init_core_schema themselves; others let a TestServer do this as it starts and
 * then look at the result through its pool and over HTTP. Where a test must prepare the database
 * first, the server is built unstarted and start() comes after the file is written. The time zone
 * and the test clock are shared by the whole process, so the numbering test sets both before it
 * computes a time.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

#include "core/clock.hpp"
#include "core/db.hpp"
#include "core/schema.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"

using namespace odx;
using odx::test::TempDir;
using odx::test::TestServer;

namespace {

// Tables whose stored CREATE statement must contain REFERENCES, in a fresh database as well as a
// migrated one. Six of them, such as treatments and queue, are absent from the version 1 script
// below, so the migration has to create them and not just rebuild what it finds.
const char* const kForeignKeyTables[] = {"appointments", "treatments", "payments",    "invoices",
                                         "invoice_items", "queue",      "teeth",       "records",
                                         "attachments",  "stock_moves", "payroll"};

// A database as the first released version left it: no foreign keys, no
// unique invoice numbers, none of the later columns, and two invoices that
// share a number.
void write_version1_db(const std::string& path, bool colliding_suffix = false) {
  Conn c(path);
  // The rows are picked for the migration checks: INV-1 sits on ids 3, 9 and 12, so one keeper and
  // two renumbered rows are expected, and ids 13 and 14 both have a null number, which a unique
  // index must still admit. The user_version of 1 at the end is what marks the file as old.
  c.exec_script(R"SQL(
    CREATE TABLE users (id INTEGER PRIMARY KEY, username TEXT UNIQUE NOT NULL, pw_hash TEXT NOT NULL,
      pw_salt TEXT NOT NULL, role TEXT NOT NULL, full_name TEXT DEFAULT '', active INTEGER DEFAULT 1,
      created_at INTEGER, last_login INTEGER, deleted_at INTEGER);
    CREATE TABLE sessions (token TEXT PRIMARY KEY, user_id INTEGER, created_at INTEGER, expires_at INTEGER);
    CREATE TABLE patients (id INTEGER PRIMARY KEY, name TEXT NOT NULL, phone TEXT DEFAULT '',
      file_no TEXT DEFAULT '', created_at INTEGER, updated_at INTEGER, deleted_at INTEGER);
    CREATE TABLE appointments (id INTEGER PRIMARY KEY, patient_id INTEGER, doctor_id INTEGER,
      date TEXT DEFAULT '', time TEXT DEFAULT '', duration INTEGER DEFAULT 30,
      status TEXT DEFAULT 'upcoming', created_at INTEGER, deleted_at INTEGER);
    CREATE TABLE payments (id INTEGER PRIMARY KEY, patient_id INTEGER, treatment_id INTEGER,
      amount REAL DEFAULT 0, method TEXT DEFAULT 'cash', date TEXT DEFAULT '', note TEXT DEFAULT '',
      created_at INTEGER, deleted_at INTEGER);
    CREATE TABLE invoices (id INTEGER PRIMARY KEY, number TEXT, patient_id INTEGER,
      discount REAL DEFAULT 0, total REAL DEFAULT 0, created_at INTEGER, created_by INTEGER,
      deleted_at INTEGER);
    CREATE TABLE invoice_items (id INTEGER PRIMARY KEY, invoice_id INTEGER, description TEXT DEFAULT '',
      tooth TEXT DEFAULT '', qty REAL DEFAULT 1, price REAL DEFAULT 0);
    CREATE TABLE teeth (patient_id INTEGER, tooth TEXT, status TEXT DEFAULT 'healthy',
      surfaces TEXT DEFAULT '[]', updated_at INTEGER, updated_by INTEGER, PRIMARY KEY (patient_id, tooth));
    CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT);
    INSERT INTO patients (id, name, file_no) VALUES (1, 'سارة', '2026-10-001'), (2, 'Omar', '2026-10-002');
    INSERT INTO appointments (id, patient_id, date, time) VALUES (1, 1, '2026-10-05', '10:00');
    INSERT INTO payments (id, patient_id, amount) VALUES (1, 2, 150.5);
    INSERT INTO invoices (id, number, patient_id, total) VALUES
      (3, 'INV-1', 1, 100), (4, 'INV-2', 2, 50), (9, 'INV-1', 2, 75), (12, 'INV-1', 1, 5), (13, NULL, 1, 0), (14, NULL, 2, 0);
    INSERT INTO invoice_items (invoice_id, description, price) VALUES (3, 'تنظيف', 100), (9, 'Filling', 75);
    INSERT INTO teeth (patient_id, tooth, status) VALUES (1, '11', 'filled'), (1, '12', 'crown');
    INSERT INTO settings VALUES ('invoice_seq', '14');
    PRAGMA user_version = 1;
  )SQL");
  // Id 9 would be renumbered to INV-1-9, so this row takes that number in advance and makes the
  // result collide.
  if (colliding_suffix) c.exec_script("INSERT INTO invoices (id, number) VALUES (20, 'INV-1-9');");
}

// Gives the CREATE text as SQLite stores it, or "" when there is no such table, so a search for
// REFERENCES then fails the expectation with the table's name instead of throwing.
std::string table_sql(Conn& c, const std::string& t) {
  Json v = c.scalar("SELECT sql FROM sqlite_master WHERE type='table' AND name=?", {t});
  return v.is_string() ? v.get<std::string>() : "";
}

void set_tz(const char* tz) {
  // Changing the variable is not enough: tzset makes the C library read it again before the next
  // local time conversion.
  setenv("TZ", tz, 1);
  tzset();
}

}  // namespace

TEST(Schema, FreshDatabaseIsCurrentWithForeignKeysAndSeeds) {
  TestServer s;
  auto c = s.core().db();
  EXPECT_EQ(c->scalar("PRAGMA user_version").get<int64_t>(), kSchemaVersion);
  for (const char* t : kForeignKeyTables) EXPECT_NE(table_sql(*c, t).find("REFERENCES"), std::string::npos) << t;
  EXPECT_EQ(get_setting(*c, "invoice_seq"), "0");
  std::string pepper = get_setting(*c, "recovery_pepper");
  // The pepper must be 64 lowercase hexadecimal digits, which is the written form of 32 bytes.
  EXPECT_EQ(pepper.size(), 64u);
  EXPECT_EQ(pepper.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(c->scalar("PRAGMA journal_mode").get<std::string>(), "wal");
  EXPECT_EQ(c->scalar("PRAGMA foreign_keys").get<int64_t>(), 1);
  auto cols = c->columns("users");
  for (const char* col : {"pw_algo", "token_version", "recovery_hash", "recovery_lookup", "perms_allow", "perms_deny"})
    EXPECT_NE(std::find(cols.begin(), cols.end(), col), cols.end()) << col;
}

TEST(Schema, LaterStartsKeepSeedsAndPepper) {
  TempDir d;
  std::string db = d.path + "/clinic.db";
  {
    // The inner scope closes this connection, so the second one opens the file again as a later
    // start would.
    Conn c(db);
    init_core_schema(c);
    // 41 differs from the fresh value of 0, so a second seeding would show.
    set_setting(c, "invoice_seq", "41");
    c.commit();
  }
  std::string pepper;
  {
    Conn c(db);
    // Read before init_core_schema runs again; read afterwards, it would only be compared with
    // itself.
    pepper = get_setting(c, "recovery_pepper");
    init_core_schema(c);
    EXPECT_EQ(get_setting(c, "invoice_seq"), "41");
    EXPECT_EQ(get_setting(c, "recovery_pepper"), pepper);
  }
}

TEST(Schema, Version1DatabaseMigratesOverHttp) {
  // The false leaves the server unstarted, so that the old database is in place before start()
  // opens it.
  TestServer s({}, false);
  std::filesystem::create_directories(s.dir.path + "/data");
  write_version1_db(s.dir.path + "/data/clinic.db");
  s.start();
  auto health = odx::test::request(s.port(), "GET", "/api/health");
  EXPECT_EQ(health.json()["db"], "ok");

  auto c = s.core().db();
  // Written out as a number, unlike the fresh database test, so a new schema version means
  // changing this line too.
  EXPECT_EQ(c->scalar("PRAGMA user_version").get<int64_t>(), 5);
  for (const char* t : kForeignKeyTables) EXPECT_NE(table_sql(*c, t).find("REFERENCES"), std::string::npos) << t;
  // the lowest id keeps a shared number, the others get their id appended
  Json inv = c->query("SELECT id, number FROM invoices ORDER BY id");
  EXPECT_EQ(dump(inv),
            "[{\"id\": 3, \"number\": \"INV-1\"}, {\"id\": 4, \"number\": \"INV-2\"}, "
            "{\"id\": 9, \"number\": \"INV-1-9\"}, {\"id\": 12, \"number\": \"INV-1-12\"}, "
            "{\"id\": 13, \"number\": null}, {\"id\": 14, \"number\": null}]");
  EXPECT_FALSE(c->scalar("SELECT 1 FROM sqlite_master WHERE name='idx_invoices_number'").is_null());
  EXPECT_THROW(c->exec("INSERT INTO invoices (number) VALUES ('INV-2')"), DbError);
  // Ends any transaction the refused insert opened, so the next checks start from a clean state.
  // The same holds for the later rollbacks.
  c->rollback();
  // rows, keys, defaults and texts survive the rebuild
  EXPECT_EQ(dump(c->query("SELECT invoice_id, description, price FROM invoice_items ORDER BY id")),
            "[{\"invoice_id\": 3, \"description\": \"تنظيف\", \"price\": 100.0}, "
            "{\"invoice_id\": 9, \"description\": \"Filling\", \"price\": 75.0}]");
  EXPECT_EQ(c->scalar("SELECT amount FROM payments WHERE id=1").get<double>(), 150.5);
  // The old payments table has no kind column, so this value can only come from the default given
  // during the migration.
  EXPECT_EQ(c->scalar("SELECT kind FROM payments WHERE id=1").get<std::string>(), "payment");
  // Tooth 11 of patient 1 is already there, so the refusal shows that the two-column primary key
  // came through the rebuild.
  EXPECT_THROW(c->exec("INSERT INTO teeth (patient_id, tooth) VALUES (1, '11')"), DbError);
  c->rollback();
  c->exec("INSERT INTO appointments (patient_id, date) VALUES (2, '2026-11-02')");
  EXPECT_EQ(c->scalar("SELECT status FROM appointments WHERE patient_id=2").get<std::string>(), "upcoming");
  // foreign keys are enforced again once the migration is done
  EXPECT_THROW(c->exec("INSERT INTO appointments (patient_id) VALUES (999)"), DbError);
  c->rollback();
  EXPECT_EQ(get_setting(*c, "invoice_seq"), "14");  // an existing database is not reseeded
  // The old settings held no pepper: missing settings are added even though existing ones are
  // kept.
  EXPECT_EQ(get_setting(*c, "recovery_pepper").size(), 64u);
}

TEST(Schema, FailedStepStopsStartAndKeepsCommittedSteps) {
  TempDir d;
  std::string db = d.path + "/clinic.db";
  write_version1_db(db, true);  // "INV-1-9" is taken: the unique index cannot be made
  {
    Conn c(db);
    EXPECT_THROW(init_core_schema(c), DbError);
  }
  Conn c(db);
  // Steps commit one by one: those up to version 3 stay, and the failing one leaves no trace in
  // the version number.
  EXPECT_EQ(c.scalar("PRAGMA user_version").get<int64_t>(), 3);
  // Its new number INV-1-12 would have been free, so the old one still being here shows that the
  // renumbering was undone along with the index.
  EXPECT_EQ(c.scalar("SELECT number FROM invoices WHERE id=12").get<std::string>(), "INV-1");
  // The foreign keys belong to a step that had already been committed.
  EXPECT_NE(table_sql(c, "invoices").find("REFERENCES"), std::string::npos);
}

TEST(Schema, NextFileNumberFollowsTheLocalMonth) {
  set_tz("Africa/Cairo");
  TempDir d;
  Conn c(d.path + "/clinic.db");
  init_core_schema(c);
  int64_t nov = local_midnight(2026, 11, 1);
  // One hour into the 15th, well away from both ends of the month.
  set_test_clock(local_midnight(2026, 11, 15) + 3600);
  EXPECT_EQ(next_file_no(c), "2026-11-001");
  // a trashed patient from October holds the number typed by hand
  c.exec("INSERT INTO patients (name, file_no, created_at, deleted_at) VALUES ('a', '2026-11-001', ?, ?)",
         {nov - 10, nov});
  // The row above was created ten seconds before November, so the month's count is still 0 and the
  // first candidate is 001. That number is taken, even by a trashed patient, so the next one is
  // given.
  EXPECT_EQ(next_file_no(c), "2026-11-002");
  c.exec("INSERT INTO patients (name, file_no, created_at) VALUES ('b', '2026-11-002', ?)", {nov});
  c.exec("INSERT INTO patients (name, file_no, created_at) VALUES ('c', '2026-11-003', ?)", {nov + 5});
  // Two patients now count for November, the one created exactly at midnight included. The
  // candidate 003 is taken, which leads to 004.
  EXPECT_EQ(next_file_no(c), "2026-11-004");
  // the first second of December starts a new count
  set_test_clock(local_midnight(2026, 12, 1));
  EXPECT_EQ(next_file_no(c), "2026-12-001");
  set_test_clock(local_midnight(2026, 12, 1) - 1);
  // One second earlier is still November by local time, so the old count applies again.
  EXPECT_EQ(next_file_no(c), "2026-11-004");
  for (int i = 0; i < 1000; ++i)
    c.exec("INSERT INTO patients (name, created_at) VALUES ('x', ?)", {nov + 100});
  // 2 + 1000 patients count for the month, giving 1003. Taking the highest number in use plus one
  // would have given 004, since the added rows have no file number.
  EXPECT_EQ(next_file_no(c), "2026-11-1003");  // at least three digits, more when needed
  // Back to the real clock, because the setting would otherwise carry over into later tests in
  // this process.
  set_test_clock(std::nullopt);
}

TEST(Schema, TableCountsIncludeTrashedRows) {
  TempDir d;
  Conn c(d.path + "/clinic.db");
  init_core_schema(c);
  // One row is trashed and one is not; both must be counted.
  c.exec("INSERT INTO patients (name, deleted_at) VALUES ('a', 5), ('b', NULL)");
  Json counts = table_counts(c);
  EXPECT_EQ(counts.size(), 12u);
  EXPECT_EQ(counts["patients"], 2);
  EXPECT_EQ(counts["payroll"], 0);
}

TEST(DbPool, UncommittedWorkIsRolledBackAndWritesStayTogether) {
  TempDir d;
  DbPool pool(d.path + "/clinic.db");
  {
    auto c = pool.get();
    init_core_schema(*c);
  }
  {
    auto c = pool.get();
    c->exec("INSERT INTO patients (name) VALUES ('kept')");
    c->exec("INSERT INTO patients (name) VALUES ('kept too')");
    EXPECT_TRUE(c->in_tx());  // the first write opened a transaction
    c->commit();
    // After the commit this write opens a second transaction, which is still open when the
    // connection goes back to the pool.
    c->exec("INSERT INTO patients (name) VALUES ('refused half-way')");
  }  // given back without commit
  auto c = pool.get();
  EXPECT_FALSE(c->in_tx());
  EXPECT_EQ(dump(c->query("SELECT name FROM patients ORDER BY id")),
            "[{\"name\": \"kept\"}, {\"name\": \"kept too\"}]");
  c->begin_immediate();
  // Transactions do not nest: a second begin is an error, and the first stays open until the
  // rollback.
  EXPECT_THROW(c->begin_immediate(), DbError);
  c->rollback();
  // An array has no SQL value to bind to, and in the next line a placeholder is left without a
  // value. Both are refused instead of being read as null.
  EXPECT_THROW(c->query("SELECT ?", {Json::array()}), DbError);
  EXPECT_THROW(c->query("SELECT ?", {}), DbError);
}

TEST(DbHealth, DamagedDatabaseIsReportedAndAudited) {
  TestServer s({}, false);
  std::string db = s.dir.path + "/data/clinic.db";
  int64_t root = 0;
  {
    Conn c(db);
    init_core_schema(c);
    c.exec_script("CREATE TABLE filler (x TEXT); CREATE INDEX idx_filler ON filler(x);");
    // 2000 rows of more than 60 bytes cannot fit in one 4096-byte page, so the table spreads over
    // many pages below its root.
    for (int i = 0; i < 2000; ++i) c.exec("INSERT INTO filler VALUES (?)", {std::string(60, 'a' + i % 26) + std::to_string(i)});
    c.commit();
    // Moves everything from the write-ahead log into the main file. A newer copy of the page left
    // in the log would hide the damage done below. The commit must come first, as a checkpoint
    // cannot run inside a write transaction.
    c.exec_script("PRAGMA wal_checkpoint(TRUNCATE)");
    root = c.scalar("SELECT rootpage FROM sqlite_master WHERE name='filler'").get<int64_t>();
  }
  {
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    // SQLite counts pages from 1, so page 5, for example, starts at byte 4 * 4096 = 16384.
    f.seekp((root - 1) * 4096);  // the page header: no valid b-tree page any more
    std::string junk(64, '\xA5');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  s.start();
  auto health = odx::test::request(s.port(), "GET", "/api/health");
  EXPECT_EQ(health.json()["db"], "damaged");
  auto c = s.core().db();
  auto row = c->one("SELECT user_id, username, entity, entity_id, detail FROM audit WHERE action='db_integrity_failed'");
  ASSERT_TRUE(row.has_value());
  // No user caused the entry, so the id is null and only the name says who wrote it.
  EXPECT_TRUE((*row)["user_id"].is_null());
  EXPECT_EQ((*row)["username"], "system");
  EXPECT_EQ((*row)["entity"], "database");
  // The audit row and the health state must carry the same text, which is also limited in length.
  EXPECT_EQ((*row)["detail"], s.core().health().detail);
  EXPECT_FALSE(s.core().health().detail.empty());
  EXPECT_LE(cp_len(s.core().health().detail), 300u);
}
