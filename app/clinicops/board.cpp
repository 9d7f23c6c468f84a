/*
 * Builds the clinic's one-day board as JSON, applies board actions to an appointment and its queue
 * entry, and keeps the room list. The board's stage for a visit is not stored: stage_of derives it
 * from the appointment's status and confirmed flag and the patient's newest live queue entry, so
 * board_action changes those rows and the next board_day reads the result. Rooms sit in one JSON
 * setting and get their ids from their position in it, and the chair text of an appointment is
 * matched against those ids. setup_board_schema has to run before requests are served, since the
 * handlers use columns it adds; init_board then registers the routes and the core's room_doctor
 * hook.
 */
#include "clinicops/board.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "clinic/money.hpp"
#include "core/audit.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/fields.hpp"
#include "core/handler.hpp"
#include "core/schema.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "platform/system.hpp"
#include "security/access.hpp"
#include "security/fieldcrypt.hpp"

namespace odx {

namespace {

// A user id as rooms keep it: a whole number, or its digits as text.
std::optional<int64_t> user_id_of(const Json& v) {
  // A negative number passes no branch and gives nullopt, and an unsigned value above INT64_MAX is
  // refused rather than wrapped into some other id. board_action reads appointment ids through
  // this function too.
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return v.get<int64_t>();
  if (v.is_number_unsigned() && v.get<uint64_t>() <= INT64_MAX) return static_cast<int64_t>(v.get<uint64_t>());
  if (v.is_string()) return parse_id(v.get<std::string>());
  return std::nullopt;
}

// Splits a comma-separated setting into its trimmed, non-empty parts.
std::vector<std::string> comma_list(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    // Treating the end of the text as a last comma puts start at size + 1 after the final part,
    // which ends the loop. For "a,b" start goes 0, 2, 4.
    if (comma == std::string::npos) comma = s.size();
    std::string part = trim(std::string_view(s).substr(start, comma - start));
    if (!part.empty()) out.push_back(part);
    start = comma + 1;
  }
  return out;
}

// Minutes of an "H:MM" clock time; nullopt for an empty or unreadable one.
std::optional<int> start_of(const std::string& time) {
  if (trim(time).empty()) return std::nullopt;
  auto m = hhmm_mins(time);
  // Keeps the result within 0 to 1439, so "24:00" counts as unreadable and such a visit has no
  // start on the board.
  if (!m || *m < 0 || *m >= 24 * 60) return std::nullopt;
  return m;
}

// "full name, else username, else empty" of each user named.
std::unordered_map<int64_t, std::string> user_names(Conn& c, const std::set<int64_t>& ids) {
  std::unordered_map<int64_t, std::string> out;
  if (ids.empty()) return out;
  Json list = Json::array();
  for (int64_t id : ids) list.push_back(id);
  // The ids travel as one JSON array in a single bound parameter, so the statement stays the same
  // for any number of them. Users marked deleted are still named, because the query does not
  // filter on deleted_at.
  for (const Json& r : c.query(
           "SELECT id, COALESCE(NULLIF(full_name, ''), username, '') AS name FROM users "
           "WHERE id IN (SELECT value FROM json_each(?))",
           {dump(list)}))
    out[r["id"].get<int64_t>()] = str_of(r["name"]);
  return out;
}

// Gathers the doctor ids first so that all names take one query. A doctor id with no matching user
// stays in the record with an empty doctor_name.
Json room_records(Conn& c, const std::vector<Room>& rooms) {
  std::set<int64_t> ids;
  for (const Room& r : rooms)
    if (r.doctor_id.is_number_integer()) ids.insert(r.doctor_id.get<int64_t>());
  auto names = user_names(c, ids);
  Json out = Json::array();
  for (const Room& r : rooms) {
    Json o = Json::object();
    o["id"] = r.id;
    o["name"] = r.name;
    o["doctor_id"] = r.doctor_id;
    o["specialty"] = r.specialty;
    std::string dn;
    if (r.doctor_id.is_number_integer()) {
      auto it = names.find(r.doctor_id.get<int64_t>());
      if (it != names.end()) dn = it->second;
    }
    o["doctor_name"] = dn;
    out.push_back(std::move(o));
  }
  return out;
}

// The settings the day's capacity is read from.
struct DaySettings {
  // All three are minutes: a 30 minute slot and a day from 540 (9:00) to 1260 (21:00).
  int slot = 30, start = 540, end = 1260;
  std::set<int> days_off;
  std::vector<std::string> holidays;
};

DaySettings day_settings(Conn& c) {
  DaySettings d;
  std::string slot = trim(get_setting(c, "wa_bot_slot_minutes", "30"));
  // The digit and length checks keep std::stoi from overflowing; text that fails them leaves the
  // slot at 30.
  if (all_digits(slot) && slot.size() <= 4) d.slot = std::stoi(slot);
  // The lower bound matters to board_day, whose capacity loop steps by this value and would never
  // end on 0. A setting of "5" becomes 10 and "9999" becomes 1440.
  d.slot = std::clamp(d.slot, 10, 24 * 60);
  // working_hours falls back to both defaults when either is unreadable.
  WorkHours wh = working_hours(c);
  d.start = hhmm_mins(wh.start).value_or(540);
  d.end = hhmm_mins(wh.end).value_or(1260);
  // These numbers are compared with what weekday() returns for the board's date, so both must
  // count the days of the week alike. Parts that are not one or two digits are ignored.
  for (const std::string& p : comma_list(get_setting(c, "wa_bot_days_off", "4")))
    if (all_digits(p) && p.size() <= 2) d.days_off.insert(std::stoi(p));
  // Kept as text and compared whole with the board's date, so a holiday only counts when written
  // exactly as YYYY-MM-DD.
  d.holidays = comma_list(get_setting(c, "holidays", ""));
  return d;
}

// Minutes since local midnight now.
int now_minute() {
  std::tm tm = platform::local_tm(now_ts());
  return tm.tm_hour * 60 + tm.tm_min;
}

// Where the patient is in the visit, from the appointment and the newest
// live queue entry of its patient on its day.
std::string stage_of(const std::string& appt_status, int64_t confirmed, const Json* q) {
  // The order of the tests decides the stage. The appointment's own cancelled or no_show beats
  // anything in the queue, so a no_show visit whose entry says completed stays no_show. After that
  // either side can make it done, and the confirmed flag only shows while the queue status matches
  // none of the tests above it.
  if (appt_status == "cancelled" || appt_status == "no_show") return appt_status;
  std::string qs = q ? str_of((*q)["status"]) : "";
  if (appt_status == "done" || qs == "completed") return "done";
  if (one_of(IN_CHAIR_STATUSES, qs)) return "in_chair";
  if (one_of(WAITING_STATUSES, qs)) return "waiting";
  if (confirmed) return "confirmed";
  return "booked";
}

// ---------------------------------------------------------------- GET /api/board

void board_day(Core& core, H& h, Conn& c, const Json& user, const QueryMap& query) {
  // One clock reading serves both to decide which date is today and to count the waiting minutes.
  int64_t now = now_ts();
  std::string today = local_date_str(now);
  std::string date = today;
  if (auto it = query.find("date"); it != query.end() && !it->second.empty() && !it->second.front().empty())
    date = it->second.front();
  // Has to come before the date is used: the sscanf further down takes the year, month and day
  // from it without checking the result.
  if (!valid_date(date)) throw BadInput("bad date");
  bool is_today = date == today;
  // These flags shape the reply as well as the queries. Without lab or money the matching tables
  // are not read and each visit carries null there, while without medical the alert stays an empty
  // text.
  bool lab = has_perm(user, "lab"), money = has_perm(user, "finance.read") || has_perm(user, "payments.write"),
       medical = has_perm(user, "patients.medical");

  std::string sql =
      "SELECT a.id, a.patient_id, a.doctor_id, a.time, a.duration, a.reason, a.chair, a.status, a.confirmed, "
      "COALESCE(p.name, '') AS name, COALESCE(p.phone, '') AS phone, COALESCE(p.file_no, '') AS file_no, "
      "p.allergies, p.chronic, COALESCE(u.full_name, '') AS doctor FROM appointments a "
      "LEFT JOIN patients p ON p.id = a.patient_id LEFT JOIN users u ON u.id = a.doctor_id "
      "WHERE a.date = ? AND a.deleted_at IS NULL";
  // The parameters must be pushed in the order their question marks appear in the statement: the
  // date first, then the doctor id if there is one.
  Params p{date};
  // The doctor query parameter is only looked at for other roles. For them an unreadable id is
  // ignored, which leaves the whole day on the board.
  if (user.value("role", "") == "doctor") {
    // A doctor's board holds their own visits and those nobody has taken.
    sql += " AND (a.doctor_id = ? OR a.doctor_id IS NULL OR a.doctor_id = '')";
    p.push_back(user["id"]);
  } else if (auto it = query.find("doctor"); it != query.end() && !it->second.empty() && parse_id(it->second.front())) {
    sql += " AND a.doctor_id = ?";
    p.push_back(*parse_id(it->second.front()));
  }
  sql += " ORDER BY a.time, a.id";
  Json appts = c.query(sql, p);

  std::vector<int64_t> pids;
  for (const Json& a : appts)
    if (a["patient_id"].is_number_integer()) pids.push_back(a["patient_id"].get<int64_t>());
  // A patient with two visits on the day must be listed once, and unique only drops neighbours,
  // hence the sort first.
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  Json idlist = Json::array();
  for (int64_t id : pids) idlist.push_back(id);
  const std::string ids = dump(idlist);

  // The newest live queue entry of the day per patient.
  std::unordered_map<int64_t, Json> queue;
  // Rows come in rising id order and each overwrites the one before, so the highest id per patient
  // remains. board_action picks its entry by the same rule, so the board shows the entry that an
  // action changes.
  for (Json& q : c.query("SELECT id, patient_id, status, arrived_at FROM queue WHERE date = ? AND deleted_at IS NULL "
                         "AND patient_id IN (SELECT value FROM json_each(?)) ORDER BY id",
                         {date, ids})) {
    int64_t pid = q["patient_id"].get<int64_t>();
    queue[pid] = std::move(q);
  }
  std::unordered_map<int64_t, double> balances;
  if (money) balances = patient_balances(c, pids);
  std::unordered_map<int64_t, Json> lab_work;
  if (lab)
    for (const Json& o : c.query(
             "SELECT patient_id, work_type, status, due_date FROM lab_orders WHERE deleted_at IS NULL "
             "AND status IN ('sent', 'in_progress', 'received', 'remake') "
             "AND patient_id IN (SELECT value FROM json_each(?)) ORDER BY id",
             {ids})) {
      Json rec = Json::object();
      rec["work_type"] = o["work_type"];
      rec["status"] = o["status"];
      rec["due"] = o["due_date"];
      Json& list = lab_work[o["patient_id"].get<int64_t>()];
      // A map slot made by operator[] starts as null and is turned into an array before the first
      // order is added.
      if (list.is_null()) list = Json::array();
      list.push_back(std::move(rec));
    }
  std::set<int64_t> returning;
  // Any earlier visit that is not cancelled makes a patient returning, a missed one included. The
  // date must be strictly earlier, so two visits on a patient's first day are both marked new.
  for (const Json& r : c.query(
           "SELECT k.value AS pid FROM json_each(?) k WHERE EXISTS (SELECT 1 FROM appointments e "
           "WHERE e.patient_id = k.value AND e.date < ? AND e.deleted_at IS NULL AND e.status != 'cancelled')",
           {ids, date}))
    returning.insert(r["pid"].get<int64_t>());

  DaySettings ds = day_settings(c);
  int now_min = now_minute();
  // Loaded once, so the columns, the capacity and the room records of one reply describe the same
  // list.
  std::vector<Room> rooms = load_rooms(c);
  std::map<std::string, int> kpi = {{"booked", 0}, {"confirmed", 0}, {"waiting", 0}, {"in_chair", 0},
                                    {"done", 0},   {"no_show", 0},   {"late", 0}};
  std::vector<std::pair<int, int>> busy;  // live visits with a known start: [start, end)
  std::set<std::string> other_chairs;
  std::set<std::string> room_ids;
  for (const Room& r : rooms) room_ids.insert(r.id);
  bool unassigned = false;

  Json out_appts = Json::array();
  for (const Json& a : appts) {
    std::optional<int64_t> pid;
    if (a["patient_id"].is_number_integer()) pid = a["patient_id"].get<int64_t>();
    // Points into the queue map, which must therefore not change while the visits are being
    // walked. It stays null for a visit without a patient.
    const Json* q = nullptr;
    if (pid)
      if (auto it = queue.find(*pid); it != queue.end()) q = &it->second;
    std::string status = str_of(a["status"]);
    int64_t confirmed = a["confirmed"].is_number() ? a["confirmed"].get<int64_t>() : 0;
    std::string stage = stage_of(status, confirmed, q);
    std::optional<int> start = start_of(str_of(a["time"]));
    // A missing, zero or negative duration counts as one slot. The cap of 1440 is applied on the
    // 64-bit value, so the cast to int cannot overflow.
    int duration = a["duration"].is_number_integer() && a["duration"].get<int64_t>() > 0
                       ? static_cast<int>(std::min<int64_t>(a["duration"].get<int64_t>(), 24 * 60))
                       : ds.slot;
    // The column may hold a number as well as text; both are brought to trimmed text so they can
    // be matched with the room ids.
    std::string chair = trim(a["chair"].is_number() ? show(a["chair"]) : str_of(a["chair"]));
    if (chair.empty())
      unassigned = true;
    else if (!room_ids.count(chair))
      other_chairs.insert(chair);
    std::string alert;
    if (medical)
      for (const char* f : {"allergies", "chronic"}) {
        // Fields are decrypted only for users with the medical permission. Two filled fields are
        // joined, as in "penicillin / asthma", and an empty one leaves no stray separator.
        std::string v = trim(str_of(dec_field(core.cfg, a[f])));
        if (v.empty()) continue;
        alert += (alert.empty() ? "" : " / ") + v;
      }
    int late = 0;
    // LATE_MIN only decides when a visit starts to count as late; the minutes shown run from the
    // planned start. A 9:00 visit seen at 9:40 is 40 late, provided the grace is shorter than
    // that. Patients who have arrived are past these two stages and are never late.
    if (is_today && start && (stage == "booked" || stage == "confirmed") && now_min > *start + LATE_MIN)
      late = now_min - *start;
    int64_t wait = 0;
    // Whole minutes, so 150 seconds show as 2. An arrival time ahead of the clock gives 0 rather
    // than a negative wait.
    if (stage == "waiting" && is_today && q && (*q)["arrived_at"].is_number_integer())
      wait = std::max<int64_t>(0, (now - (*q)["arrived_at"].get<int64_t>()) / 60);
    bool live = stage != "cancelled" && stage != "no_show";
    if (live) {
      // "booked" counts every live visit whatever its stage, and the stage is then counted on top.
      // A confirmed visit that is late adds one each to booked, confirmed and late; a cancelled
      // one adds to nothing.
      ++kpi["booked"];
      if (stage != "booked") ++kpi[stage];
      if (late > 0) ++kpi["late"];
      // A visit without a readable start cannot be placed in the day, so it takes no capacity even
      // though it was counted as booked.
      if (start) busy.emplace_back(*start, *start + duration);
    } else if (stage == "no_show") {
      ++kpi["no_show"];
    }

    Json o = Json::object();
    o["id"] = a["id"];
    o["patient_id"] = a["patient_id"];
    o["name"] = a["name"];
    o["phone"] = a["phone"];
    o["file_no"] = a["file_no"];
    o["time"] = a["time"];
    o["start"] = start ? Json(*start) : Json();
    o["duration"] = duration;
    o["reason"] = a["reason"].is_null() ? Json("") : a["reason"];
    o["stage"] = stage;
    o["chair"] = chair;
    o["doctor"] = a["doctor"];
    o["doctor_id"] = a["doctor_id"];
    o["alert"] = alert;
    o["late"] = late;
    o["wait"] = wait;
    o["new_patient"] = pid.has_value() && !returning.count(*pid);
    o["queue_id"] = q ? (*q)["id"] : Json();
    if (money) {
      double b = 0;
      if (pid)
        if (auto it = balances.find(*pid); it != balances.end()) b = it->second;
      // Adding 0.0 turns a negative zero into a plain zero, so a settled balance is not sent as
      // -0.0.
      o["balance"] = b + 0.0;
    } else {
      // Null tells the screen that the user may not see balances, which differs from a balance of
      // 0.
      o["balance"] = Json();
    }
    if (lab) {
      Json list = Json::array();
      if (pid)
        if (auto it = lab_work.find(*pid); it != lab_work.end()) list = it->second;
      o["lab"] = std::move(list);
    } else {
      o["lab"] = Json();
    }
    out_appts.push_back(std::move(o));
  }

  // Visits without a room lead, where the eye starts: after every room they
  // would sit beyond the edge of the screen while the rooms read empty.
  Json chairs = Json::array();
  // The empty text is the key of the column for visits without a room, matching the empty chair
  // those visits carry.
  if (unassigned) chairs.push_back("");
  for (const Room& r : rooms) chairs.push_back(r.id);
  // Chair texts that match no room still get a column, or their visits would have nowhere to
  // appear. The set orders them as text, so "10" comes before "9".
  for (const std::string& ch : other_chairs) chairs.push_back(ch);

  // Free capacity: per slot of the working day, the rooms not taken by a
  // live visit overlapping it.
  int y = 0, m = 0, d = 0;
  std::sscanf(date.c_str(), "%d-%d-%d", &y, &m, &d);
  bool open_day = !ds.days_off.count(weekday(y, m, d)) &&
                  std::find(ds.holidays.begin(), ds.holidays.end(), date) == ds.holidays.end();
  int64_t capacity = static_cast<int64_t>(rooms.size()), free = 0, total = 0;
  // On a closed day, or when the end is not after the start, no slot is counted: free and total
  // both stay 0.
  if (open_day && ds.end > ds.start) {
    // A slot counts when it begins before closing time, even if it runs past it. From 540 to 1260
    // in steps of 30 there are 24 slots, so 3 rooms give a total of 72.
    for (int slot = ds.start; slot < ds.end; slot += ds.slot) {
      int64_t used = 0;
      for (const auto& [s, e] : busy)
        if (s < slot + ds.slot && slot < e) ++used;
      // Visits are counted whatever their chair, also those with none, so there can be more of
      // them than rooms; the slot then has 0 free, not a negative number.
      free += std::max<int64_t>(0, capacity - used);
      total += capacity;
    }
  }
  Json kpis = Json::object();
  for (const char* k : {"booked", "confirmed", "waiting", "in_chair", "done", "no_show", "late"}) kpis[k] = kpi[k];
  kpis["free"] = free;
  // A total of 0 is answered directly to avoid dividing by it. With 72 in total and 54 free the
  // result is 25 percent.
  kpis["occupancy"] =
      total == 0 ? 0 : static_cast<int64_t>(round_even(100.0 * static_cast<double>(total - free) / static_cast<double>(total)));

  Json doctors = Json::array();
  // Owners are listed along with doctors. The specialty comes from the user's live employee record
  // with the lowest id that has one, and is empty when there is none.
  for (const Json& r : c.query(
           "SELECT u.id, COALESCE(NULLIF(u.full_name, ''), u.username, '') AS name, "
           "COALESCE((SELECT e.specialty FROM employees e WHERE e.user_id = u.id AND e.deleted_at IS NULL "
           "AND COALESCE(e.specialty, '') != '' ORDER BY e.id LIMIT 1), '') AS specialty "
           "FROM users u WHERE u.active = 1 AND u.deleted_at IS NULL AND u.role IN ('doctor', 'owner') "
           "ORDER BY u.full_name, u.id"))
    doctors.push_back(r);

  Json r = Json::object();
  r["date"] = date;
  r["today"] = is_today;
  r["now_min"] = is_today ? Json(now_min) : Json();
  r["open_day"] = open_day;
  r["work_start"] = ds.start;
  r["work_end"] = ds.end;
  r["slot"] = ds.slot;
  r["capacity"] = capacity;
  r["kpis"] = std::move(kpis);
  r["chairs"] = std::move(chairs);
  r["rooms"] = room_records(c, rooms);
  r["appointments"] = std::move(out_appts);
  r["doctors"] = std::move(doctors);
  r["medical"] = medical;
  r["money"] = money;
  r["lab"] = lab;
  // Tells the screen which actions to offer; board_action checks the permissions again for itself.
  r["can"] = Json{{"appointments", has_perm(user, "appointments.write")}, {"queue", has_perm(user, "queue.write")}};
  h.send_json(200, r);
}

// ---------------------------------------------------------------- POST /api/board/action

const std::array<const char*, 7> kActions = {"confirm", "arrive", "in_chair", "done", "no_show", "cancel", "reset"};

void board_action(Core& core, H& h, Conn& c, const Json& user, const Json& body) {
  std::optional<int64_t> id;
  // A missing or unreadable id stays nullopt and ends in the same 404 as an unknown or deleted
  // appointment.
  if (auto it = body.find("appointment_id"); it != body.end()) id = user_id_of(*it);
  // An action that is not text becomes empty, which is not in kActions and so is refused as
  // unknown.
  std::string action = body.contains("action") && body["action"].is_string() ? body["action"].get<std::string>() : "";
  // The queue entry is looked for and written under the write lock: two
  // clicks at once on "arrive" make one entry.
  c.begin_immediate();
  auto appt = id ? c.one("SELECT * FROM appointments WHERE id=? AND deleted_at IS NULL", {*id}) : std::nullopt;
  if (!appt) return h.send_error(404, "appointment not found");
  if (!one_of(kActions, action)) throw BadInput("unknown action");
  // The three actions that move the patient through the queue need queue.write. The other four
  // need appointments.write, though no_show and reset also touch an existing queue entry.
  const char* perm = (action == "arrive" || action == "in_chair" || action == "done") ? "queue.write" : "appointments.write";
  if (!has_perm(user, perm)) return h.send_error(403, std::string("permission denied: ") + perm);

  // IS treats two nulls as equal where = would not, so an appointment without a patient can still
  // find an entry that has none.
  auto entry = c.one(
      "SELECT * FROM queue WHERE patient_id IS ? AND date = ? AND deleted_at IS NULL ORDER BY id DESC LIMIT 1",
      {(*appt)["patient_id"], (*appt)["date"]});
  int64_t now = now_ts();
  auto move_queue = [&](const std::string& st) {
    bool in_chair = one_of(IN_CHAIR_STATUSES, st);
    if (entry) {
      Json called = (*entry)["called_at"];
      // The first time in the chair is kept: sending the patient back to waiting and in again does
      // not move called_at. The arrival time is not touched by an update either.
      if (in_chair && called.is_null()) called = now;
      Json done = (*entry)["done_at"];
      if (st == "completed" || st == "no_show") done = now;
      c.exec("UPDATE queue SET status=?, called_at=?, done_at=? WHERE id=?", {st, called, done, (*entry)["id"]});
      return;
    }
    // The chair is copied only when the entry is created; an existing entry keeps the one it has.
    Json chair = (*appt)["chair"].is_null() ? Json("") : (*appt)["chair"];
    // Reached when the patient has no live entry for the day. A visit marked done straight away
    // thus gets an entry whose arrival and done times are the same.
    c.exec("INSERT INTO queue (patient_id, doctor_id, reason, status, date, arrived_at, called_at, done_at, chair) "
           "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
           {(*appt)["patient_id"], (*appt)["doctor_id"], (*appt)["reason"].is_null() ? Json("") : (*appt)["reason"], st,
            (*appt)["date"], now, in_chair ? Json(now) : Json(), st == "completed" ? Json(now) : Json(), chair});
  };
  auto set_status = [&](const char* st) { c.exec("UPDATE appointments SET status=? WHERE id=?", {st, *id}); };
  if (action == "confirm") {
    c.exec("UPDATE appointments SET confirmed=1 WHERE id=?", {*id});
  } else if (action == "arrive") {
    move_queue("waiting");
  } else if (action == "in_chair") {
    move_queue("in_consultation");
  } else if (action == "done") {
    // Both rows are closed, so the visit reads as done from the queue as well as from the
    // appointment.
    move_queue("completed");
    set_status("done");
  } else if (action == "no_show") {
    set_status("no_show");
    // An existing entry is closed, but none is created for a patient who never came.
    if (entry) c.exec("UPDATE queue SET status='no_show', done_at=? WHERE id=?", {now, (*entry)["id"]});
  } else if (action == "cancel") {
    // The queue entry is left as it is; stage_of tests for cancelled before it looks at the queue.
    set_status("cancelled");
  } else {  // reset
    // Takes back the status and the queue entry but not the confirmed flag, so a confirmed visit
    // returns to confirmed rather than booked.
    set_status("upcoming");
    if (entry) c.exec("UPDATE queue SET deleted_at=? WHERE id=?", {now, (*entry)["id"]});
  }
  audit(c, &user, "board_" + action, "appointments", *id);
  c.commit();
  // Sent only after the commit, so a screen that reloads on this event reads the new state.
  try {
    core.sse_broadcast("queue", Json{{"action", "board"}, {"id", *id}});
  } catch (...) {
    // the write stands; screens catch up on their next refresh
  }
  h.send_json(200, Json::object({{"ok", true}}));
}

// ---------------------------------------------------------------- rooms

Json chairs_in_use(Conn& c, const std::vector<Room>& rooms) {
  // Lists the rooms first, in their own order, then the other chair texts found on live
  // appointments of any date. The set keeps a text that equals a room id from being listed twice.
  Json out = Json::array();
  std::set<std::string> ids;
  for (const Room& r : rooms) {
    out.push_back(r.id);
    ids.insert(r.id);
  }
  for (const Json& r : c.query(
           "SELECT DISTINCT trim(chair) AS chair FROM appointments WHERE deleted_at IS NULL "
           "AND trim(COALESCE(chair, '')) != '' ORDER BY 1")) {
    // SQL trim strips spaces only, so the text is trimmed and tested once more before it is
    // listed.
    std::string ch = trim(str_of(r["chair"]));
    if (!ch.empty() && !ids.count(ch)) {
      ids.insert(ch);
      out.push_back(ch);
    }
  }
  return out;
}

void rooms_get(H& h, Conn& c) {
  auto rooms = load_rooms(c);
  Json r = Json::object();
  r["rooms"] = room_records(c, rooms);
  r["chairs"] = chairs_in_use(c, rooms);
  h.send_json(200, r);
}

void rooms_put(H& h, Conn& c, const Json& user, const Json& body) {
  // An empty list is refused rather than stored, since load_rooms would answer it with the default
  // rooms.
  auto it = body.find("rooms");
  if (it == body.end() || !it->is_array() || it->empty() || it->size() > MAX_ROOMS)
    throw BadInput("between 1 and 30 rooms");
  Json stored = Json::array();
  for (const Json& e : *it) {
    // An entry that is not an object still becomes an unnamed room. Skipping it would shift the
    // ids of all rooms after it.
    Json room = Json::object();
    room["name"] = "";
    room["doctor_id"] = Json();
    room["specialty"] = "";
    if (e.is_object()) {
      room["name"] = cp_cut(trim(str_of(e.value("name", Json()))), 40);
      room["specialty"] = cp_cut(trim(str_of(e.value("specialty", Json()))), 60);
      // A doctor id that is unreadable or names no live user leaves the room without a doctor; the
      // rest of the list is still saved.
      if (auto uid = user_id_of(e.value("doctor_id", Json())))
        if (!c.scalar("SELECT 1 FROM users WHERE id=? AND deleted_at IS NULL", {*uid}).is_null())
          room["doctor_id"] = *uid;
    }
    stored.push_back(std::move(room));
  }
  set_setting(c, "rooms", dump(stored));
  audit(c, &user, "rooms", "settings", "", std::to_string(stored.size()) + " rooms");
  c.commit();
  Json r = Json::object();
  r["ok"] = true;
  // The reply is read back through load_rooms, because that is where the rooms get their ids.
  r["rooms"] = room_records(c, load_rooms(c));
  h.send_json(200, r);
}

}  // namespace

