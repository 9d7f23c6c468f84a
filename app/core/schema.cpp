/*
 * Brings the SQLite database to the current schema, then offers a health check, file numbers and
 * row counts on top of it. init_core_schema creates whatever tables are absent and hands over to
 * migrate_schema, which runs the steps above the stored user_version in ascending order. New
 * databases take the same steps, because the base tables lack the columns that the steps add. Each
 * step records its version last, so one that was cut short runs again at the next start;
 * add_column and rebuild_with_foreign_key therefore skip work already done.
 */
#include "core/schema.hpp"

#include <algorithm>
#include <cstdio>
#include <map>

#include "core/audit.hpp"
#include "core/clock.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"

namespace odx {

namespace {

// IF NOT EXISTS leaves a table that is already there untouched, so a column added to this text
// would not reach existing databases; that takes a step in migrate_schema. The word REFERENCES in
// these definitions is also what tells rebuild_with_foreign_key that a table needs no rebuild.
const char kCoreSchema[] = R"SQL(
CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY, username TEXT UNIQUE NOT NULL, pw_hash TEXT NOT NULL,
  pw_salt TEXT NOT NULL, role TEXT NOT NULL, full_name TEXT DEFAULT '',
  active INTEGER DEFAULT 1, created_at INTEGER, last_login INTEGER, deleted_at INTEGER);
CREATE TABLE IF NOT EXISTS sessions (
  token TEXT PRIMARY KEY, user_id INTEGER, created_at INTEGER, expires_at INTEGER);
CREATE TABLE IF NOT EXISTS patients (
  id INTEGER PRIMARY KEY, name TEXT NOT NULL, phone TEXT DEFAULT '', age TEXT DEFAULT '',
  dob TEXT DEFAULT '', gender TEXT DEFAULT '', address TEXT DEFAULT '', email TEXT DEFAULT '',
  file_no TEXT DEFAULT '', history TEXT DEFAULT '', allergies TEXT DEFAULT '',
  chronic TEXT DEFAULT '', medications TEXT DEFAULT '', dental_history TEXT DEFAULT '',
  notes TEXT DEFAULT '', created_at INTEGER, updated_at INTEGER, deleted_at INTEGER);
CREATE TABLE IF NOT EXISTS appointments (
  id INTEGER PRIMARY KEY, patient_id INTEGER REFERENCES patients(id), doctor_id INTEGER,
  date TEXT DEFAULT '', time TEXT DEFAULT '', duration INTEGER DEFAULT 30,
  reason TEXT DEFAULT '', chair TEXT DEFAULT '', status TEXT DEFAULT 'upcoming',
  created_at INTEGER, deleted_at INTEGER);
CREATE TABLE IF NOT EXISTS treatments (
  id INTEGER PRIMARY KEY, patient_id INTEGER REFERENCES patients(id), doctor_id INTEGER,
  tooth TEXT DEFAULT '', type TEXT DEFAULT '', cost REAL DEFAULT 0, date TEXT DEFAULT '',
  notes TEXT DEFAULT '', status TEXT DEFAULT 'done', created_at INTEGER, deleted_at INTEGER);
CREATE TABLE IF NOT EXISTS payments (
  id INTEGER PRIMARY KEY, patient_id INTEGER REFERENCES patients(id), treatment_id INTEGER,
  amount REAL DEFAULT 0, method TEXT DEFAULT 'cash', date TEXT DEFAULT '', note TEXT DEFAULT '',
  created_at INTEGER, deleted_at INTEGER);
CREATE TABLE IF NOT EXISTS invoices (
  id INTEGER PRIMARY KEY, number TEXT UNIQUE, patient_id INTEGER REFERENCES patients(id),
  discount REAL DEFAULT 0, total REAL DEFAULT 0, created_at INTEGER, created_by INTEGER,
  deleted_at INTEGER);
CREATE TABLE IF NOT EXISTS invoice_items (
  id INTEGER PRIMARY KEY, invoice_id INTEGER REFERENCES invoices(id), description TEXT DEFAULT '',
  tooth TEXT DEFAULT '', qty REAL DEFAULT 1, price REAL DEFAULT 0);
CREATE TABLE IF NOT EXISTS queue (
  id INTEGER PRIMARY KEY, patient_id INTEGER REFERENCES patients(id), doctor_id INTEGER,
  reason TEXT DEFAULT '', status TEXT DEFAULT 'waiting', date TEXT DEFAULT '',
  arrived_at INTEGER, called_at INTEGER, done_at INTEGER, deleted_at INTEGER);
CREATE TABLE IF NOT EXISTS teeth (
  patient_id INTEGER REFERENCES patients(id), tooth TEXT, status TEXT DEFAULT 'healthy',
  surfaces TEXT DEFAULT '[]', updated_at INTEGER, updated_by INTEGER,
  PRIMARY KEY (patient_id, tooth));
CREATE TABLE IF NOT EXISTS teeth_history (
  id INTEGER PRIMARY KEY, patient_id INTEGER, tooth TEXT, old_value TEXT, new_value TEXT,
  user_id INTEGER, at INTEGER);
CREATE TABLE IF NOT EXISTS records (
  id INTEGER PRIMARY KEY, patient_id INTEGER REFERENCES patients(id), user_id INTEGER, kind TEXT,
  text TEXT DEFAULT '', med TEXT DEFAULT '', dose TEXT DEFAULT '', instructions TEXT DEFAULT '',
  created_at INTEGER, deleted_at INTEGER);
CREATE TABLE IF NOT EXISTS attachments (
  id INTEGER PRIMARY KEY, patient_id INTEGER REFERENCES patients(id), filename TEXT, mime TEXT,
  size INTEGER, stored_name TEXT, uploaded_by INTEGER, created_at INTEGER, deleted_at INTEGER);
CREATE TABLE IF NOT EXISTS audit (
  id INTEGER PRIMARY KEY, user_id INTEGER, username TEXT, action TEXT, entity TEXT,
  entity_id TEXT, detail TEXT, at INTEGER);
CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT);
CREATE TABLE IF NOT EXISTS inventory (
  id INTEGER PRIMARY KEY, name TEXT NOT NULL, category TEXT DEFAULT '', qty REAL DEFAULT 0,
  unit TEXT DEFAULT '', supplier TEXT DEFAULT '', buy_price REAL DEFAULT 0,
  sell_price REAL DEFAULT 0, expiry TEXT DEFAULT '', batch TEXT DEFAULT '',
  reorder_level REAL DEFAULT 0, created_at INTEGER, deleted_at INTEGER);
