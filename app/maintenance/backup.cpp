/*
 * Writes the clinic tables as one sealed JSON document inside an encrypted envelope, and brings
 * such documents back through a staged, transactional restore. Export streams rows from the
 * database through a sink that feeds the file and the seal together. Import goes the other way:
 * the envelope's tag is checked, a SAX reader hands over one row at a time, and a validator judges
 * the whole file before anything is deleted. The replacement then reads the same source a second
 * time and inserts the rows. Dated backups are merged instead of replacing the data, and files in
 * the older legacy layout are added as new rows. These three imports first write an encrypted copy
 * of the current data while holding the write transaction.
 */
#include "maintenance/backup.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <streambuf>

#include "core/audit.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/fields.hpp"
#include "core/filenames.hpp"
#include "core/handler.hpp"
#include "core/schema.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "network/changes.hpp"
#include "platform/system.hpp"
#include "security/backup_file.hpp"
#include "security/fieldcrypt.hpp"
#include "security/odoncrypto.hpp"

namespace odx {

namespace fs = std::filesystem;

// ====================================================================== tables

const std::vector<BackupTable>& backup_tables() {
  // The flag after the name says whether a backup must carry the table as a list; the names are
  // the columns an import accepts. Export selects the columns the database really has, so a new
  // column must be added here too, or the validation will refuse the backups this program writes.
  // data_b64 under attachments is no database column but the file's content. The order matters:
  // the validation reports the failure of the earliest table, and restore empties the tables from
  // the end of this list.
  static const std::vector<BackupTable> t = {
      {"patients", true, {"address", "age", "allergies", "chronic", "created_at", "deleted_at", "dental_history",
                          "dob", "email", "file_no", "gender", "history", "id", "medications", "name", "notes",
                          "phone", "room", "source", "updated_at", "wa_consent", "wa_consent_at", "wa_optout"}},
      {"appointments", true, {"chair", "confirmed", "created_at", "date", "deleted_at", "doctor_id", "duration",
                              "id", "patient_id", "reason", "status", "time"}},
      {"treatments", true, {"cost", "created_at", "date", "deleted_at", "doctor_id", "id", "notes", "patient_id",
                            "status", "tooth", "type"}},
      {"payments", true, {"amount", "created_at", "date", "deleted_at", "id", "invoice_id", "kind", "method",
                          "note", "patient_id", "treatment_id"}},
      {"invoices", true, {"created_at", "created_by", "deleted_at", "discount", "id", "number", "patient_id",
                          "total"}},
      {"invoice_items", true, {"description", "id", "invoice_id", "price", "qty", "tooth"}},
      {"queue", true, {"arrived_at", "called_at", "chair", "date", "deleted_at", "doctor_id", "done_at", "id",
                       "patient_id", "reason", "status"}},
      {"teeth", true, {"patient_id", "status", "surfaces", "tooth", "updated_at", "updated_by"}},
      {"records", true, {"created_at", "deleted_at", "dose", "id", "instructions", "kind", "med", "patient_id",
                         "text", "user_id"}},
      {"attachments", true, {"created_at", "data_b64", "deleted_at", "filename", "id", "mime", "patient_id",
                             "size", "stored_name", "uploaded_by"}},
      {"inventory", false, {"batch", "buy_price", "category", "created_at", "deleted_at", "expiry", "id", "name",
                            "notes", "qty", "reorder_level", "sell_price", "supplier", "unit"}},
      {"stock_moves", false, {"at", "delta", "id", "item_id", "note", "user_id"}},
      {"employees", false, {"active", "commission_pct", "created_at", "deleted_at", "id", "name", "phone",
                            "role_title", "salary", "schedule", "specialty", "user_id"}},
      {"expenses", false, {"amount", "category", "created_at", "date", "deleted_at", "id", "note", "title"}},
      {"payroll", false, {"adjustments", "base", "commission", "created_at", "deductions", "deleted_at",
                          "employee_id", "expense_id", "id", "month", "net", "paid_at"}},
      {"wa_templates", false, {"active", "api_lang", "api_name", "body", "created_at", "deleted_at", "id", "kind",
                               "title", "treat_type"}},
      {"wa_messages", false, {"attempts", "body", "channel", "created_at", "created_by", "deleted_at", "error",
                              "id", "kind", "meta", "next_try", "patient_id", "phone", "ref_type", "ref_uid",
                              "sent_at", "status", "wa_id"}},
      {"treatment_plans", false, {"accepted_at", "created_at", "created_by", "deleted_at", "discount", "id",
                                  "notes", "patient_id", "status", "title"}},
      {"plan_items", false, {"deleted_at", "description", "id", "plan_id", "price", "qty", "sort", "status",
                             "tooth", "treatment_id", "type"}},
      {"installments", false, {"amount", "created_at", "created_by", "deleted_at", "due_date", "id", "note",
                               "paid_amount", "patient_id", "pay_links", "payment_id", "plan_id", "status"}},
      {"leads", false, {"assigned_to", "created_at", "created_by", "deleted_at", "id", "interest", "lost_reason",
                        "name", "next_followup", "notes", "patient_id", "phone", "source", "stage", "updated_at",
                        "value"}},
      {"lead_activity", false, {"at", "id", "lead_id", "text", "user_id"}},
      {"labs", false, {"address", "contact", "created_at", "deleted_at", "id", "name", "notes", "phone", "prices"}},
      {"lab_orders", false, {"cost", "created_at", "created_by", "deleted_at", "doctor_id", "due_date",
                             "expense_id", "fitted_date", "id", "lab_id", "lab_name", "notes", "patient_id",
                             "received_date", "sent_date", "shade", "status", "teeth", "work_type"}},
      {"lab_payments", false, {"amount", "created_at", "created_by", "date", "deleted_at", "id", "lab_id",
                               "method", "note"}},
      {"salary_adjust", false, {"adjustments", "created_at", "deductions", "deleted_at", "employee_id", "id",
                                "month", "note"}},
  };
  return t;
}

const BackupTable* backup_table(const std::string& name) {
  for (const auto& t : backup_tables())
    if (name == t.name) return &t;
  return nullptr;
}

// Tables whose row counts a file declares and whose totals are compared, in the validation against
// the rows that were read and in restore against the rows that were stored. A table outside this
// list can differ in number without a count mismatch being reported.
const std::vector<const char*>& counted_tables() {
  static const std::vector<const char*> t = {"patients", "appointments", "treatments", "payments",
                                             "invoices", "queue",        "records",    "attachments",
                                             "inventory", "employees",   "expenses",   "payroll"};
  return t;
}

const std::vector<const char*>& backup_settings() {
  static const std::vector<const char*> s = {"clinic", "doctor", "currency", "address", "phone", "email", "tax"};
  return s;
}

namespace {

// An unknown name gives the size of the table list, which callers must test for before they use
// the result as an index.
size_t table_index(const std::string& name) {
  const auto& ts = backup_tables();
  for (size_t i = 0; i < ts.size(); ++i)
    if (name == ts[i].name) return i;
  return ts.size();
}

bool column_allowed(const BackupTable& t, const std::string& col) {
  // uid and mtime are accepted in each backup table, which is why the column lists don't name
  // them.
  if (col == "uid" || col == "mtime") return true;
  for (const char* c : t.columns)
    if (col == c) return true;
  return false;
}

// References checked by the validation: table, column, referenced table.
struct BackupRef {
  const char* table;
  const char* column;
  const char* ref;
};
// The position in this array is also a priority: when several references are broken, the one whose
// entry stands first is reported. A reference column that isn't listed here, such as plan_id of
// plan_items, isn't checked by the validation.
const BackupRef kRefs[] = {
    {"appointments", "patient_id", "patients"}, {"treatments", "patient_id", "patients"},
    {"payments", "patient_id", "patients"},     {"invoices", "patient_id", "patients"},
    {"queue", "patient_id", "patients"},        {"teeth", "patient_id", "patients"},
    {"records", "patient_id", "patients"},      {"attachments", "patient_id", "patients"},
    {"wa_messages", "patient_id", "patients"},  {"payments", "treatment_id", "treatments"},
    {"payments", "invoice_id", "invoices"},     {"invoice_items", "invoice_id", "invoices"},
    {"stock_moves", "item_id", "inventory"},    {"payroll", "employee_id", "employees"},
};

const char* const kRecordsEnc[] = {"text", "instructions"};

// These columns are encrypted in the database but written as plain text inside the backup, and
// encrypted again with the local field key on restore. Export and restore must agree on this list:
// a column decrypted on the way out and not encrypted on the way in would be stored in clear.
bool is_enc_column(const std::string& table, const std::string& col) {
  if (table == "patients")
    return std::find(SENS_FIELDS.begin(), SENS_FIELDS.end(), col) != SENS_FIELDS.end();
  if (table == "records") return col == kRecordsEnc[0] || col == kRecordsEnc[1];
  return false;
}

// Fixed labels of the keys derived from the field key; never changed once
// files exist.
constexpr const char* kSealLabel = "odonix-backup-seal-v1";
constexpr const char* kPreimportLabel = "odonix-preimport-password-v1";

// Both secrets come from the one field key, and the differing labels keep them apart. The
// pre-import password is never asked for or stored here: it can be computed again wherever the
// field key is the same, and nowhere else, which is why restore blames a different installation
// when such a file doesn't open.
std::string seal_key(const Config& cfg) { return hmac_sha256(field_key(cfg), kSealLabel); }
std::string preimport_password(const Config& cfg) {
  return to_hex(hmac_sha256(field_key(cfg), kPreimportLabel));
}

// ---------------------------------------------------------------- canonical text

// Compact JSON with sorted keys and non-ASCII unescaped: the text a seal
// covers, and the form rows are written in.
void canon(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      std::vector<const std::string*> keys;
      for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(&it.key());
      // Keys are ordered by their bytes, through pointers so that the strings aren't copied. For
      // example {"b":1,"a":[2,3]} becomes {"a":[2,3],"b":1}. write_plain_backup() produces this
      // same form by hand, so a change of spacing, order or escaping here must be made there as
      // well, or seals stop matching.
      std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
      out += '{';
      bool first = true;
      for (const std::string* k : keys) {
        if (!first) out += ',';
        first = false;
        dump_string(out, *k);
        out += ':';
        canon(out, v.at(*k));
      }
      out += '}';
      break;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        canon(out, e);
      }
      out += ']';
      break;
    }
    default:
      dump_to(out, v);
  }
}

