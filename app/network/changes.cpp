/*
 * Turns local row changes into JSON rows that another computer can read, and writes such rows
 * arriving from elsewhere into the local tables. Triggers installed by setup_sync_schema stamp
 * each tracked row with a uid, an mtime and a number from the seq counter in sync_state, so the
 * schema must be set up before anything is exported or applied. export_changes selects by seq and
 * export_range by mtime; both send references as uids and sort rows by table, parents first.
 * apply_changes feeds the rows one by one to apply_row, which resolves those uids back to local
 * ids, lets the later mtime win and, for a push, asks the guards before writing. The cache of one
 * call links the rows, so a parent written early can be found by its children.
 */
#include "network/changes.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <map>
#include <unordered_map>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/fields.hpp"
#include "core/text.hpp"
#include "platform/system.hpp"
#include "security/access.hpp"
#include "security/fieldcrypt.hpp"
#include "security/odoncrypto.hpp"

namespace odx {

// ====================================================================== tables

const std::vector<SyncTable>& synced_tables() {
  // The order is part of the contract: a table stands after the tables it refers to, and table_pos
  // turns this order into the sort key of an export. If a child came before its parent, its
  // reference would be unresolved on arrival and written as null. Each pair is a column and the
  // table it points to; those columns travel as uids because row ids differ between computers.
  static const std::vector<SyncTable> t = {
      {"users", {}},
      {"patients", {}},
      {"inventory", {}},
      {"employees", {{"user_id", "users"}}},
      {"appointments", {{"patient_id", "patients"}, {"doctor_id", "users"}}},
      {"treatments", {{"patient_id", "patients"}, {"doctor_id", "users"}}},
      {"invoices", {{"patient_id", "patients"}, {"created_by", "users"}}},
      {"invoice_items", {{"invoice_id", "invoices"}}},
      {"payments", {{"patient_id", "patients"}, {"treatment_id", "treatments"}, {"invoice_id", "invoices"}}},
      {"queue", {{"patient_id", "patients"}, {"doctor_id", "users"}}},
      {"teeth", {{"patient_id", "patients"}, {"updated_by", "users"}}},
      {"teeth_history", {{"patient_id", "patients"}, {"user_id", "users"}}},
      {"records", {{"patient_id", "patients"}, {"user_id", "users"}}},
      {"attachments", {{"patient_id", "patients"}, {"uploaded_by", "users"}}},
      {"stock_moves", {{"item_id", "inventory"}, {"user_id", "users"}}},
      {"expenses", {}},
      {"payroll", {{"employee_id", "employees"}, {"expense_id", "expenses"}}},
      {"wa_templates", {}},
      {"wa_messages", {{"patient_id", "patients"}, {"created_by", "users"}}},
      {"wa_chat", {{"patient_id", "patients"}}},
      {"treatment_plans", {{"patient_id", "patients"}, {"created_by", "users"}}},
      {"plan_items", {{"plan_id", "treatment_plans"}, {"treatment_id", "treatments"}}},
      {"installments",
       {{"patient_id", "patients"}, {"plan_id", "treatment_plans"}, {"payment_id", "payments"}, {"created_by", "users"}}},
      {"leads", {{"assigned_to", "users"}, {"patient_id", "patients"}, {"created_by", "users"}}},
      {"lead_activity", {{"lead_id", "leads"}, {"user_id", "users"}}},
      {"labs", {}},
      {"lab_orders",
       {{"patient_id", "patients"},
        {"doctor_id", "users"},
        {"expense_id", "expenses"},
        {"created_by", "users"},
        {"lab_id", "labs"}}},
      {"lab_payments", {{"lab_id", "labs"}, {"created_by", "users"}}},
      {"salary_adjust", {{"employee_id", "employees"}}},
  };
  return t;
}

// The pointer leads into the static list, so it stays valid for the life of the program. A null
// result means the table is not synced, which apply_row counts as an error.
const SyncTable* sync_table(const std::string& name) {
  for (const auto& t : synced_tables())
    if (name == t.name) return &t;
  return nullptr;
}

// Columns named here are left out in both directions: change_row does not send them and apply_row
// ignores them in an arriving row.
bool is_skip_col(const std::string& col) {
  for (const char* s : SKIP_COLS)
    if (col == s) return true;
  return false;
}

// The refused and held lists stay out of this object; it carries just the counters.
Json ApplyStats::json() const {
  return Json{{"applied", applied}, {"skipped", skipped}, {"unresolved_fk", unresolved_fk}, {"errors", errors},
              {"rejected", rejected}};
}

// A missing key or a value that is not an integer reads as 0, so a database without a counter
// behaves as if nothing had been tracked yet.
int64_t sync_state_get(Conn& c, const char* k) {
  Json v = c.scalar("SELECT v FROM sync_state WHERE k=?", {k});
  return v.is_number_integer() ? v.get<int64_t>() : 0;
}
void sync_state_set(Conn& c, const char* k, int64_t v) {
  c.exec("INSERT INTO sync_state(k, v) VALUES(?, ?) ON CONFLICT(k) DO UPDATE SET v=excluded.v", {k, v});
}

namespace {

// Caps the detail list of refusals so that a large bad push does not produce a huge answer. The
// rejected counter still counts past this limit.
constexpr size_t REFUSALS_KEPT = 20;
// Bytes of change rows one batch aims to stay under: well inside the large
// body limit of a hub on default settings.
constexpr size_t BATCH_BYTES = 8u * 1024 * 1024;

// Wherever one of these columns appears in a staff push, staff_guard requires a finite number,
// whatever the table.
const char* const kNumericCols[] = {"amount", "cost",       "total", "discount",    "qty",
                                    "price",  "buy_price",  "sell_price", "net", "base",
                                    "commission", "deductions", "adjustments"};
// On a new row from a staff computer, staff_guard overwrites these columns with the id of that
// computer's user.
const char* const kAuthorCols[] = {"created_by", "uploaded_by", "updated_by", "user_id"};

// Names the columns stored encrypted. change_row decrypts them for the trip and apply_row encrypts
// them again under the receiving side's configuration, so both must agree on this one list or a
// value would be stored in the wrong form.
bool enc_col(const std::string& t, const std::string& col) {
  if (t == "patients")
    return std::find(SENS_FIELDS.begin(), SENS_FIELDS.end(), col) != SENS_FIELDS.end();
  if (t == "records") return col == "text" || col == "instructions";
  return false;
}

bool is_ref_col(const SyncTable& st, const std::string& col) {
  for (const auto& r : st.refs)
    if (col == r.first) return true;
  return false;
}

// Milliseconds since the Unix epoch as an SQL expression. 2440587.5 is the Julian day of the
// epoch, so a julianday of 2440588.5 gives 1 * 86400000, one day.
std::string now_ms_sql() { return "CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER)"; }

// Per-call caches: the local columns of a table and uid <-> id of referenced rows.
struct Cache {
  Conn& c;
  std::unordered_map<std::string, std::vector<std::string>> cols;
  std::unordered_map<std::string, bool> exists;
  std::unordered_map<std::string, std::unordered_map<int64_t, Json>> uid_of;       // table -> id -> uid
  std::unordered_map<std::string, std::unordered_map<std::string, Json>> id_of;  // table -> uid -> id
  explicit Cache(Conn& c) : c(c) {}
  bool has(const std::string& t) {
    auto it = exists.find(t);
    if (it != exists.end()) return it->second;
    bool e = c.table_exists(t);
    exists[t] = e;
    return e;
  }
  // The reference stays valid while other tables are added, because an unordered_map does not move
  // its elements when it grows.
  const std::vector<std::string>& columns(const std::string& t) {
    auto it = cols.find(t);
    if (it != cols.end()) return it->second;
    return cols[t] = c.columns(t);
  }
  bool has_col(const std::string& t, const std::string& col) {
    const auto& v = columns(t);
    return std::find(v.begin(), v.end(), col) != v.end();
  }
  // Misses are remembered too, unlike in id(): the exports run inside one read transaction, so a
  // row without a uid cannot gain one meanwhile. An empty uid is turned into null so that it is
  // not sent as an identity.
  Json uid(const std::string& t, const Json& id) {
    if (!id.is_number_integer() || !has(t)) return Json();
    int64_t i = id.get<int64_t>();
    auto& m = uid_of[t];
    auto it = m.find(i);
    if (it != m.end()) return it->second;
    Json u = c.scalar("SELECT uid FROM " + quote_ident(t) + " WHERE rowid=?", {i});
    if (u.is_string() && u.get<std::string>().empty()) u = Json();
    return m[i] = u;
  }
  // Local id for a uid, null when absent. Cached only when found: a row
  // applied later in the same call may bring it.
  Json id(const std::string& t, const std::string& uid) {
    if (!has(t)) return Json();
    auto& m = id_of[t];
    auto it = m.find(uid);
    if (it != m.end()) return it->second;
    Json v = c.scalar("SELECT rowid FROM " + quote_ident(t) + " WHERE uid=?", {uid});
    if (!v.is_null()) m[uid] = v;
    return v;
  }
};

// Null becomes an empty text, and other values that are not text go through show.
std::string text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return show(v);
}

// Null and the empty text count as blank, the number 0 does not. A deleted_at of 0 would therefore
// count as a deletion in the guards.
bool blank(const Json& v) { return v.is_null() || (v.is_string() && v.get<std::string>().empty()); }

// ---------------------------------------------------------------- export

struct ExportFilter {
  const Json* user = nullptr;  // none: everything travels
  PermSet perms;
  int64_t user_id = 0;
  bool has(const char* p) const { return perms.count(p) > 0; }
  bool finance() const { return has("finance.read") || has("payments.write"); }
  // Whether a table travels at all to this computer.
  bool sends(const std::string& t) const {
    // No user means an unfiltered export, which make_filter also chooses for the owner.
    if (!user) return true;
    if (t == "payments" || t == "invoices" || t == "invoice_items" || t == "installments" || t == "expenses")
      return finance();
    if (t == "employees") return has("employees.read");
    if (t == "payroll" || t == "salary_adjust") return has("payroll.read");
    if (t == "records" || t == "teeth" || t == "teeth_history") return has("clinical.read");
    if (t == "labs" || t == "lab_orders" || t == "lab_payments") return has("lab");
    if (t == "leads" || t == "lead_activity") return has("crm");
    if (t == "wa_templates" || t == "wa_messages" || t == "wa_chat") return has("whatsapp.send");
    if (t == "attachments") return has("clinical.read") && has("attachments.write");
    // Reached by users, patients, inventory, appointments, treatments, queue, stock_moves,
    // treatment_plans and plan_items. They go to every computer, and trim_row then blanks single
    // fields in some of them. A newly synced table also ends here until it gets a line above.
    return true;
  }
  // Blanks what this computer's user may not see.
  void trim_row(const std::string& t, const Json& row, Json& data) const {
    if (!user) return;
    if (t == "users") {
      // Only the account of this computer's own user keeps its real password data; the other
      // accounts get fixed placeholders, so their hashes do not leave the database.
      if (!(row["id"].is_number_integer() && row["id"].get<int64_t>() == user_id)) {
        data["pw_hash"] = "!";
        data["pw_salt"] = std::string(32, '0');
        data["pw_algo"] = "sync-disabled";
      }
    } else if (t == "patients" && !has("patients.medical")) {
      // Fields are blanked instead of dropped, so the other side holds an empty text and may push
      // it back. staff_guard covers that return path: without patients.medical it erases these
      // columns from an arriving patient, and so the stored values survive. A field added here
      // needs its counterpart there.
      for (const char* f : SENS_FIELDS)
        if (data.contains(f)) data[f] = "";
    } else if (t == "records" && !has("patients.medical")) {
      for (const char* f : {"text", "instructions", "med", "dose"})
        if (data.contains(f)) data[f] = "";
    } else if (t == "treatments") {
      if (!has("patients.medical") && data.contains("notes")) data["notes"] = "";
      // The zero can come back in a later push; staff_guard then drops the cost of a treatment
      // when the user has no finance rights.
      if (!finance() && data.contains("cost")) data["cost"] = 0;
    } else if ((t == "lab_orders" || t == "lab_payments") && !finance()) {
      if (data.contains("cost")) data["cost"] = 0;
      if (data.contains("amount")) data["amount"] = 0;
    }
  }
};

// The filter keeps the pointer it is given, so device_user must outlive it. For the owner, or
// without a user, the pointer stays null and nothing is held back or trimmed.
ExportFilter make_filter(const Json* device_user) {
  ExportFilter f;
  if (device_user && device_user->is_object() && (*device_user)["role"] != "owner") {
    f.user = device_user;
    f.perms = user_perms(device_user);
    f.user_id = (*device_user)["id"].is_number_integer() ? (*device_user)["id"].get<int64_t>() : 0;
  }
  return f;
}

// The change row of a local record (selected with its rowid as __rid).
Json change_row(const Config& cfg, Cache& cache, const SyncTable& st, const Json& row, const ExportFilter* filter) {
  // Splits a record in two: ordinary columns go to data in plain form, reference columns go to fk
  // as uids. A null filter, as export_range passes, leaves the row untrimmed.
  std::string t = st.name;
  Json data = Json::object();
  for (auto it = row.begin(); it != row.end(); ++it) {
    const std::string& k = it.key();
    if (k == "__rid" || is_skip_col(k) || is_ref_col(st, k)) continue;
    data[k] = enc_col(t, k) ? dec_field(cfg, it.value()) : it.value();
  }
  if (filter) filter->trim_row(t, row, data);
  Json fk = Json::object();
  for (const auto& [col, ref] : st.refs) {
    auto it = row.find(col);
    if (it == row.end()) continue;
    // A reference that is empty, or whose target has no uid, is sent as null, which clears the
    // column on the receiving side.
    fk[col] = blank(*it) ? Json() : cache.uid(ref, *it);
  }
  const Json& m = row["mtime"];
  // An mtime that is not an integer is sent as 0, and such a change loses against a record the
  // receiver already has.
  return Json{{"t", t}, {"uid", row["uid"]}, {"mtime", m.is_number_integer() ? m.get<int64_t>() : 0},
              {"data", std::move(data)}, {"fk", std::move(fk)}};
}

size_t table_pos(const std::string& t) {
  const auto& v = synced_tables();
  for (size_t i = 0; i < v.size(); ++i)
    if (t == v[i].name) return i;
  // An unknown table sorts behind the known ones.
  return v.size();
}

// One batch of rows with since < seq <= upto. max_seq is the upper end of that range, not the
// highest seq in the rows, so passing it as the next since leaves no gap even when rows were
// filtered out. The read transaction makes the counter, the cut and the rows belong to the same
// state; otherwise a write in between could fall behind the cursor unseen.
ExportBatch export_once(const Config& cfg, Conn& c, int64_t since, const Json* device_user, size_t max_rows) {
  ReadTx tx(c);
  Cache cache(c);
  ExportFilter filter = make_filter(device_user);
  ExportBatch b;
  int64_t top = sync_state_get(c, "seq");
  int64_t upto = top;
  std::vector<const SyncTable*> present;
  // A table without a seq column has not been through setup_sync_schema and cannot be selected by
  // cursor, so it is passed over.
  for (const auto& st : synced_tables())
    if (cache.has(st.name) && cache.has_col(st.name, "seq")) present.push_back(&st);
  // A max_rows of 0 means no limit: the batch reaches up to the counter and more stays false.
  if (max_rows > 0 && !present.empty()) {
    // the max_rows-th lowest seq over all tables: each table's first
    // max_rows by its seq index are enough to find it
    std::vector<int64_t> seqs;
    // The limit counts rows before the permission filter. A batch can therefore hold fewer rows
    // than max_rows, or none at all, while more is true, so more is the sign to continue, not the
    // number of rows.
    for (const auto* st : present)
      c.each("SELECT seq FROM " + quote_ident(st->name) + " WHERE seq > ? AND seq <= ? ORDER BY seq LIMIT ?",
             {since, top, static_cast<int64_t>(max_rows)},
             [&](sqlite3_stmt* s) { seqs.push_back(sqlite3_column_int64(s, 0)); });
    // exactly max_rows values may be one table's cut-off list: the cut then
    // is its last value, unless that is the end of the backlog anyway
    if (seqs.size() >= max_rows) {
      // Finds the cut without a full sort. With max_rows 3, one table holding seq 1, 4, 6 and
      // another 2, 3, 5, the third lowest is 3; the counter stands at 6, so upto becomes 3, more
      // is set, and rows 1, 2 and 3 go now.
      std::nth_element(seqs.begin(), seqs.begin() + static_cast<std::ptrdiff_t>(max_rows - 1), seqs.end());
      int64_t cut = seqs[max_rows - 1];
      if (cut < top) {
        upto = cut;
        b.more = true;
      }
    }
  }
  b.max_seq = upto;
  // rows by table position, then seq; parents pulled in for a cut batch
  std::vector<std::pair<size_t, Json>> out;
  // Two children may pull in the same parent, so the set keeps it from being sent twice in one
  // batch. It also ends the recursion should references ever form a circle.
  std::set<std::pair<std::string, int64_t>> seen;
  std::function<void(const SyncTable&, const Json&)> add = [&](const SyncTable& st, const Json& row) {
    int64_t rid = row["__rid"].get<int64_t>();
    if (!seen.insert({st.name, rid}).second) return;
    // Needed for a cut batch alone. Say a payment has seq 5, its patient was edited later and has
    // seq 9, and the cut is 7: the patient belongs to a later batch, and if it is new the payment
    // would arrive with an unknown patient. Without a cut, upto is the counter itself, so changed
    // parents are in range already.
    if (b.more) {
      for (const auto& [col, ref] : st.refs) {
        auto it = row.find(col);
        if (it == row.end() || !it->is_number_integer()) continue;
        const SyncTable* rt = sync_table(ref);
        if (!rt || !cache.has(ref) || !filter.sends(ref)) continue;
        // A parent at or below upto is either in this batch or was covered by an earlier one. A
        // parent pulled in here is sent again when its own seq comes up; the receiver then skips
        // it, since its mtime is no later than the one it stored.
        auto parent = c.one("SELECT rowid AS __rid, * FROM " + quote_ident(ref) + " WHERE rowid=? AND seq > ?",
                            {*it, upto});
        // The recursion brings grandparents along too, for example invoice item, invoice, patient.
        if (parent && (*parent)["uid"].is_string()) add(*rt, *parent);
      }
    }
    out.emplace_back(table_pos(st.name), change_row(cfg, cache, st, row, &filter));
  };
  for (const auto* st : present) {
    if (!filter.sends(st->name)) continue;
    Json rows = c.query("SELECT rowid AS __rid, * FROM " + quote_ident(st->name) +
                            " WHERE seq > ? AND seq <= ? ORDER BY seq",
                        {since, upto});
    for (const auto& r : rows) add(*st, r);
  }
  // Parents go before children, as the receiver applies rows in the order given. The sort is
  // stable, so rows of one table keep the order in which they were collected.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [pos, r] : out) b.rows.push_back(std::move(r));
  return b;
}

}  // namespace