CREATE TABLE IF NOT EXISTS stock_moves (
  id INTEGER PRIMARY KEY, item_id INTEGER REFERENCES inventory(id), delta REAL DEFAULT 0,
  note TEXT DEFAULT '', user_id INTEGER, at INTEGER);
CREATE TABLE IF NOT EXISTS employees (
  id INTEGER PRIMARY KEY, name TEXT NOT NULL, role_title TEXT DEFAULT '', specialty TEXT DEFAULT '',
  phone TEXT DEFAULT '', schedule TEXT DEFAULT '', salary REAL DEFAULT 0,
  commission_pct REAL DEFAULT 0, active INTEGER DEFAULT 1, created_at INTEGER, deleted_at INTEGER);
CREATE TABLE IF NOT EXISTS expenses (
  id INTEGER PRIMARY KEY, title TEXT NOT NULL, amount REAL DEFAULT 0, category TEXT DEFAULT '',
  date TEXT DEFAULT '', note TEXT DEFAULT '', created_at INTEGER, deleted_at INTEGER);
CREATE TABLE IF NOT EXISTS payroll (
  id INTEGER PRIMARY KEY, employee_id INTEGER REFERENCES employees(id), month TEXT DEFAULT '',
  base REAL DEFAULT 0, commission REAL DEFAULT 0, deductions REAL DEFAULT 0, net REAL DEFAULT 0,
  paid_at INTEGER, created_at INTEGER, deleted_at INTEGER);
)SQL";