std::string canon(const Json& v) {
  std::string s;
  canon(s, v);
  return s;
}

// ---------------------------------------------------------------- sinks

// Keeps what is written; and passes it on while the seal reads along.
struct StringSink : ByteSink {
  std::string s;
  void write(std::string_view b) override { s.append(b); }
};

// Holds references only, so the sink and the Hmac must outlive it. Both receive the same bytes in
// the same order, which lets the seal be computed without keeping the document in memory.
struct TeeSink : ByteSink {
  ByteSink& a;
  Hmac& mac;
  TeeSink(ByteSink& a, Hmac& mac) : a(a), mac(mac) {}
  void write(std::string_view b) override {
    a.write(b);
    mac.update(b);
  }
};

// ---------------------------------------------------------------- event reader

// Reads a plain backup (or any object) event by event: top-level members
// other than "data" are built whole, each row of each table of "data" is
// built and handed over alone.
class BackupReader : public nlohmann::json_sax<Json> {
 public:
  std::function<void(const std::string& table, Json&& row)> on_row;
  bool top_is_object = false;
  bool data_is_object = false;
  Json top = Json::object();
  std::set<std::string> list_tables;  // tables of "data" that are lists
  std::vector<std::string> table_order;

  bool null() override { return scalar(Json()); }
  bool boolean(bool v) override { return scalar(Json(v)); }
  bool number_integer(number_integer_t v) override { return scalar(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(Json(v)); }
  bool string(string_t& v) override { return scalar(Json(std::move(v))); }
  bool binary(binary_t&) override { return scalar(Json()); }
  bool key(string_t& k) override {
    // While a value is being built its member names go to key_, so that they can't overwrite the
    // member or table name the finished value is filed under.
    if (building_) {
      key_ = k;
      return true;
    }
    if (depth_ == 1) cur_key_ = k;
    else if (depth_ == 2) cur_table_ = k;
    return true;
  }
  bool start_object(std::size_t) override {
    if (!building_) {
      // Two objects are entered rather than built: the document itself and its "data" member. With
      // {"data":{"teeth":[{"tooth":11}]}} the depth goes 0, 1, 2, then 3 at the list; the object
      // inside is built and delivered as one row of "teeth".
      if (depth_ == 0) {
        top_is_object = true;
        depth_ = 1;
        return true;
      }
      if (depth_ == 1 && cur_key_ == "data") {
        data_is_object = true;
        depth_ = 2;
        return true;
      }
      begin_build();
    }
    return open(Json::object());
  }
  bool end_object() override {
    if (building_) return close();
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (!building_) {
      // An array at depth 2 is the row list of the current table. An array met at depth 3 stands
      // where a row should be; it is built like a row and later refused by the validator as not
      // being an object.
      if (depth_ == 2) {
        depth_ = 3;
        list_tables.insert(cur_table_);
        table_order.push_back(cur_table_);
        return true;
      }
      begin_build();
    }
    return open(Json::array());
  }
  bool end_array() override {
    if (building_) return close();
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    // Throwing is what reports the failure: read_plain() ignores the result of sax_parse(), so
    // returning false here would make a broken document look like a short one.
    throw Unreadable("not JSON");
  }

 private:
  void begin_build() {
    building_ = true;
    stack_.clear();
    root_ = Json();
  }
  bool scalar(Json v) {
    if (!building_) {
      // A scalar outside a build is a complete value by itself, such as "version":1. With the
      // stack empty, put() makes it the root and delivers it at once.
      begin_build();
      put(std::move(v));
      return true;
    }
    put(std::move(v));
    return true;
  }
  void put(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      deliver();
      return;
    }
    Json* p = stack_.back();
    if (p->is_object()) (*p)[key_] = std::move(v);
    else p->push_back(std::move(v));
  }
  bool open(Json v) {
    // Counts the containers open within the value being built, its root included: 64 may be open
    // and the 65th is refused. This also bounds the recursion of canon() over values that come
    // from this reader.
    if (stack_.size() >= 64) throw Unreadable("nested too deeply");
    if (stack_.empty()) {
      root_ = std::move(v);
      // The stack holds pointers into root_. They stay valid because a container gets its next
      // element only after the child opened last has been closed and popped, so a list that
      // reallocates has no open element inside it.
      stack_.push_back(&root_);
      return true;
    }
    Json* p = stack_.back();
    Json* child;
    if (p->is_object()) {
      (*p)[key_] = std::move(v);
      child = &(*p)[key_];
    } else {
      p->push_back(std::move(v));
      child = &p->back();
    }
    stack_.push_back(child);
    return true;
  }
  bool close() {
    stack_.pop_back();
    if (stack_.empty()) deliver();
    return true;
  }
  void deliver() {
    // Leaves build mode first, then files the value by the depth at which it began. A "data"
    // member that is a list or a scalar also arrives here, at depth 1; it lands in top while
    // data_is_object stays false, and finish() then answers "missing data/counts".
    building_ = false;
    if (depth_ == 0) {
      top = std::move(root_);  // the document is not an object
    } else if (depth_ == 1) {
      top[cur_key_] = std::move(root_);
    } else if (depth_ == 2) {
      non_list_.insert(cur_table_);  // a table that is not a list
    } else if (depth_ == 3) {
      if (on_row) on_row(cur_table_, std::move(root_));
    }
    root_ = Json();
  }

  // Where the reader stands outside of a build: 0 before or after the document, 1 among the
  // top-level members, 2 among the tables of "data", 3 inside the row list of a table. It doesn't
  // change while a value is being built, so deliver() can rely on it.
  int depth_ = 0;
  bool building_ = false;
  std::string cur_key_, cur_table_, key_;
  Json root_;
  std::vector<Json*> stack_;
  std::set<std::string> non_list_;
};

void read_plain(const PlainSource& src, BackupReader& reader) {
  // Opens the source anew on each call, so one PlainSource can be read twice with separate
  // readers, as restore() does. Parser exceptions become Unreadable, so callers have one type to
  // catch for a document that isn't proper JSON.
  auto buf = src.open();
  std::istream in(buf.get());
  try {
    Json::sax_parse(in, &reader);
  } catch (const Unreadable&) {
    throw;
  } catch (const nlohmann::json::exception&) {
    throw Unreadable("not JSON");
  }
}

// ---------------------------------------------------------------- validation

