/*
 * Serves a patient's dental chart, clinical records and attachments over the API and keeps them in
 * the database, with attachment bytes in files beside it. init_chart binds each route to its
 * permission and handler. A writing handler checks its input first, changes the rows, adds an
 * audit entry, commits and only then replies; a refusal either throws BadInput or sends an error
 * and returns before the commit. Record texts are encrypted on the way in and decrypted while the
 * list is turned into JSON. Deletion only sets deleted_at, so the lists of records and
 * attachments, and each lookup by id, filter on it.
 */
#include "clinic/chart.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "clinic/patients.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/fields.hpp"
#include "core/filenames.hpp"
#include "core/handler.hpp"
#include "core/rowjson.hpp"
#include "core/schema.hpp"
#include "core/text.hpp"
#include "security/access.hpp"
#include "security/fieldcrypt.hpp"
#include "security/odoncrypto.hpp"

namespace odx {

namespace fs = std::filesystem;

namespace {

constexpr const char* kBadTooth = "bad tooth/surfaces";
constexpr const char* kBadType =
    "file type not allowed (images, PDF, DICOM, text only) or content does not match the extension";

// One allowed file type. The unused extension slot is nullptr, which sniff_mime skips; test is a
// plain function pointer, so the lambdas in the table cannot capture anything.
struct MimeRow {
  const char* exts[2];
  const char* mime;
  bool (*test)(std::string_view);
};

// substr stops at the end of the data, so data shorter than the prefix compares unequal instead of
// being read past its end.
bool starts(std::string_view d, std::string_view p) { return d.substr(0, p.size()) == p; }

// Both sniff_mime and known_mime read this table, so a new row opens a type for upload and for
// download at once. The WebP and DICOM tests check the size first because substr throws when its
// start lies past the end: "DICM" fills bytes 128 to 131, hence at least 132 bytes. Plain text has
// no signature, so valid UTF-8 without a NUL byte has to do.
const MimeRow kMimes[] = {
    {{".png", nullptr}, "image/png",
     [](std::string_view d) { return starts(d, std::string_view("\x89PNG\r\n\x1a\n", 8)); }},
    {{".jpg", ".jpeg"}, "image/jpeg", [](std::string_view d) { return starts(d, "\xFF\xD8\xFF"); }},
    {{".gif", nullptr}, "image/gif", [](std::string_view d) { return starts(d, "GIF87a") || starts(d, "GIF89a"); }},
    {{".webp", nullptr}, "image/webp",
     [](std::string_view d) { return d.size() >= 12 && starts(d, "RIFF") && d.substr(8, 4) == "WEBP"; }},
    {{".bmp", nullptr}, "image/bmp", [](std::string_view d) { return starts(d, "BM"); }},
    {{".pdf", nullptr}, "application/pdf", [](std::string_view d) { return starts(d, "%PDF-"); }},
    {{".dcm", nullptr}, "application/dicom",
     [](std::string_view d) { return d.size() >= 132 && d.substr(128, 4) == "DICM"; }},
    {{".txt", nullptr}, "text/plain",
     [](std::string_view d) { return valid_utf8(d) && d.find('\0') == std::string_view::npos; }},
};

// ---------------------------------------------------------------- chart

void teeth_list(H& h, Conn& c, const QueryMap& query) {
  // Starts as an array so that the reply carries an empty list, not null, when the query is
  // skipped.
  Json rows = Json::array();
  // An unknown or malformed patient simply has no rows.
  if (auto pid = query_patient(query)) rows = c.query("SELECT * FROM teeth WHERE patient_id=? ORDER BY tooth", {*pid});
  Json r = Json::object();
  r["teeth"] = std::move(rows);
  h.send_json(200, r);
}

// The tooth as text: the client sends "16"; a whole number is taken as its digits.
std::string tooth_text(const Json& v) {
  // 16 and " 16 " both give "16"; a fraction, a boolean or null falls through to the empty text,
  // which teeth_set refuses.
  if (v.is_string()) return trim(v.get<std::string>());
  if (v.is_number_integer() || v.is_number_unsigned()) return show(v);
  return "";
}

// Replaces the whole state of one tooth: a body without surfaces stores an empty list and one
// without status stores "healthy", so a client changing one of them must send both. The tooth and
// its state come from the body, the patient from the query string. The body is checked before the
// write lock is taken, so bad input never holds up other writers.
void teeth_set(H& h, Conn& c, const Json& user, const QueryMap& query, const Json& body) {
  std::string tooth = tooth_text(body.value("tooth", Json()));
  // A tooth is an FDI number; a longer text is not one and is not stored.
  if (tooth.empty() || cp_len(tooth) > 8) throw BadInput(kBadTooth);
  Json surfaces = Json::array();
  auto sv = body.find("surfaces");
  // Absent, null and "" all mean no surfaces; anything else that is not a list is refused.
  if (sv != body.end() && !sv->is_null() && !(sv->is_string() && sv->get<std::string>().empty())) {
    if (!sv->is_array()) throw BadInput(kBadTooth);
    for (const Json& s : *sv) {
      // A non-string entry becomes "", which is not in SURFACES, so the next check refuses it too.
      std::string name = s.is_string() ? s.get<std::string>() : "";
      if (!one_of(SURFACES, name)) throw BadInput(kBadTooth);
      // a surface named twice is one surface: the count shown on the chart stays true
      if (std::find(surfaces.begin(), surfaces.end(), Json(name)) == surfaces.end()) surfaces.push_back(name);
    }
  }
  std::string status = "healthy";
  auto st = body.find("status");
  if (st != body.end() && !st->is_null()) {
    // Trimming serves only the test for a blank status; the text is stored as it was sent.
    if (!st->is_string() || trim(st->get<std::string>()).empty() || cp_len(st->get<std::string>()) > 40)
      throw BadInput("bad status");
    status = st->get<std::string>();
  }
  // A missing parameter becomes null and is left to check_patient. On failure the handler returns
  // without a reply of its own, relying on check_patient, which is given h, for the answer.
  auto pid_q = query.find("patient");
  Json pid_v = pid_q == query.end() || pid_q->second.empty() ? Json() : Json(pid_q->second.front());
  // The read of the old row, the upsert and the history row are one write
  // transaction: two edits of one tooth at once chain their history.
  c.begin_immediate();
  auto pid = check_patient(h, c, pid_v);
  if (!pid) return;
  // Must be read before the upsert, or the history would record the new state as the old one. It
  // is empty the first time a tooth is set, and old_value is then an empty text.
  std::optional<Json> old = c.one("SELECT * FROM teeth WHERE patient_id=? AND tooth=?", {*pid, tooth});
  int64_t now = now_ts();
  int64_t uid = user["id"].get<int64_t>();
  std::string surf_text = dump(surfaces, JsonAscii::escaped);
  // SQLite accepts this ON CONFLICT target only if teeth has a unique key on exactly (patient_id,
  // tooth); that key is what keeps one row per tooth.
  c.exec(
      "INSERT INTO teeth (patient_id, tooth, status, surfaces, updated_at, updated_by) VALUES (?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (patient_id, tooth) DO UPDATE SET status=excluded.status, surfaces=excluded.surfaces, "
      "updated_at=excluded.updated_at, updated_by=excluded.updated_by",
      {*pid, tooth, status, surf_text, now, uid});
  // new_value holds just status and surfaces, while old_value is the whole earlier row, so the two
  // are not the same shape for a reader of the history.
  Json nv = Json::object();
  nv["status"] = status;
  nv["surfaces"] = surfaces;
  c.exec("INSERT INTO teeth_history (patient_id, tooth, old_value, new_value, user_id, at) VALUES (?, ?, ?, ?, ?, ?)",
         {*pid, tooth, old ? dump(*old, JsonAscii::escaped) : std::string(), dump(nv, JsonAscii::escaped), uid, now});
  audit(c, &user, "teeth_update", "teeth", tooth, "patient " + std::to_string(*pid));
  c.commit();
  h.send_json(200, ok_reply());
}

// ---------------------------------------------------------------- records

void records_list(Core& core, H& h, Conn& c, const QueryMap& query) {
  auto pid = query_patient(query);
  const Config& cfg = core.cfg;
  RowJsonLayout layout;
  // Decryption happens per value while the rows are written out as JSON; a NULL column becomes an
  // empty text.
  for (const char* f : {"text", "instructions"})
    layout.rewrite.emplace_back(f, [&cfg](std::optional<std::string_view> v) -> std::string {
      return v ? dec_field(cfg, std::string(*v)) : std::string();
    });
  // With no valid patient a NULL is bound, and patient_id=NULL is never true in SQL, so the list
  // comes out empty. The left join keeps records whose user row is gone, with an empty author, and
  // r.id settles the order of equal times.
  std::vector<std::string> pieces = json_member_object(
      "records", rows_to_json(c,
                              "SELECT r.*, COALESCE(u.full_name, '') AS author FROM records r "
                              "LEFT JOIN users u ON u.id = r.user_id "
                              "WHERE r.patient_id=? AND r.deleted_at IS NULL ORDER BY r.created_at DESC, r.id DESC",
                              {pid ? Json(*pid) : Json()}, layout));
  // The views point into pieces, which must therefore outlive this call.
  h.send_json_parts(200, std::vector<std::string_view>(pieces.begin(), pieces.end()));
}

std::string record_kind(const Json& body) {
  auto it = body.find("kind");
  if (it == body.end() || !it->is_string() || !one_of(RECORD_KINDS, it->get<std::string>()))
    throw BadInput("bad kind");
  return it->get<std::string>();
}

// Only text and instructions are encrypted; med and dose are stored as sent. record_edit and the
// rewrite list in records_list must keep the same split, or a field would be read back in the
// wrong form.
void record_create(Core& core, H& h, Conn& c, const Json& user, const Json& body) {
  std::string kind = record_kind(body);
  auto pid = check_patient(h, c, body.value("patient_id", Json()));
  if (!pid) return;
  std::string text = text_arg(body, "text"), med = text_arg(body, "med"), dose = text_arg(body, "dose"),
              instructions = text_arg(body, "instructions");
  c.exec(
      "INSERT INTO records (patient_id, user_id, kind, text, med, dose, instructions, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {*pid, user["id"], kind, enc_field(core.cfg, text), med, dose, enc_field(core.cfg, instructions), now_ts()});
  // Taken before audit, since any row inserted in between would change the last id.
  int64_t id = c.last_id();
  audit(c, &user, "create", "records", id, kind);
  c.commit();
  Json r = ok_reply();
  r["id"] = id;
  h.send_json(200, r);
}

// Gives the id only when the row exists and is not deleted; a malformed id looks the same as a
// missing row, so callers answer 404 for both. The table name is joined into the SQL because a
// name cannot be bound, so it must be a literal from the code, never request text.
std::optional<int64_t> live_row(Conn& c, const char* table, const std::string& seg) {
  auto id = parse_id(seg);
  if (!id) return std::nullopt;
  if (c.scalar(std::string("SELECT 1 FROM ") + table + " WHERE id=? AND deleted_at IS NULL", {*id}).is_null())
    return std::nullopt;
  return id;
}

// Changes only the fields present in the body. Column names come from the fixed lists here and
// values are bound in the same order, the id last: a body with kind and dose runs "UPDATE records
// SET kind=?, dose=? WHERE id=?".
void record_edit(Core& core, H& h, Conn& c, const Json& user, const std::string& seg, const Json& body) {
  auto id = live_row(c, "records", seg);
  if (!id) return h.send_error(404, "record not found");
  std::string sets;
  Params vals;
  auto set = [&](const char* col, const Json& v) {
    sets += std::string(sets.empty() ? "" : ", ") + col + "=?";
    vals.push_back(v);
  };
  if (body.contains("kind")) set("kind", record_kind(body));
  for (const char* f : {"text", "med", "dose", "instructions"}) {
    if (!body.contains(f)) continue;
    std::string v = text_of(body, f);
    set(f, std::string(f) == "text" || std::string(f) == "instructions" ? enc_field(core.cfg, v) : v);
  }
  // A body with none of the known fields writes and audits nothing, yet still gets the ok reply.
  if (!sets.empty()) {
    vals.push_back(*id);
    c.exec("UPDATE records SET " + sets + " WHERE id=?", vals);
    audit(c, &user, "update", "records", *id);
    c.commit();
  }
  h.send_json(200, ok_reply());
}

// Soft deletion of a live row; a missing or already deleted one is 404.
void soft_delete(H& h, Conn& c, const Json& user, const char* table, const std::string& seg) {
  auto id = live_row(c, table, seg);
  if (!id) return h.send_error(404, "not found");
  // The repeated deleted_at test keeps the first deletion time if another request deleted the row
  // after live_row looked. For an attachment only the row is marked; its stored file stays.
  c.exec(std::string("UPDATE ") + table + " SET deleted_at=? WHERE id=? AND deleted_at IS NULL", {now_ts(), *id});
  audit(c, &user, "soft_delete", table, *id);
  c.commit();
  Json r = ok_reply();
  r["soft_deleted"] = true;
  h.send_json(200, r);
}

// ---------------------------------------------------------------- attachments

void attachments_list(H& h, Conn& c, const QueryMap& query) {
  Json rows = Json::array();
  if (auto pid = query_patient(query))
    rows = c.query(
        "SELECT * FROM attachments WHERE patient_id=? AND deleted_at IS NULL ORDER BY created_at DESC, id DESC",
        {*pid});
  Json r = Json::object();
  r["attachments"] = std::move(rows);
  h.send_json(200, r);
}

void attachment_upload(Core& core, H& h, Conn& c, const Json& user, const Json& body) {
  // The body is parsed: its raw copy (a third more than the file) goes now.
  std::string().swap(h.raw_body);
  std::string sent_name = opt_text_arg(body, "filename").value_or("file");
  // The row keeps the cleaned name, while the audit entry below records the name as sent. A
  // missing or empty name becomes "file".
  std::string name = clean_filename(sent_name.empty() ? std::string_view("file") : std::string_view(sent_name));
  auto pid = check_patient(h, c, body.value("patient_id", Json()));
  if (!pid) return;
  auto b64 = body.find("data_b64");
  std::optional<std::string> data;
  if (b64 != body.end() && b64->is_string()) data = b64decode(b64->get_ref<const std::string&>());
  if (!data) throw BadInput("bad file data");
  if (data->empty()) throw BadInput("empty file");
  // The limit applies to the decoded bytes, not to the longer base64 text.
  if (data->size() > MAX_ATTACHMENT) throw BadInput("file too large (15MB max)");
  std::optional<std::string> mime = sniff_mime(file_ext(name), *data);
  if (!mime) throw BadInput(kBadType);
  // Saved now because the buffer is emptied before the row is written.
  size_t size = data->size();
  // Comes after all the checks, so a refused upload leaves nothing in the files folder.
  std::string stored = store_attachment_bytes(core.cfg, *data);
  std::string().swap(*data);
  // A row that cannot be written leaves no file behind.
  try {
    c.exec(
        "INSERT INTO attachments (patient_id, filename, mime, size, stored_name, uploaded_by, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        {*pid, name, *mime, static_cast<int64_t>(size), stored, user["id"], now_ts()});
    int64_t id = c.last_id();
    audit(c, &user, "create", "attachments", id, sent_name);
    c.commit();
    Json r = ok_reply();
    r["id"] = id;
    h.send_json(200, r);
  } catch (...) {
    // The reply is sent after the commit, so once it is out the row exists and its file must stay.
    // The error_code form of remove keeps a failed removal from replacing the exception being
    // passed on.
    if (!h.answered()) {
      std::error_code ec;
      fs::remove(fs::path(core.cfg.files_dir) / stored, ec);
    }
    throw;
  }
}

void attachment_download(Core& core, H& h, Conn& c, const std::string& seg) {
  auto id = live_row(c, "attachments", seg);
  if (!id) return h.send_error(404, "not found");
  Json row = *c.one("SELECT filename, mime, stored_name FROM attachments WHERE id=?", {*id});
  std::string stored = row["stored_name"].is_string() ? row["stored_name"].get<std::string>() : "";
  std::optional<std::string> data = read_attachment_bytes(core.cfg, stored);
  if (!data) {
    // Only the last part of the stored name is looked up, so the test stays inside the files
    // folder: "a/b.bin" gives "b.bin".
    size_t cut = stored.find_last_of("/\\");
    std::string base = cut == std::string::npos ? stored : stored.substr(cut + 1);
    std::error_code ec;
    if (base.empty() || !fs::exists(fs::path(core.cfg.files_dir) / base, ec))
      return h.send_error(404, "file not available on this device yet");
    // Present but unreadable (another key, damaged): an incident, never content.
    throw std::runtime_error("attachment " + std::to_string(*id) + ": stored file " + base +
                             " cannot be decrypted");
  }
  std::string mime = row["mime"].is_string() ? row["mime"].get<std::string>() : "";
  std::string name = row["filename"].is_string() ? row["filename"].get<std::string>() : "";
  // A stored type outside kMimes goes out as plain bytes. nosniff stops the browser from guessing
  // another type, and no-store keeps patient files out of its cache.
  h.send_bytes(200, known_mime(mime) ? mime : "application/octet-stream", *data,
               "Content-Disposition: " + content_disposition(name) +
                   "\r\nX-Content-Type-Options: nosniff\r\nCache-Control: no-store\r\n");
}

}  // namespace

// The first row with the extension settles the answer and no other row is tried: JPEG bytes named
// ".png" give nullopt. The comparison is exact, so ".PNG" matches nothing.
std::optional<std::string> sniff_mime(std::string_view ext, std::string_view data) {
  for (const MimeRow& r : kMimes)
    for (const char* e : r.exts)
      if (e && ext == e) return r.test(data) ? std::optional<std::string>(r.mime) : std::nullopt;
  return std::nullopt;
}

bool known_mime(std::string_view mime) {
  return std::any_of(std::begin(kMimes), std::end(kMimes), [&](const MimeRow& r) { return mime == r.mime; });
}

// Builds both forms of the name in one pass over its bytes. "é 1.png" starts with the bytes C3 A9,
// so the fallback is "_ 1.png" and the encoded form "%C3%A9%201.png".
std::string content_disposition(std::string_view name) {
  std::string clean;
  // Quotes and line breaks are dropped from both forms, since they would end the quoted name or
  // the header line itself.
  for (char ch : name)
    if (ch != '"' && ch != '\r' && ch != '\n') clean += ch;
  if (clean.empty()) clean = "file";
  std::string fallback, encoded;
  for (size_t i = 0; i < clean.size(); ++i) {
    // char may be signed; without the cast, bytes from 0x80 up could be negative and fail the
    // comparisons below.
    unsigned char b = static_cast<unsigned char>(clean[i]);
    if (b >= 0x80) {
      // one '_' per character: continuation bytes add nothing
      if ((b & 0xC0) != 0x80) fallback += '_';
    } else if (b < 0x20 || b == 0x7F || b == '\\') {
      fallback += '_';
    } else {
      fallback += static_cast<char>(b);
    }
    bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                 b == '_' || b == '.' || b == '~';
    if (plain) {
      encoded += static_cast<char>(b);
    } else {
      // Room for the percent sign, two hex digits and the closing NUL.
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", b);
      encoded += hex;
    }
  }
  return "attachment; filename=\"" + fallback + "\"; filename*=UTF-8''" + encoded;
}

// The tables must exist before this runs. patient_id leads each index because the lists filter on
// it, and created_at after it lets SQLite walk the index backwards for newest first.
void setup_chart_schema(Conn& c) {
  c.exec_script(
      "CREATE INDEX IF NOT EXISTS records_patient ON records (patient_id, created_at);"
      "CREATE INDEX IF NOT EXISTS attachments_patient ON attachments (patient_id, created_at);"
      "CREATE INDEX IF NOT EXISTS teeth_history_patient ON teeth_history (patient_id, tooth);");
}

// Some handlers capture core by reference, so it must outlive the routes registered here.
void init_chart(Core& core) {
  core.add_routes({"teeth",
                   Miss::refuse,
                   {
                       {"GET", "", "clinical.read", BodyClass::none,
                        [](H& h, Conn& c, const ApiCall& a) { teeth_list(h, c, a.query); }},
                       {"PUT", "", "patients.medical", BodyClass::normal,
                        [](H& h, Conn& c, const ApiCall& a) { teeth_set(h, c, a.user, a.query, a.body); }},
                   }});
  core.add_routes(
      {"records",
       Miss::refuse,
       {
           // Reading the notes takes the medical right too, checked here.
           {"GET", "", "clinical.read", BodyClass::none,
            [&core](H& h, Conn& c, const ApiCall& a) {
              if (!has_perm(a.user, "patients.medical"))
                return h.send_error(403, "permission denied: patients.medical");
              records_list(core, h, c, a.query);
            }},
           {"POST", "", "patients.medical", BodyClass::normal,
            [&core](H& h, Conn& c, const ApiCall& a) { record_create(core, h, c, a.user, a.body); }},
           {"PUT", ":id", "patients.medical", BodyClass::normal,
            [&core](H& h, Conn& c, const ApiCall& a) { record_edit(core, h, c, a.user, a.seg(0), a.body); }},
           {"DELETE", ":id", "patients.medical", BodyClass::none,
            [](H& h, Conn& c, const ApiCall& a) { soft_delete(h, c, a.user, "records", a.seg(0)); }},
       }});
  // Uploads take the big body class because the file travels as base64 inside the JSON, a third
  // larger than its bytes. Adding and deleting need different rights: attachments.write does not
  // allow deletion.
  core.add_routes({"attachments",
                   Miss::refuse,
                   {
                       {"GET", "", "clinical.read", BodyClass::none,
                        [](H& h, Conn& c, const ApiCall& a) { attachments_list(h, c, a.query); }},
                       {"GET", ":id", "clinical.read", BodyClass::none,
                        [&core](H& h, Conn& c, const ApiCall& a) { attachment_download(core, h, c, a.seg(0)); }},
                       {"POST", "", "attachments.write", BodyClass::big,
                        [&core](H& h, Conn& c, const ApiCall& a) { attachment_upload(core, h, c, a.user, a.body); }},
                       {"DELETE", ":id", "patients.delete", BodyClass::none,
                        [](H& h, Conn& c, const ApiCall& a) { soft_delete(h, c, a.user, "attachments", a.seg(0)); }},
                   }});
}

}  // namespace odx
