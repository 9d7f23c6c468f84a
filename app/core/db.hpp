// The database wrapper: one connection per request or worker, pooled, with the
// connection settings applied once when it is opened.
#pragma once
#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/json.hpp"

namespace odx {

struct DbError : std::runtime_error {
  int code;
  DbError(int c, const std::string& m) : std::runtime_error(m), code(c) {}
};

using Params = std::vector<Json>;

class Conn {
 public:
  explicit Conn(const std::string& path);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Every row as a record keyed by column (integers, reals, texts, nulls).
  Json query(const std::string& sql, const Params& p = {});
  // The first row, or nullopt.
  std::optional<Json> one(const std::string& sql, const Params& p = {});
  // The first column of the first row, or null.
  Json scalar(const std::string& sql, const Params& p = {});
  // Steps through the rows, handing the statement positioned on each row to
  // fn (read it with sqlite3_column_*), without building records.
  void each(const std::string& sql, const Params& p, const std::function<void(sqlite3_stmt*)>& fn);
  // Runs one statement; returns the number of changed rows. A write
  // (INSERT/UPDATE/DELETE/REPLACE) outside a transaction opens one, so a
  // request's writes stay together until commit().
  int exec(const std::string& sql, const Params& p = {});
  // Runs a script of statements without parameters (schema creation).
  void exec_script(const std::string& sql);
  int64_t last_id() const;

  // Opens a write transaction now, before a check-then-write.
  void begin_immediate();
  void commit();
  void rollback();
  bool in_tx() const;

  // Column names of a table (empty when it does not exist).
  std::vector<std::string> columns(const std::string& table);
  bool table_exists(const std::string& table);

  sqlite3* raw() { return db_; }

  // Prepared statements are kept per text, the least recently used going
  // first past this many, so texts built from the fields a request names
  // cannot make a pooled connection grow without bound.
  static constexpr size_t kStatementCache = 128;
  size_t cached_statements() const { return cache_.size(); }

 private:
  struct Cached {
    sqlite3_stmt* stmt;
    bool opens_tx;
    uint64_t used = 0;  // tick of the last use
    int busy = 0;       // running now (a nested statement must not evict it)
  };
  Cached& prepare(const std::string& sql);
  void bind(sqlite3_stmt* st, const Params& p);
  Json column_value(sqlite3_stmt* st, int i);
  [[noreturn]] void fail(int rc, const std::string& what);

  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, Cached> cache_;
  uint64_t tick_ = 0;
  void evict_one();
  std::chrono::steady_clock::time_point busy_since_;  // start of the current wait for a lock
  std::shared_ptr<std::timed_mutex> gate_;            // this file's writer gate
  bool gate_held_ = false;
  void open_gate();
};

// A read transaction for the length of a scope (an export, a backup), so
// everything read in it comes from one state of the file; when the caller
// already holds a transaction, that one is used and left open.
struct ReadTx {
  Conn& c;
  bool own;
  explicit ReadTx(Conn& c) : c(c), own(!c.in_tx()) {
    if (own) c.exec_script("BEGIN");
  }
  ~ReadTx() {
    if (own && c.in_tx()) {
      try {
        c.rollback();
      } catch (...) {
      }
    }
  }
  ReadTx(const ReadTx&) = delete;
  ReadTx& operator=(const ReadTx&) = delete;
};

// Keeps opened connections for reuse. A handed-out connection belongs to one
// thread until it is given back; an open transaction is rolled back then.
class DbPool {
 public:
  explicit DbPool(std::string path, size_t keep = 16) : path_(std::move(path)), keep_(keep) {}
  class Lease {
   public:
    Lease(DbPool* pool, std::unique_ptr<Conn> c) : pool_(pool), c_(std::move(c)) {}
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = default;
    ~Lease();
    Conn& operator*() { return *c_; }
    Conn* operator->() { return c_.get(); }

   private:
    DbPool* pool_;
    std::unique_ptr<Conn> c_;
  };
  Lease get();
  const std::string& path() const { return path_; }
  // Closes every idle connection (before the file is replaced).
  void drain();

 private:
  void put(std::unique_ptr<Conn> c);
  std::string path_;
  size_t keep_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;
};

// Double-quoted identifier, for names that come from our own lists or schema.
std::string quote_ident(const std::string& name);

}  // namespace odx