std::string id_key(const Json& v) {
  // Makes ids comparable across the ways JSON can write a number: 7 and 7.0 both give "i7", and
  // true gives "i1". The text "7" gets the prefix j and its quotes, so it doesn't match the number
  // 7. The prefixes keep the kinds from colliding.
  if (v.is_number_integer()) return "i" + std::to_string(v.get<int64_t>());
  if (v.is_number_unsigned()) return "i" + std::to_string(v.get<uint64_t>());
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (d == static_cast<double>(static_cast<int64_t>(d))) return "i" + std::to_string(static_cast<int64_t>(d));
    return "f" + fmt_real(d);
  }
  if (v.is_boolean()) return "i" + std::string(v.get<bool>() ? "1" : "0");
  return "j" + dump(v);
}

// A name is blank when it is missing, null, or text that is empty after trimming, so "  " is
// blank. A value of another kind, such as a number, counts as a name here.
bool blank_name(const Json& row) {
  if (!row.contains("name")) return true;
  const Json& n = row["name"];
  if (n.is_null()) return true;
  if (n.is_string()) return trim(n.get<std::string>()).empty();
  return false;
}

// Collects what the checks need while rows stream past; finish() gives the
// first failure in the order of the checks.
class Validator {
 public:
  void row(const std::string& table, const Json& r) {
    size_t ti = table_index(table);
    if (ti == backup_tables().size()) return;  // not a backup table: passed over
    const BackupTable& bt = backup_tables()[ti];
    // The row's position within its table, counted before the checks so that a faulty row counts
    // as well. It feeds the comparison with the declared counts and orders the broken references.
    size_t n = rows_[table]++;
    if (table == "patients") {
      // The first argument of fail() is the rank of the check: 4 for patients, 5 for treatments, 6
      // for the shape and columns of rows in general. A file with an unknown column and a nameless
      // patient is therefore reported for the patient, whichever came first in the stream.
      if (!r.is_object() || blank_name(r)) fail(4, ti, "patient without name");
      else if (!r.contains("id")) fail(4, ti, "patient without id");
    }
    if (table == "treatments") {
      if (!r.is_object() || !r.contains("patient_id") || !r.contains("cost")) {
        fail(5, ti, "bad treatment record");
      } else {
        // A boolean passes as a cost, and so does text that num() can read. The BadInput thrown
        // for other text is swallowed here because the failure is recorded just below.
        bool numeric = r["cost"].is_number() || r["cost"].is_boolean();
        if (r["cost"].is_string()) {
          try {
            num(r["cost"], "cost");
            numeric = true;
          } catch (const BadInput&) {
          }
        }
        if (!numeric) fail(5, ti, "treatment cost not numeric");
      }
    }
    if (!r.is_object()) {
      fail(6, ti, std::string("row is not an object in ") + bt.name);
      // The remaining checks need named members, so they are skipped for a row that isn't an
      // object.
      return;
    }
    std::vector<std::string> unknown;
    for (auto it = r.begin(); it != r.end(); ++it) {
      if (!column_allowed(bt, it.key())) unknown.push_back(it.key());
      else if (it.value().is_object() || it.value().is_array())
        fail(6, ti, "column " + it.key() + " in table " + bt.name + " holds a list or an object");
    }
    if (!unknown.empty()) {
      // Sorted so that the message doesn't depend on the order of members in the file: unknown
      // columns "zeta" and "alpha" in labs are reported as "alpha,zeta".
      std::sort(unknown.begin(), unknown.end());
      std::string names;
      for (const auto& u : unknown) names += (names.empty() ? "" : ",") + u;
      fail(6, ti, "unknown column(s) " + names + " in table " + bt.name);
    }
    if (r.contains("id")) ids_[table].insert(id_key(r["id"]));
    for (size_t k = 0; k < std::size(kRefs); ++k) {
      if (table != kRefs[k].table) continue;
      auto it = r.find(kRefs[k].column);
      if (it == r.end() || it->is_null()) continue;
      // References can't be judged yet, because the table they point to may come later in the
      // file. Exports write tables by name, so appointments stream before patients. Null or
      // missing references are allowed and not kept.
      refs_.push_back({k, n, *it});
    }
    if (table == "attachments" && r.contains("data_b64")) ++attachments_with_data;
  }

  // Goes from the outside in: document shape, format, version, required tables, declared counts,
  // then the row failures by rank, and broken references last. Call it once the whole document has
  // been read, since counts, ids and references are complete only then.
  Verdict finish(const BackupReader& rd) const {
    auto no = [](std::string m) { return Verdict{false, std::move(m)}; };
    if (!rd.top_is_object) return no("not an object");
    const Json& top = rd.top;
    if (!(top.contains("format") && top["format"] == BACKUP_FORMAT)) return no("wrong format");
    if (!(top.contains("version") && top["version"].is_number() && top["version"] == BACKUP_VERSION))
      return no("unsupported version");
    if (!rd.data_is_object || !top.contains("counts") || !top["counts"].is_object())
      return no("missing data/counts");
    for (const auto& t : backup_tables())
      if (t.required && !rd.list_tables.count(t.name)) return no(std::string("missing table ") + t.name);
    const Json& counts = top["counts"];
    for (const char* t : counted_tables()) {
      if (!counts.contains(t)) continue;
      auto it = rows_.find(t);
      // A table that isn't present as a list counts as zero rows. If the file declares 12 patients
      // and 11 were read, the check fails; a counted table that the file declares no number for is
      // passed over.
      size_t have = it == rows_.end() || !rd.list_tables.count(t) ? 0 : it->second;
      const Json& d = counts[t];
      bool same = d.is_number() && !d.is_boolean() && d == Json(static_cast<int64_t>(have));
      if (!same) return no(std::string("declared count mismatch for ") + t);
    }
    for (int step = 4; step <= 6; ++step)
      if (first_[step]) return no(first_[step]->second);
    // Looks through all pending references and keeps the smallest pair of reference index and row.
    // A break at (0, 5) beats one at (3, 0), so the report follows the order of kRefs and not the
    // order in which tables were streamed.
    std::optional<std::pair<std::pair<size_t, size_t>, std::string>> best;
    for (const auto& ref : refs_) {
      const BackupRef& br = kRefs[ref.k];
      auto it = ids_.find(br.ref);
      if (it != ids_.end() && it->second.count(id_key(ref.value))) continue;
      std::pair<size_t, size_t> at{ref.k, ref.row};
      if (!best || at < best->first)
        best = {at, std::string("broken foreign key: ") + br.table + "." + br.column + "=" + show(ref.value) +
                        " has no matching " + br.ref + " row"};
    }
    if (best) return no(best->second);
    return {};
  }

  int64_t attachments_with_data = 0;

 private:
  void fail(int step, size_t ti, std::string msg) {
    // Keeps one failure for each rank: that of the earliest table in backup_tables(), and within a
    // table the first one seen, because the comparison is strict.
    auto& f = first_[step];
    if (!f || ti < f->first) f = {ti, std::move(msg)};
  }
  // k is an index into kRefs and row the position in the referring table. The value is a copy,
  // since the row itself is gone once row() returns.
  struct PendingRef {
    size_t k, row;
    Json value;
  };
  std::map<std::string, size_t> rows_;
  std::map<std::string, std::set<std::string>> ids_;
  std::vector<PendingRef> refs_;
  std::optional<std::pair<size_t, std::string>> first_[8];
};

// ---------------------------------------------------------------- gathering

void write_column_value(std::string& out, const Config& cfg, sqlite3_stmt* st, int i, bool decrypt) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER:
      out += std::to_string(sqlite3_column_int64(st, i));
      break;
    case SQLITE_FLOAT:
      out += fmt_real(sqlite3_column_double(st, i));
      break;
    case SQLITE_NULL:
      out += "null";
      break;
    default: {
      // Text and blobs are taken with their byte length, so a zero byte inside doesn't cut the
      // value short. Only this branch can decrypt; numbers and nulls in an encrypted column are
      // written as they are.
      std::string s(reinterpret_cast<const char*>(sqlite3_column_blob(st, i)),
                    static_cast<size_t>(sqlite3_column_bytes(st, i)));
      dump_string(out, decrypt ? dec_field(cfg, s) : s);
    }
  }
}

}  // namespace

bool same_counts(const Json& a, const Json& b) {
  return a.is_object() && b.is_object() && canon(a) == canon(b);
}

