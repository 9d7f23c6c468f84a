/*
 * Records the work a clinic sends to outside labs, with each lab's price list, payments and
 * account. init_labs ties two route tables to the handlers; setup_labs_schema makes the tables and
 * columns they query, so it has to run first. A created or edited order goes from order_fields,
 * which checks the body, through resolve_lab and fill_dates into one transaction that also runs
 * mirror_expense, so an order and its expense are committed together. Lab balances are not stored:
 * kSummarySql and statement work them out from the live orders and payments on each read. Deleting
 * sets deleted_at and leaves the row in place.
 */
#include "clinicops/labs.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "clinic/money.hpp"
#include "clinic/patients.hpp"
#include "core/audit.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/fields.hpp"
#include "core/handler.hpp"
#include "core/rowjson.hpp"
#include "core/schema.hpp"
#include "core/text.hpp"
#include "security/access.hpp"

namespace odx {

namespace {

template <size_t N>
Json list_of(const std::array<const char*, N>& list) {
  Json a = Json::array();
  for (const char* s : list) a.push_back(s);
  return a;
}

// A money figure of the body within 0 and MONEY_MAX; any other gets `refusal`.
double money_or(const Json& body, const char* key, const std::string& refusal) {
  double d = number_of(body, key, 0, refusal);
  if (d < 0) throw BadInput(refusal);
  return d;
}

// ---------------------------------------------------------------- expense mirror

// Keeps the order's expense in step with it: a live, not cancelled order with
// a cost has exactly one live expense of that amount; otherwise its expense
// (if any) is in the trash, still linked, so a later cost brings it back.
void mirror_expense(Conn& c, int64_t order_id) {
  // There is no deleted_at filter here: order_delete calls this after trashing the order, and the
  // row must still be found for its expense to be trashed too. The LEFT JOIN keeps an order whose
  // patient row is gone.
  auto o = c.one(
      "SELECT o.*, COALESCE(p.name, '') AS patient_name FROM lab_orders o "
      "LEFT JOIN patients p ON p.id = o.patient_id WHERE o.id=?",
      {order_id});
  if (!o) return;
  std::string title = "معمل: " + str_of((*o)["lab_name"]) + " — " + str_of((*o)["patient_name"]);
  double cost = real_of((*o)["cost"]);
  const Json& linked = (*o)["expense_id"];
  // An order costing 250 has a live expense of 250; set its cost to 0, cancel it or trash it, and
  // the else branch below trashes that expense instead.
  bool wanted = cost > 0 && (*o)["deleted_at"].is_null() && str_of((*o)["status"]) != "cancelled";
  int64_t now = now_ts();
  // The UPDATE is tried first, and its row count tells whether the linked expense still exists.
  // Clearing deleted_at also restores one trashed earlier. Only amount and title follow the order;
  // an existing expense keeps its date even if sent_date changes later.
  if (wanted) {
    // A link to a row that is gone (cleared by hand) is replaced by a new expense.
    if (linked.is_number_integer() &&
        c.exec("UPDATE expenses SET amount=?, title=?, deleted_at=NULL WHERE id=?", {cost, title, linked}) > 0)
      return;
    std::string date = str_of((*o)["sent_date"]);
    if (date.empty()) date = local_date_str(now);
    c.exec("INSERT INTO expenses (title, amount, category, date, note, created_at) VALUES (?, ?, 'lab', ?, ?, ?)",
           {title, cost, date, "lab order " + std::to_string(order_id), now});
    c.exec("UPDATE lab_orders SET expense_id=? WHERE id=?", {c.last_id(), order_id});
  } else if (linked.is_number_integer()) {
    // The condition on deleted_at keeps the time of the first trashing when a cancelled order is
    // edited again.
    c.exec("UPDATE expenses SET deleted_at=? WHERE id=? AND deleted_at IS NULL", {now, linked});
  }
}

// ---------------------------------------------------------------- orders

// The live lab of exactly this name (the oldest when several share it), or a
// new one with an empty price list. Runs inside the caller's write
// transaction, so simultaneous orders naming a new lab make one lab.
int64_t lab_by_name(Conn& c, const std::string& name) {
  Json id = c.scalar("SELECT id FROM labs WHERE name=? AND deleted_at IS NULL ORDER BY id LIMIT 1", {name});
  if (id.is_number_integer()) return id.get<int64_t>();
  c.exec("INSERT INTO labs (name, prices, created_at) VALUES (?, '{}', ?)", {name, now_ts()});
  return c.last_id();
}

// The doctor of an order: null for none, the id as a number otherwise.
Json doctor_of(const Json& body) {
  auto it = body.find("doctor_id");
  // Absent, null and blank text all mean no doctor. order_fields calls this only when the body has
  // the member, so an edit clears the stored doctor on null or blank but keeps it when the member
  // is left out.
  if (it == body.end() || it->is_null()) return Json();
  if (it->is_string() && trim(it->get<std::string>()).empty()) return Json();
  if (it->is_string()) {
    if (auto id = parse_id(trim(it->get<std::string>()))) return *id;
  } else if (it->is_number_integer() && it->get<int64_t>() >= 0) {
    return it->get<int64_t>();
  }
  throw BadInput("invalid doctor");
}

// The columns an order write sets, in table order, validated before anything
// is written. The lab is resolved later, under the write lock.
struct OrderFields {
  // The keys are joined straight into SQL by order_create and order_edit, so they must be column
  // names written in the code, never text from the body. They are held as bare pointers, which
  // works because string literals live for the whole run.
  std::vector<std::pair<const char*, Json>> cols;
  std::optional<int64_t> lab_id;
  std::optional<std::string> lab_name;  // set when the body names a lab (possibly empty)
  std::optional<std::string> status;
  bool has(const char* k) const {
    return std::any_of(cols.begin(), cols.end(), [&](const auto& kv) { return std::string(kv.first) == k; });
  }
  Json get(const char* k) const {
    for (const auto& kv : cols)
      if (std::string(kv.first) == k) return kv.second;
    return Json();
  }
  // A column is held at most once, so a date from fill_dates or a default from order_create
  // replaces the body's value instead of naming the column twice in the SQL.
  void set(const char* k, Json v) {
    for (auto& kv : cols)
      if (std::string(kv.first) == k) {
        kv.second = std::move(v);
        return;
      }
    cols.emplace_back(k, std::move(v));
  }
};

// Only members present in the body are set, which is what lets an edit leave the other columns
// alone. patient_id is not read here, so an edit cannot move an order to another patient.
OrderFields order_fields(const Json& body) {
  OrderFields f;
  f.lab_id = opt_id(body, "lab_id");
  // A lab_id wins over a lab_name. The name is trimmed and cut just as lab_write does it, so that
  // the exact match in lab_by_name finds labs entered there.
  if (!f.lab_id && body.contains("lab_name")) f.lab_name = cp_cut(trim(text_of(body, "lab_name")), 80);
  if (body.contains("status") && !body["status"].is_null()) {
    std::string s = text_of(body, "status");
    if (!one_of(LAB_STATUS, s)) throw BadInput("bad status");
    f.status = s;
    f.set("status", s);
  }
  if (body.contains("doctor_id")) f.set("doctor_id", doctor_of(body));
  if (body.contains("work_type")) {
    std::string w = body["work_type"].is_string() ? body["work_type"].get<std::string>() : "";
    f.set("work_type", one_of(LAB_WORK, w) ? w : "other");
  }
  for (const char* k : {"teeth", "shade", "notes"})
    if (body.contains(k)) f.set(k, text_of(body, k));
  for (const char* k : {"sent_date", "due_date", "received_date", "fitted_date"})
    if (body.contains(k)) f.set(k, date_of(body, k));
  if (body.contains("cost")) f.set("cost", money_or(body, "cost", "cost must be a positive number"));
  return f;
}

// Fills the lab columns from the body's lab under the write lock; false when
// it has answered 400 "lab not found".
bool resolve_lab(H& h, Conn& c, OrderFields& f) {
  // When an edit's body names no lab, neither branch runs and the order keeps the lab it has. The
  // 400 comes before either caller has written anything.
  if (f.lab_id) {
    Json name = c.scalar("SELECT name FROM labs WHERE id=? AND deleted_at IS NULL", {*f.lab_id});
    if (name.is_null()) {
      h.send_error(400, "lab not found");
      return false;
    }
    f.set("lab_id", *f.lab_id);
    f.set("lab_name", name);
  } else if (f.lab_name) {
    // An emptied lab box takes the order off its lab altogether.
    f.set("lab_id", f.lab_name->empty() ? Json() : Json(lab_by_name(c, *f.lab_name)));
    f.set("lab_name", *f.lab_name);
  }
  return true;
}

// Receiving and fitting dates follow the first move into those states: a
// date already stored is never overwritten by today.
void fill_dates(OrderFields& f, const Json* stored) {
  // Without a status in the body nothing is filled, and the dates sent are written as they are,
  // even empty ones.
  if (!f.status) return;
  std::string today = local_date_str(now_ts());
  auto fill = [&](const char* k) {
    // A date in the body comes first, then the stored one, then today. A new order has no stored
    // row, so stored is null.
    if (f.has(k) && !str_of(f.get(k)).empty()) return;
    if (stored && !str_of((*stored)[k]).empty()) {
      if (f.has(k)) f.set(k, (*stored)[k]);  // an empty value sent does not clear it either
      return;
    }
    f.set(k, today);
  };
  // Fitted implies received: an order going straight from sent to fitted gets today in both dates,
  // while one received last week keeps that date and gets only fitted_date.
  if (*f.status == "received" || *f.status == "fitted") fill("received_date");
  if (*f.status == "fitted") fill("fitted_date");
}

void order_create(H& h, Conn& c, const Json& user, const Json& body) {
  OrderFields f = order_fields(body);
  auto pid = check_patient(h, c, body.value("patient_id", Json()));
  if (!pid) return;
  if (!f.has("sent_date") || str_of(f.get("sent_date")).empty()) f.set("sent_date", local_date_str(now_ts()));
  // A doctor's own order unless another doctor is named (an empty choice names none).
  if (f.get("doctor_id").is_null() && user.value("role", "") == "doctor") f.set("doctor_id", user["id"]);
  fill_dates(f, nullptr);
  // Finding or creating the lab, the insert and its expense are one write.
  c.begin_immediate();
  if (!resolve_lab(h, c, f)) return;
  std::string cols = "patient_id", marks = "?";
  Params vals{*pid};
  for (const auto& [k, v] : f.cols) {
    cols += std::string(", ") + k;
    marks += ", ?";
    vals.push_back(v);
  }
  cols += ", created_by, created_at";
  marks += ", ?, ?";
  vals.push_back(user["id"]);
  vals.push_back(now_ts());
  c.exec("INSERT INTO lab_orders (" + cols + ") VALUES (" + marks + ")", vals);
  // Read before mirror_expense, which may insert an expense and so change what last_id returns.
  int64_t id = c.last_id();
  mirror_expense(c, id);
  audit(c, &user, "create", "lab_orders", id, str_of(f.get("lab_name")));
  c.commit();
  h.send_json(200, id_reply(id));
}

void order_edit(H& h, Conn& c, const Json& user, int64_t id, const Json& body) {
  OrderFields f = order_fields(body);
  // The lock is taken before the read, so the stored dates that fill_dates relies on cannot change
  // between this read and the UPDATE.
  c.begin_immediate();
  auto stored = c.one("SELECT * FROM lab_orders WHERE id=? AND deleted_at IS NULL", {id});
  if (!stored) return h.send_error(404, "lab order not found");
  if (!resolve_lab(h, c, f)) return;
  fill_dates(f, &*stored);
  // A body with no known member would give an empty SET list, which is not valid SQL, so the
  // UPDATE is skipped. The expense is still brought in step and the edit audited.
  if (!f.cols.empty()) {
    std::string sets;
    Params vals;
    for (const auto& [k, v] : f.cols) {
      sets += std::string(sets.empty() ? "" : ", ") + k + "=?";
      vals.push_back(v);
    }
    vals.push_back(id);
    c.exec("UPDATE lab_orders SET " + sets + " WHERE id=?", vals);
  }
  // Runs whatever was changed, since status, cost and lab name all feed the expense. It reads the
  // order back from the table, so it has to follow the UPDATE.
  mirror_expense(c, id);
  audit(c, &user, "update", "lab_orders", id, f.status.value_or(""));
  c.commit();
  h.send_json(200, ok_reply());
}

void order_delete(H& h, Conn& c, const Json& user, int64_t id) {
  c.begin_immediate();
  if (c.scalar("SELECT 1 FROM lab_orders WHERE id=? AND deleted_at IS NULL", {id}).is_null())
    return h.send_error(404, "lab order not found");
  c.exec("UPDATE lab_orders SET deleted_at=? WHERE id=?", {now_ts(), id});
  // Comes after the UPDATE so that it sees deleted_at set and trashes the linked expense.
  mirror_expense(c, id);
  audit(c, &user, "soft_delete", "lab_orders", id);
  c.commit();
  h.send_json(200, ok_reply());
}

void orders_list(H& h, Conn& c, const QueryMap& query) {
  std::optional<int64_t> pid;
  auto it = query.find("patient");
  // An absent or empty patient parameter lists the orders of all patients; one that cannot be read
  // is refused, so a bad id does not come back as the full list.
  if (it != query.end() && !it->second.empty() && !it->second.front().empty()) {
    pid = query_patient(query);
    if (!pid) throw BadInput("invalid id");
  }
  std::string today = local_date_str(now_ts());
  // Open orders first, then by due date (undated first), newest first.
  std::string sql =
      "SELECT o.*, COALESCE(p.name, '') AS patient_name, "
      "COALESCE(NULLIF(u.full_name, ''), u.username, '') AS doctor_name, "
      "(COALESCE(o.due_date, '') != '' AND o.status IN ('sent', 'in_progress', 'remake') AND o.due_date < ?) "
      "AS overdue FROM lab_orders o LEFT JOIN patients p ON p.id = o.patient_id "
      "LEFT JOIN users u ON u.id = o.doctor_id WHERE o.deleted_at IS NULL";
  // today is bound first because its placeholder stands in the SELECT list, ahead of the patient's
  // in the WHERE.
  Params p{today};
  if (pid) {
    sql += " AND o.patient_id = ?";
    p.push_back(*pid);
  }
  // The first key is 0 or 1, and only fitted and cancelled orders get 1. Received orders therefore
  // sort among the open ones, although the overdue test above leaves them out.
  sql += " ORDER BY o.status IN ('fitted', 'cancelled'), COALESCE(o.due_date, ''), o.id DESC";
  Json orders = c.query(sql, p);
  for (Json& o : orders) o["overdue"] = o["overdue"].is_number() && o["overdue"].get<int64_t>() != 0;
  Json labs = Json::array();
  // These names come from the orders, not from the labs table: a deleted lab's name stays while
  // live orders carry it, and a lab without orders is absent. The patient filter does not apply.
  for (const Json& r : c.query(
           "SELECT DISTINCT lab_name FROM lab_orders WHERE deleted_at IS NULL AND COALESCE(lab_name, '') != '' "
           "ORDER BY lab_name"))
    labs.push_back(r["lab_name"]);
  Json r = Json::object();
  r["orders"] = std::move(orders);
  r["labs"] = std::move(labs);
  r["work_types"] = list_of(LAB_WORK);
  r["statuses"] = list_of(LAB_STATUS);
  h.send_json(200, r);
}

// ---------------------------------------------------------------- labs

Json parse_prices(const Json& stored) {
  // Null, broken JSON and JSON that is not an object all read as an empty list, so one bad row
  // cannot make the whole lab list fail.
  if (!stored.is_string()) return Json::object();
  try {
    Json v = parse_json(stored.get<std::string>());
    if (v.is_object()) return v;
  } catch (...) {
  }
  return Json::object();
}

// ?1 is today's date; the comparison is strict, so an order due today is not overdue yet. Orders
// and payments are summed in separate subqueries before the join: joining both tables directly
// would pair their rows, and a lab with 2 orders and 3 payments would count 6 of each. COALESCE
// gives zeros to a lab with neither. Callers append the WHERE.
const char* const kSummarySql =
    "SELECT l.*, COALESCE(o.orders, 0) AS orders, COALESCE(o.open, 0) AS open, COALESCE(o.overdue, 0) AS overdue, "
    "COALESCE(o.total, 0.0) AS total, COALESCE(pay.paid, 0.0) AS paid FROM labs l "
    "LEFT JOIN (SELECT lab_id, COUNT(*) AS orders, "
    "SUM(status IN ('sent', 'in_progress', 'remake')) AS open, "
    "SUM(COALESCE(due_date, '') != '' AND status IN ('sent', 'in_progress', 'remake') AND due_date < ?1) AS overdue, "
    "TOTAL(cost) AS total FROM lab_orders WHERE deleted_at IS NULL AND status != 'cancelled' GROUP BY lab_id) o "
    "ON o.lab_id = l.id "
    "LEFT JOIN (SELECT lab_id, TOTAL(amount) AS paid FROM lab_payments WHERE deleted_at IS NULL GROUP BY lab_id) pay "
    "ON pay.lab_id = l.id ";

// The lab's record with its price list read and its account figures.
Json summary(Json row) {
  row["prices"] = parse_prices(row["prices"]);
  double total = round2(real_of(row["total"])), paid = round2(real_of(row["paid"]));
  row["total"] = total;
  row["paid"] = paid;
  // Negative when the lab has been paid ahead: 300 of orders and 350 paid give -50. The difference
  // is rounded again because subtracting rounded doubles can leave a residue, as 0.3 - 0.1 does.
  row["remaining"] = round2(total - paid);
  return row;
}

std::optional<Json> live_lab(Conn& c, int64_t id) {
  auto row = c.one(std::string(kSummarySql) + "WHERE l.id = ?2 AND l.deleted_at IS NULL",
                   {local_date_str(now_ts()), id});
  if (!row) return std::nullopt;
  return summary(std::move(*row));
}

void labs_list(H& h, Conn& c) {
  Json labs = Json::array();
  for (Json& row : c.query(std::string(kSummarySql) + "WHERE l.deleted_at IS NULL ORDER BY l.name, l.id",
                           {local_date_str(now_ts())}))
    labs.push_back(summary(std::move(row)));
  Json r = Json::object();
  r["labs"] = std::move(labs);
  r["work_types"] = list_of(LAB_WORK);
  h.send_json(200, r);
}

// The price list of a body: known work types with a value, each at least 0.
Json prices_of(const Json& v) {
  if (!v.is_object()) throw BadInput("prices must be numbers");
  Json out = Json::object();
  // Walks the known work types rather than the body, so unknown keys are dropped. The result
  // replaces the stored list whole: a type left out or blank loses its price.
  for (const char* k : LAB_WORK) {
    auto it = v.find(k);
    if (it == v.end() || it->is_null()) continue;
    if (it->is_string() && trim(it->get<std::string>()).empty()) continue;
    double d;
    try {
      d = num(*it, k);
    } catch (const BadInput&) {
      throw BadInput("prices must be numbers");
    }
    if (d > MONEY_MAX) throw BadInput("prices must be numbers");
    out[k] = std::max(0.0, d);
  }
  return out;
}

void lab_write(H& h, Conn& c, const Json& user, std::optional<int64_t> id, const Json& body) {
  std::optional<Json> stored;
  if (id) {
    // An edit writes all these columns back, taking those left out of the body from stored, so it
    // locks before reading. Otherwise a change made in between would be overwritten with old
    // values.
    c.begin_immediate();
    stored = c.one("SELECT * FROM labs WHERE id=? AND deleted_at IS NULL", {*id});
  }
  // A member left out keeps the stored value on an edit; a new lab starts empty.
  auto field = [&](const char* k) -> std::string {
    if (auto v = opt_text_arg(body, k)) return *v;
    return stored ? str_of((*stored)[k]) : std::string();
  };
  std::string name = cp_cut(trim(field("name")), 80);
  if (name.empty()) throw BadInput("name required");
  std::string phone = cp_cut(trim(field("phone")), 30), address = cp_cut(field("address"), 200),
              contact = cp_cut(field("contact"), 80), notes = cp_cut(field("notes"), 500);
  std::string prices;
  if (body.contains("prices") && !body["prices"].is_null())
    prices = dump(prices_of(body["prices"]));
  else
    prices = stored ? dump(parse_prices((*stored)["prices"])) : "{}";
  if (id && !stored) return h.send_error(404, "lab not found");
  if (!id) {
    c.exec("INSERT INTO labs (name, phone, address, contact, prices, notes, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
           {name, phone, address, contact, prices, notes, now_ts()});
    int64_t nid = c.last_id();
    audit(c, &user, "create", "labs", nid, name);
    c.commit();
    return h.send_json(200, id_reply(nid));
  }
  c.exec("UPDATE labs SET name=?, phone=?, address=?, contact=?, prices=?, notes=? WHERE id=?",
         {name, phone, address, contact, prices, notes, *id});
  // Orders carry a copy of their lab's name, the trashed ones too.
  c.exec("UPDATE lab_orders SET lab_name=? WHERE lab_id=?", {name, *id});
  std::string old = str_of((*stored)["name"]);
  audit(c, &user, "update", "labs", *id, old == name ? name : old + " -> " + name);
  c.commit();
  h.send_json(200, ok_reply());
}

void lab_delete(H& h, Conn& c, const Json& user, int64_t id) {
  auto stored = c.one("SELECT name FROM labs WHERE id=? AND deleted_at IS NULL", {id});
  if (!stored) return h.send_error(404, "lab not found");
  // Orders and payments keep their lab_id. lab_by_name skips deleted labs, so a later order with
  // this name creates a new lab with an account of its own.
  c.exec("UPDATE labs SET deleted_at=? WHERE id=?", {now_ts(), id});
  audit(c, &user, "soft_delete", "labs", id, str_of((*stored)["name"]));
  c.commit();
  h.send_json(200, ok_reply());
}

void statement(H& h, Conn& c, int64_t id) {
  auto lab = live_lab(c, id);
  if (!lab) return h.send_error(404, "lab not found");
  struct Entry {
    std::string date;
    int64_t at;
    Json row;
  };
  std::vector<Entry> entries;
  auto at_of = [](const Json& v) { return v.is_number_integer() ? v.get<int64_t>() : int64_t{0}; };
  for (const Json& o : c.query(
           "SELECT o.id, o.sent_date, o.work_type, o.teeth, o.cost, o.created_at, COALESCE(p.name, '') AS patient "
           "FROM lab_orders o LEFT JOIN patients p ON p.id = o.patient_id "
           "WHERE o.lab_id = ? AND o.deleted_at IS NULL AND o.status != 'cancelled' ORDER BY o.id",
           {id})) {
    Json e = Json::object();
    e["date"] = str_of(o["sent_date"]);
    e["kind"] = "order";
    e["work_type"] = o["work_type"];
    e["teeth"] = o["teeth"];
    e["patient"] = o["patient"];
    e["debit"] = real_of(o["cost"]);
    e["credit"] = 0;
    e["id"] = o["id"];
    e["at"] = o["created_at"];
    entries.push_back({str_of(o["sent_date"]), at_of(o["created_at"]), std::move(e)});
  }
  for (const Json& p : c.query(
           "SELECT id, date, note, method, amount, created_at FROM lab_payments "
           "WHERE lab_id = ? AND deleted_at IS NULL ORDER BY id",
           {id})) {
    Json e = Json::object();
    e["date"] = str_of(p["date"]);
    e["kind"] = "payment";
    e["note"] = p["note"];
    e["method"] = p["method"];
    e["debit"] = 0;
    e["credit"] = real_of(p["amount"]);
    e["id"] = p["id"];
    e["at"] = p["created_at"];
    entries.push_back({str_of(p["date"]), at_of(p["created_at"]), std::move(e)});
  }
  // Entries equal in both date and time keep the order they were added in: orders before payments,
  // then by id. Undated ones come first, as an empty string sorts lowest.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return std::tie(a.date, a.at) < std::tie(b.date, b.at); });
  Json list = Json::array();
  double balance = 0;
  for (Entry& e : entries) {
    // The balance is what the clinic owes after this entry: an order of 500 gives 500, then a
    // payment of 200 leaves 300. The rows pass the same filters as kSummarySql, so the last
    // balance matches the lab's remaining, rounding aside.
    balance = round2(balance + real_of(e.row["debit"]) - real_of(e.row["credit"]));
    e.row["balance"] = balance;
    list.push_back(std::move(e.row));
  }
  Json r = Json::object();
  r["lab"] = std::move(*lab);
  r["statement"] = std::move(list);
  h.send_json(200, r);
}

void pay(H& h, Conn& c, const Json& user, int64_t lab_id, const Json& body) {
  double amount;
  try {
    amount = num(body.value("amount", Json()), "amount", 0);
  } catch (const BadInput&) {
    amount = 0;  // what does not read as a number counts as nothing paid
  }
  std::string date = date_of(body, "date"), method = trim(text_of(body, "method")),
              note = cp_cut(text_of(body, "note"), 200);
  if (date.empty()) date = local_date_str(now_ts());
  if (method.empty()) method = "cash";
  c.begin_immediate();
  if (c.scalar("SELECT 1 FROM labs WHERE id=? AND deleted_at IS NULL", {lab_id}).is_null())
    return h.send_error(404, "lab not found");
  // Tested after the lab lookup, so a missing lab answers 404 whatever the amount. Written as a
  // negation so that a NaN, which is not greater than 0, is refused too.
  if (!(amount > 0)) throw BadInput("amount must be positive");
  if (amount > MONEY_MAX) throw BadInput("amount is too large");
  // Only the lab's account is touched. The order's cost is already an expense through
  // mirror_expense, and booking the payment as well would count it twice.
  c.exec("INSERT INTO lab_payments (lab_id, amount, date, method, note, created_by, created_at) "
         "VALUES (?, ?, ?, ?, ?, ?, ?)",
         {lab_id, amount, date, method, note, user["id"], now_ts()});
  int64_t id = c.last_id();
  audit(c, &user, "lab_payment", "labs", lab_id, fmt_real(amount));
  c.commit();
  h.send_json(200, id_reply(id));
}

void unpay(H& h, Conn& c, const Json& user, int64_t lab_id, int64_t payment_id) {
  c.begin_immediate();
  // Matching both ids means a payment is found only under its own lab. With the lock held, the
  // second of two simultaneous deletes sees deleted_at set and gets the 404.
  auto row = c.one("SELECT amount FROM lab_payments WHERE id=? AND lab_id=? AND deleted_at IS NULL",
                   {payment_id, lab_id});
  if (!row) return h.send_error(404, "not found");
  c.exec("UPDATE lab_payments SET deleted_at=? WHERE id=?", {now_ts(), payment_id});
  audit(c, &user, "lab_payment_delete", "labs", lab_id,
        "payment " + std::to_string(payment_id) + ": " + fmt_real(real_of((*row)["amount"])));
  c.commit();
  h.send_json(200, ok_reply());
}

// ---------------------------------------------------------------- routing

// Paying a lab takes the payment right besides the lab right the row holds.
template <typename F>
RouteFn paying(F f) {
  // The permission is checked before the wrapped handler runs, so the 403 is the same whether or
  // not the lab exists. f is captured by copy because the returned function outlives this call.
  return [f](H& h, Conn& c, const ApiCall& a) {
    if (!has_perm(a.user, "payments.write")) return h.send_error(403, "permission denied: payments.write");
    f(h, c, a);
  };
}

}  // namespace

void setup_labs_schema(Conn& c) {
  c.exec_script(
      "CREATE TABLE IF NOT EXISTS labs (id INTEGER PRIMARY KEY, name TEXT NOT NULL, phone TEXT DEFAULT '', "
      "address TEXT DEFAULT '', contact TEXT DEFAULT '', prices TEXT DEFAULT '{}', notes TEXT DEFAULT '', "
      "created_at INTEGER, deleted_at INTEGER);"
      "CREATE TABLE IF NOT EXISTS lab_orders (id INTEGER PRIMARY KEY, patient_id INTEGER REFERENCES patients(id), "
      "doctor_id INTEGER, lab_name TEXT DEFAULT '', work_type TEXT DEFAULT 'other', teeth TEXT DEFAULT '', "
      "shade TEXT DEFAULT '', status TEXT DEFAULT 'sent', sent_date TEXT DEFAULT '', due_date TEXT DEFAULT '', "
      "received_date TEXT DEFAULT '', cost REAL DEFAULT 0, expense_id INTEGER, notes TEXT DEFAULT '', "
      "created_by INTEGER, created_at INTEGER, deleted_at INTEGER);"
      "CREATE TABLE IF NOT EXISTS lab_payments (id INTEGER PRIMARY KEY, lab_id INTEGER REFERENCES labs(id), "
      "amount REAL DEFAULT 0, date TEXT DEFAULT '', method TEXT DEFAULT 'cash', note TEXT DEFAULT '', "
      "created_by INTEGER, created_at INTEGER, deleted_at INTEGER);");
  // Neither column is in the CREATE above, so new and existing databases both get them here.
  // lab_id has to exist before the index on it is created.
  add_column(c, "lab_orders", "lab_id", "INTEGER");
  add_column(c, "lab_orders", "fitted_date", "TEXT DEFAULT ''");
  // The board reads a day's patients' open orders; statements read by lab.
  c.exec_script(
      "CREATE INDEX IF NOT EXISTS lab_orders_patient_live ON lab_orders (patient_id) WHERE deleted_at IS NULL;"
      "CREATE INDEX IF NOT EXISTS lab_orders_lab ON lab_orders (lab_id);"
      "CREATE INDEX IF NOT EXISTS lab_payments_lab ON lab_payments (lab_id);");
  // Orders from before the lab directory carry only a name: link each name to
  // the live lab of that name, created when there is none.
  c.begin_immediate();
  // Trashed orders are linked too. Linked rows are not selected again, so a repeated run leaves
  // them alone. An order taken off its lab by resolve_lab has an empty name and is passed over.
  for (const Json& r : c.query(
           "SELECT DISTINCT lab_name FROM lab_orders WHERE lab_id IS NULL AND COALESCE(lab_name, '') != '' "
           "ORDER BY lab_name")) {
    std::string name = str_of(r["lab_name"]);
    int64_t lab = lab_by_name(c, name);
    c.exec("UPDATE lab_orders SET lab_id=? WHERE lab_id IS NULL AND lab_name=?", {lab, name});
  }
  c.commit();
}

void init_labs(Core& core) {
  core.add_routes(
      {"lab",
       Miss::refuse,
       {
           {"GET", "", "lab", BodyClass::none, [](H& h, Conn& c, const ApiCall& a) { orders_list(h, c, a.query); }},
           {"POST", "", "lab", BodyClass::normal,
            [](H& h, Conn& c, const ApiCall& a) { order_create(h, c, a.user, a.body); }},
           {"PUT", ":id", "lab", BodyClass::normal,
            by_id("lab order not found",
                  [](H& h, Conn& c, const ApiCall& a, int64_t id) { order_edit(h, c, a.user, id, a.body); })},
           {"DELETE", ":id", "lab", BodyClass::none,
            by_id("lab order not found",
                  [](H& h, Conn& c, const ApiCall& a, int64_t id) { order_delete(h, c, a.user, id); })},
       }});
  core.add_routes(
      {"labs",
       Miss::refuse,
       {
           {"GET", "", "lab", BodyClass::none, [](H& h, Conn& c, const ApiCall&) { labs_list(h, c); }},
           {"POST", "", "lab", BodyClass::normal,
            [](H& h, Conn& c, const ApiCall& a) { lab_write(h, c, a.user, std::nullopt, a.body); }},
           {"PUT", ":id", "lab", BodyClass::normal,
            by_id("lab not found",
                  [](H& h, Conn& c, const ApiCall& a, int64_t id) { lab_write(h, c, a.user, id, a.body); })},
           {"DELETE", ":id", "lab", BodyClass::none,
            by_id("lab not found", [](H& h, Conn& c, const ApiCall& a, int64_t id) { lab_delete(h, c, a.user, id); })},
           {"GET", ":id/statement", "lab", BodyClass::none,
            by_id("lab not found", [](H& h, Conn& c, const ApiCall&, int64_t id) { statement(h, c, id); })},
           {"POST", ":id/pay", "lab", BodyClass::normal,
            paying(by_id("lab not found",
                         [](H& h, Conn& c, const ApiCall& a, int64_t id) { pay(h, c, a.user, id, a.body); }))},
           {"DELETE", ":id/payments/:payment", "lab", BodyClass::none,
            paying(by_id("lab not found",
                         [](H& h, Conn& c, const ApiCall& a, int64_t id) {
                           // A payment id that cannot be parsed gets the same 404 as one that does
                           // not exist.
                           auto pid = parse_id(a.seg(2));
                           if (!pid) return h.send_error(404, "not found");
                           unpay(h, c, a.user, id, *pid);
                         }))},
       }});
}

}  // namespace odx
