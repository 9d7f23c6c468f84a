#include "clinic/appointments.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "clinic/patients.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/fields.hpp"
#include "core/handler.hpp"
#include "core/rowjson.hpp"
#include "core/schema.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "security/access.hpp"

namespace odx {

namespace {

// Columns a request may write, in table order.
const char* const kApptColumns[] = {"patient_id", "doctor_id", "date", "time", "duration", "reason", "chair", "status"};

// A member's text as the check compares it: text as it is, numbers in their
// written form, null as empty. Lists and objects have none.
std::optional<std::string> as_text(const Json& v) {
  if (v.is_null()) return std::string();
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return show(v);
  return std::nullopt;
}

// The doctor of a candidate: nullopt for none; "" for a value that is not an
// id; otherwise the id's digits without leading zeros (03 and 3 are one doctor).
std::optional<std::string> doctor_digits(const Json& v) {
  auto t = as_text(v);
  if (!t) return std::string();
  std::string s = trim(*t);
  if (s.empty()) return std::nullopt;
  if (s.size() > 18 || !std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
    return std::string();
  size_t nz = s.find_first_not_of('0');
  return nz == std::string::npos ? "0" : s.substr(nz);
}

// The doctor column as stored: null for none, the id as a number otherwise;
// anything else is refused.
Json doctor_value(const Json& v) {
  auto d = doctor_digits(v);
  if (!d) return Json();
  if (d->empty()) throw BadInput("invalid doctor");
  return std::stoll(*d);
}

// A start time as stored: "HH:MM" on a 24-hour clock, or nullopt when the
// text is not one (minutes over 59, 24:00 and later cannot start a visit).
std::optional<std::string> clock_time(const std::string& t) {
  auto m = hhmm_mins(t);
  if (!m || *m >= 24 * 60) return std::nullopt;
  auto minutes = hhmm_mins("0:" + t.substr(t.find(':') + 1));
  if (!minutes || *minutes > 59) return std::nullopt;
  char b[16];
  std::snprintf(b, sizeof b, "%02d:%02d", *m / 60, *m % 60);
  return std::string(b);
}

// Minutes of a time member: missing and empty count as 09:00; anything that is
// not text has no value.
std::optional<int> time_mins(const Json& v) {
  if (v.is_null()) return hhmm_mins("");
  if (!v.is_string()) return std::nullopt;
  return hhmm_mins(v.get<std::string>());
}

bool forced(const Json& appt, const Json* user) {
  auto it = appt.find("force");
  if (it == appt.end() || !user) return false;
  bool on = (it->is_boolean() && it->get<bool>()) || (it->is_number() && it->get<double>() != 0) ||
            (it->is_string() && !it->get<std::string>().empty());
  std::string role = user->value("role", "");
  return on && (role == "owner" || role == "branch_manager");
}

std::vector<std::string> holiday_list(const std::string& setting) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= setting.size()) {
    size_t comma = setting.find(',', start);
    if (comma == std::string::npos) comma = setting.size();
    std::string d = trim(std::string_view(setting).substr(start, comma - start));
    if (!d.empty()) out.push_back(d);
    start = comma + 1;
  }
  return out;
}

// ---- request fields ----

// A text column of a request body: text as it is, numbers as their text, null
// as empty; a list, object or yes/no is the client's mistake.
std::string body_text(const Json& v, const char* key) {
  if (v.is_boolean() || !as_text(v)) throw BadInput(std::string(key) + " must be text");
  return *as_text(v);
}

// The normalised value stored for one column of a request body other than
// the patient.
Json stored_value(const char* col, const Json& v) {
  std::string k = col;
  if (k == "doctor_id") return doctor_value(v);
  if (k == "duration") return appt_duration(v);
  std::string t = body_text(v, col);
  if (k == "date" && !t.empty() && !valid_date(t)) throw BadInput("invalid date");
  if (k == "time" && !t.empty()) {
    // Stored as HH:MM so the book sorts by its text: 9:5 and 09:05 are one time.
    auto hm = clock_time(t);
    if (!hm) throw BadInput("invalid time");
    return *hm;
  }
  if (k == "status") {
    if (t.empty()) return "upcoming";
    if (!one_of(APPT_STATUSES, t)) throw BadInput("bad status");
  }
  return t;
}

// The body's columns in table order, normalised; nullopt when the patient
// check has already answered.
std::optional<std::vector<std::pair<const char*, Json>>> appt_values(H& h, Conn& c, const Json& body) {
  std::vector<std::pair<const char*, Json>> out;
  for (const char* col : kApptColumns) {
    auto it = body.find(col);
    if (it == body.end()) continue;
    if (std::string(col) == "patient_id") {
      auto pid = check_patient(h, c, *it);
      if (!pid) return std::nullopt;
      out.emplace_back(col, *pid);
    } else {
      out.emplace_back(col, stored_value(col, *it));
    }
  }
  return out;
}

// The row the conflict check sees: the duration as the client sent it (the
// check reads it itself: a text "0" is refused, a number 0 means 30) and force.
Json checked_row(Json row, const Json& body) {
  for (const char* k : {"duration", "force"})
    if (auto it = body.find(k); it != body.end()) row[k] = *it;
  return row;
}

// Answers a refusal of the conflict check: conflicts are 409, the rest 400.
void send_refusal(H& h, const std::string& msg) {
  h.send_error(msg.find("conflict") != std::string::npos ? 409 : 400, msg);
}

void send_ok(H& h, std::optional<int64_t> id = std::nullopt, bool soft_deleted = false) {
  Json r = Json::object();
  r["ok"] = true;
  if (id) r["id"] = *id;
  if (soft_deleted) r["soft_deleted"] = true;
  h.send_json(200, r);
}

// ---- appointments ----

void list_appointments(H& h, Conn& c) {
  // The whole book goes out at once (the client filters by day, doctor and
  // patient): rows are written straight into the reply.
  std::vector<std::string> pieces = json_member_object(
      "appointments",
      rows_to_json(c,
                   "SELECT a.*, p.name AS patient_name FROM appointments a "
                   "LEFT JOIN patients p ON p.id = a.patient_id "
                   "WHERE a.deleted_at IS NULL ORDER BY a.date, a.time, a.id",
                   {}, RowJsonLayout{}));
  h.send_json_parts(200, std::vector<std::string_view>(pieces.begin(), pieces.end()));
}

void create_appointment(Core& core, H& h, Conn& c, const Json& user, const Json& body) {
  if (!body.contains("patient_id")) return h.send_error(400, "patient not found");
  auto vals = appt_values(h, c, body);
  if (!vals) return;
  Json row = Json::object();
  row["duration"] = 30;
  row["reason"] = "";
  row["chair"] = "";
  row["status"] = "upcoming";
  for (auto& [k, v] : *vals) row[k] = v;
  Json cand = checked_row(row, body);
  // The check and the insert share one write transaction: two bookings of
  // one slot at the same moment cannot both pass.
  c.begin_immediate();
  if (auto err = appt_conflict_error(c, cand, std::nullopt, &user)) return send_refusal(h, *err);
  int64_t now = now_ts();
  c.exec(
      "INSERT INTO appointments (patient_id, doctor_id, date, time, duration, reason, chair, status, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {row["patient_id"], row.value("doctor_id", Json()), row.value("date", ""), row.value("time", ""), row["duration"],
       row["reason"], row["chair"], row["status"], now});
  int64_t id = c.last_id();
  audit(c, &user, "create", "appointments", id, row.value("date", "") + " " + row.value("time", ""));
  c.commit();
  core.sse_broadcast("appointments", Json{{"action", "created"}, {"id", id}});
  send_ok(h, id);
}

