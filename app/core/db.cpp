/*
 * Wraps SQLite connections with a statement cache, JSON values in both directions, transaction
 * control and a pool. A call prepares or reuses its statement, marks it busy through Reset, binds
 * the parameters, opens a transaction if a data change needs one, and then steps. Writers that use
 * begin_immediate also queue at a mutex shared by all connections to the same path, held until
 * commit or rollback. A lease takes a connection from the pool and hands it back on destruction,
 * where uncommitted work is rolled back.
 */
#include "core/db.hpp"

#include <cctype>
#include <chrono>
#include <map>
#include <thread>

namespace odx {

namespace {

// Whether the statement is a data change that must run inside a transaction.
bool is_dml(const std::string& sql) {
  size_t i = 0;
  while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
  auto starts = [&](const char* kw) {
    size_t n = std::char_traits<char>::length(kw);
    if (sql.size() - i < n) return false;
    for (size_t k = 0; k < n; ++k)
      if (std::toupper(static_cast<unsigned char>(sql[i + k])) != kw[k]) return false;
    // The keyword must end here: "insert into t" matches INSERT in any case, while "INSERTED" does
    // not.
    return sql.size() - i == n || !std::isalnum(static_cast<unsigned char>(sql[i + n]));
  };
  return starts("INSERT") || starts("UPDATE") || starts("DELETE") || starts("REPLACE");
}

// Waits for another writer for up to 15 seconds, checking often. SQLite's own
// timed wait backs off to 100 ms sleeps, so under a burst of bookings a
// writer could sleep long after the lock was free.
int busy_wait(void* start_slot, int count) {
  using Clock = std::chrono::steady_clock;
  // SQLite passes count 0 on the first call of each wait, which restarts the clock kept in the
  // connection. Returning 0 gives up, and the waiting statement then fails as busy.
  auto* start = static_cast<Clock::time_point*>(start_slot);
  if (count == 0) *start = Clock::now();
  if (Clock::now() - *start >= std::chrono::seconds(15)) return 0;
  std::this_thread::sleep_for(std::chrono::microseconds(count < 20 ? 100 : 1000));
  return 1;
}

// One writer gate per database file in this process.
std::shared_ptr<std::timed_mutex> writer_gate(const std::string& path) {
  // The map outlives the connections and is keyed by the path text, so two connections share a
  // gate only if they were opened with the same spelling.
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<std::timed_mutex>> gates;
  std::lock_guard<std::mutex> lk(mu);
  auto& g = gates[path];
  if (!g) g = std::make_shared<std::timed_mutex>();
  return g;
}

}  // namespace

Conn::Conn(const std::string& path) {
  int rc = sqlite3_open_v2(path.c_str(), &db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails. The message belongs to that
    // handle, so it is copied before the close.
    std::string msg = db_ ? sqlite3_errmsg(db_) : "cannot open database";
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
    throw DbError(rc, msg);
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_handler(db_, busy_wait, &busy_since_);
  gate_ = writer_gate(path);
  exec_script("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;");
}

Conn::~Conn() {
  open_gate();
  // Statements go before the connection, because sqlite3_close_v2 keeps it alive while any of them
  // remain.
  for (auto& kv : cache_) sqlite3_finalize(kv.second.stmt);
  if (db_) sqlite3_close_v2(db_);
}

void Conn::fail(int rc, const std::string& what) {
  throw DbError(rc, what + ": " + sqlite3_errmsg(db_));
}

void Conn::evict_one() {
  auto oldest = cache_.end();
  // A plain scan for the lowest tick among statements that are not running.
  for (auto it = cache_.begin(); it != cache_.end(); ++it)
    if (it->second.busy == 0 && (oldest == cache_.end() || it->second.used < oldest->second.used)) oldest = it;
  if (oldest == cache_.end()) return;  // every one is running: the cache may exceed its size for a moment
  sqlite3_finalize(oldest->second.stmt);
  cache_.erase(oldest);
}

// Returns the cached statement for this exact text, compiling it on first use. The reference stays
// valid while others are added, as unordered_map does not move its elements; Reset's busy count
// protects it from eviction.
Conn::Cached& Conn::prepare(const std::string& sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end()) {
    it->second.used = ++tick_;
    return it->second;
  }
  // Room is made before the insert, so the new statement cannot be the one evicted.
  if (cache_.size() >= kStatementCache) evict_one();
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &st, nullptr);
  if (rc != SQLITE_OK) fail(rc, "prepare");
  // Blank or comment-only text compiles without error but yields no statement.
  if (!st) throw DbError(SQLITE_MISUSE, "empty statement");
  return cache_.emplace(sql, Cached{st, is_dml(sql), ++tick_, 0}).first->second;
}

