/*
 * Serves the patient records: list and search, reading one, registering, editing and soft
 * deletion, plus helpers that other records use to check or present a patient. Columns named in
 * SENS_FIELDS pass through enc_field on the way in and dec_field on the way out, and a user
 * without patients.medical gets them blank. The writing handlers refuse bad input first, then
 * write the row and its audit entry before one commit. Deletion only stamps deleted_at, so find
 * still returns such rows and its callers decide who may see them.
 */
#include "clinic/patients.hpp"

#include <algorithm>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/fields.hpp"
#include "core/rowjson.hpp"
#include "core/schema.hpp"
#include "core/text.hpp"
#include "security/access.hpp"
#include "security/fieldcrypt.hpp"

namespace odx {

namespace {

// Fields a client may send on create and edit, in column order.
const char* const kFields[] = {"name",      "phone",   "age",         "dob",         "gender",
                               "address",   "email",   "file_no",     "source",      "room",
                               "history",   "allergies", "chronic",   "medications", "dental_history",
                               "notes"};

bool is_sensitive(const std::string& k) {
  return std::find_if(SENS_FIELDS.begin(), SENS_FIELDS.end(), [&](const char* s) { return k == s; }) !=
         SENS_FIELDS.end();
}

// A patient field as stored text: the edit form sends the age as a number.
std::string field_text(const Json& v, const char* key) {
  // Null counts as blank text and a number becomes its printed form; a boolean, list or object is
  // refused by name rather than stored as JSON text.
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return show(v);
  throw BadInput(std::string(key) + " must be text");
}

// LIKE pattern matching q anywhere, with q's own % and _ matching themselves.
std::string contains_pattern(const std::string& q) {
  // The backslash is escaped along with % and _, because it is the ESCAPE character of the query
  // in list. A search for 50% becomes %50\%%, where the middle % is literal and the outer two are
  // wildcards.
  std::string p = "%";
  for (char ch : q) {
    if (ch == '%' || ch == '_' || ch == '\\') p += '\\';
    p += ch;
  }
  return p + "%";
}

void list(Core& core, H& h, Conn& c, const Json& user, const QueryMap& query) {
  auto qv = [&](const char* k) {
    auto it = query.find(k);
    return it == query.end() ? std::string() : it->second.front();
  };
  // Asking for deleted rows without trash.restore is not an error: the flag is ignored and the
  // live rows are answered.
  bool with_deleted = qv("include_deleted") == "1" && has_perm(user, "trash.restore");
  std::string q = qv("q");
  std::string sql = "SELECT * FROM patients WHERE 1=1";
  Params p;
  if (!with_deleted) sql += " AND deleted_at IS NULL";
  if (!q.empty()) {
    // The three ?1 share one bound value, so the pattern is pushed once; with a blank q nothing is
    // bound at all.
    sql += " AND (name LIKE ?1 ESCAPE '\\' OR phone LIKE ?1 ESCAPE '\\' OR file_no LIKE ?1 ESCAPE '\\')";
    p.push_back(contains_pattern(q));
  }
  sql += " ORDER BY id DESC";
  // The whole list goes out at once (the client filters it): rows are written
  // straight into the reply and decrypted on every core.
  bool medical = has_perm(user, "patients.medical");
  const Config& cfg = core.cfg;
  // The layout does for the list what patient_out does for a single row. Both blank the
  // SENS_FIELDS and set medical_restricted, so a change to one belongs in the other too.
  RowJsonLayout layout;
  for (const char* f : SENS_FIELDS)
    layout.rewrite.emplace_back(f, [&cfg, medical](std::optional<std::string_view> v) -> std::string {
      if (!medical || !v) return "";
      return dec_field(cfg, std::string(*v));
    });
  layout.extra["medical_restricted"] = !medical;
  std::vector<std::string> pieces = json_member_object("patients", rows_to_json(c, sql, p, layout));
  h.send_json_parts(200, std::vector<std::string_view>(pieces.begin(), pieces.end()));
}

std::optional<Json> find(Conn& c, const std::string& seg) {
  // A segment that is not an id gives nullopt just like an unknown id, so callers answer the same
  // 404 for both. The row may be soft deleted.
  auto id = parse_id(seg);
  if (!id) return std::nullopt;
  return c.one("SELECT * FROM patients WHERE id=?", {*id});
}

void read_one(Core& core, H& h, Conn& c, const Json& user, const std::string& seg) {
  auto row = find(c, seg);
  // A deleted patient gets the same "not found" as a missing one, unless the user may restore from
  // the trash.
  if (!row || (!(*row)["deleted_at"].is_null() && !has_perm(user, "trash.restore")))
    return h.send_error(404, "not found");
  Json r = Json::object();
  r["patient"] = patient_out(core.cfg, std::move(*row), user);
  h.send_json(200, r);
}

bool is_medical(const char* k) {
  return std::find_if(MEDICAL_FIELDS.begin(), MEDICAL_FIELDS.end(), [&](const char* s) {
           return std::string_view(k) == s;
         }) != MEDICAL_FIELDS.end();
}

void create(Core& core, H& h, Conn& c, const Json& user, const Json& body) {
  auto name_it = body.find("name");
  std::string name = name_it == body.end() ? std::string() : trim(field_text(*name_it, "name"));
  if (name.empty()) throw BadInput("name required");
  bool medical = has_perm(user, "patients.medical");
  Params vals;
  // The values are collected in kFields order, which must stay the column order of the INSERT
  // below; fields absent from the body are stored as blank text.
  for (const char* f : kFields) {
    // Reception may register a patient but not write a medical history: those
    // fields are left out, the notes are kept.
    auto it = (!medical && is_medical(f)) ? body.end() : body.find(f);
    std::string v = it != body.end() ? field_text(*it, f) : "";
    // The trimmed name checked above replaces the raw one.
    if (std::string(f) == "name") v = name;
    if (is_sensitive(f)) v = enc_field(core.cfg, v);
    vals.push_back(v);
  }
  // The number is taken and stored in one write transaction, so two patients
  // registered at the same moment never share it.
  c.begin_immediate();
  // Index 7 is file_no in kFields, so reordering that list moves this index. A number typed by the
  // user is kept; a blank one is replaced by next_file_no while the write lock is held.
  if (trim(vals[7].get<std::string>()).empty()) vals[7] = next_file_no(c);
  int64_t now = now_ts();
  vals.push_back(now);
  vals.push_back(now);
  c.exec("INSERT INTO patients (name, phone, age, dob, gender, address, email, file_no, source, room, "
         "history, allergies, chronic, medications, dental_history, notes, created_at, updated_at) "
         "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
         vals);
  int64_t id = c.last_id();
  // The audit entry is added before the commit, so it is committed together with the patient it
  // describes.
  audit(c, &user, "create", "patients", id, name);
  c.commit();
  Json r = Json::object();
  r["ok"] = true;
  r["id"] = id;
  h.send_json(200, r);
}

void edit(Core& core, H& h, Conn& c, const Json& user, const std::string& seg, const Json& body) {
  auto row = find(c, seg);
  if (!row || !(*row)["deleted_at"].is_null()) return h.send_error(404, "not found");
  bool medical = has_perm(user, "patients.medical");
  if (!medical) {
    // The form comes back with the fields this user saw blank: those pass
    // (and are left as stored).
    std::string refused;
    for (const char* f : SENS_FIELDS) {
      auto it = body.find(f);
      if (it == body.end()) continue;
      // Only a real value counts as an attempt to edit: null, "" and "  " pass, while a number or
      // a list is refused. The 403 names the fields concerned, joined by commas.
      if (it->is_null() || (it->is_string() && trim(it->get<std::string>()).empty())) continue;
      refused += (refused.empty() ? "" : ",") + std::string(f);
    }
    if (!refused.empty()) return h.send_error(403, "reception cannot edit medical fields: " + refused);
  }
  std::string sets, written;
  Params vals;
  for (const char* f : kFields) {
    if (!medical && is_sensitive(f)) continue;  // blank, checked above
    auto it = body.find(f);
    if (it == body.end()) continue;
    std::string v = field_text(*it, f);
    // A field is noted as written when the body carries it, even if its value equals the stored
    // one.
    written += (written.empty() ? "" : ",") + std::string(f);
    if (std::string(f) == "name") {
      v = trim(v);
      if (v.empty()) throw BadInput("name required");  // a file never loses its name
    }
    if (is_sensitive(f)) v = enc_field(core.cfg, v);
    sets += std::string(sets.empty() ? "" : ", ") + f + "=?";
    vals.push_back(v);
  }
  if (!sets.empty()) {
    // The placeholders run in the order of the SET list, then updated_at, then the id, so these
    // two pushes must stay last and in this order.
    vals.push_back(now_ts());
    vals.push_back((*row)["id"]);
    c.exec("UPDATE patients SET " + sets + ", updated_at=? WHERE id=?", vals);
    // the names of the fields written (never their values) say what changed
    audit(c, &user, "update", "patients", (*row)["id"], written);
    c.commit();
  }
  h.send_json(200, Json::object({{"ok", true}}));
}

void remove(H& h, Conn& c, const Json& user, const std::string& seg) {
  auto row = find(c, seg);
  if (!row) return h.send_error(404, "not found");
  // Deleting a patient twice still answers ok, but the first deletion time is kept and no second
  // audit entry is made.
  if ((*row)["deleted_at"].is_null()) {
    c.exec("UPDATE patients SET deleted_at=? WHERE id=?", {now_ts(), (*row)["id"]});
    audit(c, &user, "soft_delete", "patients", (*row)["id"]);
    c.commit();
  }
  Json r = Json::object();
  r["ok"] = true;
  r["soft_deleted"] = true;
  h.send_json(200, r);
}

}  // namespace

Json patient_out(const Config& cfg, Json row, const Json& user) {
  bool medical = has_perm(user, "patients.medical");
  for (const char* f : SENS_FIELDS) {
    // A column missing from the row is created here as null and ends as "", so readers find text
    // in place of null for these fields.
    Json& v = row[f];
    v = medical ? dec_field(cfg, v) : Json("");
    if (v.is_null()) v = "";
  }
  row["medical_restricted"] = !medical;
  return row;
}

std::optional<int64_t> check_patient(H& h, Conn& c, const Json& id) {
  std::optional<int64_t> pid;
  // The number 12 and the text "12" both work; 12.0 arrives as a real and is refused like any
  // other value that names no live patient.
  if (id.is_number_integer()) pid = id.get<int64_t>();
  else if (id.is_string()) pid = parse_id(id.get<std::string>());
  if (pid && !c.scalar("SELECT 1 FROM patients WHERE id=? AND deleted_at IS NULL", {*pid}).is_null())
    return pid;
  // The reply has been sent when nullopt is returned, so the caller must return without answering
  // again.
  h.send_error(400, "patient not found");
  return std::nullopt;
}

std::optional<int64_t> query_patient(const QueryMap& query) {
  auto it = query.find("patient");
  // Absent and malformed values look the same to the caller; one that must tell them apart has to
  // look at the query itself, as installments_list does.
  if (it == query.end() || it->second.empty()) return std::nullopt;
  return parse_id(it->second.front());
}

void setup_patients_schema(Conn& c) {
  // How the patient found the clinic, and the room they are attached to: the
  // components that give these meaning find them in place.
  add_column(c, "patients", "source", "TEXT DEFAULT ''");
  add_column(c, "patients", "room", "TEXT DEFAULT ''");
}

void init_patients(Core& core) {
  // Reading needs just a signed-in user, because the handlers blank the medical fields themselves.
  // The lambdas hold core by reference, so it must outlive the routes.
  core.add_routes({"patients",
                   Miss::refuse,
                   {
                       {"GET", "", kSignedIn, BodyClass::none,
                        [&core](H& h, Conn& c, const ApiCall& a) { list(core, h, c, a.user, a.query); }},
                       {"GET", ":id", kSignedIn, BodyClass::none,
                        [&core](H& h, Conn& c, const ApiCall& a) { read_one(core, h, c, a.user, a.seg(0)); }},
                       {"POST", "", "patients.write", BodyClass::normal,
                        [&core](H& h, Conn& c, const ApiCall& a) { create(core, h, c, a.user, a.body); }},
                       {"PUT", ":id", "patients.write", BodyClass::normal,
                        [&core](H& h, Conn& c, const ApiCall& a) { edit(core, h, c, a.user, a.seg(0), a.body); }},
                       {"DELETE", ":id", "patients.delete", BodyClass::none,
                        [](H& h, Conn& c, const ApiCall& a) { remove(h, c, a.user, a.seg(0)); }},
                   }});
}

}  // namespace odx