void edit_appointment(Core& core, H& h, Conn& c, const Json& user, int64_t id, const Json& body) {
  auto vals = appt_values(h, c, body);
  if (!vals) return;
  c.begin_immediate();
  auto stored = c.one("SELECT * FROM appointments WHERE id=?", {id});
  if (!stored) return h.send_error(404, "not found");
  Json cand = *stored;
  for (auto& [k, v] : *vals) cand[k] = v;
  cand = checked_row(std::move(cand), body);
  if (auto err = appt_conflict_error(c, cand, id, &user)) return send_refusal(h, *err);
  if (!vals->empty()) {
    std::string sets;
    Params p;
    for (auto& [k, v] : *vals) {
      sets += std::string(sets.empty() ? "" : ", ") + k + "=?";
      p.push_back(v);
    }
    p.push_back(id);
    c.exec("UPDATE appointments SET " + sets + " WHERE id=?", p);
    audit(c, &user, "update", "appointments", id, body.value("status", Json()).is_string() ? body["status"].get<std::string>() : "");
    c.commit();
    core.sse_broadcast("appointments", Json{{"action", "updated"}, {"id", id}});
  }
  send_ok(h);
}

void delete_appointment(Core& core, H& h, Conn& c, const Json& user, int64_t id) {
  auto stored = c.one("SELECT deleted_at FROM appointments WHERE id=?", {id});
  if (!stored) return h.send_error(404, "not found");
  if ((*stored)["deleted_at"].is_null()) {
    c.exec("UPDATE appointments SET deleted_at=? WHERE id=?", {now_ts(), id});
    audit(c, &user, "soft_delete", "appointments", id);
    c.commit();
    core.sse_broadcast("appointments", Json{{"action", "deleted"}, {"id", id}});
  }
  send_ok(h, std::nullopt, true);
}