GatherStats write_plain_backup(const Config& cfg, Conn& c, ByteSink& sink) {
  // The counts and the rows are read under the same ReadTx. They have to describe one state of the
  // database, because the validation refuses a file whose declared counts differ from its rows.
  ReadTx tx(c);
  GatherStats st;
  st.counts = table_counts(c);
  Json settings = Json::object();
  for (const char* k : backup_settings()) {
    Json v = c.scalar("SELECT value FROM settings WHERE key=?", {k});
    // Values that aren't text are turned into text, and settings that are null or absent are left
    // out. Restore skips missing settings too, so those keep their present value in the target
    // database.
    if (!v.is_null()) settings[k] = v.is_string() ? v : Json(show(v));
  }
  int64_t exported_at = now_ts();
  std::string counts_txt = canon(st.counts), settings_txt = canon(settings);

  Hmac seal(seal_key(cfg));
  // The seal covers the canonical text, whose top-level keys are sorted: counts, data,
  // exported_at, format, settings, version. The file has format, version and exported_at first, so
  // the two are fed separately here and only "data" goes to both through the TeeSink.
  // backup_seal() must arrive at exactly these bytes from the parsed object.
  seal.update("{\"counts\":" + counts_txt + ",\"data\":");
  sink.write(std::string("{\"format\":\"") + BACKUP_FORMAT + "\",\"version\":" + std::to_string(BACKUP_VERSION) +
             ",\"exported_at\":" + std::to_string(exported_at) + ",\"counts\":" + counts_txt + ",\"data\":");
  TeeSink out(sink, seal);
  // Tables and columns in sorted order: each row is written once, in the
  // canonical form the seal covers.
  std::vector<std::string> tables;
  for (const auto& t : backup_tables()) tables.push_back(t.name);
  // canon() sorts the table names, so the stream must deliver them sorted as well; the order of
  // backup_tables() would give a different seal.
  std::sort(tables.begin(), tables.end());
  out.write("{");
  bool first_table = true;
  std::string buf;
  for (const std::string& t : tables) {
    if (!first_table) out.write(",");
    first_table = false;
    buf.clear();
    dump_string(buf, t);
    buf += ":[";
    out.write(buf);
    if (c.table_exists(t)) {
      std::vector<std::string> cols = c.columns(t);
      std::vector<std::pair<std::string, int>> order;  // name, result column (-1: the file's data)
      // The column "seq" stays out of the backup; it is in no list of accepted columns, so the
      // validation would refuse rows that carry it. The column's index in the result is remembered
      // because the names are sorted afterwards while the SELECT keeps the table's own order.
      for (size_t i = 0; i < cols.size(); ++i)
        if (cols[i] != "seq") order.push_back({cols[i], static_cast<int>(i)});
      const bool att = t == "attachments";
      int stored_col = -1;
      for (size_t i = 0; i < cols.size(); ++i)
        if (cols[i] == "stored_name") stored_col = static_cast<int>(i);
      // The file's content is sorted in as if it were a column, so it appears between created_at
      // and deleted_at, where canon() would put it.
      if (att) order.push_back({"data_b64", -1});
      std::sort(order.begin(), order.end());
      std::string sel;
      for (const auto& col : cols) sel += (sel.empty() ? "" : ", ") + quote_ident(col);
      bool first_row = true;
      c.each("SELECT " + sel + " FROM " + quote_ident(t), {}, [&](sqlite3_stmt* stmt) {
        std::optional<std::string> bytes;
        if (att && stored_col >= 0 && sqlite3_column_type(stmt, stored_col) == SQLITE_TEXT) {
          std::string name(reinterpret_cast<const char*>(sqlite3_column_text(stmt, stored_col)));
          if (!name.empty()) bytes = read_attachment_bytes(cfg, name);
        }
        // A row whose file can't be read, or which names no file, is still exported but without
        // data_b64. The count lets the export answer tell the user how many were affected.
        if (att && !bytes) ++st.unread_files;
        buf.clear();
        if (!first_row) buf += ',';
        first_row = false;
        buf += '{';
        bool first_col = true;
        for (const auto& [name, i] : order) {
          if (i < 0 && !bytes) continue;
          if (!first_col) buf += ',';
          first_col = false;
          dump_string(buf, name);
          buf += ':';
          if (i >= 0) {
            write_column_value(buf, cfg, stmt, i, is_enc_column(t, name));
            continue;
          }
          ++st.attachments_with_data;
          buf += '"';
          // The text gathered so far must go out before the encoded chunks, which are written
          // directly to the sink and would otherwise overtake it.
          out.write(buf);
          buf.clear();
          // 786432 bytes is a multiple of 3, so each full chunk encodes to 1048576 characters
          // without padding. Only the last chunk can end in "=", and the joined chunks equal one
          // encoding of the whole file.
          const size_t step = 3 << 18;  // whole base64 groups
          for (size_t p = 0; p < bytes->size(); p += step)
            out.write(b64encode(std::string_view(*bytes).substr(p, step)));
          buf += '"';
        }
        buf += '}';
        out.write(buf);
      });
    }
    out.write("]");
  }
  out.write("}");
  // Closes the canonical text with the keys that sort after "data". The seal is computed over a
  // document without its own "seal" member, which is why it can be appended to the file last.
  seal.update(",\"exported_at\":" + std::to_string(exported_at) + ",\"format\":\"" + BACKUP_FORMAT +
              "\",\"settings\":" + settings_txt + ",\"version\":" + std::to_string(BACKUP_VERSION) + "}");
  sink.write(",\"settings\":" + settings_txt + ",\"seal\":\"" + to_hex(seal.final()) + "\"}");
  return st;
}

Json gather_backup(const Config& cfg, Conn& c) {
  // Holds the whole backup in memory twice for a moment, as text and as a tree, attachments
  // included. The streaming functions avoid that.
  StringSink s;
  write_plain_backup(cfg, c, s);
  return Json::parse(s.s);
}

Verdict validate_backup(const Json& obj) {
  // Replays a document that is already in memory as if BackupReader had streamed it: the flags,
  // top and list_tables are filled by hand and the rows go to the same Validator. Both ways thus
  // share finish(); a new field that finish() reads must be set here too.
  BackupReader rd;
  Validator v;
  if (obj.is_object()) {
    rd.top_is_object = true;
    for (auto it = obj.begin(); it != obj.end(); ++it)
      if (it.key() != "data") rd.top[it.key()] = it.value();
    if (obj.contains("data") && obj["data"].is_object()) {
      rd.data_is_object = true;
      for (auto t = obj["data"].begin(); t != obj["data"].end(); ++t) {
        if (!t.value().is_array()) continue;
        rd.list_tables.insert(t.key());
        for (const auto& r : t.value()) v.row(t.key(), r);
      }
    }
  }
  return v.finish(rd);
}

std::string backup_seal(const Config& cfg, const Json& obj) {
  Json copy = obj;
  if (copy.is_object()) {
    // The seal can't cover itself, and a password sent along in the same object isn't part of the
    // backup. Another member added after sealing would change the canonical text and break the
    // match.
    copy.erase("seal");
    copy.erase("password");
  }
  return to_hex(hmac_sha256(seal_key(cfg), canon(copy)));
}

bool backup_seal_ok(const Config& cfg, const Json& obj) {
  // Whatever goes wrong, including an exception while the seal is computed, counts as a seal that
  // doesn't match.
  try {
    if (!obj.is_object() || !obj.contains("seal") || !obj["seal"].is_string()) return false;
    return ct_equal(obj["seal"].get<std::string>(), backup_seal(cfg, obj));
  } catch (...) {
    return false;
  }
}

GatherStats write_encrypted_backup(const Config& cfg, Conn& c, const std::string& path,
                                   const std::string& password, bool durable) {
  GatherStats st;
  // The statistics are filled by the callback while the envelope is being written, so they are
  // complete only when write_envelope() has returned.
  write_envelope(path, password, false, [&](ByteSink& s) { st = write_plain_backup(cfg, c, s); }, durable);
  return st;
}

