/*
 * Keeps the databases of several clinic computers in step by exchanging changed rows, both as the
 * hub that answers other computers and as the client that calls a hub. Triggers stamp a written
 * row with a uid, a change time and a number from one growing counter; exports read the rows past
 * a cursor in that counter, and applying them matches rows by uid and lets the later change win. A
 * pass pushes, then pulls, then fetches missing files, moving its cursors only after a batch is
 * accepted. The schema setup has to run before anything else here, since the cursors, keys and
 * triggers live in its tables. Passes and pushes that arrive share one lock per server.
 */
#include "network/sync.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "clinic/chart.hpp"
#include "core/audit.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/errlog.hpp"
#include "core/fields.hpp"
#include "core/handler.hpp"
#include "core/http_out.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "platform/system.hpp"
#include "security/access.hpp"
#include "security/fieldcrypt.hpp"
#include "security/odoncrypto.hpp"

namespace odx {

// ====================================================================== tables

const std::vector<SyncTable>& FKS() {
  // The order matters: a table stands after the tables it refers to, and exports sort by this
  // position, so a parent row is applied before its children and their uids can be turned into
  // local ids. For instance expenses come before payroll because of expense_id. A new table has to
  // be placed after its parents and also given an entry in write_perm, or staff computers cannot
  // push it.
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

// A linear search by name that doubles as the list of permitted tables: apply_row takes the table
// name from a received row and goes on only when it is found here, so no other table can be
// written through sync.
const SyncTable* sync_table(const std::string& name) {
  for (const auto& t : FKS())
    if (name == t.name) return &t;
  return nullptr;
}

// Asked on both sides: change_row leaves these columns out of what is sent, and apply_row ignores
// them even if a sender included them. The local value of such a column therefore survives an
// update from elsewhere.
bool is_skip_col(const std::string& col) {
  for (const char* s : SKIP_COLS)
    if (col == s) return true;
  return false;
}

// Carries the counters only. The refused and held lists stay out of it; hub_push sends the refused
// list beside these stats and passes the held rows to the approval hook.
Json ApplyStats::json() const {
  return Json{{"applied", applied}, {"skipped", skipped}, {"unresolved_fk", unresolved_fk}, {"errors", errors},
              {"rejected", rejected}};
}

namespace {

// Part of what is hashed, so changing it would make the stored key hashes stop matching and lock
// out the computers that hold those keys.
constexpr const char* KEY_LABEL = "MARVEK-sync:";  // 12 characters, hashed in front of every key
// Belongs to the key itself: it is included when the key is hashed, and a caller has to send it
// back with the rest.
constexpr const char* KEY_PREFIX = "odx_";
// Limits the list of explained refusals in an answer. The rejected and errors counters keep
// counting past it, so 50 refused rows give a count of 50 and 20 reasons.
constexpr size_t REFUSALS_KEPT = 20;
// Bytes of change rows one batch aims to stay under: well inside the large
// body limit of a hub on default settings.
constexpr size_t BATCH_BYTES = 8u * 1024 * 1024;

// Checked by staff_guard in whatever table they turn up: a value that cannot be read as a finite
// number gets the row refused.
const char* const kNumericCols[] = {"amount", "cost",       "total", "discount",    "qty",
                                    "price",  "buy_price",  "sell_price", "net", "base",
                                    "commission", "deductions", "adjustments"};
// Columns that say who made a row. When a staff computer pushes a new row, staff_guard overwrites
// them with that computer's user, so a row cannot be entered in another person's name.
const char* const kAuthorCols[] = {"created_by", "uploaded_by", "updated_by", "user_id"};

// Columns encrypted in the local database. They are decrypted when a change row is built and
// encrypted again with the receiver's own configuration when it is applied, so the guards and
// filters in between work on plain text.
bool enc_col(const std::string& t, const std::string& col) {
  if (t == "patients")
    return std::find(SENS_FIELDS.begin(), SENS_FIELDS.end(), col) != SENS_FIELDS.end();
  if (t == "records") return col == "text" || col == "instructions";
  return false;
}

// Reference columns hold local row ids, which mean nothing on another computer. They are kept out
// of the data part of a change row and travel in its fk part as uids.
bool is_ref_col(const SyncTable& st, const std::string& col) {
  for (const auto& r : st.refs)
    if (col == r.first) return true;
  return false;
}

// SQL for the current time in milliseconds since 1970, usable inside a trigger. 2440587.5 is the
// Julian day of the Unix epoch and 86400000 the milliseconds in a day: Julian day 2440588.0 gives
// 0.5 * 86400000 = 43200000, noon of the first day.
std::string now_ms_sql() { return "CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER)"; }

// A missing or non-integer entry reads as 0, which for a cursor means starting from the beginning.
int64_t state_get(Conn& c, const char* k) {
  Json v = c.scalar("SELECT v FROM sync_state WHERE k=?", {k});
  return v.is_number_integer() ? v.get<int64_t>() : 0;
}
void state_set(Conn& c, const char* k, int64_t v) {
  // Inserts the entry or overwrites it. There is no commit here, so the caller decides what the
  // new value is saved together with; run_pass relies on this to store a cursor in the same
  // transaction as the rows it covers.
  c.exec("INSERT INTO sync_state(k, v) VALUES(?, ?) ON CONFLICT(k) DO UPDATE SET v=excluded.v", {k, v});
}

// Per-call caches: the local columns of a table and uid <-> id of referenced rows.
struct Cache {
  // The cache belongs to one export or one apply call and is tied to its connection. It must not
  // outlive the call, because nothing here notices later schema or row changes.
  Conn& c;
  std::unordered_map<std::string, std::vector<std::string>> cols;
  // Remembers absent tables as well, so that asking again for a table this database lacks costs no
  // query.
  std::unordered_map<std::string, bool> exists;
  // Holds nulls too, unlike the map below. Exports are its only users, and they read inside one
  // transaction, so a row without a uid cannot gain one meanwhile.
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
  // Returns a reference into the map. It stays valid when other tables are added later, since an
  // unordered_map does not move its elements when it grows.
  const std::vector<std::string>& columns(const std::string& t) {
    auto it = cols.find(t);
    if (it != cols.end()) return it->second;
    return cols[t] = c.columns(t);
  }
  bool has_col(const std::string& t, const std::string& col) {
    const auto& v = columns(t);
    return std::find(v.begin(), v.end(), col) != v.end();
  }
  // Turns a local reference into the identity that can travel. The id is looked up as the parent's
  // rowid; a non-integer id, an absent table, a missing parent or an empty uid gives null, and the
  // change row then carries a null reference.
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

// For messages and comparisons: null becomes the empty string instead of a printed null, and
// strings come without quotes.
std::string text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return show(v);
}

// Null and the empty string count as the same thing here. The guards depend on it for deleted_at,
// where either value means the row is not deleted.
bool blank(const Json& v) { return v.is_null() || (v.is_string() && v.get<std::string>().empty()); }

// ---------------------------------------------------------------- export

struct ExportFilter {
  // Stays null for an owner's computer and for a caller without a device user. The methods below
  // then let everything through without looking at perms.
  const Json* user = nullptr;  // none: everything travels
  PermSet perms;
  int64_t user_id = 0;
  bool has(const char* p) const { return perms.count(p) > 0; }
  bool finance() const { return has("finance.read") || has("payments.write"); }
  // Whether a table travels at all to this computer.
  bool sends(const std::string& t) const {
    // A table held back is skipped as a whole, but rows of other tables may still name its rows by
    // uid in their fk part; the receiver counts those as unresolved. A payroll row sent to someone
    // without finance access, for example, still carries the uid of its expense.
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
    // What is left needs no extra permission to be received: users, patients, inventory, stock
    // moves, appointments, treatments, treatment plans with their items, and the queue. Sensitive
    // columns among them are blanked by trim_row.
    return true;
  }
  // Blanks what this computer's user may not see.
  void trim_row(const std::string& t, const Json& row, Json& data) const {
    // Works on the decrypted copy that is about to be sent, not on the database. Whatever is
    // blanked or zeroed here can come back in a later push from that computer, so staff_guard
    // drops the matching columns or refuses the row; a column added here needs the same treatment
    // there, or the blank would overwrite the real value.
    if (!user) return;
    if (t == "users") {
      // A staff computer receives usable password fields for its own user only. The other accounts
      // still travel, since rows refer to them as doctor or author, but with placeholder password
      // fields.
      if (!(row["id"].is_number_integer() && row["id"].get<int64_t>() == user_id)) {
        data["pw_hash"] = "!";
        data["pw_salt"] = std::string(32, '0');
        data["pw_algo"] = "sync-disabled";
      }
    } else if (t == "patients" && !has("patients.medical")) {
      for (const char* f : SENS_FIELDS)
        if (data.contains(f)) data[f] = "";
    } else if (t == "records" && !has("patients.medical")) {
      for (const char* f : {"text", "instructions", "med", "dose"})
        if (data.contains(f)) data[f] = "";
    } else if (t == "treatments") {
      if (!has("patients.medical") && data.contains("notes")) data["notes"] = "";
      // Zero rather than an absent column, so the receiver still gets a number. The push side
      // knows this zero: staff_guard drops the cost of a treatment that comes back from a user
      // without finance access.
      if (!finance() && data.contains("cost")) data["cost"] = 0;
    } else if ((t == "lab_orders" || t == "lab_payments") && !finance()) {
      if (data.contains("cost")) data["cost"] = 0;
      if (data.contains("amount")) data["amount"] = 0;
    }
  }
};

// The owner, or no user at all, yields the empty filter. For others the permissions are worked out
// once here, so one export applies the same rights to all its rows.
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
  // Builds one row in the form apply_row reads: table, uid, mtime, plain data and fk. A null
  // filter, as export_range passes, means nothing is trimmed.
  std::string t = st.name;
  Json data = Json::object();
  for (auto it = row.begin(); it != row.end(); ++it) {
    const std::string& k = it.key();
    // The __rid alias was added by the export query and is not a column of the table. References
    // are left for the fk part below.
    if (k == "__rid" || is_skip_col(k) || is_ref_col(st, k)) continue;
    data[k] = enc_col(t, k) ? dec_field(cfg, it.value()) : it.value();
  }
  // Has to come after decryption, so that a blanked field leaves as an empty string and the stored
  // text is never part of the message.
  if (filter) filter->trim_row(t, row, data);
  Json fk = Json::object();
  for (const auto& [col, ref] : st.refs) {
    auto it = row.find(col);
    if (it == row.end()) continue;
    // An empty reference is sent as null so that the receiver clears its own. A column this
    // database lacks is left out altogether, and the receiver then leaves its value alone.
    fk[col] = blank(*it) ? Json() : cache.uid(ref, *it);
  }
  const Json& m = row["mtime"];
  return Json{{"t", t}, {"uid", row["uid"]}, {"mtime", m.is_number_integer() ? m.get<int64_t>() : 0},
              {"data", std::move(data)}, {"fk", std::move(fk)}};
}

// The sort key that puts parents first. An unknown name gives the list size and would sort last.
size_t table_pos(const std::string& t) {
  const auto& v = FKS();
  for (size_t i = 0; i < v.size(); ++i)
    if (t == v[i].name) return i;
  return v.size();
}

// A read transaction for the length of an export, unless one is open.
struct ReadTx {
  // Gives the several queries of an export one view of the database: the counter, the batch limit
  // and the rows must agree, or a row written in between could fall behind the cursor unsent.
  Conn& c;
  bool own;
  explicit ReadTx(Conn& c) : c(c), own(!c.in_tx()) {
    // When the caller already has a transaction open, that one serves and is left alone on exit.
    if (own) c.exec_script("BEGIN");
  }
  ~ReadTx() {
    if (own && c.in_tx()) {
      try {
        // Nothing was written, so a rollback simply ends the transaction. Errors are swallowed
        // because an exception leaving a destructor during unwinding would end the program.
        c.rollback();
      } catch (...) {
      }
    }
  }
};

// Collects the rows whose seq lies in (since, upto]. The result's max_seq is the next cursor, and
// more says that rows remain beyond it. A max_rows of 0 means no limit.
ExportBatch export_once(const Config& cfg, Conn& c, int64_t since, const Json* device_user, size_t max_rows) {
  ReadTx tx(c);
  Cache cache(c);
  ExportFilter filter = make_filter(device_user);
  ExportBatch b;
  // The counter is read inside the transaction. Using it as the upper end, instead of the highest
  // seq found, lets the cursor move past numbers that no row holds any longer because the row was
  // changed again.
  int64_t top = state_get(c, "seq");
  int64_t upto = top;
  std::vector<const SyncTable*> present;
  for (const auto& st : FKS())
    if (cache.has(st.name) && cache.has_col(st.name, "seq")) present.push_back(&st);
  // Finds where to cut by ordering the seq values of all present tables together. With since 10,
  // max_rows 3 and rows at 11, 12, 14 and 15, offset 2 gives 14: the batch covers 11 to 14 and
  // more is set. With fewer than three rows the query gives null and the batch reaches the
  // counter.
  if (max_rows > 0 && !present.empty()) {
    std::string u;
    Params p;
    // Tables the filter will not send are counted as well. A batch can therefore hold few rows or
    // none while more is true, and the caller has to go by max_seq and more, not by the number of
    // rows.
    for (const auto* st : present) {
      if (!u.empty()) u += " UNION ALL ";
      u += "SELECT seq FROM " + quote_ident(st->name) + " WHERE seq > ? AND seq <= ?";
      p.push_back(since);
      p.push_back(top);
    }
    p.push_back(static_cast<int64_t>(max_rows - 1));
    Json cut = c.scalar("SELECT seq FROM (" + u + ") ORDER BY seq LIMIT 1 OFFSET ?", p);
    if (cut.is_number_integer() && cut.get<int64_t>() < top) {
      upto = cut.get<int64_t>();
      b.more = true;
    }
  }
  b.max_seq = upto;
  // rows by table position, then seq; parents pulled in for a cut batch
  std::vector<std::pair<size_t, Json>> out;
  std::set<std::pair<std::string, int64_t>> seen;
  // Adds a row, preceded by parents that the cut would leave for a later batch. The seen set keeps
  // a row from being sent twice in one batch and also ends the recursion if rows refer to each
  // other in a circle.
  std::function<void(const SyncTable&, const Json&)> add = [&](const SyncTable& st, const Json& row) {
    int64_t rid = row["__rid"].get<int64_t>();
    if (!seen.insert({st.name, rid}).second) return;
    // Only a cut batch can leave a parent behind. A parent below the cut is in this batch or an
    // earlier one; one changed after the cut would arrive later than its child, whose reference
    // would be stored as null.
    if (b.more) {
      for (const auto& [col, ref] : st.refs) {
        auto it = row.find(col);
        if (it == row.end() || !it->is_number_integer()) continue;
        const SyncTable* rt = sync_table(ref);
        if (!rt || !cache.has(ref) || !filter.sends(ref)) continue;
        // A parent fetched early is sent again in the batch its own seq belongs to. That does no
        // harm, since apply_row skips a change that is not newer than the row it has.
        auto parent = c.one("SELECT rowid AS __rid, * FROM " + quote_ident(ref) + " WHERE rowid=? AND seq > ?",
                            {*it, upto});
        if (parent && (*parent)["uid"].is_string()) add(*rt, *parent);
      }
    }
    out.emplace_back(table_pos(st.name), change_row(cfg, cache, st, row, &filter));
  };
  for (const auto* st : present) {
    // Here the rows of a withheld table are dropped, while the cursor still moves past them. That
    // is why hub_pull starts from 0 again when a user gains a permission.
    if (!filter.sends(st->name)) continue;
    Json rows = c.query("SELECT rowid AS __rid, * FROM " + quote_ident(st->name) +
                            " WHERE seq > ? AND seq <= ? ORDER BY seq",
                        {since, upto});
    for (const auto& r : rows) add(*st, r);
  }
  // The sort puts parent tables before child tables, and being stable it keeps the order of rows
  // within a table.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [pos, r] : out) b.rows.push_back(std::move(r));
  return b;
}

}  // namespace

// The row limit is halved and the whole batch exported again until its text fits: 1000 rows become
// 500, then 250. The cut moves back with the limit, so max_seq stays right for the shorter batch
// and the rest follows in the next one.
ExportBatch export_changes(const Config& cfg, Conn& c, int64_t since, const Json* device_user, size_t max_rows) {
  ExportBatch b = export_once(cfg, c, since, device_user, max_rows);
  // Large texts can make a batch of many rows too big for one request:
  // fewer rows until it fits (one row always goes).
  while (max_rows > 1 && b.rows.size() > 1 && dump(b.rows).size() > BATCH_BYTES) {
    max_rows /= 2;
    b = export_once(cfg, c, since, device_user, max_rows);
  }
  return b;
}

// Exports by change time instead of cursor: rows with from_ms <= mtime < to_ms, so adjoining
// ranges do not overlap. No permission filter applies, so sensitive fields and password fields
// leave as they are, and the caller has to decide who may receive the result.
RangeExport export_range(const Config& cfg, Conn& c, int64_t from_ms, int64_t to_ms,
                         const std::vector<std::string>& tables) {
  ReadTx tx(c);
  Cache cache(c);
  RangeExport r;
  // An empty list stands for every table. The choice also limits which parents are followed.
  auto wanted = [&](const std::string& t) {
    return tables.empty() || std::find(tables.begin(), tables.end(), t) != tables.end();
  };
  std::vector<std::pair<size_t, Json>> out;
  std::set<std::pair<std::string, int64_t>> seen;
  std::vector<std::string> att_uids;
  std::function<void(const SyncTable&, const Json&)> add = [&](const SyncTable& st, const Json& row) {
    // A row without an identity could not be matched by apply_row, which counts an empty uid as an
    // error.
    if (!row["uid"].is_string() || row["uid"].get<std::string>().empty()) return;
    int64_t rid = row["__rid"].get<int64_t>();
    if (!seen.insert({st.name, rid}).second) return;
    out.emplace_back(table_pos(st.name), change_row(cfg, cache, st, row, nullptr));
    // Deleted attachments travel as rows, so that the deletion is known elsewhere, but without
    // their file contents.
    if (std::string(st.name) == "attachments" && row["deleted_at"].is_null())
      att_uids.push_back(row["uid"].get<std::string>());
    // Parents are included whatever their date, through several levels: an invoice item brings its
    // invoice, which brings its patient. Otherwise a receiver without the older rows could not
    // resolve the references.
    for (const auto& [col, ref] : st.refs) {
      auto it = row.find(col);
      if (it == row.end() || !it->is_number_integer() || !wanted(ref) || !cache.has(ref)) continue;
      const SyncTable* rt = sync_table(ref);
      auto parent = c.one("SELECT rowid AS __rid, * FROM " + quote_ident(ref) + " WHERE rowid=?", {*it});
      if (rt && parent) add(*rt, *parent);
    }
  };
  for (const auto& st : FKS()) {
    if (!wanted(st.name) || !cache.has(st.name) || !cache.has_col(st.name, "mtime")) continue;
    Json rows = c.query("SELECT rowid AS __rid, * FROM " + quote_ident(st.name) +
                            " WHERE mtime >= ? AND mtime < ? ORDER BY mtime",
                        {from_ms, to_ms});
    for (const auto& row : rows) add(st, row);
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [pos, row] : out) r.rows.push_back(std::move(row));
  // An attachment whose file cannot be read is left out of files while its row stays in the
  // export.
  for (const auto& u : att_uids)
    if (auto bytes = file_bytes(cfg, c, u)) r.files[u] = b64encode(*bytes);
  return r;
}

// ====================================================================== apply

namespace {

struct Guard {
  std::string reason;  // empty: passes
  // A held refusal also stores the row in full in the held list, from which hub_push hands it over
  // for approval. Without it the row is only reported back.
  bool hold = false;   // waits for approval on this computer
};

// These two roles skip the approval rules for money in staff_guard. Its permission and consistency
// checks still apply to a branch manager; an owner never reaches that guard.
bool privileged(const Json& u) { return u["role"] == "owner" || u["role"] == "branch_manager"; }

// Null means that staff computers cannot push the table. The users table is missing on purpose of
// the flow in apply_row, which sends it through users_guard instead; the other synced tables are
// listed.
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

struct ApplyCtx {
  const Config& cfg;
  Conn& c;
  Cache cache;
  // True when another computer sent the rows, which turns on the guards and the limit on future
  // dates. Rows pulled from the hub are applied without them.
  bool push;
  // Empty for an owner's computer and for a key not tied to a user, and then staff_guard does not
  // run at all.
  std::optional<Json> dev;  // the staff computer's user (not the owner)
  PermSet perms;
  // Uids of invoices in this push that the database did not have when the push began. Items may be
  // added freely to these and to no others.
  std::set<std::string> new_invoices;
  std::map<std::string, double> payroll_net;  // payroll expense uid -> net
  ApplyStats st;
  ApplyCtx(const Config& cfg, Conn& c, bool push) : cfg(cfg), c(c), cache(c), push(push) {}
  bool has(const char* p) const { return perms.count(p) > 0; }
  bool finance() const { return has("finance.read") || has("payments.write"); }
  // Counts the refusal even when the list of reasons is full. The caller must stop handling the
  // row itself.
  void refuse(const std::string& t, const std::string& uid, const std::string& why) {
    ++st.rejected;
    if (st.refused.size() < REFUSALS_KEPT) st.refused.push_back(Json{{"t", t}, {"uid", uid}, {"reason", why}});
  }
};

// Changes the exception type so that apply_row can turn an unreadable number into a refusal of
// that one row. A BadInput would pass its handler and end the whole call.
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
  // The checks run from the broad permission to the details, and the first that fails decides the
  // reason. Columns dropped on the way are not errors: the rest of the row is still written and
  // the local value of a dropped column stays.
  const Json& u = *x.dev;
  bool priv = privileged(u);
  // Paying a salary creates an expense too. Someone who may write payroll but not expenses can
  // push that expense if a payroll row in the same push points to it; the amount is compared
  // further down.
  bool payroll_expense = t == "expenses" && x.payroll_net.count(uid);
  const char* wp = write_perm(t);
  if (!wp || !(x.has(wp) || (payroll_expense && x.has("payroll.write"))))
    return {"permission denied for device push: " + t};
  // Three answers: absent when the row does not mention deleted_at, true when it deletes, false
  // when it says the row is live. An absent value must not be taken for a restore.
  auto incoming_deleted = [&]() -> std::optional<bool> {
    if (!kept.contains("deleted_at")) return std::nullopt;
    return !blank(kept["deleted_at"]);
  };
  bool was_deleted = before && !blank((*before)["deleted_at"]);
  if (t == "patients") {
    auto d = incoming_deleted();
    // Concerns the step from live to deleted only. It takes the patients.delete permission and
    // also the role of doctor or branch manager; editing a patient who is already deleted does not
    // trip it.
    if (before && !was_deleted && d && *d &&
        !(x.has("patients.delete") && (priv || u["role"] == "doctor")))
      return {"patient deletion needs approval on the main computer"};
    // This user's computer received these fields blank, so sending them back would wipe the
    // medical data here.
    if (!x.has("patients.medical"))
      for (const char* f : SENS_FIELDS) kept.erase(f);
  }
  if (t == "records" && !x.has("patients.medical")) return {"medical-record permission required"};
  if (t == "treatments") {
    if (!x.finance()) kept.erase("cost");
    if (!x.has("patients.medical")) kept.erase("notes");
  }
  // A zero from a user without finance access is what trim_row put there, so the stored cost is
  // kept. A new order has no stored cost to protect and keeps its zero.
  if (t == "lab_orders" && !x.finance() && before && kept.contains("cost") && guard_num(kept["cost"]) == 0)
    kept.erase("cost");
  if (was_deleted) {
    auto d = incoming_deleted();
    if (d && !*d && !x.has("trash.restore")) return {"restore permission required"};
  }
  if (!priv) {
    // An existing payment, invoice or invoice item is not changed from a staff computer; the
    // change waits for approval. New ones go on to the checks below.
    if ((t == "payments" || t == "invoices" || t == "invoice_items") && before) return {MSG_MONEY, true};
    if (t == "invoice_items") {
      // The invoice is compared by uid, which apply_row left under this temporary key, because the
      // set of new invoices is built before the rows have local ids.
      std::string inv_uid = refs.contains("__invoice_uid") ? text_of(refs["__invoice_uid"]) : "";
      if (!x.new_invoices.count(inv_uid)) return {"existing invoice changes need approval on the main computer", true};
    }
    if (t == "installments" || t == "lab_payments" || (t == "expenses" && !payroll_expense)) return {MSG_MONEY, true};
    if (t == "payments") {
      std::string kind = kept.contains("kind") && kept["kind"].is_string() ? kept["kind"].get<std::string>() : "payment";
      if (kind.empty()) kind = "payment";
      // A payment without an amount counts as 0 and is held like a refund. One of 50 passes, while
      // 0 and -50 wait for approval.
      double amount = kept.contains("amount") ? guard_num(kept["amount"]) : 0;
      if (kind == "refund" || amount <= 0) return {"refund needs approval on the main computer", true};
    }
    if (t == "lab_orders") {
      // What an order effectively costs: nothing when it is deleted or cancelled. This way a
      // cancellation counts as a change of money although the cost column is untouched.
      auto eff = [&](const Json& row, bool deleted) {
        if (deleted || row.value("status", Json("")) == "cancelled") return 0.0;
        return guard_num(row.value("cost", Json(0)));
      };
      double old_cost = before ? eff(*before, false) : 0.0;
      Json merged = before ? *before : Json::object();
      // The received columns are laid over the stored row, since a push may leave some out. If a
      // stored cost is 300 and the row arrives with status cancelled, the new cost is 0 and the
      // difference of 300 sends it to approval; a change of notes alone leaves 300 against 300 and
      // passes.
      for (auto it = kept.begin(); it != kept.end(); ++it) merged[it.key()] = it.value();
      auto d = incoming_deleted();
      double new_cost = eff(merged, d.value_or(was_deleted));
      if (std::fabs(new_cost - old_cost) > 0.001) return {"lab-cost changes need approval on the main computer", true};
    }
  }
  for (const char* col : kNumericCols) {
    if (!kept.contains(col)) continue;
    // Runs for privileged roles too. Text that is no number throws here and becomes a refusal in
    // apply_row.
    double v = guard_num(kept[col]);
    if (!std::isfinite(v)) return {"non-finite numeric value"};
  }
  if (t == "payments") {
    // The patient comes from the push if it names one, otherwise from the stored payment, so an
    // update that sends only a new invoice link is still compared with the right patient.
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
    // The tolerance absorbs rounding: with a net of 1500 an amount of 1500.0005 passes and 1500.01
    // is refused. The payroll permission thus covers this exact salary and no other expense.
    if (cat != "salaries" || std::fabs(amount - x.payroll_net[uid]) > 0.001)
      return {"salary expense does not match payroll"};
  }
  if (!before) {
    // Applies to new rows only; an update does not get its author rewritten here. A reference
    // column is set among the resolved ids, another author column among the plain data.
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
  // Individual permission grants and denials are dropped for every sender, so they are changed on
  // this computer and not through a push.
  kept.erase("perms_allow");
  kept.erase("perms_deny");
  if (x.dev) {
    // Compared by local id, so it also holds when the row was found by user name and not by uid. A
    // staff computer cannot create accounts, as a new one has no stored row.
    if (!before || (*before)["id"] != (*x.dev)["id"]) return {"a clinic computer can only update its own account"};
    Json only = Json::object();
    // A list of what may pass, not of what is barred: role, active and further columns are dropped
    // silently, so an ordinary full row from that computer still succeeds.
    for (const char* f : {"pw_hash", "pw_salt", "pw_algo", "token_version", "full_name", "last_login"})
      if (kept.contains(f)) only[f] = kept[f];
    kept = only;
  }
  if (!before) {
    if (kept.contains("role") && kept["role"] == "owner") return {"owner account cannot be created by sync push"};
    return {};
  }
  bool was_owner = (*before)["role"] == "owner";
  // Refuses a change in either direction: another account becoming owner, or the owner losing the
  // role. A row that repeats the existing role passes.
  if (kept.contains("role") && ((kept["role"] == "owner") != was_owner))
    return {"owner role cannot be granted or removed by sync push"};
  // The owner's login data, role and active state stay as they are here, while other columns such
  // as the name can still be updated.
  if (was_owner)
    for (const char* f : {"pw_hash", "pw_salt", "pw_algo", "token_version", "role", "active"}) kept.erase(f);
  return {};
}

// The values that fit a single SQL parameter. Booleans, lists and objects are not accepted, and
// one of them makes apply_row count the whole row as an error.
bool plain_value(const Json& v) {
  return v.is_null() || v.is_string() || v.is_number_integer() || v.is_number_unsigned() || v.is_number_float();
}

// Applies one received row in numbered steps whose order matters: the later-wins test stands
// before the guards, and the guards before encryption. A bad row is counted and left out without
// stopping the rows after it. The caller owns the transaction.
void apply_row(ApplyCtx& x, const Json& row) {
  // 1-2: shape
  if (!row.is_object() || !row.contains("t") || !row["t"].is_string() || !row.contains("uid") ||
      !row["uid"].is_string() || cp_len(row["uid"].get<std::string>()) > 128) {
    // A malformed row adds to the errors without an entry in the refused list, since its table and
    // uid may not be usable.
    ++x.st.errors;
    return;
  }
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
  // The loop goes over the local schema and looks up each name in the row. Columns known only to
  // the sender are ignored, and no text from the row ends up as a column name in the SQL below.
  for (const auto& col : x.cache.columns(t)) {
    if (is_skip_col(col) || is_ref_col(*st, col)) continue;
    auto it = data.find(col);
    if (it == data.end()) continue;
    kept[col] = *it;
  }
  // 6: references by uid
  Json refs = Json::object();
  // A reference missing from fk leaves the local value alone, while a null one clears it. A uid
  // not known here is stored as null and counted, and the row is applied all the same.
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
    // A note for staff_guard, which needs the uid and not the id. It is no column and has to be
    // removed before the SQL is built.
    if (t == "invoice_items" && std::string(col) == "invoice_id") refs["__invoice_uid"] = *it;
  }
  // 7: mtime
  int64_t mtime = 0;
  {
    auto it = row.find("mtime");
    bool ok = true;
    // A row without a time counts as the oldest possible: it can be inserted, but it cannot
    // replace a row that is already here.
    if (it == row.end() || blank(*it)) {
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
    // A push may run up to 300000 ms, five minutes, ahead of this clock, which allows for clocks
    // that differ a little. A row dated far ahead would otherwise win against later edits until
    // the time had passed.
    if (!ok || mtime < 0 || (x.push && mtime > now_ms() + 300000)) {
      x.refuse(t, uid, ok && mtime >= 0 ? "change dated in the future" : "invalid mtime");
      return;
    }
  }
  // 8: the local row, or a natural match
  std::string qt = quote_ident(t);
  std::optional<Json> before = x.c.one("SELECT rowid AS __rid, * FROM " + qt + " WHERE uid=?", {uid});
  bool natural = false;
  if (!before) {
    // Two computers can create the same thing separately under different uids. An account is then
    // recognised by its user name and a tooth by patient and tooth, so that the row is merged
    // instead of doubled. For a tooth this needs the patient reference to be resolved already.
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
    const Json& lm = (*before)["mtime"];
    int64_t local = lm.is_number_integer() ? lm.get<int64_t>() : 0;
    // Equality skips, so a batch can be delivered twice without effect. It also absorbs echoes:
    // pulled rows get a new local seq and are offered to the hub in the next push, where they tie.
    // Since this comes before the guards, such an echo from a staff computer is skipped and not
    // refused, which would block its push.
    if (mtime <= local) {
      ++x.st.skipped;
      return;
    }
  }
  // 10: guards
  if (x.push) {
    // An account row goes through users_guard whoever pushed it; the staff guard is for the
    // remaining tables and staff senders.
    Guard g;
    try {
      if (t == "users") g = users_guard(x, before, kept);
      else if (x.dev) g = staff_guard(x, t, uid, before, kept, refs);
    } catch (const std::invalid_argument& e) {
      g = {e.what()};
    }
    if (!g.reason.empty()) {
      x.refuse(t, uid, g.reason);
      // Keeps the data and references as they were sent, not the reduced copy, so a later approval
      // has the full change with uids instead of local ids.
      if (g.hold) x.st.held.push_back(Json{{"t", t}, {"uid", uid}, {"mtime", mtime}, {"data", data}, {"fk", fk},
                                           {"reason", g.reason}});
      return;
    }
  }
  refs.erase("__invoice_uid");
  // After the guards, which compare plain values, and directly before writing, so that no plain
  // text reaches these columns.
  for (auto it = kept.begin(); it != kept.end(); ++it)
    if (enc_col(t, it.key())) it.value() = enc_field(x.cfg, it.value());
  // 11-13: write
  try {
    if (before) {
      // Only columns that were received and survived the guards are named in the statement; the
      // others keep their stored values.
      std::string sets;
      Params p;
      auto set = [&](const std::string& col, const Json& v) {
        sets += (sets.empty() ? "" : ", ") + quote_ident(col) + "=?";
        p.push_back(v);
      };
      for (auto it = kept.begin(); it != kept.end(); ++it) set(it.key(), it.value());
      for (auto it = refs.begin(); it != refs.end(); ++it) set(it.key(), it.value());
      // The local row takes over the sender's uid, so that from now on both sides find it by
      // identity and not by resemblance.
      if (natural) set("uid", uid);
      set("mtime", mtime);
      // The sender's mtime is written as it is. The update trigger keeps a time that differs from
      // the old one and still gives the row a new seq, so the hub passes the change on to other
      // computers with its original date.
      p.push_back((*before)["__rid"]);
      x.c.exec("UPDATE " + qt + " SET " + sets + " WHERE rowid=?", p);
      // Rows later in this call may refer to the uid just taken over, and this lets them find the
      // row without another query.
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
      // A failed insert undoes only itself, so the same statement can be tried once more with a
      // changed number.
      try {
        x.c.exec(sql, p);
      } catch (const DbError& e) {
        // two computers that numbered an invoice alike: the arriving one
        // keeps its number with a mark of its own identity
        if (t != "invoices" || (e.code & 0xff) != SQLITE_CONSTRAINT ||
            std::string(e.what()).find("invoices.number") == std::string::npos || !kept.contains("number"))
          throw;
        // An invoice INV-12 whose uid starts with 9f3a becomes INV-12-9F3A. The mark comes from
        // the uid, so it does not depend on when or in what order the invoices arrived.
        std::string mark = uid.substr(0, 4);
        for (char& ch : mark) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        // The parameters were added in the order of kept, before the references, so the position
        // in kept is also the position in the parameter list.
        size_t i = 0;
        for (auto it = kept.begin(); it != kept.end(); ++it, ++i)
          if (it.key() == "number") p[i] = text_of(it.value()) + "-" + mark;
        // If the marked number is taken as well, the exception reaches the outer handler and the
        // row is counted as an integrity failure.
        x.c.exec(sql, p);
      }
      x.cache.id_of[t][uid] = x.c.last_id();
    }
    ++x.st.applied;
  } catch (const DbError& e) {
    // The low byte of an extended SQLite code is its primary code: 2067, a unique violation, &
    // 0xff gives 19, SQLITE_CONSTRAINT. These three codes are the fault of the row. Others, such
    // as a locked or full database, concern the whole call and are thrown on so that the caller
    // can roll back.
    if ((e.code & 0xff) != SQLITE_CONSTRAINT && (e.code & 0xff) != SQLITE_MISMATCH &&
        (e.code & 0xff) != SQLITE_TOOBIG)
      throw;
    ++x.st.errors;
    if (x.st.refused.size() < REFUSALS_KEPT)
      x.st.refused.push_back(Json{{"t", t}, {"uid", uid}, {"reason", "integrity failure"}});
  }
}

}  // namespace

// Works in the caller's transaction and does not commit; both callers here open an immediate one
// first. A device user id matters only for a push. Without one, the guards for staff are skipped
// and the users guard remains.
ApplyStats apply_changes(const Config& cfg, Conn& c, const Json& rows, bool from_push,
                         std::optional<int64_t> device_user_id) {
  ApplyCtx x(cfg, c, from_push);
  if (!rows.is_array()) return x.st;
  if (from_push && device_user_id) {
    auto u = c.one("SELECT * FROM users WHERE id=?", {*device_user_id});
    // The user is read afresh from the database, so an account switched off in the meantime loses
    // its push here. Each row is refused by name, which tells the sender that nothing was taken.
    if (!u || (*u)["deleted_at"].is_number() || !((*u)["active"] == 1)) {
      for (const auto& r : rows)
        x.refuse(r.is_object() ? text_of(r.value("t", Json(""))) : "", r.is_object() ? text_of(r.value("uid", Json(""))) : "",
                 "the computer's user is not active");
      return x.st;
    }
    if ((*u)["role"] != "owner") {
      x.dev = *u;
      x.perms = user_perms(&*u);
    }
  }
  // This look ahead is needed because of the row order: an expense comes before the payroll row
  // that justifies it, and by the time an item is checked its new invoice has already been
  // inserted.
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
        try {
          // A net that cannot be read leaves the expense out of the map, and it is then judged as
          // an ordinary expense.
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
  // While mute is 1 the update trigger does nothing, so a write inside fn gets no new seq or mtime
  // and is not sent anywhere. The insert trigger does not look at mute, so this is for updates
  // only.
  state_set(c, "mute", 1);
  try {
    fn();
  } catch (...) {
    try {
      // Left at 1, the flag would keep later edits from being synced. It is therefore reset on
      // failure too, and a second error here is dropped so that the first one reaches the caller.
      state_set(c, "mute", 0);
    } catch (...) {
    }
    throw;
  }
  state_set(c, "mute", 0);
}

// Takes a file only for an attachment row that is already here, which is why rows are applied
// before files are fetched. Returns false otherwise. The commit is left to the caller.
bool store_file(const Config& cfg, Conn& c, const std::string& uid, std::string_view bytes) {
  if (c.scalar("SELECT 1 FROM attachments WHERE uid=?", {uid}).is_null()) return false;
  std::string name = store_attachment_bytes(cfg, bytes);
  // The stored name belongs to this computer's disk. Written unmuted, it would count as a change
  // of the attachment and be sent round again.
  muted(c, [&] { c.exec("UPDATE attachments SET stored_name=? WHERE uid=?", {name, uid}); });
  return true;
}

// An unknown uid and a row without a stored name both give no value; callers treat that as a file
// they cannot supply.
std::optional<std::string> file_bytes(const Config& cfg, Conn& c, const std::string& uid) {
  auto row = c.one("SELECT stored_name FROM attachments WHERE uid=?", {uid});
  if (!row || !(*row)["stored_name"].is_string() || (*row)["stored_name"].get<std::string>().empty())
    return std::nullopt;
  return read_attachment_bytes(cfg, (*row)["stored_name"].get<std::string>());
}

// Lists live attachments whose file is not on disk, either for the whole table or for the given
// uids. Deleted ones are skipped, so their contents are not asked for.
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
      // Only the last part of the stored name is used, below the configured folder, so a name with
      // directories in it cannot lead elsewhere. A file system error counts as missing, because
      // the error code form does not throw.
      auto base = platform::fs_path(name).filename();
      present = std::filesystem::is_regular_file(platform::fs_path(cfg.files_dir) / base, ec);
    }
    if (!present) out.push_back(uid);
  }
  return out;
}