// ---- queue ----

void list_queue(H& h, Conn& c, const Json& user, const QueryMap& query) {
  std::string date = local_date_str(now_ts());
  auto it = query.find("date");
  if (it != query.end() && !it->second.front().empty()) {
    date = it->second.front();
    if (!valid_date(date)) throw BadInput("invalid date");
  }
  std::string sql =
      "SELECT q.*, p.name AS patient_name, p.phone AS patient_phone, p.age AS patient_age, "
      "p.file_no AS patient_file_no FROM queue q JOIN patients p ON p.id = q.patient_id "
      "WHERE q.date = ? AND q.deleted_at IS NULL AND p.deleted_at IS NULL";
  Params p{date};
  if (user.value("role", "") == "doctor") {
    // A doctor works from their own arrivals and those nobody has taken yet.
    sql += " AND (q.doctor_id = ? OR q.doctor_id IS NULL OR q.doctor_id = '')";
    p.push_back(user["id"]);
  }
  sql += " ORDER BY q.arrived_at, q.id";
  Json r = Json::object();
  r["queue"] = c.query(sql, p);
  h.send_json(200, r);
}

// called_at / done_at follow the status they stamp.
const char* stamp_column(const std::string& status) {
  if (status == "called" || status == "in_consultation") return "called_at";
  if (status == "completed" || status == "cancelled" || status == "no_show") return "done_at";
  return nullptr;
}

std::string queue_status(const Json& body, const std::string& def) {
  auto it = body.find("status");
  std::string s = it == body.end() || it->is_null() ? def : body_text(*it, "status");
  if (s.empty()) s = def;
  if (!one_of(QUEUE_STATUSES, s)) throw BadInput("bad status");
  return s;
}

void add_to_queue(Core& core, H& h, Conn& c, const Json& user, const Json& body) {
  auto pid = check_patient(h, c, body.value("patient_id", Json()));
  if (!pid) return;
  Json doctor = doctor_value(body.value("doctor_id", Json()));
  std::string reason = body_text(body.value("reason", Json()), "reason");
  std::string chair = body_text(body.value("chair", Json()), "chair");
  std::string status = queue_status(body, "waiting");
  // A room picked without a doctor brings the room's doctor.
  if (doctor.is_null() && !trim(chair).empty() && core.room_doctor) doctor = core.room_doctor(c, chair);
  int64_t now = now_ts();
  std::string stamp = stamp_column(status) ? stamp_column(status) : "";
  c.exec("INSERT INTO queue (patient_id, doctor_id, reason, status, date, arrived_at, called_at, done_at, chair) "
         "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
         {*pid, doctor, reason, status, local_date_str(now), now, stamp == "called_at" ? Json(now) : Json(),
          stamp == "done_at" ? Json(now) : Json(), chair});
  int64_t id = c.last_id();
  audit(c, &user, "queue_add", "queue", id, status);
  c.commit();
  core.sse_broadcast("queue", Json{{"action", "add"}, {"id", id}});
  send_ok(h, id);
}