std::vector<Room> load_rooms(Conn& c) {
  std::vector<Room> rooms;
  Json list;
  // If the setting cannot be parsed, list stays null, no room is read from it and the defaults
  // below apply.
  try {
    list = parse_json(get_setting(c, "rooms", ""));
  } catch (...) {
  }
  if (list.is_array())
    for (const Json& e : list) {
      if (rooms.size() == MAX_ROOMS) break;
      Room r;
      // The id is the position and is not stored. Chair "2" on an appointment means whichever room
      // is second now, so removing or reordering rooms changes what existing chair texts point to.
      r.id = std::to_string(rooms.size() + 1);
      if (e.is_object()) {
        r.name = cp_cut(str_of(e.value("name", Json())), 40);
        r.specialty = cp_cut(str_of(e.value("specialty", Json())), 60);
        if (auto uid = user_id_of(e.value("doctor_id", Json()))) r.doctor_id = *uid;
      }
      rooms.push_back(std::move(r));
    }
  // The list returned is never empty, provided DEFAULT_ROOMS is at least 1, so the board always
  // has room columns and some capacity.
  if (rooms.empty())
    for (size_t i = 1; i <= DEFAULT_ROOMS; ++i) rooms.push_back(Room{std::to_string(i), "", Json(), ""});
  return rooms;
}