// Only this hash is stored, when a key is made and again when one is looked up, so a lost key
// cannot be read back from the database and has to be replaced.
std::string key_hash(const std::string& key) { return to_hex(sha256(std::string(KEY_LABEL) + key)); }

// ====================================================================== schema

void setup_sync_schema(Conn& c) {
  // Can run at each start: existing counters and cursors are kept by INSERT OR IGNORE. Mute alone
  // is set back to 0, in case the program ended while it was on.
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
  for (const auto& st : FKS()) {
    if (!c.table_exists(st.name)) continue;
    std::string t = st.name, q = quote_ident(t);
    // One transaction per table, so a failure cannot leave a table with the columns but without
    // the triggers that fill them.
    c.exec_script("BEGIN");
    auto cols = c.columns(t);
    auto add = [&](const char* col, const char* decl) {
      if (std::find(cols.begin(), cols.end(), col) == cols.end())
        c.exec_script("ALTER TABLE " + q + " ADD COLUMN " + col + " " + decl);
    };
    add("uid", "TEXT");
    add("mtime", "INTEGER");
    add("seq", "INTEGER");
    // The triggers are dropped and created anew, so their text here is what runs. Insert keeps a
    // given uid and mtime or makes them. Update acts only when seq did not change, which stops it
    // from reacting to its own write or to the insert trigger's. An edit that leaves mtime alone
    // gets the current time; a written mtime, as apply_row sets, is kept.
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

// ====================================================================== runtime

namespace odx {

namespace {

// Per-server state of the sync component: the sync lock that serialises
// passes and applied pushes, and the worker's wake-up signal.
struct SyncRuntime {
  Config cfg;
  // Held for a whole pass, network calls included, so a push that arrives waits for it. It is
  // timed so that run_pass can give up. Where both locks are needed this one is taken before mu,
  // and a new user must keep that order.
  std::timed_mutex lock;
  std::mutex mu;  // guards the members below
  std::condition_variable cv;
  bool wake = false;
  bool stopped = false;
  // Belongs to the server core and is set to null by the stop hook. The worker can outlive the
  // core, so it must be reached through broadcast.
  EventHub* events = nullptr;
  void broadcast(const std::string& type, const Json& payload) {
    // The lock is kept during the call, so the stop hook cannot clear the pointer while it is in
    // use.
    std::lock_guard<std::mutex> lk(mu);
    if (events && !stopped) events->broadcast(type, payload);
  }
  void wake_up() {
    {
      // The flag is set under the mutex the worker waits with. A wake-up that comes during a pass
      // is remembered and makes the next wait end at once.
      std::lock_guard<std::mutex> lk(mu);
      wake = true;
    }
    cv.notify_all();
  }
};

std::mutex g_rt_mu;
// Shared ownership lets the detached worker keep its state after the stop hook has removed the
// entry.
std::map<const Core*, std::shared_ptr<SyncRuntime>> g_rt;

// Created on first use, so the start order of the route and the worker does not matter. The
// configuration is copied, which lets the worker read it without touching the core.
std::shared_ptr<SyncRuntime> runtime(Core& core) {
  std::lock_guard<std::mutex> lk(g_rt_mu);
  auto& rt = g_rt[&core];
  if (!rt) {
    rt = std::make_shared<SyncRuntime>();
    rt->cfg = core.cfg;
    rt->events = &core.events;
  }
  return rt;
}

// ---------------------------------------------------------------- hub calls

struct NetFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Hub {
  std::string url, key;
  // Gives back an object or throws. An unreachable hub throws NetFailure, which run_pass reports
  // as being offline; other transfer errors, a status of 400 or more and an unreadable answer
  // throw a plain runtime_error.
  Json call(const std::string& method, const std::string& path, const std::optional<Json>& body = std::nullopt) const {
    HttpOutRequest r;
    r.method = method;
    r.url = url + path;
    r.headers = {{"Content-Type", "application/json"},
                 {"X-Sync-Key", key},
                 {"User-Agent", std::string("MARVEK-Odonix-sync/") + APP_VERSION}};
    if (body) r.body = dump(*body);
    r.timeout_s = 60;
    HttpOutReply rep = http_out(r);
    if (rep.curl_code != 0) {
      if (rep.network_failure()) throw NetFailure(rep.error);
      throw std::runtime_error(rep.error);
    }
    Json ans = Json::object();
    bool readable = true;
    // An empty body counts as an empty object, so a bare success is accepted.
    if (!trim(rep.body).empty()) {
      try {
        ans = parse_json(rep.body);
      } catch (const std::exception&) {
        readable = false;
      }
    }
    if (rep.status >= 400) {
      // The hub's own explanation is preferred. If the error page is not readable JSON, the reason
      // phrase of the reply is used, so the status is reported and not a parse problem.
      std::string why = readable && ans.is_object() && ans.contains("error") && ans["error"].is_string()
                            ? ans["error"].get<std::string>()
                            : rep.reason;
      throw std::runtime_error("hub replied " + std::to_string(rep.status) + ": " + why);
    }
    if (!readable || !ans.is_object()) throw std::runtime_error("hub sent an unreadable answer");
    return ans;
  }
};

// For numbers in the hub's answers: an absent or mistyped field counts as 0 instead of throwing.
int64_t int_of(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// One full exchange with the hub, called by the worker and by the manual request. Failures come
// back as ok false with a text and are stored for the status display; what was committed before
// the failure stays, and the next pass goes on from the cursors.
Json run_pass(SyncRuntime& rt) {
  std::unique_lock<std::timed_mutex> lk(rt.lock, std::defer_lock);
  // Waits five seconds at most, so a person who asks for a sync during a long pass gets an answer
  // instead of waiting for its end.
  if (!lk.try_lock_for(std::chrono::seconds(5))) return Json{{"ok", false}, {"error", "a sync is already running"}};
  {
    std::lock_guard<std::mutex> g(rt.mu);
    // Checked after the lock was won, since the stop hook may have held it until now.
    if (rt.stopped) return Json{{"ok", false}, {"error", "the server is stopping"}};
  }
  const Config& cfg = rt.cfg;
  Conn c(cfg.db_path);
  Hub hub{get_setting(c, "sync_url"), dec_field(cfg, get_setting(c, "sync_key"))};
  if (hub.url.empty() || hub.key.empty()) return Json{{"ok", false}, {"error", "sync is not configured"}};
  // Committed before the first network call, so the attempt is on record even if the hub does not
  // answer, and no transaction stays open during the call.
  set_setting(c, "sync_last_try", std::to_string(now_ts()));
  c.commit();
  int64_t pushed = 0, pulled = 0, errors = 0;
  std::string push_error;
  try {
    // 1. push, batch by batch, each batch's cursor committed once accepted
    for (;;) {
      int64_t cur = state_get(c, "push_cursor");
      // Sent without a filter: the hub decides what this computer may change.
      ExportBatch b = export_changes(cfg, c, cur, nullptr, SYNC_BATCH_ROWS);
      if (!b.rows.empty()) {
        Json ans = hub.call("POST", "/api/sync/push", Json{{"rows", b.rows}});
        Json s = ans.contains("stats") && ans["stats"].is_object() ? ans["stats"] : Json::object();
        // Both kinds of failure count. Moving the cursor past them would mean that the refused
        // rows are never offered again.
        int64_t refused = int_of(s, "rejected") + int_of(s, "errors");
        if (refused != 0) {
          push_error = "hub refused " + std::to_string(refused) +
                       " changes; permission or main-computer approval required; local changes were kept";
          if (ans.contains("refused") && ans["refused"].is_array() && !ans["refused"].empty() &&
              ans["refused"][0].is_object()) {
            const Json& f = ans["refused"][0];
            push_error += " (first: " + text_of(f.value("t", Json(""))) + " " + text_of(f.value("uid", Json(""))) +
                          ": " + text_of(f.value("reason", Json(""))) + ")";
          }
          break;  // the cursor stays: the same rows are offered next time
        }
        pushed += static_cast<int64_t>(b.rows.size());
        // The hub names the pushed attachments whose contents it lacks. They are sent before the
        // cursor is stored, so an interrupted transfer repeats the batch. A file missing here too
        // is passed over.
        if (ans.contains("need_files") && ans["need_files"].is_array()) {
          for (const auto& u : ans["need_files"]) {
            if (!u.is_string()) continue;
            auto bytes = file_bytes(cfg, c, u.get<std::string>());
            if (bytes) hub.call("POST", "/api/sync/file", Json{{"uid", u}, {"data", b64encode(*bytes)}});
          }
        }
      }
      // Also moves when the batch had no rows, as happens when the counter grew but the numbers
      // belong to no row any more.
      if (b.max_seq > cur) {
        state_set(c, "push_cursor", b.max_seq);
        c.commit();
      }
      // The second condition ends the loop when the cursor made no progress, which would otherwise
      // repeat the same batch for ever.
      if (!b.more || b.max_seq <= cur) break;
    }
    // 2. pull, whatever the push met
    for (;;) {
      int64_t since = state_get(c, "pull_cursor");
      Json ans = hub.call("GET", "/api/sync/pull?since=" + std::to_string(since));
      Json rows = ans.contains("rows") && ans["rows"].is_array() ? ans["rows"] : Json::array();
      // Taken after the download, so the write lock is not held while waiting for the network.
      // Rows and pull cursor are committed together: after a crash either both are there or the
      // batch is fetched again.
      c.begin_immediate();
      ApplyStats s = apply_changes(cfg, c, rows, false);
      pulled += s.applied;
      errors += s.errors;
      int64_t top = int_of(ans, "max_seq");
      // Stored as the hub gave it, even when it is lower than before. The hub can start again from
      // 0 after a permission was added, and the following rounds then walk forward from that
      // point.
      state_set(c, "pull_cursor", top);
      c.commit();
      if (!(ans.contains("more") && ans["more"] == true) || top == since) break;
    }
    // 3. files this computer lacks; a failure ends this step quietly
    try {
      for (const auto& uid : attachments_missing_files(cfg, c)) {
        Json ans = hub.call("GET", "/api/sync/file?uid=" + uid);
        if (!ans.contains("data") || !ans["data"].is_string()) break;
        auto bytes = b64decode(ans["data"].get<std::string>());
        // Unlike an error, which ends in the handler below, this simply stops. The attachment is
        // still missing a file and is asked for again in the next pass.
        if (!bytes) break;
        store_file(cfg, c, uid, *bytes);
        c.commit();
      }
    } catch (const std::exception&) {
      if (c.in_tx()) c.rollback();
    }
    Json stats{{"pushed", pushed}, {"pulled", pulled}};
    if (errors) stats["errors"] = errors;
    // A refused push does not undo what was pulled. The result is reported as failed and the time
    // of the last success stays, but open screens are still told about the new rows.
    if (!push_error.empty()) {
      set_setting(c, "sync_last_error", cp_cut(push_error, 400));
      set_setting(c, "sync_last_stats", dump(stats));
      c.commit();
      if (pulled) rt.broadcast("sync", stats);
      return Json{{"ok", false}, {"error", push_error}, {"stats", stats}};
    }
    set_setting(c, "sync_last_ok", std::to_string(now_ts()));
    set_setting(c, "sync_last_error", "");
    set_setting(c, "sync_last_stats", dump(stats));
    c.commit();
    if (pulled) rt.broadcast("sync", stats);
    return Json{{"ok", true}, {"stats", stats}};
  } catch (const std::exception& e) {
    // The half-applied batch has to go first, because the error text is then written and committed
    // on the same connection.
    if (c.in_tx()) c.rollback();
    std::string err = e.what();
    // Being offline is worded as a normal state that needs no action. The type is looked at
    // because the text of the exception alone does not tell it from a refusal by the hub.
    if (dynamic_cast<const NetFailure*>(&e))
      err = "offline - the hub is unreachable; changes are kept and will sync automatically (" + cp_cut(err, 120) +
            ")";
    set_setting(c, "sync_last_error", cp_cut(err, 400));
    c.commit();
    return Json{{"ok", false}, {"error", err}};
  }
}

// ---------------------------------------------------------------- status and config

bool loopback_or_private(const std::string& host) {
  // Judges the text of the host and does not look the name up, so an ordinary name that happens to
  // resolve to a private address is not accepted.
  std::string h = ascii_lower(host);
  if (h == "localhost" || (h.size() > 6 && h.compare(h.size() - 6, 6, ".local") == 0)) return true;
  if (h == "::1") return true;
  // The colon sets an IPv6 address apart from a host name that merely begins with the same
  // letters, such as one starting with fd.
  if (h.rfind("fc", 0) == 0 || h.rfind("fd", 0) == 0 || h.rfind("fe80:", 0) == 0) return h.find(':') != std::string::npos;
  int a[4];
  char tail;
  // Four numbers and nothing after them give 4. With anything behind the last number the tail
  // character is read as well, the result is 5 and the host is refused.
  if (std::sscanf(h.c_str(), "%d.%d.%d.%d%c", &a[0], &a[1], &a[2], &a[3], &tail) != 4) return false;
  for (int v : a)
    if (v < 0 || v > 255) return false;
  // digits only: "10.0.0.1x" was refused by the sscanf tail above
  for (char ch : h)
    if (!(std::isdigit(static_cast<unsigned char>(ch)) || ch == '.')) return false;
  // Loopback, the three private IPv4 ranges and link-local. In the 172 range only a second number
  // from 16 to 31 counts: 20 passes and 32 does not.
  return a[0] == 127 || a[0] == 10 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168) ||
         (a[0] == 169 && a[1] == 254);
}

// The address as stored, or throws BadInput with the check's message.
std::string check_url(const std::string& given) {
  std::string u = trim(given);
  while (!u.empty() && u.back() == '/') u.pop_back();
  // An empty address is allowed and is how sync gets unconfigured; run_pass then stops before
  // making a call.
  if (u.empty()) return u;
  const char* bad = "sync URL must look like https://your-server.com";
  size_t p = u.find("://");
  if (p == std::string::npos) throw BadInput(bad);
  std::string scheme = ascii_lower(u.substr(0, p));
  if (scheme != "http" && scheme != "https") throw BadInput(bad);
  std::string rest = u.substr(p + 3);
  // The host part ends at the first slash, question mark or hash, so nothing in the path can be
  // mistaken for it in the test for plain http.
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  // With user information in front, the text before the @ could look like the host while the
  // request goes to the one behind it.
  if (authority.find('@') != std::string::npos) throw BadInput(bad);
  std::string host;
  // An IPv6 address in brackets has colons of its own, so the port is looked for only after the
  // closing bracket.
  if (!authority.empty() && authority[0] == '[') {
    size_t e = authority.find(']');
    if (e == std::string::npos) throw BadInput(bad);
    host = authority.substr(1, e - 1);
    std::string after = authority.substr(e + 1);
    if (!after.empty() && (after[0] != ':' || !parse_id(after.substr(1)))) throw BadInput(bad);
  } else {
    size_t colon = authority.rfind(':');
    // Without a colon the position is npos and the whole text is the host.
    host = authority.substr(0, colon);
    if (colon != std::string::npos && !parse_id(authority.substr(colon + 1))) throw BadInput(bad);
  }
  if (host.empty()) throw BadInput(bad);
  // Looks at the complete address: spaces and control characters would otherwise be passed on in
  // the request.
  for (unsigned char ch : u)
    if (ch <= 0x20 || ch == 0x7f) throw BadInput(bad);
  if (scheme == "http" && !loopback_or_private(host))
    throw BadInput("patient data must travel encrypted: use https:// (http is allowed only inside the clinic LAN)");
  return u;
}

// Counts rows and not edits: a row changed five times since the last push has one seq and counts
// once. Rows just pulled count too, until the next push has moved past them.
int64_t pending_count(Conn& c) {
  int64_t cur = state_get(c, "push_cursor"), n = 0;
  for (const auto& st : FKS()) {
    if (!c.table_exists(st.name)) continue;
    Json v = c.scalar("SELECT COUNT(*) FROM " + quote_ident(st.name) + " WHERE seq > ?", {cur});
    n += v.is_number_integer() ? v.get<int64_t>() : 0;
  }
  return n;
}

// An unset or unreadable setting gives the default, so a damaged value cannot stop the worker.
int64_t setting_int(Conn& c, const char* k, int64_t def) {
  auto v = parse_id(trim(get_setting(c, k)));
  return v ? *v : def;
}

// The key is reported only as present or not. The interval is limited as in the worker, so the
// display shows what is really used.
Json status_record(Core& core, Conn& c) {
  std::string url = get_setting(c, "sync_url");
  std::string pin = get_setting(c, "sync_pin");
  Json stats = Json::object();
  // Stored statistics that cannot be parsed show as an empty object instead of making the status
  // request fail.
  try {
    std::string s = get_setting(c, "sync_last_stats");
    if (!s.empty()) stats = parse_json(s);
  } catch (const std::exception&) {
  }
  Json keys = c.scalar("SELECT COUNT(*) FROM sync_keys WHERE revoked_at IS NULL");
  bool online = core.cfg.trust_proxy || !core.cfg.setup_token.empty() || core.cfg.online ||
                (!url.empty() && pin.empty()) || get_setting(c, "booking_enabled") == "1";
  return Json{{"url", url},
              {"has_key", !get_setting(c, "sync_key").empty()},
              {"enabled", get_setting(c, "sync_enabled", "0") == "1"},
              {"interval", std::clamp<int64_t>(setting_int(c, "sync_interval", 60), 15, 3600)},
              {"last_ok", setting_int(c, "sync_last_ok", 0)},
              {"last_try", setting_int(c, "sync_last_try", 0)},
              {"last_error", get_setting(c, "sync_last_error")},
              {"last_stats", stats},
              {"pending", pending_count(c)},
              {"hub_keys", keys},
              {"online_ui", online}};
}

Json status_for(Core& core, Conn& c, const Json& user) {
  Json s = status_record(core, c);
  if (has_perm(user, "sync.admin")) return s;
  Json out = Json::object();
  // Users without sync.admin see whether sync works and what is waiting, but not the hub's address
  // or the interval.
  for (const char* k : {"enabled", "last_ok", "last_error", "pending", "hub_keys", "online_ui"}) out[k] = s[k];
  return out;
}

// A computer that joined a clinic main computer syncs with it through a pin.
bool joined_main_computer(Conn& c) { return !get_setting(c, "sync_pin").empty(); }

void put_config(Core& core, H& h, Conn& c, const Json& user, const Json& body) {
  // Checked before the transaction begins, so a bad address throws with nothing changed.
  std::string url = check_url(text_arg(body, "url", ""));
  auto key = opt_text_arg(body, "key");
  c.begin_immediate();
  // The pull cursor counts in the old hub's numbering and the push cursor says what the old hub
  // has received. Neither holds for a new one, so both return to 0 and everything is exchanged
  // again. The pin belonged to the old hub as well.
  if (url != get_setting(c, "sync_url")) {
    set_setting(c, "sync_pin", "");
    state_set(c, "push_cursor", 0);
    state_set(c, "pull_cursor", 0);
  }
  set_setting(c, "sync_url", url);
  // An absent or blank key keeps the stored one, so a form can be saved without entering the key
  // again.
  if (key && !trim(*key).empty()) set_setting(c, "sync_key", enc_field(core.cfg, trim(*key)));
  set_setting(c, "sync_enabled", flag_arg(body, "enabled") ? "1" : "0");
  if (body.contains("interval")) {
    try {
      double v = num(body["interval"], "interval", 60);
      // Limited first, then cut to whole seconds: 5 becomes 15, 90.7 becomes 90 and 9000 becomes
      // 3600.
      int64_t iv = static_cast<int64_t>(std::clamp(v, 15.0, 3600.0));
      set_setting(c, "sync_interval", std::to_string(iv));
    } catch (const BadInput&) {
      // an unreadable interval leaves the stored one
    }
  }
  audit(c, &user, "sync_config", "sync", "", url);
  c.commit();
  // After the commit, because the worker reads the settings through its own connection and would
  // otherwise still see the old ones.
  runtime(core)->wake_up();
  h.send_json(200, Json{{"ok", true}, {"sync", status_record(core, c)}});
}

std::string new_key() {
  // 32 random bytes make 44 base64 characters, the last a padding sign. Without it 43 are left,
  // and with the four of the prefix the key is 47 long. The two exchanged characters make it
  // usable in URLs as well.
  std::string b = b64encode(random_bytes(32));
  for (char& ch : b) {
    if (ch == '+') ch = '-';
    else if (ch == '/') ch = '_';
  }
  while (!b.empty() && b.back() == '=') b.pop_back();
  return KEY_PREFIX + b;
}

// ---------------------------------------------------------------- hub side

struct KeyAuth {
  int64_t key_id = 0;
  // Stays empty for an owner's computer, and the filter and the staff guard are then not applied.
  // A key without a registered computer leaves both users empty.
  std::optional<Json> device_user;  // a staff computer's user
  std::optional<Json> user_any;     // the user the computer belongs to, owner included
};

// The key of the request, or answers 401 and gives nullopt.
std::optional<KeyAuth> key_auth(H& h, Conn& c) {
  // The caller has to stop when nothing is returned, since the answer has already been sent.
  const std::string* k = h.header("x-sync-key");
  std::optional<Json> row;
  if (k && !k->empty()) row = c.one("SELECT id FROM sync_keys WHERE key_hash=? AND revoked_at IS NULL", {key_hash(*k)});
  KeyAuth a;
  if (row) {
    a.key_id = (*row)["id"].get<int64_t>();
    // computers registered on the clinic network hold their own key
    if (c.table_exists("clinic_devices")) {
      // The left join keeps a computer whose user no longer exists: its user columns are null and
      // the key is refused below, instead of being taken for a key without a computer.
      auto d = c.one("SELECT d.id, d.revoked_at, u.id AS uid_, u.active, u.deleted_at FROM clinic_devices d "
                     "LEFT JOIN users u ON u.id = d.user_id WHERE d.sync_key_id=? ORDER BY d.id DESC LIMIT 1",
                     {a.key_id});
      if (d) {
        // Revoking the computer, switching off its user or deleting that user ends access at once,
        // without touching the key itself.
        bool allowed = (*d)["revoked_at"].is_null() && (*d)["uid_"].is_number_integer() && (*d)["active"] == 1 &&
                       (*d)["deleted_at"].is_null();
        if (!allowed) row.reset();
        else {
          c.exec("UPDATE clinic_devices SET last_seen=? WHERE id=?", {now_ts(), (*d)["id"]});
          auto u = c.one("SELECT * FROM users WHERE id=?", {(*d)["uid_"]});
          a.user_any = u;
          if (u && (*u)["role"] != "owner") a.device_user = u;
        }
      }
    }
  }
  if (!row) {
    h.send_error(401, "invalid or revoked sync key");
    return std::nullopt;
  }
  // The time is saved before the request is handled, so a push that is rolled back later still
  // shows that the computer was in contact.
  c.exec("UPDATE sync_keys SET last_seen=? WHERE id=?", {now_ts(), a.key_id});
  c.commit();  // seen, whatever the request then meets
  return a;
}

void hub_push(Core& core, H& h, Conn& c, const KeyAuth& a, const Json& body) {
  if (!body.contains("rows") || !body["rows"].is_array()) throw BadInput("rows must be a list of objects");
  auto rt = runtime(core);
  ApplyStats s;
  {
    // The sync lock comes before the database transaction, in the same order as in run_pass, so
    // the two cannot wait for each other.
    std::lock_guard<std::timed_mutex> lk(rt->lock);
    c.begin_immediate();
    std::optional<int64_t> dev;
    if (a.device_user) dev = (*a.device_user)["id"].get<int64_t>();
    // The savepoint allows a staff push to be undone while the outer transaction lives on, in
    // which the held changes are then recorded. Pushes from other computers have no savepoint and
    // keep the rows that passed.
    if (dev) c.exec_script("SAVEPOINT sync_push");
    s = apply_changes(core.cfg, c, body["rows"], true, dev);
    if (dev) {
      if (s.rejected || s.errors) {
        // a staff computer's push is all or nothing
        c.exec_script("ROLLBACK TO sync_push");
        // The rows were undone, so the answer and the broadcast must not report them as applied.
        s.applied = 0;
        if (core.hold_pushed_change)
          for (const auto& held : s.held) core.hold_pushed_change(c, *a.device_user, held, held["reason"]);
      }
      // ROLLBACK TO undoes the work but leaves the savepoint open, so it is released on both
      // paths.
      c.exec_script("RELEASE sync_push");
    }
    c.commit();
  }
  std::set<std::string> pushed_att;
  // Only attachments named in this push are asked for. If the push was undone, a new attachment
  // has no row here and its file is not requested.
  for (const auto& r : body["rows"])
    if (r.is_object() && r.value("t", Json()) == "attachments" && r.contains("uid") && r["uid"].is_string())
      pushed_att.insert(r["uid"].get<std::string>());
  Json need = Json::array();
  if (!pushed_att.empty())
    for (const auto& u : attachments_missing_files(core.cfg, c, &pushed_att)) need.push_back(u);
  if (s.applied) core.sse_broadcast("sync", Json{{"applied", s.applied}});
  h.send_json(200, Json{{"ok", true}, {"stats", s.json()}, {"need_files", need}, {"refused", s.refused}});
}

void hub_pull(Core& core, H& h, Conn& c, const KeyAuth& a, const QueryMap& query) {
  int64_t since = 0;
  auto it = query.find("since");
  if (it != query.end() && !it->second.empty() && !it->second.front().empty()) {
    auto v = parse_id(it->second.front());
    // A missing or empty value means from the beginning, but an unreadable one is an error, as
    // silently sending everything would hide the mistake.
    if (!v) throw BadInput("since must be a whole number");
    since = *v;
  }
  const Json* dev = a.device_user ? &*a.device_user : nullptr;
  if (dev) {
    // a user who gained a permission gets again what the old filter held back
    Json perms = perm_list(user_perms(dev));
    std::string seen = text_of(c.scalar("SELECT perms_seen FROM sync_keys WHERE id=?", {a.key_id}));
    // On a computer's first pull nothing is recorded yet and the given cursor stands. Later, one
    // permission that was not in the old list is enough to start again from 0; losing a permission
    // does not cause that.
    if (!seen.empty()) {
      PermSet old;
      try {
        for (const auto& p : parse_json(seen)) old.insert(p.get<std::string>());
      } catch (const std::exception&) {
      }
      for (const auto& p : perms)
        if (!old.count(p.get<std::string>())) since = 0;
    }
    // Recorded along with this pull, so the restart happens once. The following requests carry the
    // cursor returned here and continue from it.
    c.exec("UPDATE sync_keys SET perms_seen=? WHERE id=?", {dump(perms), a.key_id});
  }
  // Ends the write before the export, which then opens its own read transaction and does not keep
  // the database locked against writers.
  c.commit();
  ExportBatch b = export_changes(core.cfg, c, since, dev, SYNC_BATCH_ROWS);
  Json out{{"ok", true}, {"rows", std::move(b.rows)}, {"max_seq", b.max_seq}, {"more", b.more},
           {"server_time", now_ts()}};
  if (a.user_any) out["device_user_uid"] = (*a.user_any)["uid"];
  h.send_json(200, out);
}

void hub_file(Core& core, H& h, Conn& c, const KeyAuth& a, const std::string& method, const QueryMap& query,
              const Json& body) {
  const Json* dev = a.device_user ? &*a.device_user : nullptr;
  if (method == "GET") {
    // Either permission is enough to read a file, whereas the attachment rows themselves travel
    // only to a user who has both.
    if (dev && !has_perm(*dev, "clinical.read") && !has_perm(*dev, "attachments.write"))
      return h.send_error(403, "attachment access required");
    auto it = query.find("uid");
    std::string uid = it != query.end() && !it->second.empty() ? it->second.front() : "";
    auto bytes = uid.empty() ? std::nullopt : file_bytes(core.cfg, c, uid);
    if (!bytes) return h.send_error(404, "file not found");
    c.commit();
    return h.send_json(200, Json{{"ok", true}, {"data", b64encode(*bytes)}});
  }
  if (dev && !has_perm(*dev, "attachments.write")) return h.send_error(403, "attachment permission required");
  std::string uid = text_arg(body, "uid", "");
  // Decoded and measured before the transaction starts, so a bad or oversized file costs no write
  // lock.
  auto bytes = b64decode(text_arg(body, "data", ""));
  if (!bytes) throw BadInput("bad file data");
  if (bytes->size() > MAX_ATTACHMENT) throw BadInput("file too large");
  c.begin_immediate();
  // A file for an attachment this hub does not know is answered with 404, so its row has to be
  // pushed first.
  bool ok = !uid.empty() && store_file(core.cfg, c, uid, *bytes);
  c.commit();
  h.send_json(ok ? 200 : 404, Json{{"ok", ok}});
}

void route(Core& core, H& h, Conn& c, const std::string& method, const std::vector<std::string>& parts,
           const QueryMap& query, const Json& body) {
  std::string ep = parts.size() > 2 ? parts[2] : "";
  std::string sub = parts.size() > 3 ? parts[3] : "";
  // These three are called by other computers and identify themselves by sync key. The endpoints
  // further down are for signed-in people and check a user instead.
  if (parts.size() <= 3 && (ep == "push" || ep == "pull" || ep == "file")) {
    auto a = key_auth(h, c);
    if (!a) return;
    if (ep == "push" && method == "POST") return hub_push(core, h, c, *a, body);
    if (ep == "pull" && method == "GET") return hub_pull(core, h, c, *a, query);
    if (ep == "file" && (method == "GET" || method == "POST")) return hub_file(core, h, c, *a, method, query, body);
    return h.send_error(405, "method not allowed");
  }
  if (ep == "status" && sub.empty() && method == "GET") {
    if (auto u = h.require(c)) h.send_json(200, Json{{"sync", status_for(core, c, *u)}});
    return;
  }
  if (ep == "now" && sub.empty() && method == "POST") {
    // On a computer joined to a main computer a signed-in user may start a sync without
    // sync.admin; elsewhere that permission is needed.
    auto u = joined_main_computer(c) ? h.require(c) : h.require(c, "sync.admin");
    if (!u) return;
    Json r = run_pass(*runtime(core));
    // The request itself was fine but the exchange was not, so a failed pass answers 502 with the
    // reason in the body.
    return h.send_json(r["ok"] == true ? 200 : 502, r);
  }
  if (ep == "config" && sub.empty() && method == "PUT") {
    if (auto u = h.require(c, "sync.admin")) put_config(core, h, c, *u, body);
    return;
  }
  if (ep == "keys" && parts.size() <= 4) {
    if (method == "GET" && sub.empty()) {
      if (!h.require(c, "sync.admin")) return;
      // The hash is left out of the list; the columns are named one by one for that reason.
      return h.send_json(200, Json{{"keys", c.query("SELECT id, name, created_at, last_seen, revoked_at FROM sync_keys "
                                                    "ORDER BY id DESC")}});
    }
    if (method == "POST" && sub.empty()) {
      auto u = h.require(c, "sync.admin");
      if (!u) return;
      std::string name = cp_cut(trim(text_arg(body, "name", "")), 60);
      if (name.empty()) name = "clinic";
      std::string key = new_key();
      c.begin_immediate();
      c.exec("INSERT INTO sync_keys (name, key_hash, created_at) VALUES (?, ?, ?)", {name, key_hash(key), now_ts()});
      int64_t id = c.last_id();
      audit(c, &*u, "sync_key_create", "sync_keys", id, name);
      c.commit();
      // The one answer that contains the key. The database has just its hash, so it cannot be
      // shown again later.
      return h.send_json(200, Json{{"ok", true}, {"id", id}, {"key", key}});
    }
    if (method == "DELETE" && !sub.empty()) {
      auto u = h.require(c, "sync.admin");
      if (!u) return;
      auto id = parse_id(sub);
      c.begin_immediate();
      if (!id || c.scalar("SELECT 1 FROM sync_keys WHERE id=?", {*id}).is_null())
        return h.send_error(404, "key not found");
      // The row stays and is marked, so the list still shows it. COALESCE keeps the first time if
      // the key is revoked twice.
      c.exec("UPDATE sync_keys SET revoked_at=COALESCE(revoked_at, ?) WHERE id=?", {now_ts(), *id});
      audit(c, &*u, "sync_key_revoke", "sync_keys", *id);
      c.commit();
      return h.send_json(200, Json{{"ok", true}});
    }
  }
  h.send_error(404, "unknown sync endpoint");
}

}  // namespace

// Runs a pass in the calling thread and returns its result, sharing the lock with the worker.
Json sync_once(Core& core) { return run_pass(*runtime(core)); }

void init_sync(Core& core) {
  auto rt = runtime(core);
  // The hook holds a weak pointer, so that it does not keep the runtime alive by itself after the
  // entry is gone.
  std::weak_ptr<SyncRuntime> weak = rt;
  core.stop_hooks.push_back([weak, &core] {
    auto r = weak.lock();
    if (!r) return;
    {
      // Waits for a running pass or push before marking the end. A pass that gets the lock
      // afterwards sees stopped and returns without touching the core.
      std::lock_guard<std::timed_mutex> lk(r->lock);  // a running pass ends first
      std::lock_guard<std::mutex> g(r->mu);
      r->stopped = true;
      r->events = nullptr;
    }
    // Wakes the worker out of its wait, which can be as long as an hour, so that it sees stopped
    // and ends.
    r->cv.notify_all();
    std::lock_guard<std::mutex> g(g_rt_mu);
    g_rt.erase(&core);
  });
  core.set_route("sync", [&core](H& h, Conn& c, const std::string& method, const std::vector<std::string>& parts,
                                 const QueryMap& query, const Json& body) {
    route(core, h, c, method, parts, query, body);
  });
}

void start_sync_loop(Core& core) {
  std::shared_ptr<SyncRuntime> rt = runtime(core);
  // The thread is detached and holds only the runtime, not the core, so nobody has to join it when
  // the server goes down. The first pass starts at once, without waiting for an interval.
  std::thread([rt] {
    for (;;) {
      int64_t wait = 60;
      try {
        bool enabled;
        {
          // A short-lived connection, closed before the pass opens its own. The settings are read
          // in each round, so a change takes effect without a restart.
          Conn c(rt->cfg.db_path);
          enabled = get_setting(c, "sync_enabled", "0") == "1";
          wait = std::clamp<int64_t>(setting_int(c, "sync_interval", 60), 15, 3600);
        }
        if (enabled) {
          Json r = run_pass(*rt);
          // A failed pass is tried again after a minute whatever the interval: sooner than an
          // interval of 3600 would, and less often than one of 15.
          if (r["ok"] != true) wait = 60;
        }
      } catch (...) {
        // An exception leaving the thread would end the whole program, so it is logged and the
        // loop goes on.
        log_error(rt->cfg.log_dir, new_incident_id(), "WORKER", "sync_loop", std::current_exception());
        wait = 60;
      }
      std::unique_lock<std::mutex> lk(rt->mu);
      // The condition is tested before waiting too, so a wake-up sent during the pass is not lost.
      // The lower bound keeps a small value from turning this into a busy loop.
      rt->cv.wait_for(lk, std::chrono::seconds(std::max<int64_t>(15, wait)), [&] { return rt->wake || rt->stopped; });
      if (rt->stopped) return;
      // Cleared while the mutex is still held, so a signal that arrives after this point sets it
      // again for the next round.
      rt->wake = false;
    }
  }).detach();
}

}  // namespace odx
