#include "clinic/money.hpp"

#include <optional>
#include <vector>

#include "clinic/patients.hpp"
#include "core/audit.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/fields.hpp"
#include "core/handler.hpp"
#include "core/rowjson.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "security/access.hpp"

namespace odx {

namespace {

// ---------------------------------------------------------------- request fields

// The date of a treatment or a payment, which may also come as a number.
std::string date_in(const Json& body) { return date_of(text_or_number_arg(body, "date")); }

// The doctor of a treatment: null for none, the id as a number otherwise.
Json doctor_of(const Json& v) {
  if (v.is_null()) return Json();
  if (v.is_string()) {
    std::string t = trim(v.get<std::string>());
    if (t.empty()) return Json();
    if (auto id = parse_id(t)) return *id;
  } else if (v.is_number_integer() && v.get<int64_t>() >= 0) {
    return v.get<int64_t>();
  }
  throw BadInput("invalid doctor");
}

// The patient filter of a list: none without ?patient=, a 400 when it is not an id.
std::optional<int64_t> list_filter(const QueryMap& query) {
  auto it = query.find("patient");
  if (it == query.end() || it->second.empty() || it->second.front().empty()) return std::nullopt;
  auto pid = query_patient(query);
  if (!pid) throw BadInput("invalid id");
  return pid;
}

void send_list(H& h, Conn& c, const char* key, const std::string& sql, const Params& p,
               const RowJsonLayout& layout = {}) {
  std::vector<std::string> pieces = json_member_object(key, rows_to_json(c, sql, p, layout));
  h.send_json_parts(200, std::vector<std::string_view>(pieces.begin(), pieces.end()));
}

// ---------------------------------------------------------------- balances

// Net paid on a treatment: its live payments, refunds counted negative.
double paid_on(Conn& c, int64_t treatment_id) {
  return c.scalar("SELECT TOTAL(amount) FROM payments WHERE treatment_id=? AND deleted_at IS NULL", {treatment_id})
      .get<double>();
}

// The live refunds of a payment. The prefix is bound and compared as a whole,
// so "refund-of:1: " never matches payment 12 and no character in it is a
// pattern; a refund row copies its payment's patient, which narrows the search
// to that patient's payments.
const char* const kRefundsOf =
    "FROM payments WHERE patient_id IS ?1 AND kind='refund' AND deleted_at IS NULL "
    "AND substr(note, 1, length(?2)) = ?2";

double refunded_so_far(Conn& c, const Json& original) {
  return c.scalar(std::string("SELECT TOTAL(-amount) ") + kRefundsOf,
                  {original["patient_id"], refund_prefix(original["id"].get<int64_t>())})
      .get<double>();
}

// ---------------------------------------------------------------- treatments

// Every live treatment with its patient's name and what is paid and left on
// it, newest date first. ?patient=<id> narrows the list to one patient so a
// patient file need not read the whole clinic.
void treatments_list(H& h, Conn& c, const QueryMap& query) {
  RowJsonLayout layout;
  layout.round2 = {"remaining"};
  if (auto pid = list_filter(query)) {
    const char* paid = "(SELECT TOTAL(amount) FROM payments WHERE treatment_id = t.id AND deleted_at IS NULL)";
    return send_list(h, c, "treatments",
                     std::string("SELECT t.*, p.name AS patient_name, ") + paid + " AS paid, t.cost - " + paid +
                         " AS remaining FROM treatments t LEFT JOIN patients p ON p.id = t.patient_id "
                         "WHERE t.patient_id = ? AND t.deleted_at IS NULL ORDER BY t.date DESC, t.id DESC",
                     {*pid}, layout);
  }
  // The whole clinic: one pass over the payments grouped by treatment.
  send_list(h, c, "treatments",
            "SELECT t.*, p.name AS patient_name, COALESCE(s.paid, 0.0) AS paid, "
            "t.cost - COALESCE(s.paid, 0.0) AS remaining FROM treatments t "
            "LEFT JOIN patients p ON p.id = t.patient_id "
            "LEFT JOIN (SELECT treatment_id, TOTAL(amount) AS paid FROM payments "
            "WHERE deleted_at IS NULL AND treatment_id IS NOT NULL GROUP BY treatment_id) s "
            "ON s.treatment_id = t.id "
            "WHERE t.deleted_at IS NULL ORDER BY t.date DESC, t.id DESC",
            {}, layout);
}

double cost_of(const Json& body) {
  double cost = number_of(body, "cost");
  if (cost < 0) throw BadInput("cost cannot be negative");
  return cost;
}

void treatment_create(H& h, Conn& c, const Json& user, const Json& body) {
  auto pid = check_patient(h, c, body.value("patient_id", Json()));
  if (!pid) return;
  double cost = cost_of(body);
  Json doctor = doctor_of(body.value("doctor_id", Json()));
  if (doctor.is_null()) doctor = user["id"];
  std::string tooth = text_or_number_arg(body, "tooth"), type = text_or_number_arg(body, "type"),
              notes = text_or_number_arg(body, "notes"), date = date_in(body),
              status = text_or_number_arg(body, "status");
  if (trim(status).empty()) status = "done";
  c.exec(
      "INSERT INTO treatments (patient_id, doctor_id, tooth, type, cost, date, notes, status, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {*pid, doctor, tooth, type, cost, date, notes, status, now_ts()});
  int64_t id = c.last_id();
  audit(c, &user, "create", "treatments", id);
  c.commit();
  h.send_json(200, id_reply(id));
}

void treatment_edit(H& h, Conn& c, const Json& user, const std::string& seg, const Json& body) {
  int64_t id = path_id(seg);
  // The paid amount read below cannot change before the new cost is written.
  c.begin_immediate();
  if (c.scalar("SELECT 1 FROM treatments WHERE id=? AND deleted_at IS NULL", {id}).is_null())
    return h.send_error(404, "treatment not found");
  std::string sets;
  Params vals;
  auto set = [&](const char* col, Json v) {
    sets += std::string(sets.empty() ? "" : ", ") + col + "=?";
    vals.push_back(std::move(v));
  };
  for (const char* f : {"tooth", "type", "notes", "status"})
    if (body.contains(f)) set(f, text_or_number_arg(body, f));
  if (body.contains("date")) set("date", date_in(body));
  if (body.contains("doctor_id")) set("doctor_id", doctor_of(body["doctor_id"]));
  if (body.contains("cost")) {
    double cost = cost_of(body);
    double paid = paid_on(c, id);
    if (cost + MONEY_TOLERANCE < paid)
      throw BadInput("cost cannot be less than what was already paid (" + fmt_real(paid) + ")");
    set("cost", cost);
  }
  if (!sets.empty()) {
    vals.push_back(id);
    c.exec("UPDATE treatments SET " + sets + " WHERE id=?", vals);
    audit(c, &user, "update", "treatments", id);
    c.commit();
  }
  h.send_json(200, ok_reply());
}

void treatment_delete(H& h, Conn& c, const Json& user, const std::string& seg) {
  int64_t id = path_id(seg);
  // No payment can land between the check and the deletion.
  c.begin_immediate();
  if (c.scalar("SELECT 1 FROM treatments WHERE id=? AND deleted_at IS NULL", {id}).is_null())
    return h.send_error(404, "treatment not found");
  double paid = paid_on(c, id);
  if (paid > MONEY_TOLERANCE)
    throw BadInput("treatment has payments (" + fmt_real(paid) + ") - refund or delete them first");
  c.exec("UPDATE treatments SET deleted_at=? WHERE id=?", {now_ts(), id});
  audit(c, &user, "soft_delete", "treatments", id);
  c.commit();
  h.send_json(200, deleted_reply());
}

// ---------------------------------------------------------------- payments

// Every live payment with its patient's name, newest first; ?patient=<id>
// narrows it to one patient.
void payments_list(H& h, Conn& c, const QueryMap& query) {
  const std::string head =
      "SELECT pay.*, p.name AS patient_name FROM payments pay LEFT JOIN patients p ON p.id = pay.patient_id "
      "WHERE pay.deleted_at IS NULL";
  if (auto pid = list_filter(query))
    return send_list(h, c, "payments", head + " AND pay.patient_id = ? ORDER BY pay.id DESC", {*pid});
  send_list(h, c, "payments", head + " ORDER BY pay.id DESC", {});
}

void payment_create(H& h, Conn& c, const Json& user, const Json& body) {
  double amount = number_of(body, "amount");
  if (amount <= 0) throw BadInput("amount must be positive");
  auto pid = check_patient(h, c, body.value("patient_id", Json()));
  if (!pid) return;
  auto tid = opt_id(body, "treatment_id");
  auto iid = opt_id(body, "invoice_id");
  std::string method = text_or_number_arg(body, "method"), date = date_in(body),
              note = text_or_number_arg(body, "note");
  if (trim(method).empty()) method = "cash";
  // What is paid so far cannot change between the check and the insert.
  c.begin_immediate();
  if (tid) {
    auto t = c.one("SELECT patient_id, cost FROM treatments WHERE id=? AND deleted_at IS NULL", {*tid});
    if (!t) return h.send_error(400, "treatment not found");
    const Json& owner = (*t)["patient_id"];
    if (!owner.is_number_integer() || owner.get<int64_t>() != *pid)
      return h.send_error(400, "treatment does not belong to this patient");
    double cost = (*t)["cost"].is_number() ? (*t)["cost"].get<double>() : 0;
    if (paid_on(c, *tid) + amount > cost + MONEY_TOLERANCE) return h.send_error(400, "payment exceeds treatment cost");
  }
  if (iid) {
    auto inv = c.one("SELECT patient_id FROM invoices WHERE id=? AND deleted_at IS NULL", {*iid});
    const Json owner = inv ? (*inv)["patient_id"] : Json();
    if (!owner.is_number_integer() || owner.get<int64_t>() != *pid)
      return h.send_error(400, "invoice does not belong to this patient");
  }
  c.exec(
      "INSERT INTO payments (patient_id, treatment_id, invoice_id, amount, method, date, note, kind, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, 'payment', ?)",
      {*pid, tid ? Json(*tid) : Json(), iid ? Json(*iid) : Json(), amount, method, date, note, now_ts()});
  int64_t id = c.last_id();
  audit(c, &user, "create", "payments", id, fmt_real(amount));
  c.commit();
  h.send_json(200, id_reply(id));
}

void payment_refund(Core& core, H& h, Conn& c, const Json& user, const std::string& seg, const Json& body) {
  int64_t id = path_id(seg);
  // The original and what is refunded of it are read under the write lock:
  // neither can change before the refund row is in.
  c.begin_immediate();
  auto original = c.one(
      "SELECT * FROM payments WHERE id=? AND deleted_at IS NULL AND COALESCE(kind, 'payment') != 'refund'", {id});
  if (!original) return h.send_error(400, "original payment not found");
  double amount = number_of(body, "amount");
  if (amount <= 0) throw BadInput("refund amount must be positive");
  std::string date = date_in(body), reason = text_or_number_arg(body, "reason");
  double paid = (*original)["amount"].is_number() ? (*original)["amount"].get<double>() : 0;
  if (refunded_so_far(c, *original) + amount > paid + MONEY_TOLERANCE)
    return h.send_error(400, "refund exceeds the original payment");
  c.exec(
      "INSERT INTO payments (patient_id, treatment_id, invoice_id, amount, method, date, note, kind, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, 'refund', ?)",
      {(*original)["patient_id"], (*original)["treatment_id"], (*original)["invoice_id"], -amount,
       (*original)["method"], date, refund_prefix(id) + reason, now_ts()});
  int64_t refund_id = c.last_id();
  if (core.payment_changed) core.payment_changed(c, id);
  audit(c, &user, "refund", "payments", refund_id, fmt_real(amount));
  c.commit();
  h.send_json(200, id_reply(refund_id));
}

// A payment goes together with its refunds, all with one timestamp.
void payment_delete(Core& core, H& h, Conn& c, const Json& user, const std::string& seg) {
  int64_t id = path_id(seg);
  c.begin_immediate();
  auto row = c.one("SELECT id, patient_id FROM payments WHERE id=? AND deleted_at IS NULL", {id});
  if (!row) return h.send_error(404, "payment not found");
  int64_t ts = now_ts();
  c.exec("UPDATE payments SET deleted_at=? WHERE id=?", {ts, id});
  c.exec(std::string("UPDATE payments SET deleted_at=?3 WHERE id IN (SELECT id ") + kRefundsOf + ")",
         {(*row)["patient_id"], refund_prefix(id), ts});
  if (core.payment_changed) core.payment_changed(c, id);
  audit(c, &user, "soft_delete", "payments", id);
  c.commit();
  h.send_json(200, deleted_reply());
}

// ---------------------------------------------------------------- invoices

// Every live invoice with its patient's name, newest first; ?patient=<id>
// narrows it to one patient.
void invoices_list(H& h, Conn& c, const QueryMap& query) {
  const std::string head =
      "SELECT i.*, p.name AS patient_name FROM invoices i LEFT JOIN patients p ON p.id = i.patient_id "
      "WHERE i.deleted_at IS NULL";
  if (auto pid = list_filter(query))
    return send_list(h, c, "invoices", head + " AND i.patient_id = ? ORDER BY i.id DESC", {*pid});
  send_list(h, c, "invoices", head + " ORDER BY i.id DESC", {});
}

// One invoice, also from the trash, with its items and what its patient has paid in all.
void invoice_read(H& h, Conn& c, const std::string& seg) {
  int64_t id = path_id(seg);
  auto inv = c.one(
      "SELECT i.*, p.name AS patient_name, p.phone AS patient_phone FROM invoices i "
      "LEFT JOIN patients p ON p.id = i.patient_id WHERE i.id=?",
      {id});
  if (!inv) return h.send_error(404, "invoice not found");
  (*inv)["items"] = c.query("SELECT * FROM invoice_items WHERE invoice_id=? ORDER BY id", {id});
  double paid =
      c.scalar("SELECT TOTAL(amount) FROM payments WHERE patient_id IS ? AND deleted_at IS NULL", {(*inv)["patient_id"]})
          .get<double>();
  (*inv)["patient_paid_total"] = round2(paid);
  Json r = Json::object();
  r["invoice"] = std::move(*inv);
  h.send_json(200, r);
}

struct Item {
  std::string description, tooth;
  double qty, price;
};

Item item_of(const Json& v) {
  if (!v.is_object()) throw BadInput("invoice item must be an object");
  Item it;
  const char* unreadable = "invoice item qty/price must be numeric";
  it.price = number_of(v, "price", 0, unreadable);
  it.qty = number_of(v, "qty", 1, unreadable);
  if (it.qty <= 0) throw BadInput("invoice item quantity must be positive");
  if (it.price < 0) throw BadInput("invoice item price cannot be negative");
  it.description = text_or_number_arg(v, "description");
  it.tooth = text_or_number_arg(v, "tooth");
  return it;
}

// The next invoice number: the stored sequence plus one, never reset at a new
// year. A number already taken (a database brought back from an older copy)
// is passed over, so numbers are never reused.
std::pair<int64_t, std::string> next_invoice_number(Conn& c) {
  std::string stored = trim(get_setting(c, "invoice_seq", "0"));
  int64_t seq = parse_id(stored).value_or(0);
  int year = local_date(now_ts()).year;
  for (;;) {
    ++seq;
    std::string digits = std::to_string(seq);
    std::string num = "INV-" + std::to_string(year) + "-" + std::string(digits.size() < 4 ? 4 - digits.size() : 0, '0') +
                      digits;
    if (c.scalar("SELECT 1 FROM invoices WHERE number=?", {num}).is_null()) {
      set_setting(c, "invoice_seq", std::to_string(seq));
      return {seq, num};
    }
  }
}

void invoice_create(H& h, Conn& c, const Json& user, const Json& body) {
  auto items_it = body.find("items");
  // No patient: absent, null, empty or 0, as the client sends when none is chosen.
  const Json pv = body.value("patient_id", Json());
  bool has_patient = !pv.is_null() && !(pv.is_string() && pv.get<std::string>().empty()) &&
                     !(pv.is_number() && pv.get<double>() == 0);
  bool has_items = items_it != body.end() && !items_it->is_null() && !(items_it->is_array() && items_it->empty());
  if (!has_patient || !has_items) throw BadInput("patient and items required");
  if (!items_it->is_array()) throw BadInput("items must be a list");
  if (items_it->size() > MAX_INVOICE_ITEMS)
    throw BadInput("too many invoice items (" + std::to_string(MAX_INVOICE_ITEMS) + " at most)");
  auto pid = check_patient(h, c, pv);
  if (!pid) return;
  std::vector<Item> items;
  double subtotal = 0;
  for (const Json& v : *items_it) {
    items.push_back(item_of(v));
    subtotal += items.back().qty * items.back().price;
  }
  double discount = number_of(body, "discount");
  if (discount < 0 || discount > subtotal + MONEY_TOLERANCE) throw BadInput("discount cannot exceed the invoice subtotal");
  // A discount within the tolerance above the subtotal leaves nothing to pay, not "-0.0".
  double total = round2(subtotal - discount);
  if (total <= 0) total = 0.0;
  // The sequence is read and stored back under the write lock: two invoices
  // at once get two numbers.
  c.begin_immediate();
  auto [seq, number] = next_invoice_number(c);
  (void)seq;
  c.exec(
      "INSERT INTO invoices (number, patient_id, discount, total, created_at, created_by) VALUES (?, ?, ?, ?, ?, ?)",
      {number, *pid, discount, total, now_ts(), user["id"]});
  int64_t id = c.last_id();
  for (const Item& it : items)
    c.exec("INSERT INTO invoice_items (invoice_id, description, tooth, qty, price) VALUES (?, ?, ?, ?, ?)",
           {id, it.description, it.tooth, it.qty, it.price});
  audit(c, &user, "create", "invoices", id, number);
  c.commit();
  Json r = id_reply(id);
  r["number"] = number;
  r["total"] = total;
  h.send_json(200, r);
}

// Soft deletion only: the items and any payments naming the invoice stay.
void invoice_delete(H& h, Conn& c, const Json& user, const std::string& seg) {
  int64_t id = path_id(seg);
  if (c.scalar("SELECT 1 FROM invoices WHERE id=? AND deleted_at IS NULL", {id}).is_null())
    return h.send_error(404, "invoice not found");
  c.exec("UPDATE invoices SET deleted_at=? WHERE id=? AND deleted_at IS NULL", {now_ts(), id});
  audit(c, &user, "soft_delete", "invoices", id);
  c.commit();
  h.send_json(200, deleted_reply());
}

}  // namespace

std::string refund_prefix(int64_t payment_id) { return "refund-of:" + std::to_string(payment_id) + ": "; }

std::unordered_map<int64_t, double> patient_balances(Conn& c, const std::vector<int64_t>& patient_ids) {
  std::unordered_map<int64_t, double> out;
  if (patient_ids.empty()) return out;
  Json ids = Json::array();
  for (int64_t id : patient_ids) ids.push_back(id);
  // The ids go in as one bound JSON list; each patient's sums are read from
  // the partial indexes over live rows.
  c.each(
      "SELECT k.value, (SELECT TOTAL(cost) FROM treatments WHERE patient_id = k.value AND deleted_at IS NULL) - "
      "(SELECT TOTAL(amount) FROM payments WHERE patient_id = k.value AND deleted_at IS NULL) "
      "FROM (SELECT DISTINCT value FROM json_each(?)) k",
      {dump(ids)}, [&](sqlite3_stmt* st) { out[sqlite3_column_int64(st, 0)] = round2(sqlite3_column_double(st, 1)); });
  return out;
}

void setup_money_schema(Conn& c) {
  // What is paid on a treatment is read from the index alone (a partial index
  // would still send each row back to the table for its deleted_at); the
  // patients' lists read partial indexes over live rows.
  c.exec_script(
      "CREATE INDEX IF NOT EXISTS payments_treatment ON payments (treatment_id, deleted_at, amount);"
      "CREATE INDEX IF NOT EXISTS payments_patient_live ON payments (patient_id) WHERE deleted_at IS NULL;"
      "CREATE INDEX IF NOT EXISTS treatments_patient_live ON treatments (patient_id) WHERE deleted_at IS NULL;"
      "CREATE INDEX IF NOT EXISTS invoices_patient_live ON invoices (patient_id) WHERE deleted_at IS NULL;"
      "CREATE INDEX IF NOT EXISTS invoice_items_invoice ON invoice_items (invoice_id);");
}

void init_money(Core& core) {
  // A payment comes back alone (its refunds stay in the trash) and only where
  // it still fits: within its treatment's cost, and for a refund within what
  // is left of a live payment.
  core.set_restore_check("payments", [](H& h, Conn& c, const Json&, int64_t id) {
    auto row = c.one("SELECT * FROM payments WHERE id=? AND deleted_at IS NOT NULL", {id});
    if (!row) return false;
    double amount = (*row)["amount"].is_number() ? (*row)["amount"].get<double>() : 0;
    const Json& tid = (*row)["treatment_id"];
    if ((*row)["kind"] == "refund") {
      std::string note = (*row)["note"].is_string() ? (*row)["note"].get<std::string>() : "";
      std::optional<Json> original;
      if (note.rfind("refund-of:", 0) == 0) {
        size_t colon = note.find(':', 10);
        auto oid = colon == std::string::npos ? std::nullopt : parse_id(note.substr(10, colon - 10));
        if (oid && note.compare(0, refund_prefix(*oid).size(), refund_prefix(*oid)) == 0)
          original = c.one(
              "SELECT * FROM payments WHERE id=? AND deleted_at IS NULL AND COALESCE(kind, 'payment') != 'refund'",
              {*oid});
      }
      if (!original) {
        h.send_error(400, "original payment not found");
        return true;
      }
      double paid = (*original)["amount"].is_number() ? (*original)["amount"].get<double>() : 0;
      if (refunded_so_far(c, *original) - amount > paid + MONEY_TOLERANCE) {
        h.send_error(400, "refund exceeds the original payment");
        return true;
      }
      return false;
    }
    if (!tid.is_number_integer()) return false;
    auto t = c.one("SELECT cost FROM treatments WHERE id=? AND deleted_at IS NULL", {tid});
    if (!t) {
      h.send_error(400, "treatment not found");
      return true;
    }
    double cost = (*t)["cost"].is_number() ? (*t)["cost"].get<double>() : 0;
    if (paid_on(c, tid.get<int64_t>()) + amount > cost + MONEY_TOLERANCE) {
      h.send_error(400, "payment exceeds treatment cost");
      return true;
    }
    return false;
  });
  core.add_routes({"treatments",
                   Miss::refuse,
                   {
                       {"GET", "", kSignedIn, BodyClass::none,
                        [](H& h, Conn& c, const ApiCall& a) { treatments_list(h, c, a.query); }},
                       {"POST", "", "treatments.write", BodyClass::normal,
                        [](H& h, Conn& c, const ApiCall& a) { treatment_create(h, c, a.user, a.body); }},
                       {"PUT", ":id", "treatments.write", BodyClass::normal,
                        [](H& h, Conn& c, const ApiCall& a) { treatment_edit(h, c, a.user, a.seg(0), a.body); }},
                       {"DELETE", ":id", "treatments.write", BodyClass::none,
                        [](H& h, Conn& c, const ApiCall& a) { treatment_delete(h, c, a.user, a.seg(0)); }},
                   }});
  core.add_routes(
      {"payments",
       Miss::refuse,
       {
           {"GET", "", "finance.read", BodyClass::none,
            [](H& h, Conn& c, const ApiCall& a) { payments_list(h, c, a.query); }},
           {"POST", "", "payments.write", BodyClass::normal,
            [](H& h, Conn& c, const ApiCall& a) { payment_create(h, c, a.user, a.body); }},
           {"POST", ":id/refund", "payments.write", BodyClass::normal,
            [&core](H& h, Conn& c, const ApiCall& a) { payment_refund(core, h, c, a.user, a.seg(0), a.body); }},
           {"DELETE", ":id", "payments.write", BodyClass::none,
            [&core](H& h, Conn& c, const ApiCall& a) { payment_delete(core, h, c, a.user, a.seg(0)); }},
       }});
  core.add_routes({"invoices",
                   Miss::refuse,
                   {
                       {"GET", "", "finance.read", BodyClass::none,
                        [](H& h, Conn& c, const ApiCall& a) { invoices_list(h, c, a.query); }},
                       {"GET", ":id", "finance.read", BodyClass::none,
                        [](H& h, Conn& c, const ApiCall& a) { invoice_read(h, c, a.seg(0)); }},
                       {"POST", "", "payments.write", BodyClass::normal,
                        [](H& h, Conn& c, const ApiCall& a) { invoice_create(h, c, a.user, a.body); }},
                       {"DELETE", ":id", "payments.write", BodyClass::none,
                        [](H& h, Conn& c, const ApiCall& a) { invoice_delete(h, c, a.user, a.seg(0)); }},
                   }});
}

}  // namespace odx