// The eleven tables that carry a foreign key, in rebuild order, with it.
struct ForeignKey {
  // The table to rebuild, which holds the referring column.
  const char* table;
  const char* column;
  // The table referred to, with its key column in the next field.
  const char* ref_table;
  const char* ref_column;
};
// The invoices table is both a child of patients and the parent of invoice_items. References are
// stored by table name, so they still hold once the rebuilt table has taken over the old name.
const ForeignKey kForeignKeys[] = {
    {"appointments", "patient_id", "patients", "id"}, {"treatments", "patient_id", "patients", "id"},
    {"payments", "patient_id", "patients", "id"},     {"invoices", "patient_id", "patients", "id"},
    {"invoice_items", "invoice_id", "invoices", "id"}, {"queue", "patient_id", "patients", "id"},
    {"teeth", "patient_id", "patients", "id"},        {"records", "patient_id", "patients", "id"},
    {"attachments", "patient_id", "patients", "id"},  {"stock_moves", "item_id", "inventory", "id"},
    {"payroll", "employee_id", "employees", "id"},
};

void set_user_version(Conn& c, int v) { c.exec_script("PRAGMA user_version=" + std::to_string(v)); }

// Rebuilds a table of an older database so that it carries its foreign key,
// keeping names, types, keys and defaults (UNIQUE and NOT NULL are not carried).
void rebuild_with_foreign_key(Conn& c, const ForeignKey& fk) {
  if (!c.table_exists(fk.table)) return;
  Json def = c.scalar("SELECT sql FROM sqlite_master WHERE type='table' AND name=?", {fk.table});
  // The key is already there, either from kCoreSchema or from an earlier run of this step.
  if (def.is_string() && def.get<std::string>().find("REFERENCES") != std::string::npos) return;
  Json info = c.query("SELECT name, type, pk, dflt_value FROM pragma_table_info(?) ORDER BY cid",
                      {fk.table});
  // In table_info, pk is the 1-based place of a column within the primary key and 0 outside it.
  // The map sorts by that place, so a composite key keeps its order even where the columns are
  // declared in another.
  std::map<int64_t, std::string> pk_cols;
  for (const auto& col : info)
    if (col["pk"].get<int64_t>() > 0) pk_cols[col["pk"].get<int64_t>()] = col["name"].get<std::string>();
  std::string cols_sql, names;
  for (const auto& col : info) {
    std::string name = col["name"].get<std::string>();
    if (!cols_sql.empty()) {
      cols_sql += ", ";
      names += ", ";
    }
    cols_sql += quote_ident(name) + " " + col["type"].get<std::string>();
    // A lone INTEGER key declared this way remains an alias of the rowid, so new rows still get
    // their id from SQLite.
    if (pk_cols.size() == 1 && col["pk"].get<int64_t>() == 1) cols_sql += " PRIMARY KEY";
    // The default comes back as SQL source, quotes included (for example 'cash'), so it goes in as
    // it is. A null means the column has none.
    if (col["dflt_value"].is_string()) cols_sql += " DEFAULT " + col["dflt_value"].get<std::string>();
    names += quote_ident(name);
  }
  // A composite key has to be a table constraint: for teeth, with patient_id at 1 and tooth at 2,
  // it covers patient_id, then tooth.
  if (pk_cols.size() > 1) {
    std::string keys;
    for (const auto& kv : pk_cols) keys += (keys.empty() ? "" : ",") + quote_ident(kv.second);
    cols_sql += ", PRIMARY KEY(" + keys + ")";
  }
  // SQLite accepts table constraints only after the last column definition.
  cols_sql += std::string(", FOREIGN KEY(") + fk.column + ") REFERENCES " + fk.ref_table + "(" +
              fk.ref_column + ")";
  std::string t = quote_ident(fk.table), tn = quote_ident(std::string(fk.table) + "_new");
  // SQLite cannot add a foreign key constraint to an existing table, hence the copy, drop and
  // rename. One transaction covers them all, so the rows are never left under the temporary name
  // alone. Naming the columns on both sides of the INSERT pairs the values by name.
  c.exec_script("BEGIN; DROP TABLE IF EXISTS " + tn + "; CREATE TABLE " + tn + " (" + cols_sql +
                "); INSERT INTO " + tn + " (" + names + ") SELECT " + names + " FROM " + t +
                "; DROP TABLE " + t + "; ALTER TABLE " + tn + " RENAME TO " + t + "; COMMIT;");
}

}  // namespace