// board_action writes queue.chair and appointments.confirmed, and the doctors list of board_day
// looks up employees.user_id.
void setup_board_schema(Conn& c) {
  add_column(c, "queue", "chair", "TEXT DEFAULT ''");
  add_column(c, "patients", "room", "TEXT DEFAULT ''");
  add_column(c, "inventory", "notes", "TEXT DEFAULT ''");
  add_column(c, "employees", "user_id", "INTEGER");
  add_column(c, "payroll", "adjustments", "REAL DEFAULT 0");
  add_column(c, "payroll", "expense_id", "INTEGER");
  // Set by the board's confirm; the booking chat writes it too.
  add_column(c, "appointments", "confirmed", "INTEGER DEFAULT 0");
  // Whether a day's patient came before is read per patient.
  c.exec_script("CREATE INDEX IF NOT EXISTS idx_appointments_patient ON appointments(patient_id, date);");
}

void init_board(Core& core) {
  // Gives the rest of the program the doctor of a chair, or null when no room has that id. The
  // rooms are read on every call, so a saved change applies at once.
  core.room_doctor = [](Conn& c, const std::string& chair) -> Json {
    std::string want = trim(chair);
    for (const Room& r : load_rooms(c))
      if (r.id == want) return r.doctor_id;
    return Json();
  };
  // One handler per method serves both route names, so the two names cannot drift apart.
  auto get_rooms = [](H& h, Conn& c, const ApiCall&) { rooms_get(h, c); };
  auto put_rooms = [](H& h, Conn& c, const ApiCall& a) { rooms_put(h, c, a.user, a.body); };
  // The route handlers hold core by reference, so it must outlive them. The action route only asks
  // for a signed-in user because the permission needed depends on the action and is checked in
  // board_action.
  core.add_routes({"board",
                   Miss::refuse,
                   {
                       {"GET", "", kSignedIn, BodyClass::none,
                        [&core](H& h, Conn& c, const ApiCall& a) { board_day(core, h, c, a.user, a.query); }},
                       {"POST", "action", kSignedIn, BodyClass::normal,
                        [&core](H& h, Conn& c, const ApiCall& a) { board_action(core, h, c, a.user, a.body); }},
                       // "chairs" is the older name of the rooms
                       {"GET", "rooms", kSignedIn, BodyClass::none, get_rooms},
                       {"PUT", "rooms", "settings.write", BodyClass::normal, put_rooms},
                       {"GET", "chairs", kSignedIn, BodyClass::none, get_rooms},
                       {"PUT", "chairs", "settings.write", BodyClass::normal, put_rooms},
                   }});
}

}  // namespace odx