namespace {

// About the size of a value written as JSON (texts counted raw, a few bytes
// for every other value): enough to keep a batch under the body limit
// without writing it twice.
size_t json_size(const Json& v) {
  if (v.is_string()) return v.get_ref<const std::string&>().size() + 4;
  if (v.is_object()) {
    size_t n = 2;
    // An estimate by rule: an object holding one member qty with a number counts 2 + 3 + 6 + 24 =
    // 35 bytes.
    for (auto it = v.begin(); it != v.end(); ++it) n += it.key().size() + 6 + json_size(it.value());
    return n;
  }
  if (v.is_array()) {
    size_t n = 2;
    for (const auto& e : v) n += json_size(e) + 2;
    return n;
  }
  return 24;
}

}  // namespace

// With a max_rows of 0 the size limit does not act, since the loop needs more than one row to
// halve.
ExportBatch export_changes(const Config& cfg, Conn& c, int64_t since, const Json* device_user, size_t max_rows) {
  ExportBatch b = export_once(cfg, c, since, device_user, max_rows);
  // Large texts can make a batch of many rows too big for one request:
  // fewer rows until it fits (one row always goes).
  while (max_rows > 1 && b.rows.size() > 1 && json_size(b.rows) > BATCH_BYTES) {
    max_rows /= 2;
    // The whole batch is built again instead of cutting rows off its end: max_seq and the parents
    // pulled in depend on the cut, and a shortened list with the old max_seq would make the
    // caller's cursor jump over unsent rows.
    b = export_once(cfg, c, since, device_user, max_rows);
  }
  return b;
}