void Conn::bind(sqlite3_stmt* st, const Params& p) {
  int n = sqlite3_bind_parameter_count(st);
  // SQLite would treat a missing parameter as NULL without complaint, so a count mismatch is
  // refused here.
  if (static_cast<int>(p.size()) != n)
    throw DbError(SQLITE_RANGE, "statement takes " + std::to_string(n) + " parameters, " +
                                    std::to_string(p.size()) + " given");
  // SQLite numbers parameters from 1: p[0] goes to the first question mark.
  for (int i = 0; i < n; ++i) {
    const Json& v = p[i];
    int rc;
    switch (v.type()) {
      case Json::value_t::null: rc = sqlite3_bind_null(st, i + 1); break;
      case Json::value_t::boolean: rc = sqlite3_bind_int64(st, i + 1, v.get<bool>() ? 1 : 0); break;
      case Json::value_t::number_integer: rc = sqlite3_bind_int64(st, i + 1, v.get<int64_t>()); break;
      case Json::value_t::number_unsigned:
        rc = sqlite3_bind_int64(st, i + 1, static_cast<int64_t>(v.get<uint64_t>()));
        break;
      case Json::value_t::number_float: rc = sqlite3_bind_double(st, i + 1, v.get<double>()); break;
      case Json::value_t::string: {
        const std::string& s = v.get_ref<const std::string&>();
        // SQLITE_TRANSIENT makes SQLite take its own copy, so the text need not outlive the call.
        rc = sqlite3_bind_text64(st, i + 1, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      }
      default:
        throw DbError(SQLITE_MISMATCH, "parameter " + std::to_string(i + 1) + " is not a plain value");
    }
    if (rc != SQLITE_OK) fail(rc, "bind");
  }
}

Json Conn::column_value(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER: return Json(static_cast<int64_t>(sqlite3_column_int64(st, i)));
    case SQLITE_FLOAT: return Json(sqlite3_column_double(st, i));
    case SQLITE_TEXT: {
      const char* t = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      // The byte count is asked for after the text pointer, in the order SQLite requires, and
      // keeps text with embedded zero bytes whole.
      return Json(std::string(t, sqlite3_column_bytes(st, i)));
    }
    case SQLITE_BLOB: {
      const char* b = static_cast<const char*>(sqlite3_column_blob(st, i));
      // A zero-length blob comes back as a null pointer, which std::string must not be given.
      return Json(std::string(b ? b : "", sqlite3_column_bytes(st, i)));
    }
    default: return Json(nullptr);
  }
}

namespace {
// Marks a cached statement as running and resets it however the caller leaves.
struct Reset {
  sqlite3_stmt* st;
  int& busy;
  Reset(sqlite3_stmt* s, int& b) : st(s), busy(b) { ++busy; }
  ~Reset() {
    // Resetting ends the statement's hold on its read snapshot, and clearing the bindings frees
    // the copied texts, so a cached statement keeps neither between calls.
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    --busy;
  }
};
}  // namespace

Json Conn::query(const std::string& sql, const Params& p) {
  Cached& c = prepare(sql);
  Reset r(c.stmt, c.busy);
  bind(c.stmt, p);
  // Autocommit is on exactly when no transaction is open, so the first write begins one and later
  // writes join it. This plain BEGIN does not pass the writer gate.
  if (c.opens_tx && sqlite3_get_autocommit(db_)) exec_script("BEGIN");
  Json rows = Json::array();
  int ncol = sqlite3_column_count(c.stmt);
  for (;;) {
    int rc = sqlite3_step(c.stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) fail(rc, "query");
    Json row = Json::object();
    // Columns are keyed by name: if two share one, the later value wins, so joins need aliases.
    for (int i = 0; i < ncol; ++i) row[sqlite3_column_name(c.stmt, i)] = column_value(c.stmt, i);
    rows.push_back(std::move(row));
  }
  return rows;
}

// fn may run other statements on this connection, but not the same text, because both calls would
// share one cached statement. If fn throws, Reset still cleans up.
void Conn::each(const std::string& sql, const Params& p, const std::function<void(sqlite3_stmt*)>& fn) {
  Cached& c = prepare(sql);
  Reset r(c.stmt, c.busy);
  bind(c.stmt, p);
  for (;;) {
    int rc = sqlite3_step(c.stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) fail(rc, "query");
    fn(c.stmt);
  }
}

std::optional<Json> Conn::one(const std::string& sql, const Params& p) {
  Cached& c = prepare(sql);
  Reset r(c.stmt, c.busy);
  bind(c.stmt, p);
  if (c.opens_tx && sqlite3_get_autocommit(db_)) exec_script("BEGIN");
  int rc = sqlite3_step(c.stmt);
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) fail(rc, "query");
  Json row = Json::object();
  int ncol = sqlite3_column_count(c.stmt);
  for (int i = 0; i < ncol; ++i) row[sqlite3_column_name(c.stmt, i)] = column_value(c.stmt, i);
  return row;
}