FileCheck check_backup_file(const std::string& path, const std::string& password) {
  FileCheck fc;
  try {
    Envelope e = scan_envelope(path);
    if (!e.is_object) throw Unreadable("not an object");
    PlainSource src{path, sealed_of(path, e.small, e.data, password)};
    // The tag is checked over the sealed data before a single row is parsed, so a wrong password
    // or an altered file ends here and never reaches the validator.
    check_tag(*src.sealed);
    BackupReader rd;
    Validator v;
    rd.on_row = [&](const std::string& t, Json&& r) { v.row(t, r); };
    read_plain(src, rd);
    Verdict verdict = v.finish(rd);
    // These are the counts the file declares. They are handed back even when the checks fail, in
    // which case the stage is "invalid" with a message; problems with the envelope, the decryption
    // or the JSON give "unreadable" without one.
    fc.counts = rd.top.value("counts", Json());
    fc.attachments_with_data = v.attachments_with_data;
    if (!verdict.ok) {
      fc.stage = FileCheck::invalid;
      fc.message = verdict.message;
    }
  } catch (const Unreadable&) {
    fc.stage = FileCheck::unreadable;
  } catch (const CryptoError&) {
    fc.stage = FileCheck::unreadable;
  } catch (const JsonRefused&) {
    fc.stage = FileCheck::unreadable;
  }
  return fc;
}

// ====================================================================== routes

namespace {

// Answered with its status and message (and extra members).
struct RouteFail : std::runtime_error {
  // guarded() turns this into the answer: the status, the message under "error", and the members
  // of extra beside it.
  int status;
  Json extra;
  RouteFail(int s, const std::string& m, Json x = Json::object()) : std::runtime_error(m), status(s), extra(std::move(x)) {}
};

std::string tmp_dir(const Config& cfg) {
  fs::path d = platform::fs_path(cfg.data_dir) / "tmp";
  std::error_code ec;
  // A failure is not reported at this point; it shows up when the caller writes its file into the
  // folder. init_backup() deletes the folder at start, so nothing lasting may be kept in it.
  fs::create_directories(d, ec);
  return platform::utf8_path(d);
}

void remove_quietly(const std::string& path) {
  std::error_code ec;
  fs::remove_all(platform::fs_path(path), ec);
}

// Ties the file to the scope, so it goes away on normal return and on exceptions alike. An empty
// path owns nothing.
struct TempFile {
  std::string path;
  ~TempFile() {
    if (!path.empty()) remove_quietly(path);
  }
};

// "<prefix>YYYYmmdd-HHMMSS.enc.json" in the backups folder; a second file of
// the same second gets a number rather than replacing the first.
std::string safety_name(const Config& cfg, const std::string& prefix) {
  std::tm tm = platform::local_tm(now_ts());
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  std::string name = prefix + stamp + ".enc.json";
  // The second file of one second becomes "pre-import-20261101-093000-2.enc.json", the third ends
  // in "-3". Testing and then writing isn't atomic, but the callers hold the immediate write
  // transaction, so two imports on the same database don't pick a name at the same time.
  for (int n = 2; fs::exists(platform::fs_path(platform::join_path(cfg.backup_dir, name))); ++n)
    name = prefix + stamp + "-" + std::to_string(n) + ".enc.json";
  return name;
}

// Writes the pre-import copy of the current data; returns its name and the
// counts it holds. With verify, reads it back and checks it first.
std::string write_safety_copy(const Config& cfg, Conn& c, const std::string& prefix, bool verify,
                              Json* counts_out) {
  std::error_code ec;
  fs::create_directories(platform::fs_path(cfg.backup_dir), ec);
  std::string name = safety_name(cfg, prefix);
  std::string path = platform::join_path(cfg.backup_dir, name);
  std::string pw = preimport_password(cfg);
  GatherStats st;
  // The caller has already begun its write transaction and not yet changed anything, so the copy
  // holds exactly the data that is about to be changed.
  write_envelope(path, pw, true, [&](ByteSink& s) { st = write_plain_backup(cfg, c, s); }, true);
  if (counts_out) *counts_out = st.counts;
  if (!verify) return name;
  try {
    Envelope e = scan_envelope(path);
    // Unlike a file checked by check_backup_file(), the sealed part of this kind of envelope is in
    // enc and enc_data, and the password is the derived one.
    PlainSource src{path, sealed_of(path, e.enc, e.enc_data, pw)};
    check_tag(*src.sealed);
    BackupReader rd;
    Validator v;
    rd.on_row = [&](const std::string& t, Json&& r) { v.row(t, r); };
    read_plain(src, rd);
    Verdict verdict = v.finish(rd);
    if (!verdict.ok) {
      remove_quietly(path);
      throw RouteFail(500, "pre-import backup verification failed: " + verdict.message);
    }
    // Compares the counts read back from disk with the live tables. Both belong to the same open
    // write transaction, so a difference means the copy is wrong and not that someone saved a
    // record meanwhile. A copy that fails is deleted, so no bad file is left for someone to rely
    // on.
    if (!same_counts(rd.top.value("counts", Json()), table_counts(c))) {
      remove_quietly(path);
      throw RouteFail(500, "pre-import backup round-trip verification failed");
    }
  } catch (const Unreadable&) {
    remove_quietly(path);
    throw RouteFail(500, "pre-import backup round-trip verification failed");
  } catch (const CryptoError&) {
    remove_quietly(path);
    throw RouteFail(500, "pre-import backup round-trip verification failed");
  }
  return name;
}

// Binds a backup value: booleans as 0/1, null as NULL, text and numbers as
// they are (lists and objects were refused by the validation).
Json bind_value(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_object() || v.is_array()) throw std::runtime_error("a list or an object cannot be stored");
  return v;
}

// Inserts the rows of a checked backup as they stream past.
class Applier {
 public:
  Applier(const Config& cfg, Conn& c, std::string staging) : cfg_(cfg), c_(c), staging_(std::move(staging)) {}

  void row(const std::string& table, Json&& r) {
    const BackupTable* bt = backup_table(table);
    if (!bt) return;
    Local& loc = local(table);
    // A backup table that this database doesn't have isn't an error: its rows are counted by table
    // and listed under "not_restored" in the answer.
    if (!loc.exists) {
      ++not_restored[table];
      return;
    }
    std::string cols, marks;
    Params p;
    auto add = [&](const std::string& col, Json v) {
      // A column the backup format knows but this database lacks is dropped without notice, so the
      // rest of the row can still be stored.
      if (!loc.cols.count(col)) return;
      cols += (cols.empty() ? "" : ", ") + quote_ident(col);
      marks += marks.empty() ? "?" : ", ?";
      p.push_back(std::move(v));
    };
    if (table == "attachments") {
      // The stored_name in the backup is never used; each attachment row gets a new random one.
      // Restored files therefore don't overwrite those already in the files folder, which a
      // rollback still needs.
      std::string name = "att_" + random_hex(16) + ".bin";
      if (r.contains("data_b64")) {
        auto bytes = r["data_b64"].is_string() ? b64decode(r["data_b64"].get<std::string>()) : std::nullopt;
        if (!bytes) throw std::runtime_error("attachment " + show(r.value("id", Json())) + ": data is not base64");
        std::string path = platform::join_path(staging_, name);
        // The content is encrypted with the local key and written to the staging folder only. The
        // size is then taken from the decoded bytes, whatever the file claimed, and data_b64 is
        // removed because the table has no such column.
        platform_write(path, encrypt_file_blob(cfg_, *bytes));
        staged.push_back(name);
        r["size"] = static_cast<int64_t>(bytes->size());
        r.erase("data_b64");
      }
      r["stored_name"] = name;
      std::string fname = r.contains("filename") && r["filename"].is_string() ? r["filename"].get<std::string>() : "";
      r["filename"] = clean_filename(fname);
    }
    for (auto it = r.begin(); it != r.end(); ++it) {
      if (!column_allowed(*bt, it.key()) || it.key() == "data_b64") continue;
      Json v = bind_value(it.value());
      // Counterpart of the decryption in write_column_value(). Nulls and numbers in these columns
      // are stored unchanged.
      if (is_enc_column(table, it.key()) && v.is_string()) v = enc_field(cfg_, v);
      add(it.key(), std::move(v));
    }
    // An INSERT with an empty column list is not valid SQL. Storing a row of defaults keeps the
    // number of rows equal to the declared count.
    if (cols.empty()) {
      c_.exec("INSERT INTO " + quote_ident(table) + " DEFAULT VALUES");
      return;
    }
    c_.exec("INSERT INTO " + quote_ident(table) + " (" + cols + ") VALUES (" + marks + ")", p);
  }

  // Names of files waiting in the staging folder; restore() moves them into place after the
  // commit.
  std::vector<std::string> staged;
  std::map<std::string, int64_t> not_restored;