// Collects the rows changed in from_ms <= mtime < to_ms, so adjoining ranges neither overlap nor
// leave a hole. No permission filter applies. The parents of a row come along whatever their date,
// so that its references can be resolved at the destination. The files of attachments are added at
// the end.
RangeExport export_range(const Config& cfg, Conn& c, int64_t from_ms, int64_t to_ms,
                         const std::vector<std::string>& tables) {
  ReadTx tx(c);
  Cache cache(c);
  RangeExport r;
  auto wanted = [&](const std::string& t) {
    // An empty list of tables selects them all.
    return tables.empty() || std::find(tables.begin(), tables.end(), t) != tables.end();
  };
  std::vector<std::pair<size_t, Json>> out;
  std::set<std::pair<std::string, int64_t>> seen;
  std::vector<std::string> att_uids;
  std::function<void(const SyncTable&, const Json&)> add = [&](const SyncTable& st, const Json& row) {
    // The uid is the identity of a row elsewhere, so a row without one cannot be sent. The same
    // test keeps it from being pulled in as a parent.
    if (!row["uid"].is_string() || row["uid"].get<std::string>().empty()) return;
    int64_t rid = row["__rid"].get<int64_t>();
    if (!seen.insert({st.name, rid}).second) return;
    out.emplace_back(table_pos(st.name), change_row(cfg, cache, st, row, nullptr));
    // Deleted attachments travel as rows, so that the deletion is known, but without their file.
    if (std::string(st.name) == "attachments" && row["deleted_at"].is_null())
      att_uids.push_back(row["uid"].get<std::string>());
    for (const auto& [col, ref] : st.refs) {
      auto it = row.find(col);
      // A parent in a table that was not asked for is not added. The child still carries its uid
      // in fk and resolves if the destination has that record.
      if (it == row.end() || !it->is_number_integer() || !wanted(ref) || !cache.has(ref)) continue;
      const SyncTable* rt = sync_table(ref);
      auto parent = c.one("SELECT rowid AS __rid, * FROM " + quote_ident(ref) + " WHERE rowid=?", {*it});
      if (rt && parent) add(*rt, *parent);
    }
  };
  for (const auto& st : synced_tables()) {
    if (!wanted(st.name) || !cache.has(st.name) || !cache.has_col(st.name, "mtime")) continue;
    Json rows = c.query("SELECT rowid AS __rid, * FROM " + quote_ident(st.name) +
                            " WHERE mtime >= ? AND mtime < ? ORDER BY mtime",
                        {from_ms, to_ms});
    for (const auto& row : rows) add(st, row);
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [pos, row] : out) r.rows.push_back(std::move(row));
  // The bytes are written as base64 because JSON cannot carry them raw. An attachment whose file
  // yields nothing has no entry in files.
  for (const auto& u : att_uids)
    if (auto bytes = file_bytes(cfg, c, u)) r.files[u] = b64encode(*bytes);
  return r;
}