// SQLite has no IF NOT EXISTS for ADD COLUMN, so the check is made here and a repeated step does
// no harm. The declaration is inserted verbatim and must be valid SQL; SQLite refuses UNIQUE or
// PRIMARY KEY in an added column.
void add_column(Conn& c, const std::string& table, const std::string& column, const std::string& decl) {
  auto cols = c.columns(table);
  for (const auto& n : cols)
    if (n == column) return;
  c.exec_script("ALTER TABLE " + quote_ident(table) + " ADD COLUMN " + quote_ident(column) + " " + decl);
}

void migrate_schema(Conn& c) {
  // Read once, before the first step. A database at version 3 skips the first two blocks and runs
  // those for 4 and 5; one at 0 runs all four.
  int ver = static_cast<int>(c.scalar("PRAGMA user_version").get<int64_t>());
  // Rethrowing keeps the later steps from running on top of one that failed.
  auto guarded = [&](auto&& step) {
    try {
      step();
    } catch (...) {
      c.rollback();  // a failed step leaves the database at the last committed version
      throw;
    }
  };
  if (ver < 2) {
    guarded([&] {
      add_column(c, "users", "pw_algo", "TEXT DEFAULT 'pbkdf2'");
      add_column(c, "users", "token_version", "INTEGER DEFAULT 1");
      add_column(c, "sessions", "token_version", "INTEGER DEFAULT 1");
      add_column(c, "payments", "kind", "TEXT DEFAULT 'payment'");
      add_column(c, "payments", "invoice_id", "INTEGER");
      c.exec_script("PRAGMA foreign_keys=OFF");
      for (const ForeignKey& fk : kForeignKeys) rebuild_with_foreign_key(c, fk);
      // Set only after the last rebuild: if the loop is interrupted, the next run repeats it and
      // passes over the tables that are finished.
      set_user_version(c, 2);
      c.exec_script("PRAGMA foreign_keys=ON");
    });
  }
  if (ver < 3) {
    guarded([&] {
      c.exec_script("BEGIN");
      add_column(c, "users", "recovery_hash", "TEXT");
      add_column(c, "users", "recovery_lookup", "TEXT");
      add_column(c, "users", "pw_updated_at", "INTEGER");
      add_column(c, "users", "recovery_updated_at", "INTEGER");
      // Uniqueness comes from an index because ADD COLUMN cannot declare it. Users without a
      // lookup value stay out of the index, so any number of them may exist.
      c.exec_script(
          "CREATE UNIQUE INDEX IF NOT EXISTS idx_users_recovery_lookup ON users(recovery_lookup) "
          "WHERE recovery_lookup IS NOT NULL");
      // Written in the same transaction as the columns, so the version and the schema change
      // together or not at all.
      set_user_version(c, 3);
      c.commit();
    });
  }
  if (ver < 4) {
    guarded([&] {
      c.exec_script("BEGIN");
      auto cols = c.columns("invoices");
      if (std::find(cols.begin(), cols.end(), "number") != cols.end()) {
        // The lowest id keeps a shared number; the others get "-<id>" appended.
        Json dups = c.query(
            "SELECT number FROM invoices WHERE number IS NOT NULL GROUP BY number HAVING COUNT(*) > 1");
        // If invoices 3, 7 and 9 all carry "A12", 3 keeps it and the others become "A12-7" and
        // "A12-9". The loop starts at 1 to spare the first id, which relies on the ORDER BY.
        for (const auto& d : dups) {
          Json ids = c.query("SELECT id FROM invoices WHERE number=? ORDER BY id", {d["number"]});
          for (size_t i = 1; i < ids.size(); ++i) {
            int64_t id = ids[i]["id"].get<int64_t>();
            c.exec("UPDATE invoices SET number=? WHERE id=?",
                   {d["number"].get<std::string>() + "-" + std::to_string(id), id});
          }
        }
        // The duplicates must be gone first, or the index cannot be created. It also gives back
        // the uniqueness that the rebuild for version 2 does not carry over.
        c.exec_script("CREATE UNIQUE INDEX IF NOT EXISTS idx_invoices_number ON invoices(number)");
      }
      set_user_version(c, 4);
      c.commit();
    });
  }
  if (ver < 5) {
    guarded([&] {
      c.exec_script("BEGIN");
      // Existing users get the empty default in both columns.
      add_column(c, "users", "perms_allow", "TEXT DEFAULT ''");
      add_column(c, "users", "perms_deny", "TEXT DEFAULT ''");
      set_user_version(c, 5);
      c.commit();
    });
  }
}