 private:
  struct Local {
    bool exists = false;
    std::set<std::string> cols;
  };
  // Looks a table up once and keeps the answer for its later rows. The reference stays valid when
  // further tables are added, because std::map doesn't move its elements.
  Local& local(const std::string& t) {
    auto it = locals_.find(t);
    if (it != locals_.end()) return it->second;
    Local l;
    l.exists = c_.table_exists(t);
    for (const auto& col : c_.columns(t)) l.cols.insert(col);
    return locals_[t] = l;
  }
  static void platform_write(const std::string& path, const std::string& data) {
    std::ofstream f(platform::fs_path(path), std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
    // Closed before the test so that an error while the last buffered bytes are flushed is noticed
    // too.
    f.close();
    if (!f) throw std::runtime_error("cannot write " + path);
  }
  const Config& cfg_;
  Conn& c_;
  std::string staging_;
  std::map<std::string, Local> locals_;
};

// ---------------------------------------------------------------- dated backups

std::string merge_dated(Core& core, H& h, Conn& c, const Json& user, const Json& obj) {
  (void)h;
  auto reject = [] { return RouteFail(400, "backup rejected: bad dated backup file"); };
  if (!(obj.contains("version") && obj["version"].is_number() && obj["version"] == 1)) throw reject();
  if (!obj.contains("rows") || !obj["rows"].is_array()) throw reject();
  if (obj.contains("files") && !obj["files"].is_object()) throw reject();
  // All rows are looked at before the transaction begins, so one bad row refuses the whole file
  // with nothing changed. A row needs a table that is in the backup list and is also a sync table,
  // and a uid that isn't empty; the same message covers each of these cases.
  for (const auto& r : obj["rows"]) {
    bool ok = r.is_object() && r.contains("t") && r["t"].is_string() && backup_table(r["t"].get<std::string>()) &&
              sync_table(r["t"].get<std::string>()) && r.contains("uid") && r["uid"].is_string() &&
              !r["uid"].get<std::string>().empty();
    if (!ok) throw RouteFail(400, "backup rejected: unknown table in dated backup");
  }
  const Config& cfg = core.cfg;
  c.begin_immediate();
  // Written without reading it back, unlike the copy in restore(): a merge applies changes on top
  // of the data and doesn't empty the tables first.
  std::string safety = write_safety_copy(cfg, c, "pre-import-", false, nullptr);
  Json before = table_counts(c);
  Json stats;
  int64_t files = 0;
  try {
    ApplyStats s = apply_changes(cfg, c, obj["rows"]);
    stats = s.json();
    if (obj.contains("files")) {
      for (auto it = obj["files"].begin(); it != obj["files"].end(); ++it) {
        // Entries that aren't text or don't decode are passed over, and only files that
        // store_file() accepts are counted, so "files" in the answer can be lower than the number
        // in the backup.
        if (!it.value().is_string()) continue;
        auto bytes = b64decode(it.value().get<std::string>());
        if (bytes && store_file(cfg, c, it.key(), *bytes)) ++files;
      }
    }
    Json detail = Json::object();
    detail["from"] = obj.value("from", Json());
    detail["to"] = obj.value("to", Json());
    detail["stats"] = stats;
    // Written before the commit, so the audit entry and the merged rows appear together or not at
    // all.
    audit(c, &user, "backup_import_partial", "backup", "", dump(detail));
    c.commit();
  } catch (const std::exception& e) {
    c.rollback();
    throw RouteFail(500, std::string("merge failed, nothing changed: ") + e.what());
  }
  Json r = Json::object();
  r["ok"] = true;
  r["merged"] = true;
  r["from"] = obj.value("from", Json());
  r["to"] = obj.value("to", Json());
  r["stats"] = stats;
  r["files"] = files;
  r["before"] = before;
  r["after"] = table_counts(c);
  r["pre_import_backup"] = safety;
  h.send_json(200, r);
  return safety;
}

// ---------------------------------------------------------------- restore

void restore(Core& core, H& h, Conn& c, const Json& user) {
  const Config& cfg = core.cfg;
  if (h.body_file.empty()) throw BadInput("request body must be a valid JSON object");
  const std::string path = h.body_file;
  Envelope env;
  try {
    env = scan_envelope(path);
  } catch (const Unreadable&) {
    throw BadInput("request body must be a valid JSON object");
  } catch (const JsonRefused&) {
    throw BadInput("request body must be a valid JSON object");
  }
  if (!env.is_object) throw BadInput("request body must be a JSON object");
  const Json fmt = env.small.value("format", Json());
  // An empty sealed member means the body is read as plain JSON. The branches below fill it for
  // the two encrypted forms, and each sets the one message used when its tag check or a later
  // parse fails.
  PlainSource src{path, std::nullopt};
  std::string fail_msg;
  if (fmt == BACKUP_FORMAT_PREIMPORT) {
    fail_msg = "pre-import backup decryption failed (different installation?)";
    try {
      // No password is needed from the user here, since it follows from this installation's field
      // key.
      src.sealed = sealed_of(path, env.enc, env.enc_data, preimport_password(cfg));
      check_tag(*src.sealed);
    } catch (const Unreadable&) {
      throw RouteFail(400, fail_msg);
    } catch (const CryptoError&) {
      throw RouteFail(400, fail_msg);
    }
  } else if (fmt == BACKUP_FORMAT_ENCRYPTED) {
    fail_msg = "decryption failed: wrong password or corrupted file";
    std::string pw = env.small.contains("password") && env.small["password"].is_string()
                         ? env.small["password"].get<std::string>()
                         : "";
    try {
      src.sealed = sealed_of(path, env.small, env.data, pw);
      check_tag(*src.sealed);
    } catch (const Unreadable&) {
      throw RouteFail(400, fail_msg);
    } catch (const CryptoError&) {
      throw RouteFail(400, fail_msg);
    }
  } else {
    fail_msg = "request body must be a valid JSON object";
  }

  // First reading: the checks (or the dated form, built whole).
  BackupReader rd;
  // This pass only validates and writes nothing to the database. Rows are judged one by one and
  // dropped, so a large backup isn't held in memory; the price is a second reading for the
  // inserts.
  Validator v;
  rd.on_row = [&](const std::string& t, Json&& r) { v.row(t, r); };
  try {
    read_plain(src, rd);
  } catch (const Unreadable&) {
    throw RouteFail(400, fail_msg);
  }
  // A dated backup has no "data" object, so its rows and files were built whole into top. The
  // validator has nothing to say about it, and merge_dated() makes its own checks. The object test
  // comes first because value() throws on other JSON types.
  if (rd.top_is_object && rd.top.value("format", Json()) == BACKUP_FORMAT_PARTIAL) {
    merge_dated(core, h, c, user, rd.top);
    return;
  }
  Verdict verdict = v.finish(rd);
  if (!verdict.ok) throw RouteFail(400, "backup rejected: " + verdict.message);

  // The safety copy and the replacement share one write transaction.
  c.begin_immediate();
  Json before;
  std::string safety = write_safety_copy(cfg, c, "pre-import-", true, &before);
  // The staging folder lies inside the files folder so that the later renames normally stay on one
  // volume, where a rename moves a file without copying it; fs::rename fails between file systems.
  std::string staging = platform::join_path(cfg.files_dir, ".restore-" + random_hex(6));
  Applier ap(cfg, c, staging);
  try {
    fs::create_directories(platform::fs_path(staging));
    // Moves the foreign key checks to the commit, because rows arrive in file order and
    // appointments come before the patients they point to. SQLite switches this off again at the
    // end of the transaction, so it must be set after begin_immediate().
    c.exec_script("PRAGMA defer_foreign_keys=ON");
    const auto& tables = backup_tables();
    // Runs backwards through the list, so patients, which stands first and is referred to by many
    // tables, is emptied last.
    for (auto it = tables.rbegin(); it != tables.rend(); ++it)
      if (c.table_exists(it->name)) c.exec("DELETE FROM " + quote_ident(it->name));
    BackupReader rd2;
    rd2.on_row = [&](const std::string& t, Json&& r) { ap.row(t, std::move(r)); };
    read_plain(src, rd2);
    // Only the settings named in backup_settings() are taken over, and null, list or object values
    // are skipped. They are part of the same transaction as the rows.
    const Json settings = rd2.top.value("settings", Json::object());
    if (settings.is_object())
      for (const char* k : backup_settings())
        if (settings.contains(k) && !settings[k].is_null() && !settings[k].is_object() && !settings[k].is_array())
          set_setting(c, k, settings[k].is_string() ? settings[k].get<std::string>() : show(settings[k]));
    c.commit();
  } catch (const std::exception& e) {
    // A rollback that fails must not hide the error that caused it, so its own exception is
    // swallowed. The answer names the copy written before, and the staged files are discarded
    // because no committed row refers to them.
    try {
      c.rollback();
    } catch (...) {
    }
    remove_quietly(staging);
    throw RouteFail(500, std::string("import failed, rolled back: ") + e.what(),
                    Json{{"pre_import_backup", safety}});
  }
  Json rename_failed = Json::array();
  for (const auto& name : ap.staged) {
    std::error_code ec;
    // Files move only after the commit: had they moved earlier, a rollback would leave files that
    // no row names. From here on nothing is undone; a rename that fails is reported by name. Files
    // belonging to the replaced rows are not deleted here.
    fs::rename(platform::fs_path(platform::join_path(staging, name)),
               platform::fs_path(platform::join_path(cfg.files_dir, name)), ec);
    if (ec) rename_failed.push_back(name);
  }
  remove_quietly(staging);
  Json after = table_counts(c);
  Json declared = rd.top.value("counts", Json::object());
  Json mismatch = Json::object();
  for (const char* t : counted_tables())
    if (declared.contains(t) && declared[t] != after[t]) mismatch[t] = Json::array({declared[t], after[t]});
  Json detail = Json::object();
  detail["before"] = before;
  detail["after"] = after;
  audit(c, &user, "backup_import", "backup", "", dump(detail));
  c.commit();
  Json r = Json::object();
  if (!mismatch.empty()) {
    r["error"] = "count mismatch after import";
    r["mismatch"] = mismatch;
    r["pre_import_backup"] = safety;
    if (!rename_failed.empty()) r["rename_failed"] = rename_failed;
    h.send_json(500, r);
    return;
  }
  r["ok"] = true;
  r["before"] = before;
  r["declared"] = declared;
  r["after"] = after;
  r["pre_import_backup"] = safety;
  if (!rename_failed.empty()) r["rename_failed"] = rename_failed;
  if (!ap.not_restored.empty()) r["not_restored"] = ap.not_restored;
  h.send_json(200, r);
}

// ---------------------------------------------------------------- export

const char* kPasswordMsg = "a backup password of at least 6 characters is required (backups are always encrypted)";

// Missing, null and blank text all mean that no date was given; something other than text is
// refused. The form of the date is checked by the caller.
std::optional<std::string> date_member(const Json& body, const char* k) {
  if (!body.contains(k) || body[k].is_null()) return std::nullopt;
  if (!body[k].is_string()) throw BadInput("dates must look like 2026-11-01");
  std::string s = trim(body[k].get<std::string>());
  if (s.empty()) return std::nullopt;
  return s;
}

void export_backup(Core& core, H& h, Conn& c, const Json& user, const Json& body) {
  const Config& cfg = core.cfg;
  std::string pw = body.contains("password") && body["password"].is_string() ? body["password"].get<std::string>() : "";
  if (cp_len(pw) < 6) throw BadInput(kPasswordMsg);
  auto from = date_member(body, "from"), to = date_member(body, "to");
  TempFile out{platform::join_path(tmp_dir(cfg), "export-" + random_hex(8) + ".json")};
  int64_t unread = 0;
  if (from || to) {
    // With only one of the two dates given, it serves as both ends, so the export covers that
    // single day. The fixed substr positions below depend on valid_date() having passed.
    std::string d0 = from ? *from : *to, d1 = to ? *to : *from;
    if (!valid_date(d0) || !valid_date(d1)) throw BadInput("dates must look like 2026-11-01");
    LocalDate a{std::stoi(d0.substr(0, 4)), std::stoi(d0.substr(5, 2)), std::stoi(d0.substr(8, 2))};
    LocalDate b{std::stoi(d1.substr(0, 4)), std::stoi(d1.substr(5, 2)), std::stoi(d1.substr(8, 2))};
    int64_t start = local_midnight(a.year, a.month, a.day) * 1000;
    // The range is in milliseconds and runs to 86400 seconds after the last day's midnight, so
    // that day is included. From 2 November to 1 November, without a clock change, end equals
    // start, and that is refused below.
    int64_t end = (local_midnight(b.year, b.month, b.day) + 86400) * 1000;
    if (end <= start) throw BadInput("the start date is after the end date");
    // Only the backup's own tables: a dated backup must merge anywhere.
    std::vector<std::string> tables;
    for (const auto& t : backup_tables())
      if (sync_table(t.name)) tables.push_back(t.name);
    RangeExport rx = export_range(cfg, c, start, end, tables);
    Json counts = Json::object();
    // Counts the rows by table for the file's "counts" member. merge_dated() doesn't read it, so
    // it is information for whoever opens the file.
    for (const auto& r : rx.rows) {
      std::string t = r.value("t", "");
      counts[t] = counts.value(t, int64_t{0}) + 1;
    }
    Json obj = Json::object();
    obj["format"] = BACKUP_FORMAT_PARTIAL;
    obj["version"] = 1;
    obj["from"] = d0;
    obj["to"] = d1;
    obj["exported_at"] = now_ts();
    obj["counts"] = counts;
    obj["rows"] = rx.rows;
    obj["files"] = rx.files;
    std::string text = dump(obj);
    // The tree is released once its text exists, so that both aren't held in memory while the
    // envelope is written.
    obj = Json();
    write_envelope(out.path, pw, false, [&](ByteSink& s) { s.write(text); }, false);
    audit(c, &user, "backup_export_partial", "backup", "",
          d0 + ".." + d1 + " " + std::to_string(rx.rows.size()) + " rows");
    c.commit();
  } else {
    GatherStats st = write_encrypted_backup(cfg, c, out.path, pw, false);
    // Stored once the encrypted file exists.
    set_setting(c, "last_backup_at", std::to_string(now_ts()));
    c.commit();
    unread = st.unread_files;
  }
  // Attachment files that could not be read are named by count, never left
  // out silently.
  std::string extra = "X-Odonix-Unread-Files: " + std::to_string(unread) + "\r\n";
  h.send_file(200, "application/json; charset=utf-8", out.path, extra);
}

// ---------------------------------------------------------------- legacy import

const std::map<std::string, std::string>& legacy_types() {
  // Maps the Arabic treatment labels of the legacy file to the type codes used here.
  // legacy_import() keeps a label that isn't listed as it stands.
  static const std::map<std::string, std::string> m = {
      {"كشف", "checkup"},          {"حشو عادي", "filling"},     {"حشو عصب", "filling_root"},
      {"علاج جذور", "root"},       {"خلع", "extract"},          {"تركيبة / طربوش", "crown"},
      {"زراعة", "implant"},         {"تنظيف وتلميع", "clean"},   {"تقويم", "ortho"},
      {"تبييض", "whiten"},          {"أخرى", "other"}};
  return m;
}

// The result is always text: missing and null become empty, numbers and booleans are written out.
// A list or an object raises BadInput, which ends the import with a rollback when it happens
// inside the transaction.
Json legacy_text(const Json& o, const char* k) {
  if (!o.contains(k) || o[k].is_null()) return "";
  if (o[k].is_string()) return o[k];
  if (o[k].is_object() || o[k].is_array()) throw BadInput(std::string("legacy file rejected: bad value of ") + k);
  return show(o[k]);
}

void legacy_import(Core& core, H& h, Conn& c, const Json& user, const Json& body) {
  const Config& cfg = core.cfg;
  auto reject = [](const char* m) { return RouteFail(400, std::string("legacy file rejected: ") + m); };
  if (!body.contains("patients") || !body["patients"].is_array() || !body.contains("treatments") ||
      !body["treatments"].is_array())
    throw reject("missing patients/treatments arrays");
  // Checks all patients before the transaction begins, so a bad record is refused without a
  // pre-migration copy being written. Appointments are optional; if they are missing or not a
  // list, none are imported.
  for (const auto& p : body["patients"])
    if (!p.is_object() || blank_name(p) || !p.contains("id")) throw reject("bad patient record");
  const Json appts = body.contains("appointments") && body["appointments"].is_array() ? body["appointments"] : Json::array();
  c.begin_immediate();
  Json before;
  std::string safety = write_safety_copy(cfg, c, "pre-migration-", false, &before);
  Json src = Json::object();
  src["patients"] = body["patients"].size();
  src["appointments"] = appts.size();
  src["treatments"] = body["treatments"].size();
  int64_t np = 0, na = 0, nt = 0, npay = 0;
  int64_t now = now_ts();
  try {
    // From the legacy id to the id given by this database. Keys go through id_key(), so a
    // patientId of 5.0 finds patient 5 but the text "5" doesn't. If two patients share a legacy
    // id, the later one receives the appointments and treatments.
    std::map<std::string, int64_t> ids;
    for (const auto& p : body["patients"]) {
      Json g = legacy_text(p, "gender");
      if (g == "ذكر") g = "m";
      else if (g == "أنثى") g = "f";
      // Legacy data adds rows and never replaces existing ones. The history, allergies and notes
      // are plain text in the file and have to be encrypted here, as this insert doesn't go
      // through Applier.
      c.exec("INSERT INTO patients (name, phone, age, gender, history, allergies, notes, created_at, updated_at) "
             "VALUES (?,?,?,?,?,?,?,?,?)",
             {legacy_text(p, "name"), legacy_text(p, "phone"), bind_value(p.value("age", Json())), g,
              enc_field(cfg, legacy_text(p, "history")), enc_field(cfg, legacy_text(p, "allergies")),
              enc_field(cfg, legacy_text(p, "notes")), now, now});
      int64_t id = c.last_id();
      ++np;
      ids[id_key(p["id"])] = id;
      if (p.contains("teeth") && p["teeth"].is_object()) {
        for (auto t = p["teeth"].begin(); t != p["teeth"].end(); ++t) {
          Json status = t.value().is_string() ? t.value() : Json(show(t.value()));
          c.exec("INSERT INTO teeth (patient_id, tooth, status, surfaces, updated_at) VALUES (?,?,?,'[]',?) "
                 "ON CONFLICT(patient_id, tooth) DO UPDATE SET status=excluded.status, updated_at=excluded.updated_at",
                 {id, t.key(), status, now});
        }
      }
    }
    // Appointments and treatments whose patient isn't in the file are skipped without an error.
    // They show as the difference between "source_counts" and "added" in the answer.
    auto patient_of = [&](const Json& row) -> std::optional<int64_t> {
      if (!row.is_object() || !row.contains("patientId")) return std::nullopt;
      auto it = ids.find(id_key(row["patientId"]));
      if (it == ids.end()) return std::nullopt;
      return it->second;
    };
    for (const auto& a : appts) {
      auto pid = patient_of(a);
      if (!pid) continue;
      Json st = legacy_text(a, "status");
      // The two known Arabic words become "done" and "cancelled"; everything else, an empty status
      // included, becomes "upcoming".
      st = st == "تم" ? "done" : st == "ملغي" ? "cancelled" : "upcoming";
      c.exec("INSERT INTO appointments (patient_id, date, time, reason, status, created_at) VALUES (?,?,?,?,?,?)",
             {*pid, legacy_text(a, "date"), legacy_text(a, "time"), legacy_text(a, "reason"), st, now});
      ++na;
    }
    for (const auto& t : body["treatments"]) {
      auto pid = patient_of(t);
      if (!pid) continue;
      Json type = legacy_text(t, "type");
      auto m = legacy_types().find(type.get<std::string>());
      if (m != legacy_types().end()) type = m->second;
      Json costv = t.value("cost", Json());
      // A cost of blank text counts as 0 instead of going to num().
      double cost = costv.is_string() && trim(costv.get<std::string>()).empty() ? 0 : num(costv, "cost", 0);
      Json date = legacy_text(t, "date");
      c.exec("INSERT INTO treatments (patient_id, tooth, type, cost, date, notes, created_at) VALUES (?,?,?,?,?,?,?)",
             {*pid, legacy_text(t, "tooth"), type, cost, date, legacy_text(t, "notes"), now});
      int64_t tid = c.last_id();
      ++nt;
      double paid = num(t.value("paid", Json()), "paid", 0);
      // The legacy file keeps the paid sum inside the treatment, while here it becomes a payment
      // of its own. A treatment with cost 500 and paid 200 gives one treatment row and one cash
      // payment of 200 linked to it, with the same date.
      if (paid > 0) {
        c.exec("INSERT INTO payments (patient_id, treatment_id, amount, method, date, created_at) VALUES (?,?,?,?,?,?)",
               {*pid, tid, paid, "cash", date, now});
        ++npay;
      }
    }
    if (body.contains("settings") && body["settings"].is_object())
      for (const char* k : {"clinic", "doctor"}) {
        Json v = legacy_text(body["settings"], k);
        if (!v.get<std::string>().empty()) set_setting(c, k, v.get<std::string>());
      }
    c.commit();
  } catch (const BadInput&) {
    // Bad input is passed on unchanged so that its own message reaches the user; other errors are
    // wrapped below as a failed migration with status 500.
    c.rollback();
    throw;
  } catch (const std::exception& e) {
    c.rollback();
    throw RouteFail(500, std::string("migration failed, rolled back: ") + e.what());
  }
  Json added = Json::object();
  added["patients"] = np;
  added["appointments"] = na;
  added["treatments"] = nt;
  added["payments"] = npay;
  Json after = table_counts(c);
  bool verified = true;
  // The growth of each table must equal the rows inserted: 40 patients before and 12 added must
  // give 52. The rows are already committed, so a mismatch only sets "ok" and "verified" to false,
  // and the status stays 200.
  for (auto it = added.begin(); it != added.end(); ++it)
    if (after[it.key()].get<int64_t>() - before[it.key()].get<int64_t>() != it.value().get<int64_t>()) verified = false;
  Json detail = Json::object();
  detail["src"] = src;
  detail["added"] = added;
  audit(c, &user, "migrate_legacy", "migration", "", dump(detail));
  c.commit();
  Json r = Json::object();
  r["ok"] = verified;
  r["source_counts"] = src;
  r["before"] = before;
  r["added"] = added;
  r["after"] = after;
  r["verified"] = verified;
  r["pre_migration_backup"] = safety;
  r["note"] = "source file was NOT deleted";
  h.send_json(200, r);
}

template <class F>
void guarded(H& h, F&& f) {
  // Handles RouteFail alone. BadInput and other exceptions pass through to whatever calls the
  // route.
  try {
    f();
  } catch (const RouteFail& e) {
    Json r = Json::object();
    r["error"] = e.what();
    for (auto it = e.extra.begin(); it != e.extra.end(); ++it) r[it.key()] = it.value();
    h.send_json(e.status, r);
  }
}

}  // namespace

