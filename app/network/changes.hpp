// The change engine of sync between installations. Every synchronised table
// carries a random identity (uid), the time of its last change in
// milliseconds (mtime) and the value of a global change counter at that
// change (seq), kept by triggers. Rows travel as change rows whose
// references are uids, and the later mtime wins per row; rows pushed by a
// staff computer are re-checked against its user's permissions.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config.hpp"
#include "core/db.hpp"

namespace odx {

struct SyncTable {
  const char* name;
  // reference column -> referenced table
  std::vector<std::pair<const char*, const char*>> refs;
};
// Every synchronised table in export order. Tables that do not exist in this
// database (components not built) are passed over wherever the list is used.
const std::vector<SyncTable>& synced_tables();
const SyncTable* sync_table(const std::string& name);

// Columns that never travel.
inline constexpr const char* SKIP_COLS[] = {"id",        "uid",          "seq",
                                            "mtime",     "stored_name",  "recovery_hash",
                                            "recovery_lookup", "perms_allow", "perms_deny"};
bool is_skip_col(const std::string& col);

struct ApplyStats {
  int64_t applied = 0, skipped = 0, unresolved_fk = 0, errors = 0, rejected = 0;
  // The first refusals, each {t, uid, reason}, so a refused push can be named.
  Json refused = Json::array();
  // Money changes of a staff computer that wait for approval on this
  // computer: {t, uid, mtime, data, fk, reason}.
  Json held = Json::array();
  Json json() const;  // the five counters
};

// One batch of changes: the rows (export order) and the counter value they
// reach. more: rows with a higher seq remain.
struct ExportBatch {
  Json rows = Json::array();
  int64_t max_seq = 0;
  bool more = false;
};

// Rows with since < seq <= the counter. A device user that is not the owner
// filters the rows by its permissions. max_rows > 0 cuts the batch by seq
// (the references of a cut batch travel with it, so nothing points ahead).
ExportBatch export_changes(const Config& cfg, Conn& c, int64_t since, const Json* device_user = nullptr,
                           size_t max_rows = 0);

// Rows of the given tables (all synchronised tables when empty) whose mtime
// lies in [from, to), with the rows they reference, in table order, and the
// Base64 content of their live attachments by uid.
struct RangeExport {
  Json rows = Json::array();
  Json files = Json::object();
};
RangeExport export_range(const Config& cfg, Conn& c, int64_t from_ms, int64_t to_ms,
                         const std::vector<std::string>& tables = {});

// Applies change rows; the caller commits. device_user_id names the user of
// a staff computer whose push is being applied.
ApplyStats apply_changes(const Config& cfg, Conn& c, const Json& rows, bool from_push = false,
                         std::optional<int64_t> device_user_id = std::nullopt);

// Stores an attachment's file and records where, without counting a change.
bool store_file(const Config& cfg, Conn& c, const std::string& uid, std::string_view bytes);
std::optional<std::string> file_bytes(const Config& cfg, Conn& c, const std::string& uid);
// Uids of live attachments (of the set, when given) whose file is absent.
std::vector<std::string> attachments_missing_files(const Config& cfg, Conn& c,
                                                   const std::set<std::string>* uids = nullptr);

// The counters of the sync_state table: the change counter (seq), the mute
// flag and the cursors of the sync passes.
int64_t sync_state_get(Conn& c, const char* k);
void sync_state_set(Conn& c, const char* k, int64_t v);

// Runs fn with change tracking off, and turns it back on even when fn throws.
void muted(Conn& c, const std::function<void()>& fn);

// Sync columns, indexes, triggers (re-created every start) and own tables.
// Runs after every other component's tables exist.
void setup_sync_schema(Conn& c);

}  // namespace odx