// ====================================================================== apply

namespace {

struct Guard {
  std::string reason;  // empty: passes
  bool hold = false;   // waits for approval on this computer
};

// These roles skip the approval rules for money in staff_guard. The number, payment and payroll
// checks still apply to a branch manager.
bool privileged(const Json& u) { return u["role"] == "owner" || u["role"] == "branch_manager"; }

// Null means no staff computer may write the table. Of the synced tables only users has no entry,
// because users_guard handles it; a new synced table needs one here or its staff pushes are
// refused.
const char* write_perm(const std::string& t) {
  static const std::map<std::string, const char*> m = {
      {"patients", "patients.write"},     {"appointments", "appointments.write"},
      {"queue", "queue.write"},           {"treatments", "treatments.write"},
      {"treatment_plans", "treatments.write"}, {"plan_items", "treatments.write"},
      {"teeth", "clinical.read"},         {"teeth_history", "clinical.read"},
      {"records", "clinical.read"},       {"attachments", "attachments.write"},
      {"inventory", "inventory.write"},   {"stock_moves", "inventory.write"},
      {"employees", "employees.write"},   {"payroll", "payroll.write"},
      {"salary_adjust", "payroll.write"}, {"payments", "payments.write"},
      {"invoices", "payments.write"},     {"invoice_items", "payments.write"},
      {"installments", "payments.write"}, {"lab_payments", "payments.write"},
      {"expenses", "expenses.write"},     {"labs", "lab"},
      {"lab_orders", "lab"},              {"leads", "crm"},
      {"lead_activity", "crm"},           {"wa_templates", "whatsapp.admin"},
      {"wa_messages", "whatsapp.send"},   {"wa_chat", "whatsapp.send"},
  };
  auto it = m.find(t);
  return it == m.end() ? nullptr : it->second;
}

constexpr const char* MSG_MONEY = "money changes need approval on the main computer";

// State of one apply call. dev is filled just for a push by a user who is not the owner, and its
// presence switches the staff rules on. new_invoices and payroll_net are prepared before the first
// row is written.
struct ApplyCtx {
  const Config& cfg;
  Conn& c;
  Cache cache;
  bool push;
  std::optional<Json> dev;  // the staff computer's user (not the owner)
  PermSet perms;
  std::set<std::string> new_invoices;
  std::map<std::string, double> payroll_net;  // payroll expense uid -> net
  ApplyStats st;
  ApplyCtx(const Config& cfg, Conn& c, bool push) : cfg(cfg), c(c), cache(c), push(push) {}
  bool has(const char* p) const { return perms.count(p) > 0; }
  bool finance() const { return has("finance.read") || has("payments.write"); }
  void refuse(const std::string& t, const std::string& uid, const std::string& why) {
    // Counts each refusal, but keeps details for the first REFUSALS_KEPT entries of the list
    // alone.
    ++st.rejected;
    if (st.refused.size() < REFUSALS_KEPT) st.refused.push_back(Json{{"t", t}, {"uid", uid}, {"reason", why}});
  }
};

// Changes the exception type so that apply_row can catch a bad number inside a guard and refuse
// that one row, while the rest of the push goes on.
double guard_num(const Json& v) {
  try {
    return num(v, "value", 0);
  } catch (const BadInput&) {
    throw std::invalid_argument("invalid device push value");
  }
}

// The staff guard: kept is the data to be written (after the column filter),
// refs the resolved reference ids. May drop columns from kept.
Guard staff_guard(ApplyCtx& x, const std::string& t, const std::string& uid, const std::optional<Json>& before,
                  Json& kept, Json& refs) {
  // The first failed rule decides. Columns the user may not change are erased from kept instead of
  // failing the row, so the permitted part of a change still arrives.
  const Json& u = *x.dev;
  bool priv = privileged(u);
  // The expense written for a salary is recognised by a payroll row in the same push pointing to
  // its uid. That lets payroll.write stand in for expenses.write, but the amount must then match,
  // as checked below.
  bool payroll_expense = t == "expenses" && x.payroll_net.count(uid);
  const char* wp = write_perm(t);
  if (!wp || !(x.has(wp) || (payroll_expense && x.has("payroll.write"))))
    return {"permission denied for device push: " + t};
  // Three answers: nothing when the row does not mention deleted_at, true for a deletion, false
  // for a row that is live or to be restored.
  auto incoming_deleted = [&]() -> std::optional<bool> {
    if (!kept.contains("deleted_at")) return std::nullopt;
    return !blank(kept["deleted_at"]);
  };
  bool was_deleted = before && !blank((*before)["deleted_at"]);
  if (t == "patients") {
    // Applies to the step from live to deleted. A row that repeats an existing deletion passes.
    auto d = incoming_deleted();
    if (before && !was_deleted && d && *d &&
        !(x.has("patients.delete") && (priv || u["role"] == "doctor")))
      return {"patient deletion needs approval on the main computer"};
    if (!x.has("patients.medical"))
      for (const char* f : SENS_FIELDS) kept.erase(f);
  }
  if (t == "records" && !x.has("patients.medical")) return {"medical-record permission required"};
  if (t == "treatments") {
    if (!x.finance()) kept.erase("cost");
    if (!x.has("patients.medical")) kept.erase("notes");
  }
  // trim_row sends a cost of 0 to users without finance rights, so a returning 0 means unseen, not
  // free. With 300 stored, the 0 is dropped, 300 stays, and the lab-cost rule below sees no
  // difference.
  if (t == "lab_orders" && !x.finance() && before && kept.contains("cost") && guard_num(kept["cost"]) == 0)
    kept.erase("cost");
  // Clearing deleted_at brings a record back, which has a permission of its own. Other edits of a
  // deleted row are not stopped here.
  if (was_deleted) {
    auto d = incoming_deleted();
    if (d && !*d && !x.has("trash.restore")) return {"restore permission required"};
  }
  // Money rules for users without a privileged role. Refusals marked true are held, so the change
  // is kept for approval instead of being lost.
  if (!priv) {
    if ((t == "payments" || t == "invoices" || t == "invoice_items") && before) return {MSG_MONEY, true};
    if (t == "invoice_items") {
      std::string inv_uid = refs.contains("__invoice_uid") ? text_of(refs["__invoice_uid"]) : "";
      // Items may be added freely only to an invoice that is new in this same push. The invoice
      // has usually been inserted by now, so the test relies on new_invoices, collected
      // beforehand, and on the uid apply_row left under __invoice_uid.
      if (!x.new_invoices.count(inv_uid)) return {"existing invoice changes need approval on the main computer", true};
    }
    if (t == "installments" || t == "lab_payments" || (t == "expenses" && !payroll_expense)) return {MSG_MONEY, true};
    if (t == "payments") {
      // A missing or empty kind counts as an ordinary payment. A missing amount counts as 0 and so
      // falls under the refund rule.
      std::string kind = kept.contains("kind") && kept["kind"].is_string() ? kept["kind"].get<std::string>() : "payment";
      if (kind.empty()) kind = "payment";
      double amount = kept.contains("amount") ? guard_num(kept["amount"]) : 0;
      if (kind == "refund" || amount <= 0) return {"refund needs approval on the main computer", true};
    }
    if (t == "lab_orders") {
      // The cost that counts: nothing for a deleted or cancelled order, the stored cost otherwise.
      // Cancelling an order of 300 moves it from 300 to 0 and is held, while a new order without a
      // cost stays at 0 and passes.
      auto eff = [&](const Json& row, bool deleted) {
        if (deleted || row.value("status", Json("")) == "cancelled") return 0.0;
        return guard_num(row.value("cost", Json(0)));
      };
      double old_cost = before ? eff(*before, false) : 0.0;
      Json merged = before ? *before : Json::object();
      // The change is laid over the stored row, so that a column it does not mention is judged by
      // its present value.
      for (auto it = kept.begin(); it != kept.end(); ++it) merged[it.key()] = it.value();
      auto d = incoming_deleted();
      double new_cost = eff(merged, d.value_or(was_deleted));
      if (std::fabs(new_cost - old_cost) > 0.001) return {"lab-cost changes need approval on the main computer", true};
    }
  }
  for (const char* col : kNumericCols) {
    if (!kept.contains(col)) continue;
    double v = guard_num(kept[col]);
    if (!std::isfinite(v)) return {"non-finite numeric value"};
  }
  if (t == "payments") {
    // The patient named by the arriving row counts first, then the stored one. A treatment or
    // invoice it points to must belong to that same patient; references that did not resolve are
    // passed over.
    Json pid = refs.contains("patient_id") && !refs["patient_id"].is_null()
                   ? refs["patient_id"]
                   : (before ? (*before)["patient_id"] : Json());
    for (const auto& [col, ref] : std::vector<std::pair<const char*, const char*>>{{"treatment_id", "treatments"},
                                                                                  {"invoice_id", "invoices"}}) {
      if (!refs.contains(col) || refs[col].is_null()) continue;
      Json owner = x.c.scalar("SELECT patient_id FROM " + quote_ident(ref) + " WHERE rowid=?", {refs[col]});
      if (owner != pid) return {"payment belongs to a different patient"};
    }
  }
  if (payroll_expense) {
    std::string cat = kept.contains("category") ? text_of(kept["category"]) : (before ? text_of((*before)["category"]) : "");
    double amount = kept.contains("amount") ? guard_num(kept["amount"]) : (before ? guard_num((*before)["amount"]) : 0);
    // Ties the expense to its payroll row within a tolerance of 0.001: for a net of 1200, an
    // amount of 1200.0005 passes and 1201 is refused.
    if (cat != "salaries" || std::fabs(amount - x.payroll_net[uid]) > 0.001)
      return {"salary expense does not match payroll"};
  }
  // A new row is put under the name of the user who pushes it, whatever it claimed. Reference
  // columns are set in refs and others in kept, since a column present in both would be named
  // twice in the SQL.
  if (!before) {
    int64_t id = u["id"].get<int64_t>();
    const SyncTable* st = sync_table(t);
    for (const char* col : kAuthorCols) {
      if (!x.cache.has_col(t, col)) continue;
      if (st && is_ref_col(*st, col)) refs[col] = id;
      else kept[col] = id;
    }
  }
  return {};
}

// Guards of pushed users rows: the owner guard always, the own-account guard
// for a staff computer.
Guard users_guard(ApplyCtx& x, const std::optional<Json>& before, Json& kept) {
  // Individual permissions cannot be changed by a push, whoever sends it.
  kept.erase("perms_allow");
  kept.erase("perms_deny");
  if (x.dev) {
    // The ids are compared, not the uids, because before may have been found by its username.
    if (!before || (*before)["id"] != (*x.dev)["id"]) return {"a clinic computer can only update its own account"};
    // A list of what is allowed, so columns added to users later stay closed to staff computers
    // until named here.
    Json only = Json::object();
    for (const char* f : {"pw_hash", "pw_salt", "pw_algo", "token_version", "full_name", "last_login"})
      if (kept.contains(f)) only[f] = kept[f];
    kept = only;
  }
  if (!before) {
    if (kept.contains("role") && kept["role"] == "owner") return {"owner account cannot be created by sync push"};
    return {};
  }
  bool was_owner = (*before)["role"] == "owner";
  // Compares both sides, so the role can be neither given to an account nor taken from the owner.
  if (kept.contains("role") && ((kept["role"] == "owner") != was_owner))
    return {"owner role cannot be granted or removed by sync push"};
  // The owner's password, role and active flag stay as they are here; the remaining columns may
  // still change.
  if (was_owner)
    for (const char* f : {"pw_hash", "pw_salt", "pw_algo", "token_version", "role", "active"}) kept.erase(f);
  return {};
}

// Booleans, lists and objects do not qualify, and a single one in data makes the whole row an
// error.
bool plain_value(const Json& v) {
  return v.is_null() || v.is_string() || v.is_number_integer() || v.is_number_unsigned() || v.is_number_float();
}

void apply_row(ApplyCtx& x, const Json& row) {
  // 1-2: shape
  if (!row.is_object() || !row.contains("t") || !row["t"].is_string() || !row.contains("uid") ||
      !row["uid"].is_string() || cp_len(row["uid"].get<std::string>()) > 128) {
    ++x.st.errors;
    return;
  }
  // Missing data or fk counts as empty. The object is static so that the references below have
  // something lasting to point to.
  static const Json kEmpty = Json::object();
  const Json& data = row.contains("data") ? row["data"] : kEmpty;
  const Json& fk = row.contains("fk") ? row["fk"] : kEmpty;
  if (!data.is_object() || !fk.is_object()) {
    ++x.st.errors;
    return;
  }
  for (const auto& [k, v] : data.items())
    if (!plain_value(v)) {
      ++x.st.errors;
      return;
    }
  for (const auto& [k, v] : fk.items())
    if (!v.is_null() && !v.is_string()) {
      ++x.st.errors;
      return;
    }
  std::string t = row["t"].get<std::string>();
  std::string uid = row["uid"].get<std::string>();
  // 3: non-finite reals (only reachable from rows built in-process)
  for (const auto& [k, v] : data.items())
    if (v.is_number_float() && !std::isfinite(v.get<double>())) {
      x.refuse(t, uid, "non-finite numeric value");
      return;
    }
  // 4: the table must be ours and present here
  const SyncTable* st = sync_table(t);
  if (!st || uid.empty() || !x.cache.has(t) || !x.cache.has_col(t, "uid")) {
    ++x.st.errors;
    return;
  }
  // 5: only local columns (names taken from the local schema, never the row)
  Json kept = Json::object();
  // A column the sender has and this database lacks is dropped silently, so computers with
  // differing schemas can still exchange rows.
  for (const auto& col : x.cache.columns(t)) {
    if (is_skip_col(col) || is_ref_col(*st, col)) continue;
    auto it = data.find(col);
    if (it == data.end()) continue;
    kept[col] = *it;
  }
  // 6: references by uid
  Json refs = Json::object();
  // Three cases: a reference missing from fk leaves the column alone, a null or empty one clears
  // it, and an unknown uid is written as null and counted in unresolved_fk. The row itself goes on
  // in all three.
  for (const auto& [col, ref] : st->refs) {
    if (!x.cache.has_col(t, col)) continue;
    auto it = fk.find(col);
    if (it == fk.end()) continue;
    if (it->is_null() || it->get<std::string>().empty()) {
      refs[col] = Json();
      continue;
    }
    Json id = x.cache.id(ref, it->get<std::string>());
    if (id.is_null()) ++x.st.unresolved_fk;
    refs[col] = id;
    if (t == "invoice_items" && std::string(col) == "invoice_id") refs["__invoice_uid"] = *it;
  }
  // 7: mtime
  int64_t mtime = 0;
  {
    auto it = row.find("mtime");
    bool ok = true;
    if (it == row.end() || blank(*it)) {
      // A row without an mtime can create a record, but cannot change an existing one, because 0
      // is never later than the local time.
      mtime = 0;
    } else if (it->is_number_integer()) {
      mtime = it->get<int64_t>();
    } else if (it->is_number_unsigned()) {
      ok = false;  // beyond the largest signed 64-bit value
    } else if (it->is_string()) {
      auto v = parse_id(it->get<std::string>());
      if (v) mtime = *v;
      else ok = false;
    } else {
      ok = false;
    }
    // A push may run up to 300000 ms, five minutes, ahead of the clock here. A change dated
    // further ahead would win against later real edits until that time had passed. Rows that do
    // not come from a push are spared this test.
    if (!ok || mtime < 0 || (x.push && mtime > now_ms() + 300000)) {
      x.refuse(t, uid, ok && mtime >= 0 ? "change dated in the future" : "invalid mtime");
      return;
    }
  }
  // 8: the local row, or a natural match
  std::string qt = quote_ident(t);
  std::optional<Json> before = x.c.one("SELECT rowid AS __rid, * FROM " + qt + " WHERE uid=?", {uid});
  bool natural = false;
  // Two computers may have created the same thing apart from each other: an account with one
  // username, or one tooth of one patient. Treating these as a match avoids a second copy.
  if (!before) {
    if (t == "users" && kept.contains("username") && kept["username"].is_string()) {
      before = x.c.one("SELECT rowid AS __rid, * FROM users WHERE username=?", {kept["username"]});
    } else if (t == "teeth" && refs.contains("patient_id") && !refs["patient_id"].is_null() && kept.contains("tooth")) {
      before = x.c.one("SELECT rowid AS __rid, * FROM teeth WHERE patient_id=? AND tooth=?",
                       {refs["patient_id"], kept["tooth"]});
    }
    natural = before.has_value();
  }
  // 9: the later change wins; a tie keeps the local row
  if (before) {
    // With a local 1000, an arriving 1000 is skipped and 1001 is written, so a row delivered twice
    // takes effect once. The strict comparison also matters for the update trigger, which keeps a
    // given mtime only if it differs from the old one.
    const Json& lm = (*before)["mtime"];
    int64_t local = lm.is_number_integer() ? lm.get<int64_t>() : 0;
    if (mtime <= local) {
      ++x.st.skipped;
      return;
    }
  }
  // 10: guards
  if (x.push) {
    Guard g;
    try {
      if (t == "users") g = users_guard(x, before, kept);
      else if (x.dev) g = staff_guard(x, t, uid, before, kept, refs);
    } catch (const std::invalid_argument& e) {
      g = {e.what()};
    }
    if (!g.reason.empty()) {
      x.refuse(t, uid, g.reason);
      // Holds data and fk as they arrived, not the filtered kept, so that a later approval starts
      // from the full change.
      if (g.hold) x.st.held.push_back(Json{{"t", t}, {"uid", uid}, {"mtime", mtime}, {"data", data}, {"fk", fk},
                                           {"reason", g.reason}});
      return;
    }
  }
  // The helper entry is no column and would break the SQL.
  refs.erase("__invoice_uid");
  for (auto it = kept.begin(); it != kept.end(); ++it)
    if (enc_col(t, it.key())) it.value() = enc_field(x.cfg, it.value());
  // 11-13: write
  try {
    if (before) {
      std::string sets;
      Params p;
      auto set = [&](const std::string& col, const Json& v) {
        sets += (sets.empty() ? "" : ", ") + quote_ident(col) + "=?";
        p.push_back(v);
      };
      for (auto it = kept.begin(); it != kept.end(); ++it) set(it.key(), it.value());
      for (auto it = refs.begin(); it != refs.end(); ++it) set(it.key(), it.value());
      // The record takes over the arriving uid, so that from here on both computers know it by the
      // same one.
      if (natural) set("uid", uid);
      set("mtime", mtime);
      p.push_back((*before)["__rid"]);
      // seq is not among the columns set, so unless tracking is muted the trigger gives the row a
      // new number and the next export passes the change on.
      x.c.exec("UPDATE " + qt + " SET " + sets + " WHERE rowid=?", p);
      // Rows later in this call may refer to the new uid; the cache then answers with the existing
      // record.
      if (natural) x.cache.id_of[t][uid] = (*before)["__rid"];
    } else {
      std::string cols, marks;
      Params p;
      auto add = [&](const std::string& col, const Json& v) {
        cols += (cols.empty() ? "" : ", ") + quote_ident(col);
        marks += marks.empty() ? "?" : ", ?";
        p.push_back(v);
      };
      for (auto it = kept.begin(); it != kept.end(); ++it) add(it.key(), it.value());
      for (auto it = refs.begin(); it != refs.end(); ++it) add(it.key(), it.value());
      add("uid", uid);
      add("mtime", mtime);
      std::string sql = "INSERT INTO " + qt + " (" + cols + ") VALUES (" + marks + ")";
      try {
        x.c.exec(sql, p);
      } catch (const DbError& e) {
        // two computers that numbered an invoice alike: the arriving one
        // keeps its number with a mark of its own identity
        if (t != "invoices" || (e.code & 0xff) != SQLITE_CONSTRAINT ||
            std::string(e.what()).find("invoices.number") == std::string::npos || !kept.contains("number"))
          throw;
        // For a uid starting with a3f9, the number INV-0012 becomes INV-0012-A3F9. If that is
        // refused as well, the outer handler counts the row as an error.
        std::string mark = uid.substr(0, 4);
        for (char& ch : mark) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        // The parameters start with the members of kept in iteration order, so the running index
        // points at the value of number. Adding anything ahead of kept in the insert would break
        // this.
        size_t i = 0;
        for (auto it = kept.begin(); it != kept.end(); ++it, ++i)
          if (it.key() == "number") p[i] = text_of(it.value()) + "-" + mark;
        x.c.exec(sql, p);
      }
      x.cache.id_of[t][uid] = x.c.last_id();
    }
    ++x.st.applied;
  } catch (const DbError& e) {
    // Constraint, type and size failures belong to the one row, so it is counted and the rest
    // continues. The low byte is the primary SQLite code. Other failures, such as a full disk, end
    // the whole call.
    if ((e.code & 0xff) != SQLITE_CONSTRAINT && (e.code & 0xff) != SQLITE_MISMATCH &&
        (e.code & 0xff) != SQLITE_TOOBIG)
      throw;
    ++x.st.errors;
    if (x.st.refused.size() < REFUSALS_KEPT)
      x.st.refused.push_back(Json{{"t", t}, {"uid", uid}, {"reason", "integrity failure"}});
  }
}

}  // namespace