void init_backup(Core& core) {
  // Leftovers of uploads and exports cut short by a stop.
  remove_quietly(platform::utf8_path(platform::fs_path(core.cfg.data_dir) / "tmp"));
  // restore() reads the upload from h.body_file, so its route has to keep BodyClass::file. Export
  // and the legacy import take the parsed body from the call instead. Each handler is wrapped in
  // guarded(), without which a RouteFail would lose its status and extra members.
  core.add_routes({"backup",
                   Miss::unknown,
                   {
                       // The upload is streamed to disk once the right is checked.
                       {"POST", "", "backup.admin", BodyClass::file,
                        [&core](H& h, Conn& c, const ApiCall& a) { guarded(h, [&] { restore(core, h, c, a.user); }); }},
                       {"GET",
                        "",
                        "backup.admin",
                        BodyClass::none,
                        nullptr,
                        {405, "unencrypted backup export was removed - use POST /api/backup/export with a password"}},
                       {"*", "", "backup.admin", BodyClass::big, nullptr},
                       {"POST", "export", "backup.admin", BodyClass::big,
                        [&core](H& h, Conn& c, const ApiCall& a) {
                          guarded(h, [&] { export_backup(core, h, c, a.user, a.body); });
                        }},
                       {"POST", "export/*", kPublic, BodyClass::big, nullptr, {404, "unknown endpoint"}},
                   }});
  core.add_routes({"migrate",
                   Miss::unknown,
                   {
                       {"POST", "legacy", "backup.admin", BodyClass::big,
                        [&core](H& h, Conn& c, const ApiCall& a) {
                          guarded(h, [&] { legacy_import(core, h, c, a.user, a.body); });
                        }},
                       {"POST", "legacy/*", kPublic, BodyClass::big, nullptr},
                   }});
}

}  // namespace odx