void set_queue_status(Core& core, H& h, Conn& c, const Json& user, int64_t id, const Json& body) {
  std::string status = queue_status(body, "");
  if (c.scalar("SELECT 1 FROM queue WHERE id=? AND deleted_at IS NULL", {id}).is_null())
    return h.send_error(404, "not found");
  const char* stamp = stamp_column(status);
  if (stamp)
    c.exec(std::string("UPDATE queue SET status=?, ") + stamp + "=? WHERE id=?", {status, now_ts(), id});
  else
    c.exec("UPDATE queue SET status=? WHERE id=?", {status, id});
  audit(c, &user, "queue_" + status, "queue", id);
  c.commit();
  core.sse_broadcast("queue", Json{{"action", "status"}, {"id", id}, {"status", status}});
  send_ok(h);
}

void remove_from_queue(Core& core, H& h, Conn& c, int64_t id) {
  auto stored = c.one("SELECT deleted_at FROM queue WHERE id=?", {id});
  if (!stored) return h.send_error(404, "not found");
  if ((*stored)["deleted_at"].is_null()) {
    c.exec("UPDATE queue SET deleted_at=? WHERE id=?", {now_ts(), id});
    c.commit();
    core.sse_broadcast("queue", Json{{"action", "remove"}, {"id", id}});
  }
  send_ok(h, std::nullopt, true);
}

void doctors_route(H& h, Conn& c) {
  Json r = Json::object();
  r["doctors"] = c.query(
      "SELECT id, username, full_name, role FROM users WHERE active = 1 AND deleted_at IS NULL "
      "AND role IN ('doctor', 'owner') ORDER BY id");
  h.send_json(200, r);
}

}  // namespace