void init_core_schema(Conn& c) {
  // Has to be asked before the script runs, since afterwards the users table exists in every case.
  bool fresh = !c.table_exists("users");
  c.exec_script(std::string("BEGIN;") + kCoreSchema + "COMMIT;");
  migrate_schema(c);
  if (fresh) {
    c.exec("INSERT OR IGNORE INTO settings(key, value) VALUES('invoice_seq', '0')");
    c.commit();
  }
  // Tested on each call rather than only for a fresh database, so an older one gets a value too.
  // One that is already set is kept.
  if (get_setting(c, "recovery_pepper").empty()) {
    set_setting(c, "recovery_pepper", random_hex(32));
    c.commit();
  }
}

// Records the outcome through set_health and does not throw for a damaged database: a standard
// exception while opening or reading counts as damage as well.
void check_db_health(Core& core) {
  std::string state, detail;
  try {
    auto lease = core.db();
    // quick_check gives a single "ok" row or a list of problems, of which scalar takes the first.
    // It is faster than integrity_check because it does not compare indexes with their tables.
    Json integrity = lease->scalar("PRAGMA quick_check");
    std::string result = integrity.is_string() ? integrity.get<std::string>() : show(integrity);
    // The limit means the count in the detail text stops at 5, however many rows are affected.
    // Such rows are reported but leave the state at "ok".
    Json fk = lease->query("SELECT * FROM pragma_foreign_key_check LIMIT 5");
    if (result != "ok") {
      state = "damaged";
      detail = cp_cut(result, 300);
    } else {
      state = "ok";
      if (!fk.empty()) detail = std::to_string(fk.size()) + " foreign key issue(s)";
    }
  } catch (const std::exception& e) {
    state = "damaged";
    detail = cp_cut(e.what(), 300);
  }
  // Published before the audit entry is tried, so the state stands even if that write fails.
  core.set_health(state, detail);
  if (state == "damaged") {
    try {
      // The first lease ended with its try block, so this one does not overlap it.
      auto lease = core.db();
      audit(*lease, nullptr, "db_integrity_failed", "database", "", detail);
      lease->commit();
    } catch (...) {
      // the audit table itself may be what is damaged
    }
  }
}

// Builds the local month, a dash and a counter of at least three digits. With 41 patients created
// since the first of the month the search starts at 042, and 1000 simply takes four digits.
// Nothing is reserved: a number counts as taken only once a patient row holds it.
std::string next_file_no(Conn& c) {
  int64_t now = now_ts();
  LocalDate d = local_date(now);
  int64_t start = local_midnight(d.year, d.month, 1);
  std::string month = local_month_str(now);
  // Rows with deleted_at set are counted too. The count is just a starting point; the loop below
  // decides.
  int64_t n = 1 + c.scalar("SELECT COUNT(*) FROM patients WHERE created_at >= ?", {start}).get<int64_t>();
  for (;;) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%03lld", static_cast<long long>(n));
    std::string candidate = month + "-" + buf;
    // A null result means no patient has this number. The count alone cannot tell, because a file
    // number may have been stored that does not follow it.
    if (c.scalar("SELECT 1 FROM patients WHERE file_no=? LIMIT 1", {candidate}).is_null())
      return candidate;
    ++n;
  }
}

// Counts every row, including those with deleted_at set. The names come from a fixed list because
// a table name cannot be a bound parameter.
Json table_counts(Conn& c) {
  static const char* const kTables[] = {"patients", "appointments", "treatments", "payments",
                                        "invoices", "queue",        "records",    "attachments",
                                        "inventory", "employees",   "expenses",   "payroll"};
  Json out = Json::object();
  for (const char* t : kTables)
    out[t] = c.scalar(std::string("SELECT COUNT(*) FROM ") + quote_ident(t)).get<int64_t>();
  return out;
}

}  // namespace odx