// Applies the rows in the order given, so parents must come first. No transaction is opened here;
// a caller that wants all or nothing must hold one.
ApplyStats apply_changes(const Config& cfg, Conn& c, const Json& rows, bool from_push,
                         std::optional<int64_t> device_user_id) {
  ApplyCtx x(cfg, c, from_push);
  if (!rows.is_array()) return x.st;
  if (from_push && device_user_id) {
    auto u = c.one("SELECT * FROM users WHERE id=?", {*device_user_id});
    // An account that is gone, deleted or inactive gets each of its rows refused, and nothing is
    // written.
    if (!u || (*u)["deleted_at"].is_number() || !((*u)["active"] == 1)) {
      for (const auto& r : rows)
        x.refuse(r.is_object() ? text_of(r.value("t", Json(""))) : "", r.is_object() ? text_of(r.value("uid", Json(""))) : "",
                 "the computer's user is not active");
      return x.st;
    }
    // For the owner dev stays empty: the staff rules are off, while users_guard still protects the
    // owner account.
    if ((*u)["role"] != "owner") {
      x.dev = *u;
      x.perms = user_perms(&*u);
    }
  }
  // Both facts must be gathered before the first write. Once its row is applied a new invoice
  // would no longer look new, and payroll is sorted after expenses, so the expense is judged
  // before its payroll row is reached.
  if (x.dev) {
    // new invoices of this push, and the net of each payroll row by its expense
    for (const auto& r : rows) {
      if (!r.is_object() || !r.contains("t") || !r["t"].is_string() || !r.contains("uid") || !r["uid"].is_string())
        continue;
      std::string t = r["t"].get<std::string>(), uid = r["uid"].get<std::string>();
      if (t == "invoices" && c.table_exists("invoices") && c.scalar("SELECT 1 FROM invoices WHERE uid=?", {uid}).is_null())
        x.new_invoices.insert(uid);
      if (t == "payroll" && r.contains("fk") && r["fk"].is_object() && r["fk"].contains("expense_id") &&
          r["fk"]["expense_id"].is_string() && r.contains("data") && r["data"].is_object()) {
        // A net that cannot be read leaves no entry, and its expense is then treated like an
        // ordinary one.
        try {
          x.payroll_net[r["fk"]["expense_id"].get<std::string>()] = num(r["data"].value("net", Json()), "net", 0);
        } catch (const BadInput&) {
        }
      }
    }
  }
  for (const auto& r : rows) apply_row(x, r);
  return x.st;
}