int appt_duration(const Json& v) {
  // Out-of-range values are pinned just past the limits (-1, 721) so the
  // check still refuses them without overflowing.
  auto pin = [](double d) { return static_cast<int>(std::clamp(std::trunc(d), -1.0, 721.0)); };
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    return n == 0 ? 30 : pin(static_cast<double>(n));
  }
  if (v.is_number_integer()) {
    int64_t n = v.get<int64_t>();
    return n == 0 ? 30 : pin(static_cast<double>(n));
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    return d == 0 ? 30 : pin(d);
  }
  if (!v.is_string()) return 30;
  std::string s = trim(v.get<std::string>());
  size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (i == s.size() || !std::all_of(s.begin() + static_cast<long>(i), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
    return 30;
  double d = 0;
  for (size_t k = i; k < s.size() && d < 1e6; ++k) d = d * 10 + (s[k] - '0');
  return pin(s[0] == '-' ? -d : d);
}

std::optional<std::string> appt_conflict_error(Conn& c, const Json& appt, std::optional<int64_t> exclude_id,
                                               const Json* user) {
  // 1. The doctor, when given, is an id.
  auto doctor = doctor_digits(appt.value("doctor_id", Json()));
  if (doctor && doctor->empty()) return "invalid doctor";
  // 2. Cancelled and missed visits hold no time.
  Json st = appt.value("status", Json());
  std::string status = st.is_string() && !st.get<std::string>().empty() ? st.get<std::string>() : "upcoming";
  if (status == "cancelled" || status == "no_show") return std::nullopt;
  // 3. Without a day or a readable time there is nothing to compare.
  Json dv = appt.value("date", Json());
  std::string date = dv.is_string() ? dv.get<std::string>() : "";
  auto start = time_mins(appt.value("time", Json()));
  if (date.empty() || !start) return std::nullopt;
  // 4.-5.
  int duration = appt_duration(appt.value("duration", Json()));
  if (duration <= 0 || duration > 720) return "invalid appointment duration";
  int end = *start + duration;
  // 6.-8. Hours and holidays, unless an owner or branch manager forces it.
  if (!forced(appt, user)) {
    auto [ws, we] = working_hours(c);
    if (*start < *hhmm_mins(ws) || end > *hhmm_mins(we))
      return "appointment outside working hours (" + ws + "-" + we + ")";
    for (const std::string& day : holiday_list(get_setting(c, "holidays", "")))
      if (day == date) return "clinic holiday - booking blocked";
  }
  // 9. One booking at a time per doctor and per chair; force never lifts this.
  std::string chair = trim(as_text(appt.value("chair", Json())).value_or(""));
  // Read off the statement: this runs on every booking, and records for a
  // full day's rows would cost more than the comparisons.
  std::optional<std::string> found;
  c.each("SELECT id, doctor_id, time, duration, chair FROM appointments WHERE date = ? AND deleted_at IS NULL "
         "AND status NOT IN ('cancelled', 'no_show') AND id IS NOT ? ORDER BY id",
         {date, exclude_id ? Json(*exclude_id) : Json()}, [&](sqlite3_stmt* st) {
           if (found) return;
           auto value = [&](int i) -> Json {
             switch (sqlite3_column_type(st, i)) {
               case SQLITE_INTEGER: return sqlite3_column_int64(st, i);
               case SQLITE_FLOAT: return sqlite3_column_double(st, i);
               case SQLITE_NULL: return Json();
               default: return reinterpret_cast<const char*>(sqlite3_column_text(st, i));
             }
           };
           auto o_start = time_mins(value(2));
           if (!o_start) return;
           int o_end = *o_start + appt_duration(value(3));
           if (!(*start < o_end && *o_start < end)) return;
           std::string id = std::to_string(sqlite3_column_int64(st, 0));
           auto o_doctor = doctor_digits(value(1));
           if (doctor && o_doctor && *o_doctor == *doctor)
             found = "appointment conflict: doctor already booked (appointment #" + id + ")";
           else if (!chair.empty() && chair == trim(as_text(value(4)).value_or("")))
             found = "appointment conflict: chair already booked (appointment #" + id + ")";
         });
  return found;
}

void setup_appointments_schema(Conn& c) {
  // The room a walk-in waits for; the rooms board gives it meaning.
  add_column(c, "queue", "chair", "TEXT DEFAULT ''");
  c.exec_script(
      "CREATE INDEX IF NOT EXISTS idx_appointments_date ON appointments(date, time);"
      "CREATE INDEX IF NOT EXISTS idx_queue_date ON queue(date, arrived_at);");
}

void init_appointments(Core& core) {
  core.add_routes(
      {"appointments",
       Miss::refuse,
       {
           {"GET", "", kSignedIn, BodyClass::none, [](H& h, Conn& c, const ApiCall&) { list_appointments(h, c); }},
           {"POST", "", "appointments.write", BodyClass::normal,
            [&core](H& h, Conn& c, const ApiCall& a) { create_appointment(core, h, c, a.user, a.body); }},
           {"PUT", ":id", "appointments.write", BodyClass::normal,
            by_id("not found", [&core](H& h, Conn& c, const ApiCall& a,
                                       int64_t id) { edit_appointment(core, h, c, a.user, id, a.body); })},
           {"DELETE", ":id", "appointments.write", BodyClass::none,
            by_id("not found", [&core](H& h, Conn& c, const ApiCall& a,
                                       int64_t id) { delete_appointment(core, h, c, a.user, id); })},
       }});
  core.add_routes({"queue",
                   Miss::refuse,
                   {
                       {"GET", "", kSignedIn, BodyClass::none,
                        [](H& h, Conn& c, const ApiCall& a) { list_queue(h, c, a.user, a.query); }},
                       {"POST", "", "queue.write", BodyClass::normal,
                        [&core](H& h, Conn& c, const ApiCall& a) { add_to_queue(core, h, c, a.user, a.body); }},
                       {"PUT", ":id", "queue.write", BodyClass::normal,
                        by_id("not found", [&core](H& h, Conn& c, const ApiCall& a,
                                                   int64_t id) { set_queue_status(core, h, c, a.user, id, a.body); })},
                       {"DELETE", ":id", "queue.write", BodyClass::none,
                        by_id("not found", [&core](H& h, Conn& c, const ApiCall&,
                                                   int64_t id) { remove_from_queue(core, h, c, id); })},
                   }});
  // A booking back from the trash must still find its slot free.
  core.set_restore_check("appointments", [](H& h, Conn& c, const Json& user, int64_t id) {
    auto row = c.one("SELECT * FROM appointments WHERE id=? AND deleted_at IS NOT NULL", {id});
    if (!row) return false;
    auto err = appt_conflict_error(c, *row, id, &user);
    if (!err) return false;
    send_refusal(h, *err);
    return true;
  });
  // The doctors list answers under any sub-path; other methods name nothing.
  core.add_routes(
      {"doctors", Miss::unknown, {{"GET", "*", kSignedIn, BodyClass::none, [](H& h, Conn& c, const ApiCall&) {
                                     doctors_route(h, c);
                                   }}}});
}

}  // namespace odx