// A missing row and a stored NULL both give null; use one() where the difference matters.
Json Conn::scalar(const std::string& sql, const Params& p) {
  Cached& c = prepare(sql);
  Reset r(c.stmt, c.busy);
  bind(c.stmt, p);
  if (c.opens_tx && sqlite3_get_autocommit(db_)) exec_script("BEGIN");
  int rc = sqlite3_step(c.stmt);
  if (rc == SQLITE_DONE) return Json(nullptr);
  if (rc != SQLITE_ROW) fail(rc, "query");
  return column_value(c.stmt, 0);
}

int Conn::exec(const std::string& sql, const Params& p) {
  Cached& c = prepare(sql);
  Reset r(c.stmt, c.busy);
  bind(c.stmt, p);
  if (c.opens_tx && sqlite3_get_autocommit(db_)) exec_script("BEGIN");
  int rc;
  // Rows, such as those of a RETURNING clause, are stepped over, since the statement is complete
  // only at SQLITE_DONE.
  while ((rc = sqlite3_step(c.stmt)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) fail(rc, "exec");
  // SQLite keeps this count from the latest data change, so it means nothing after other kinds of
  // statement.
  return sqlite3_changes(db_);
}

void Conn::exec_script(const std::string& sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    // The message is copied before its SQLite-owned buffer is freed.
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw DbError(rc, msg);
  }
}

int64_t Conn::last_id() const { return sqlite3_last_insert_rowid(db_); }

// Takes the write lock up front, so what the caller then reads cannot be changed by another writer
// before its own write.
void Conn::begin_immediate() {
  if (!sqlite3_get_autocommit(db_))
    throw DbError(SQLITE_MISUSE, "begin_immediate inside an open transaction");
  // Writers of this process queue at the gate and are woken in turn, instead
  // of polling SQLite's lock. A gate held too long (a thread waiting on a
  // second connection of its own) is passed by and SQLite's wait decides.
  gate_held_ = gate_->try_lock_for(std::chrono::seconds(15));
  try {
    exec_script("BEGIN IMMEDIATE");
  } catch (...) {
    // No transaction was opened, so no commit or rollback is due that would release the gate.
    open_gate();
    throw;
  }
}

// Does nothing when the gate is not held. A timed_mutex must be unlocked by the thread that locked
// it, so a write transaction has to end on the thread that began it.
void Conn::open_gate() {
  if (gate_held_) gate_->unlock();
  gate_held_ = false;
}

void Conn::commit() {
  try {
    if (!sqlite3_get_autocommit(db_)) exec_script("COMMIT");
  } catch (...) {
    // If COMMIT fails with the transaction still open, the gate stays held so the caller can retry
    // or roll back.
    if (sqlite3_get_autocommit(db_)) open_gate();
    throw;
  }
  open_gate();
}

void Conn::rollback() {
  try {
    if (!sqlite3_get_autocommit(db_)) exec_script("ROLLBACK");
  } catch (...) {
    open_gate();
    throw;
  }
  open_gate();
}

bool Conn::in_tx() const { return !sqlite3_get_autocommit(db_); }

std::vector<std::string> Conn::columns(const std::string& table) {
  std::vector<std::string> out;
  for (const auto& r : query("SELECT name FROM pragma_table_info(?)", {table}))
    out.push_back(r["name"].get<std::string>());
  return out;
}

bool Conn::table_exists(const std::string& table) {
  return !scalar("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?", {table}).is_null();
}

DbPool::Lease::~Lease() {
  // A moved-from lease has a null c_ and returns nothing. The pool must outlive its leases.
  if (pool_ && c_) pool_->put(std::move(c_));
}

DbPool::Lease DbPool::get() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!idle_.empty()) {
      // The most recently returned connection is taken first.
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(c));
    }
  }
  // Opened outside the lock, so a slow open does not hold up other threads.
  return Lease(this, std::make_unique<Conn>(path_));
}

// Runs from a destructor, so no exception may leave it; on any failure c is destroyed, which
// closes the connection.
void DbPool::put(std::unique_ptr<Conn> c) {
  try {
    // What a caller left uncommitted is dropped: a refusal half-way changes nothing.
    c->rollback();
    int fk = 1;
    sqlite3_db_config(c->raw(), SQLITE_DBCONFIG_ENABLE_FKEY, -1, &fk);
    if (!fk) c->exec_script("PRAGMA foreign_keys=ON");
  } catch (...) {
    return;  // a connection we cannot reset is closed, not reused
  }
  std::lock_guard<std::mutex> lk(mu_);
  // Once keep_ connections are idle, a further one is closed when c goes out of scope.
  if (idle_.size() < keep_) idle_.push_back(std::move(c));
}

void DbPool::drain() {
  std::lock_guard<std::mutex> lk(mu_);
  // Connections still on lease are untouched and keep the file open.
  idle_.clear();
}

std::string quote_ident(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    // An inner quote is doubled: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace odx