// ====================================================================== files and mute

void muted(Conn& c, const std::function<void()>& fn) {
  // While mute is 1 the update trigger stands still, so changes made in fn get no new seq or
  // mtime; inserts are still numbered. Calls must not be nested, as the inner one would end the
  // muting of the outer.
  sync_state_set(c, "mute", 1);
  try {
    fn();
  } catch (...) {
    // A failure while unmuting is swallowed so that the caller sees the original error.
    // setup_sync_schema also sets mute back to 0.
    try {
      sync_state_set(c, "mute", 0);
    } catch (...) {
    }
    throw;
  }
  sync_state_set(c, "mute", 0);
}

// The result is false when no attachment has this uid. The bytes are stored before the row names
// them, so a failed store leaves the row as it was. The update is muted because linking a file to
// its row is not a change to be sent.
bool store_file(const Config& cfg, Conn& c, const std::string& uid, std::string_view bytes) {
  if (c.scalar("SELECT 1 FROM attachments WHERE uid=?", {uid}).is_null()) return false;
  std::string name = store_attachment_bytes(cfg, bytes);
  muted(c, [&] { c.exec("UPDATE attachments SET stored_name=? WHERE uid=?", {name, uid}); });
  return true;
}

std::optional<std::string> file_bytes(const Config& cfg, Conn& c, const std::string& uid) {
  auto row = c.one("SELECT stored_name FROM attachments WHERE uid=?", {uid});
  if (!row || !(*row)["stored_name"].is_string() || (*row)["stored_name"].get<std::string>().empty())
    return std::nullopt;
  return read_attachment_bytes(cfg, (*row)["stored_name"].get<std::string>());
}

// Lists the attachments that are not deleted and whose file is not on disk, limited to uids when
// that set is given.
std::vector<std::string> attachments_missing_files(const Config& cfg, Conn& c, const std::set<std::string>* uids) {
  std::vector<std::string> out;
  if (!c.table_exists("attachments")) return out;
  Json rows = c.query("SELECT uid, stored_name FROM attachments WHERE deleted_at IS NULL AND uid IS NOT NULL");
  for (const auto& r : rows) {
    std::string uid = r["uid"].get<std::string>();
    if (uids && !uids->count(uid)) continue;
    std::string name = r["stored_name"].is_string() ? r["stored_name"].get<std::string>() : "";
    bool present = false;
    if (!name.empty()) {
      std::error_code ec;
      // Only the last part of the stored name is used, so the lookup stays in files_dir even if
      // the name holds a path: sub/a.bin is looked for as a.bin. An error from the file system
      // counts as a missing file.
      auto base = platform::fs_path(name).filename();
      present = std::filesystem::is_regular_file(platform::fs_path(cfg.files_dir) / base, ec);
    }
    if (!present) out.push_back(uid);
  }
  return out;
}

// ====================================================================== schema

void setup_sync_schema(Conn& c) {
  // Can be run repeatedly: existing counters are kept and missing ones added. It opens its own
  // transactions, so the caller must not be inside one. mute is reset first, in case a run ended
  // while it was set; otherwise tracking would stay off.
  c.exec_script(
      "BEGIN;"
      "CREATE TABLE IF NOT EXISTS sync_state (k TEXT PRIMARY KEY, v INTEGER);"
      "INSERT OR IGNORE INTO sync_state(k, v) VALUES ('seq', 0), ('mute', 0), ('push_cursor', 0), "
      "('pull_cursor', 0);"
      "UPDATE sync_state SET v=0 WHERE k='mute';"
      "CREATE TABLE IF NOT EXISTS sync_keys (id INTEGER PRIMARY KEY, name TEXT, key_hash TEXT UNIQUE, "
      "created_at INTEGER, last_seen INTEGER, revoked_at INTEGER, perms_seen TEXT DEFAULT '');"
      "COMMIT;");
  std::string now = now_ms_sql();
  for (const auto& st : synced_tables()) {
    if (!c.table_exists(st.name)) continue;
    std::string t = st.name, q = quote_ident(t);
    // One transaction for each table, and its order matters: columns, then indexes and triggers,
    // then the old rows. The last update sets just uid and mtime; it is the new trigger that gives
    // those rows their seq. The unique index can come before it because SQLite lets many rows have
    // a null uid.
    c.exec_script("BEGIN");
    auto cols = c.columns(t);
    // SQLite cannot add a column conditionally, so the present columns are checked first.
    auto add = [&](const char* col, const char* decl) {
      if (std::find(cols.begin(), cols.end(), col) == cols.end())
        c.exec_script("ALTER TABLE " + q + " ADD COLUMN " + col + " " + decl);
    };
    add("uid", "TEXT");
    add("mtime", "INTEGER");
    add("seq", "INTEGER");
    // The triggers are dropped and created anew, so a changed definition reaches existing
    // databases. An insert keeps a given uid and mtime and fills in missing ones. An update raises
    // the counter, say from 41 to 42, and writes 42 into the row; that inner write changes seq, so
    // the WHEN clause keeps the trigger from answering itself. An mtime the statement left
    // unchanged becomes the present time, while one it set, as apply_row does, is kept.
    c.exec_script("CREATE UNIQUE INDEX IF NOT EXISTS " + quote_ident("idx_" + t + "_uid") + " ON " + q + "(uid);" +
                  "CREATE INDEX IF NOT EXISTS " + quote_ident("idx_" + t + "_seq") + " ON " + q + "(seq);" +
                  "DROP TRIGGER IF EXISTS " + quote_ident("sync_ins_" + t) + ";" +
                  "DROP TRIGGER IF EXISTS " + quote_ident("sync_upd_" + t) + ";" +
                  "CREATE TRIGGER " + quote_ident("sync_ins_" + t) + " AFTER INSERT ON " + q + " BEGIN " +
                  "UPDATE sync_state SET v = v + 1 WHERE k='seq'; " +
                  "UPDATE " + q + " SET uid = COALESCE(NULLIF(NEW.uid, ''), lower(hex(randomblob(16)))), " +
                  "mtime = COALESCE(NEW.mtime, " + now + "), seq = (SELECT v FROM sync_state WHERE k='seq') " +
                  "WHERE rowid = NEW.rowid; END;" +
                  "CREATE TRIGGER " + quote_ident("sync_upd_" + t) + " AFTER UPDATE ON " + q +
                  " WHEN NEW.seq IS OLD.seq AND COALESCE((SELECT v FROM sync_state WHERE k='mute'), 0) != 1 BEGIN " +
                  "UPDATE sync_state SET v = v + 1 WHERE k='seq'; " +
                  "UPDATE " + q + " SET mtime = CASE WHEN NEW.mtime IS OLD.mtime THEN " + now +
                  " ELSE NEW.mtime END, seq = (SELECT v FROM sync_state WHERE k='seq') WHERE rowid = NEW.rowid; END;");
    // rows from before tracking: an identity and a place in the counter
    c.exec("UPDATE " + q + " SET uid = lower(hex(randomblob(16))), mtime = " + now + " WHERE uid IS NULL OR uid = ''");
    c.commit();
  }
}

}  // namespace odx
