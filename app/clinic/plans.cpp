/*
 * Keeps treatment plans with their priced items, the clinic's price list, and installments with
 * the payments made against them. Marking an item done creates a treatment at its discounted cost
 * and may move the plan's status along. Paying an installment inserts a payment and adds its uid
 * to the installment's pay_links; payment_changed later recomputes the amount received from those
 * links when a payment or refund changes. In the plan and installment handlers the request fields
 * are checked before the write lock is taken, while checks on the plan or installment being
 * changed run under it.
 */
#include "clinic/plans.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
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
#include "core/settings.hpp"
#include "core/text.hpp"

namespace odx {

namespace {

// Used when a plan is created without a title, and in a treatment's notes when the stored title is
// blank.
const char* const kDefaultPlanTitle = "خطة علاج";

// ---------------------------------------------------------------- request fields

double real_of(const Json& row, const char* key, double def = 0) {
  // Meant for stored rows, where a null or text value should fall back to def instead of failing
  // the request. Request bodies go through number_of, which can refuse.
  auto it = row.find(key);
  if (it == row.end() || !it->is_number()) return def;
  return it->get<double>();
}

std::string today() { return local_date_str(now_ts()); }

bool is_type(const std::string& t) {
  return std::find_if(TYPES.begin(), TYPES.end(), [&](const char* k) { return t == k; }) != TYPES.end();
}

bool is_plan_status(const std::string& s) {
  return std::find_if(PLAN_STATUSES.begin(), PLAN_STATUSES.end(), [&](const char* k) { return s == k; }) !=
         PLAN_STATUSES.end();
}

// ---------------------------------------------------------------- price list

Json read_prices(Conn& c) {
  // Reading tolerates a damaged setting: unreadable text or a non-object counts as an empty list,
  // and a bad price counts as 0. The result therefore has one number for each entry of TYPES and
  // nothing else.
  Json stored;
  try {
    stored = parse_json(get_setting(c, "price_list", "{}"));
  } catch (const JsonRefused&) {
    stored = Json::object();
  }
  if (!stored.is_object()) stored = Json::object();
  Json out = Json::object();
  for (const char* t : TYPES) {
    double v = 0;
    try {
      v = num(member(stored, t), t, 0);
    } catch (const BadInput&) {
      v = 0;
    }
    // Adding 0.0 turns a negative zero into plain zero, so the reply does not show -0.0.
    out[t] = v + 0.0;
  }
  return out;
}

void prices_get(H& h, Conn& c, const ApiCall&) { h.send_json(200, Json::object({{"prices", read_prices(c)}})); }

void prices_update(H& h, Conn& c, const ApiCall& call) {
  const Json& user = call.user;
  const Json& body = call.body;
  const Json given = member(body, "prices");
  if (!given.is_object()) throw BadInput("prices must be numbers");
  // The lock comes before the read because the new prices are merged into the stored ones. Two
  // users saving different types at once would otherwise each write back a list without the
  // other's change.
  c.begin_immediate();
  Json prices = read_prices(c);
  for (const char* t : TYPES) {
    auto it = given.find(t);
    // A type left out of the request keeps its price. Keys outside TYPES are not looked at, and a
    // negative price becomes 0.
    if (it == given.end()) continue;
    prices[t] = std::max(0.0, number_of(given, t, 0, "prices must be numbers")) + 0.0;
  }
  set_setting(c, "price_list", dump(prices));
  audit(c, &user, "update", "settings", "price_list");
  c.commit();
  Json r = ok_reply();
  r["prices"] = prices;
  h.send_json(200, r);
}

// ---------------------------------------------------------------- plans

struct PlanItem {
  // Set when the client refers to an item it already has; save_items checks that the id belongs to
  // the plan before using it.
  std::optional<int64_t> id;
  std::string tooth, type, description;
  double price = 0, qty = 1;
};

// Every item list a plan receives goes through here first, so a refusal
// comes before anything is written.
std::vector<PlanItem> clean_items(const Json& list) {
  // A missing list reads as an empty one. plan_create then refuses it, while plan_edit takes it as
  // the removal of the items not yet done.
  if (list.is_null()) return {};
  if (!list.is_array()) throw BadInput("items must be a list");
  if (list.size() > MAX_PLAN_ITEMS)
    throw BadInput("too many procedures (" + std::to_string(MAX_PLAN_ITEMS) + " at most)");
  std::vector<PlanItem> out;
  for (const Json& v : list) {
    if (!v.is_object()) throw BadInput("each procedure must be an object");
    PlanItem it;
    it.qty = number_of(v, "qty", 1, "price and quantity must be numbers");
    it.price = number_of(v, "price", 0, "price and quantity must be numbers");
    // A price of 0 is allowed on a single item; whether the plan as a whole has a priced one is
    // checked separately.
    if (it.price < 0 || it.qty <= 0) throw BadInput("price cannot be negative and quantity must be positive");
    it.type = text_or_number_arg(v, "type");
    // An unknown type is filed as "other" rather than refused, unlike a bad price or quantity.
    if (!is_type(it.type)) it.type = "other";
    it.tooth = cp_cut(text_or_number_arg(v, "tooth"), 10);
    it.description = cp_cut(text_or_number_arg(v, "description"), 200);
    it.id = opt_id(v, "id");
    out.push_back(std::move(it));
  }
  return out;
}

// A plan quotes something only when one of its procedures has a price.
constexpr const char* kNeedsPrice = "give at least one procedure a price";
bool any_priced(const std::vector<PlanItem>& items) {
  return std::any_of(items.begin(), items.end(), [](const PlanItem& it) { return it.price * it.qty > 0; });
}

// Undone items missing from the list go; done items are never touched.
void save_items(Conn& c, int64_t plan_id, const std::vector<PlanItem>& items) {
  // Only live items of this plan enter the map, so an id from another plan, or of a deleted item,
  // is not found here and its entry is inserted as a new item. The caller must hold the write
  // transaction, since the map has to stay true until the writes below are finished.
  std::map<int64_t, std::string> existing;  // live item id -> status
  for (const Json& r : c.query("SELECT id, status FROM plan_items WHERE plan_id=? AND deleted_at IS NULL", {plan_id}))
    existing[r["id"].get<int64_t>()] = str_of(r["status"]);
  std::vector<int64_t> kept;
  for (const PlanItem& it : items)
    if (it.id && existing.count(*it.id)) kept.push_back(*it.id);
  int64_t ts = now_ts();
  // Suppose the plan holds 1 (done), 2 and 3, and the list is 3 and a new item. Item 2 is soft
  // deleted, 3 is updated with sort 0, the new one is inserted with sort 1, and 1 stays although
  // it is not listed.
  for (const auto& [id, status] : existing)
    if (status != "done" && std::find(kept.begin(), kept.end(), id) == kept.end())
      c.exec("UPDATE plan_items SET deleted_at=? WHERE id=?", {ts, id});
  int64_t sort = 0;
  for (const PlanItem& it : items) {
    if (it.id && existing.count(*it.id)) {
      // A done item already has a treatment made from it, so its price and text are left as they
      // were even when the client sends new ones.
      if (existing[*it.id] != "done")
        c.exec("UPDATE plan_items SET tooth=?, type=?, description=?, price=?, qty=?, sort=? WHERE id=?",
               {it.tooth, it.type, it.description, it.price, it.qty, sort, *it.id});
    } else {
      c.exec(
          "INSERT INTO plan_items (plan_id, tooth, type, description, price, qty, status, sort) "
          "VALUES (?, ?, ?, ?, ?, ?, 'planned', ?)",
          {plan_id, it.tooth, it.type, it.description, it.price, it.qty, sort});
    }
    // Done items in the list use up a position too, though their own sort is not rewritten, so the
    // others keep the places the client gave them.
    ++sort;
  }
}

struct Sums {
  double subtotal = 0, total = 0, done_total = 0;
};

// With items of 100 x 2 and 50 and a discount of 30, the subtotal is 250 and the total 220. If the
// 50 item is done, done_total is 50: it is counted before the discount.
Sums sums_of(const Json& items, double discount) {
  Sums s;
  double sub = 0, done = 0;
  for (const Json& it : items) {
    double v = real_of(it, "price", 0) * real_of(it, "qty", 1);
    sub += v;
    if (it["status"] == "done") done += v;
  }
  s.subtotal = round2(sub);
  // The discount is taken from the unrounded sum, and one larger than the sum gives a total of 0
  // rather than a negative one.
  s.total = round2(std::max(0.0, sub - discount));
  s.done_total = round2(done);
  return s;
}

// The plan row with its live items (by sort, then id) and its sums.
Json plan_out(Json plan, Json items) {
  // The sums are taken before items is moved into the plan, as it is empty afterwards.
  Sums s = sums_of(items, real_of(plan, "discount", 0));
  plan["items"] = std::move(items);
  plan["subtotal"] = s.subtotal;
  plan["total"] = s.total;
  plan["done_total"] = s.done_total;
  return plan;
}

std::optional<Json> live_plan(Conn& c, int64_t id) {
  return c.one("SELECT * FROM treatment_plans WHERE id=? AND deleted_at IS NULL", {id});
}

Json plan_items(Conn& c, int64_t plan_id) {
  return c.query("SELECT * FROM plan_items WHERE plan_id=? AND deleted_at IS NULL ORDER BY sort, id", {plan_id});
}

void plans_list(H& h, Conn& c, const ApiCall& call) {
  auto pid = query_patient(call.query);
  // Unlike the installments list, this one has no clinic-wide form: an absent patient and a
  // malformed one are both refused.
  if (!pid) throw BadInput("patient required");
  Json plans = c.query("SELECT * FROM treatment_plans WHERE patient_id=? AND deleted_at IS NULL ORDER BY id DESC",
                       {*pid});
  // All the patient's items in one read, shared out by plan.
  std::map<int64_t, Json> by_plan;
  for (Json& it : c.query(
           "SELECT pi.* FROM plan_items pi JOIN treatment_plans tp ON tp.id = pi.plan_id "
           "WHERE tp.patient_id=? AND tp.deleted_at IS NULL AND pi.deleted_at IS NULL ORDER BY pi.sort, pi.id",
           {*pid})) {
    int64_t plan = it["plan_id"].get<int64_t>();
    // The first item of a plan creates its array and later ones find it, so the order of the query
    // (sort, then id) holds within each plan.
    auto [pos, fresh] = by_plan.try_emplace(plan, Json::array());
    (void)fresh;
    pos->second.push_back(std::move(it));
  }
  Json out = Json::array();
  for (Json& p : plans) {
    // The id is copied out first because p is moved into plan_out below.
    int64_t id = p["id"].get<int64_t>();
    auto found = by_plan.find(id);
    out.push_back(plan_out(std::move(p), found == by_plan.end() ? Json::array() : std::move(found->second)));
  }
  h.send_json(200, Json::object({{"plans", std::move(out)}}));
}

double discount_of(const Json& body) {
  // A negative discount becomes 0, so it cannot raise the price. There is no upper check against
  // the items here; sums_of stops the total at 0.
  return std::max(0.0, number_of(body, "discount", 0, "discount must be a number"));
}

void plan_create(H& h, Conn& c, const ApiCall& call) {
  const Json& user = call.user;
  const Json& body = call.body;
  auto pid = check_patient(h, c, member(body, "patient_id"));
  // check_patient has already answered the 400.
  if (!pid) return;
  std::vector<PlanItem> items = clean_items(member(body, "items"));
  double discount = discount_of(body);
  if (items.empty()) throw BadInput("add at least one procedure");
  if (!any_priced(items)) throw BadInput(kNeedsPrice);
  std::string title = trim(text_or_number_arg(body, "title"));
  if (title.empty()) title = kDefaultPlanTitle;
  c.begin_immediate();
  c.exec(
      "INSERT INTO treatment_plans (patient_id, title, status, discount, notes, created_by, created_at) "
      "VALUES (?, ?, 'proposed', ?, ?, ?, ?)",
      {*pid, cp_cut(title, 120), discount, cp_cut(text_or_number_arg(body, "notes"), 1000), user["id"], now_ts()});
  int64_t id = c.last_id();
  // The plan row must exist first, as the items need its id. Items, plan and audit entry share one
  // commit, so a plan is not stored without its procedures.
  save_items(c, id, items);
  audit(c, &user, "create", "treatment_plans", id);
  c.commit();
  Json r = ok_reply();
  r["id"] = id;
  h.send_json(200, r);
}

void plan_edit(H& h, Conn& c, const ApiCall& call) {
  const Json& user = call.user;
  const Json& body = call.body;
  int64_t id = path_id(call.seg(0));
  // Everything the body carries is read before the first write.
  std::optional<std::vector<PlanItem>> items;
  // A key that is absent leaves its part of the plan alone, which is why these are optionals: an
  // empty items list and no items list mean different things.
  if (body.contains("items")) items = clean_items(body["items"]);
  std::optional<double> discount;
  if (body.contains("discount")) discount = discount_of(body);
  std::optional<std::string> status;
  if (body.contains("status")) {
    status = text_or_number_arg(body, "status");
    if (!is_plan_status(*status)) throw BadInput("bad status");
  }
  std::string sets;
  Params vals;
  // Adds a column and its value together, so the placeholders and vals stay in step. The column
  // names passed in are fixed literals from this function.
  auto set = [&](const char* col, Json v) {
    sets += std::string(sets.empty() ? "" : ", ") + col + "=?";
    vals.push_back(std::move(v));
  };
  for (const char* f : {"title", "notes"})
    if (body.contains(f)) set(f, cp_cut(text_or_number_arg(body, f), 1000));
  if (status) set("status", *status);
  if (discount) set("discount", *discount);
  c.begin_immediate();
  auto plan = live_plan(c, id);
  if (!plan) return h.send_error(404, "plan not found");
  // This waits for the lock because it depends on the stored row: the date of the first acceptance
  // is kept when the status is set to accepted again.
  if (status && *status == "accepted" && (*plan)["accepted_at"].is_null()) set("accepted_at", now_ts());
  if (items) {
    save_items(c, id, *items);
    // done items stay whatever the list says, so the priced ones are counted as saved
    if (c.scalar("SELECT COUNT(*) FROM plan_items WHERE plan_id=? AND deleted_at IS NULL AND price * qty > 0", {id})
            .get<int64_t>() == 0)
      throw BadInput(kNeedsPrice);
  }
  if (!sets.empty()) {
    // The id belongs to the WHERE at the end of the statement, so it is pushed after the last
    // set().
    vals.push_back(id);
    c.exec("UPDATE treatment_plans SET " + sets + " WHERE id=?", vals);
  }
  audit(c, &user, "update", "treatment_plans", id);
  c.commit();
  Json r = ok_reply();
  // The plan is read again so the reply shows the item ids, sort order and sums as saved.
  r["plan"] = plan_out(*live_plan(c, id), plan_items(c, id));
  h.send_json(200, r);
}

// The item becomes a treatment at its share of the discounted total. The
// write lock is taken before the item is read, so a second click finds it
// done and no second treatment is made.
void plan_item_done(H& h, Conn& c, const ApiCall& call) {
  const Json& user = call.user;
  int64_t id = path_id(call.seg(0));
  auto item_id = opt_id(call.body, "item_id");
  c.begin_immediate();
  auto plan = live_plan(c, id);
  if (!plan) return h.send_error(404, "plan not found");
  std::optional<Json> item;
  if (item_id)
    item = c.one("SELECT * FROM plan_items WHERE id=? AND plan_id=? AND deleted_at IS NULL", {*item_id, id});
  if (!item) return h.send_error(404, "item not found");
  if ((*item)["status"] == "done") return h.send_error(400, "already done");
  // The sums cover the live items, done ones included, so marking one item done does not by itself
  // change the share of the next.
  Sums s = sums_of(plan_items(c, id), real_of(*plan, "discount", 0));
  // With items of 100 and 200 and a discount of 30, the subtotal is 300, the total 270 and the
  // factor 0.9, so the 200 item becomes a treatment costing 180. A subtotal of 0 takes the factor
  // 1, which avoids dividing by zero.
  double factor = s.subtotal == 0 ? 1 : s.total / s.subtotal;
  double cost = round2(real_of(*item, "price", 0) * real_of(*item, "qty", 1) * factor);
  std::string title = str_of((*plan)["title"]);
  std::string notes = str_of((*item)["description"]) + " — " + (title.empty() ? kDefaultPlanTitle : title);
  // One timestamp serves both the treatment's date and created_at, so the two agree even around
  // midnight.
  int64_t ts = now_ts();
  c.exec(
      "INSERT INTO treatments (patient_id, doctor_id, tooth, type, cost, date, notes, status, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, 'done', ?)",
      {(*plan)["patient_id"], user["id"], (*item)["tooth"], (*item)["type"], cost, local_date_str(ts), notes, ts});
  int64_t tid = c.last_id();
  // The item keeps the id of its treatment. This update must come before the search for remaining
  // items, or the item just finished would still count as open.
  c.exec("UPDATE plan_items SET status='done', treatment_id=? WHERE id=?", {tid, *item_id});
  // COALESCE makes an item with a null status count as open; a plain comparison with null would be
  // neither true nor false and would skip it.
  bool left = !c.scalar("SELECT 1 FROM plan_items WHERE plan_id=? AND deleted_at IS NULL AND "
                        "COALESCE(status, '') != 'done' LIMIT 1",
                        {id})
                   .is_null();
  // Finishing the last open item completes the plan whatever its status was. With items left,
  // doing one on a proposed plan counts as accepting it, and an acceptance date already present is
  // kept; other statuses stay as they are.
  if (!left)
    c.exec("UPDATE treatment_plans SET status='completed' WHERE id=?", {id});
  else if ((*plan)["status"] == "proposed")
    c.exec("UPDATE treatment_plans SET status='accepted', accepted_at=COALESCE(accepted_at, ?) WHERE id=?", {ts, id});
  audit(c, &user, "plan_item_done", "treatment_plans", id, std::to_string(*item_id));
  c.commit();
  Json r = ok_reply();
  r["treatment_id"] = tid;
  h.send_json(200, r);
}

// The items and the treatments already made from them stay.
void plan_delete(H& h, Conn& c, const ApiCall& call) {
  int64_t id = path_id(call.seg(0));
  c.begin_immediate();
  if (!live_plan(c, id)) return h.send_error(404, "plan not found");
  c.exec("UPDATE treatment_plans SET deleted_at=? WHERE id=?", {now_ts(), id});
  audit(c, &call.user, "soft_delete", "treatment_plans", id);
  c.commit();
  h.send_json(200, ok_reply());
}

// ---------------------------------------------------------------- installment links

struct Links {
  // The part of paid_amount that no listed payment accounts for. The amount received is base plus
  // net_of for each uid.
  double base = 0;
  std::vector<std::string> uids;
};

// The payments an installment has received, as stored or, for rows from
// before links were kept, rebuilt from its last payment.
Links links_of(Conn& c, const Json& inst) {
  // Text that cannot be parsed, or that lacks a uids list, leads to the rebuild below instead of
  // an error.
  Links l;
  Json stored;
  try {
    stored = parse_json(str_of(inst["pay_links"]));
  } catch (const JsonRefused&) {
  }
  if (stored.is_object() && stored.contains("uids") && stored["uids"].is_array()) {
    l.base = real_of(stored, "base", 0);
    for (const Json& u : stored["uids"])
      if (u.is_string()) l.uids.push_back(u.get<std::string>());
    return l;
  }
  double paid = real_of(inst, "paid_amount", 0);
  std::optional<Json> pay;
  if (inst["payment_id"].is_number_integer())
    pay = c.one("SELECT amount, uid FROM payments WHERE id=?", {inst["payment_id"]});
  if (pay) {
    // If 300 was received and the last payment was 100, base becomes 200 and the uid of that
    // payment is listed. The earlier payments cannot be told apart any more, so they stay fixed in
    // base.
    l.base = round2(paid - real_of(*pay, "amount", 0));
    if ((*pay)["uid"].is_string()) l.uids.push_back((*pay)["uid"].get<std::string>());
  } else {
    // With no payment row to point at, the whole amount received is kept as base.
    l.base = paid;
  }
  return l;
}

std::string links_text(const Links& l) {
  Json uids = Json::array();
  for (const auto& u : l.uids) uids.push_back(u);
  return dump(Json::object({{"base", l.base + 0.0}, {"uids", std::move(uids)}}));
}

// What one linked payment still brings: nothing once deleted, otherwise its
// amount less its live refunds.
double net_of(Conn& c, const std::string& uid) {
  // The deleted flag is tested here rather than in the query; a deleted payment and an unknown uid
  // both bring 0.
  auto pay = c.one("SELECT id, patient_id, amount, deleted_at FROM payments WHERE uid=?", {uid});
  if (!pay || !(*pay)["deleted_at"].is_null()) return 0;
  // Refund amounts are negative, so they are added: a payment of 500 with a refund of -200 brings
  // 300. The note is compared with the whole prefix, including the colon after the id, so refunds
  // of payment 12 are not taken for refunds of payment 1. TOTAL gives 0.0 when there are none,
  // where SUM would give null.
  double refunds = c.scalar(
                        "SELECT TOTAL(amount) FROM payments WHERE patient_id IS ?1 AND kind='refund' AND "
                        "deleted_at IS NULL AND substr(note, 1, length(?2)) = ?2",
                        {(*pay)["patient_id"], refund_prefix((*pay)["id"].get<int64_t>())})
                       .get<double>();
  return real_of(*pay, "amount", 0) + refunds;
}

// ---------------------------------------------------------------- installments

// "overdue" is worked out on the way out and never stored.
const char* const kStatusOut =
    "CASE WHEN i.status = 'paid' THEN 'paid' WHEN i.due_date < ?1 THEN 'overdue' ELSE 'due' END";

// The installment columns in table order, the status computed, then remaining.
std::string inst_select(Conn& c) {
  // The columns come from the table itself, so one added later appears without a change here. The
  // caller must name the table i and bind today's date as ?1, because the computed status compares
  // against it. A due date equal to today is still "due"; text comparison works because dates are
  // stored as YYYY-MM-DD.
  std::string out;
  for (const std::string& col : c.columns("installments")) {
    if (!out.empty()) out += ", ";
    if (col == "status")
      out += std::string(kStatusOut) + " AS status";
    else
      out += "i." + quote_ident(col);
  }
  return out + ", i.amount - i.paid_amount AS remaining";
}

void installments_list(H& h, Conn& c, const ApiCall& call) {
  // When no permission check is installed in core, the request is refused.
  if (!(h.core.has_perm &&
        (h.core.has_perm(call.user, "finance.read") || h.core.has_perm(call.user, "payments.write"))))
    return h.send_error(403, "permission denied: finance.read");
  const QueryMap& query = call.query;
  std::optional<int64_t> pid;
  auto pit = query.find("patient");
  // A blank ?patient= counts as absent and lists the whole clinic, whereas a value that is not an
  // id is refused. query_patient alone gives nullopt for both.
  if (pit != query.end() && !pit->second.empty() && !pit->second.front().empty()) {
    pid = query_patient(query);
    if (!pid) throw BadInput("invalid id");
  }
  std::string filter;
  if (auto f = query.find("filter"); f != query.end() && !f->second.empty()) filter = f->second.front();
  std::string sql = "SELECT " + inst_select(c) +
                    ", p.name AS patient_name, p.phone AS patient_phone FROM installments i "
                    "LEFT JOIN patients p ON p.id = i.patient_id WHERE i.deleted_at IS NULL";
  // Today is bound first in all cases, since the status column uses ?1 even without a filter; the
  // patient then takes ?2.
  Params params{today()};
  if (pid) {
    sql += " AND i.patient_id = ?2";
    params.push_back(*pid);
  }
  // These tests read the stored status, where "overdue" does not occur, so overdue rows are
  // recognised by their date. IS NOT also lets a null status through as unpaid. Other filter
  // values have no effect.
  if (filter == "open") sql += " AND i.status IS NOT 'paid'";
  if (filter == "overdue") sql += " AND i.status IS NOT 'paid' AND i.due_date < ?1";
  sql += " ORDER BY i.due_date, i.id";
  RowJsonLayout layout;
  // The subtraction is done on reals in SQL and can leave stray last digits, so it is rounded as
  // it is written out.
  layout.round2 = {"remaining"};
  std::vector<std::string> pieces = json_member_object("installments", rows_to_json(c, sql, params, layout));
  h.send_json_parts(200, std::vector<std::string_view>(pieces.begin(), pieces.end()));
}

// Records a payment of the patient with no treatment or invoice; its id.
int64_t record_payment(Conn& c, const Json& patient_id, double amount, const std::string& method,
                       const std::string& note) {
  // Nothing is committed here: the payment belongs to the caller's transaction, together with the
  // installment rows it goes with.
  c.exec(
      "INSERT INTO payments (patient_id, treatment_id, invoice_id, amount, method, date, note, kind, created_at) "
      "VALUES (?, NULL, NULL, ?, ?, ?, ?, 'payment', ?)",
      {patient_id, amount, method, today(), note, now_ts()});
  return c.last_id();
}

std::string method_of(const Json& body) {
  std::string m = trim(text_or_number_arg(body, "method"));
  return m.empty() ? "cash" : cp_cut(m, 40);
}

void schedule(H& h, Conn& c, const ApiCall& call) {
  const Json& user = call.user;
  const Json& body = call.body;
  auto pid = check_patient(h, c, member(body, "patient_id"));
  if (!pid) return;
  const char* unreadable = "total, down payment and count must be numbers";
  double total = number_of(body, "total", 0, unreadable);
  double down = number_of(body, "down_payment", 0, unreadable);
  double count_d = number_of(body, "count", 0, unreadable);
  // A count such as 2.5 is refused here instead of being cut to 2 by the cast below.
  if (count_d != std::floor(count_d)) throw BadInput(unreadable);
  std::string start = trim(text_or_number_arg(body, "start_date"));
  if (start.empty()) start = today();
  if (!valid_date(start)) throw BadInput("start_date must be a date (YYYY-MM-DD)");
  // The range check must come before the cast, since converting a real that does not fit an int is
  // undefined. The down payment has to leave something to spread.
  if (total <= 0 || down < 0 || down >= total || count_d < 1 || count_d > MAX_INSTALLMENTS)
    throw BadInput("check the total, the down payment (less than the total) and 1-60 installments");
  int count = static_cast<int>(count_d);
  auto plan_id = opt_id(body, "plan_id");
  std::string note = cp_cut(text_or_number_arg(body, "note"), 200), method = method_of(body);
  c.begin_immediate();
  // The plan must belong to the same patient, not merely exist.
  if (plan_id &&
      c.scalar("SELECT 1 FROM treatment_plans WHERE id=? AND patient_id=? AND deleted_at IS NULL", {*plan_id, *pid})
          .is_null())
    return h.send_error(400, "plan not found");
  // The down payment is an ordinary payment and is not linked to any installment, so the rows
  // below share only what remains after it.
  if (down > 0) record_payment(c, *pid, down, method, "مقدّم تقسيط");
  double rest = round2(total - down);
  double part = round2(rest / count);
  int64_t ts = now_ts();
  for (int k = 0; k < count; ++k) {
    // The last installment takes up the rounding. With a total of 1000, 100 down and 7
    // installments, rest is 900 and part 128.57; six of them make 771.42 and the last is 128.58,
    // so the rows add up to 900.
    double amount = k + 1 < count ? part : round2(rest - part * (count - 1));
    // The first due date is the start date itself. Each date is counted from the start and not
    // from the one before, so a plan starting on January 31 returns to the 31st in March after the
    // shorter February.
    c.exec(
        "INSERT INTO installments (patient_id, plan_id, due_date, amount, paid_amount, status, note, created_by, "
        "created_at, pay_links) VALUES (?, ?, ?, ?, 0, 'due', ?, ?, ?, '')",
        {*pid, plan_id ? Json(*plan_id) : Json(), add_months(start, k), amount, note, user["id"], ts});
  }
  char detail[96];
  std::snprintf(detail, sizeof detail, "%s / %d", fmt_real(total).c_str(), count);
  audit(c, &user, "installments_schedule", "installments", *pid, detail);
  c.commit();
  h.send_json(200, ok_reply());
}

std::string ddmmyyyy(const std::string& d) {
  // Used for the payment note: 2024-03-05 reads 05/03/2024, and a stored date that is not valid is
  // shown as it is.
  if (!valid_date(d)) return d;
  return d.substr(8, 2) + "/" + d.substr(5, 2) + "/" + d.substr(0, 4);
}

// Paying a due: the check and the payment run under one write lock, so two
// clicks at once cannot both pass the remaining check.
void pay(H& h, Conn& c, const ApiCall& call) {
  const Json& user = call.user;
  const Json& body = call.body;
  int64_t id = path_id(call.seg(0));
  double given = number_of(body, "amount", 0, "amount must be a number");
  std::string method = method_of(body);
  c.begin_immediate();
  auto inst = c.one("SELECT * FROM installments WHERE id=? AND deleted_at IS NULL", {id});
  if (!inst) return h.send_error(404, "installment not found");
  if ((*inst)["status"] == "paid") return h.send_error(400, "already paid");
  double amount_due = real_of(*inst, "amount", 0), paid = real_of(*inst, "paid_amount", 0);
  double remaining = round2(amount_due - paid);
  // An amount left out or sent as 0 means paying off everything that remains.
  double amount = given == 0 ? remaining : given;
  // With 200 remaining, 200.0005 is accepted and 200.01 is not. The tolerance allows for rounding
  // in the last digits, not for overpayment.
  if (amount <= 0 || amount > remaining + MONEY_TOLERANCE)
    return h.send_error(400, "amount must be between 0 and the remaining " + fmt_real(remaining));
  std::string due = str_of((*inst)["due_date"]);
  int64_t payment = record_payment(c, (*inst)["patient_id"], amount, method, "قسط مستحق " + ddmmyyyy(due));
  // inst is still the row as read before this payment, which matters when the links have to be
  // rebuilt: paid_amount and payment_id then describe the previous payment, and the new uid is
  // added after it.
  Links links = links_of(c, *inst);
  // The insert does not supply a uid, so it is read back from the stored row.
  Json uid = c.scalar("SELECT uid FROM payments WHERE id=?", {payment});
  if (uid.is_string()) links.uids.push_back(uid.get<std::string>());
  double new_paid = round2(paid + amount);
  // payment_id points at the latest payment, while the earlier ones remain in pay_links.
  c.exec("UPDATE installments SET paid_amount=?, payment_id=?, status=?, pay_links=? WHERE id=?",
         {new_paid, payment, new_paid + MONEY_TOLERANCE >= amount_due ? "paid" : "due", links_text(links), id});
  audit(c, &user, "installment_pay", "installments", id, fmt_real(amount));
  c.commit();
  Json r = ok_reply();
  r["payment_id"] = payment;
  h.send_json(200, r);
}

// Edits apply only while nothing closes the installment; the status follows
// the new amount (lowered to what was received, it is paid).
void inst_edit(H& h, Conn& c, const ApiCall& call) {
  const Json& user = call.user;
  const Json& body = call.body;
  int64_t id = path_id(call.seg(0));
  std::optional<double> amount;
  if (body.contains("amount")) {
    amount = number_of(body, "amount", 0, "amount must be a positive number");
    if (*amount <= 0) throw BadInput("amount must be a positive number");
  }
  std::optional<std::string> due, note;
  if (body.contains("due_date")) {
    due = trim(text_or_number_arg(body, "due_date"));
    if (!valid_date(*due)) throw BadInput("due_date must be a date (YYYY-MM-DD)");
  }
  if (body.contains("note")) note = cp_cut(text_or_number_arg(body, "note"), 200);
  c.begin_immediate();
  auto inst = c.one("SELECT * FROM installments WHERE id=? AND deleted_at IS NULL", {id});
  if (!inst) return h.send_error(404, "installment not found");
  // An edit of a paid installment changes nothing but is still answered with ok, and no audit
  // entry is made.
  if ((*inst)["status"] != "paid" && (amount || due || note)) {
    double new_amount = amount ? *amount : real_of(*inst, "amount", 0);
    double paid = real_of(*inst, "paid_amount", 0);
    // With 120 received of 300, lowering the amount to 120 makes the installment paid, and 150
    // leaves it due. The paid > 0 test keeps a row with a zero amount from counting as paid when
    // nothing was received.
    std::string status = paid > 0 && paid + MONEY_TOLERANCE >= new_amount ? "paid" : "due";
    // A null placeholder keeps the stored due date or note. An empty note is not null, so sending
    // "" clears it.
    c.exec(
        "UPDATE installments SET due_date=COALESCE(?, due_date), amount=?, note=COALESCE(?, note), status=? "
        "WHERE id=?",
        {due ? Json(*due) : Json(), new_amount, note ? Json(*note) : Json(), status, id});
    audit(c, &user, "update", "installments", id);
    c.commit();
  }
  h.send_json(200, ok_reply());
}

void inst_delete(H& h, Conn& c, const ApiCall& call) {
  int64_t id = path_id(call.seg(0));
  c.begin_immediate();
  auto inst = c.one("SELECT paid_amount FROM installments WHERE id=? AND deleted_at IS NULL", {id});
  if (!inst) return h.send_error(404, "installment not found");
  // Money already received, even in part, blocks the deletion. Once refunds bring paid_amount back
  // to 0 through payment_changed, the row can go.
  if (real_of(*inst, "paid_amount", 0) != 0)
    return h.send_error(400, "a paid installment cannot be deleted (refund the payment instead)");
  c.exec("UPDATE installments SET deleted_at=? WHERE id=?", {now_ts(), id});
  audit(c, &call.user, "soft_delete", "installments", id);
  c.commit();
  h.send_json(200, ok_reply());
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

std::string add_months(const std::string& date, int n) {
  if (!valid_date(date)) throw BadInput("invalid date");
  int y = std::stoi(date.substr(0, 4)), m = std::stoi(date.substr(5, 2)), d = std::stoi(date.substr(8, 2));
  // The month may leave 1 to 12 here and is brought back below: November 2024 plus 3 gives 14,
  // then q is 1 and the result is February 2025. January 2024 minus 1 gives 0, then q is -1 and
  // the result is December 2023.
  m += n;
  // Floor division, so stepping backwards crosses years correctly too.
  int q = (m - 1) >= 0 ? (m - 1) / 12 : -((12 - m) / 12);
  y += q;
  m = m - 12 * q;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // This uses the year and month already moved, so 2024-01-31 plus one month is 2024-02-29, while
  // from 2023 it is 2023-02-28. Days that exist in the target month are kept.
  int last = m == 2 && leap(y) ? 29 : kDays[m - 1];
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, std::min(d, last));
  return buf;
}

void payment_changed(Conn& c, int64_t payment_id) {
  // Deleted rows are read as well, because a deleted payment is just what must lower an
  // installment. No transaction is opened or committed here; that is left to the caller.
  auto pay = c.one("SELECT uid, kind, note FROM payments WHERE id=?", {payment_id});
  if (!pay) return;
  // A refund row deleted on its own changes what its original payment brings.
  if ((*pay)["kind"] == "refund") {
    std::string note = str_of((*pay)["note"]);
    if (note.rfind("refund-of:", 0) == 0) {
      // The prefix "refund-of:" is 10 characters long, so the id runs from position 10 to the next
      // colon: "refund-of:12: " gives 12. A note that names the row itself is skipped, as the call
      // would otherwise repeat without end.
      size_t colon = note.find(':', 10);
      auto original = colon == std::string::npos ? std::nullopt : parse_id(note.substr(10, colon - 10));
      if (original && *original != payment_id) payment_changed(c, *original);
    }
    return;
  }
  const Json& uid = (*pay)["uid"];
  // An empty uid would be found inside any pay_links text and pull in unrelated installments.
  if (!uid.is_string() || uid.get<std::string>().empty()) return;
  const std::string u = uid.get<std::string>();
  // The text search only narrows the rows; membership is decided on the
  // parsed links.
  for (const Json& inst : c.query(
           "SELECT * FROM installments WHERE deleted_at IS NULL AND (payment_id = ?1 OR instr(pay_links, ?2) > 0)",
           {payment_id, u})) {
    Links l = links_of(c, inst);
    // An older row without stored links is reached through its payment_id; one with links is
    // reached by any of its payments, not just the latest.
    bool linked = inst["payment_id"] == payment_id || std::find(l.uids.begin(), l.uids.end(), u) != l.uids.end();
    if (!linked) continue;
    // The amount is summed afresh rather than adjusted by a difference, so a repeated call gives
    // the same result. With base 0 and payments of 200 and 100, a refund of 50 on the second gives
    // 250.
    double paid = l.base;
    for (const auto& x : l.uids) paid += net_of(c, x);
    paid = round2(std::max(0.0, paid));
    double amount = real_of(inst, "amount", 0);
    // The links are stored along with the amount, which matters when they were just rebuilt. If
    // 300 was received and the last payment of 100 is deleted, base is 200 and so is the new
    // amount; rebuilding again from 200 would wrongly arrive at 100. The status can go back from
    // paid to due here.
    c.exec("UPDATE installments SET paid_amount=?, status=?, pay_links=? WHERE id=?",
           {paid, paid > 0 && paid + MONEY_TOLERANCE >= amount ? "paid" : "due", links_text(l), inst["id"]});
  }
}

Json due_installments(Conn& c, int days_ahead) {
  LocalDate t = local_date(now_ts());
  // Midday is used so that an hour's clock change cannot tip the result into the neighbouring
  // date.
  std::string limit = local_date_str(local_midnight(t.year, t.month, t.day + days_ahead) + 12 * 3600);
  auto pcols = c.columns("patients");
  // Not every database has the wa_optout column, and naming a missing one would fail the whole
  // query. Without it the literal 0 stands in, so nobody counts as opted out.
  bool has_optout = std::find(pcols.begin(), pcols.end(), "wa_optout") != pcols.end();
  std::string optout = has_optout ? "COALESCE(p.wa_optout, 0)" : "0";
  std::string sql = "SELECT " + inst_select(c) + ", p.name AS patient_name, p.phone AS phone, " + optout +
                    " AS optout FROM installments i JOIN patients p ON p.id = i.patient_id "
                    "WHERE i.deleted_at IS NULL AND i.status IS NOT 'paid' AND i.due_date <= ?2 "
                    "AND p.deleted_at IS NULL AND " +
                    optout + " = 0 ORDER BY i.due_date, i.id";
  // Today is ?1 for the computed status and limit is ?2. The limit day is included and there is no
  // lower bound, so overdue installments are returned too. Patients who are deleted or have opted
  // out are left out.
  Json rows = c.query(sql, {today(), limit});
  for (Json& r : rows) r["remaining"] = round2(real_of(r, "remaining", 0));
  return rows;
}

void setup_plans_schema(Conn& c) {
  c.exec_script(
      "CREATE TABLE IF NOT EXISTS treatment_plans (id INTEGER PRIMARY KEY, "
      "patient_id INTEGER REFERENCES patients(id), title TEXT DEFAULT '', status TEXT DEFAULT 'proposed', "
      "discount REAL DEFAULT 0, notes TEXT DEFAULT '', created_by INTEGER, created_at INTEGER, "
      "accepted_at INTEGER, deleted_at INTEGER);"
      "CREATE TABLE IF NOT EXISTS plan_items (id INTEGER PRIMARY KEY, "
      "plan_id INTEGER REFERENCES treatment_plans(id), tooth TEXT DEFAULT '', type TEXT DEFAULT 'other', "
      "description TEXT DEFAULT '', price REAL DEFAULT 0, qty REAL DEFAULT 1, status TEXT DEFAULT 'planned', "
      "treatment_id INTEGER, sort INTEGER DEFAULT 0, deleted_at INTEGER);"
      "CREATE TABLE IF NOT EXISTS installments (id INTEGER PRIMARY KEY, "
      "patient_id INTEGER REFERENCES patients(id), plan_id INTEGER, due_date TEXT DEFAULT '', "
      "amount REAL DEFAULT 0, paid_amount REAL DEFAULT 0, payment_id INTEGER, status TEXT DEFAULT 'due', "
      "note TEXT DEFAULT '', created_by INTEGER, created_at INTEGER, deleted_at INTEGER);");
  // CREATE TABLE IF NOT EXISTS does not alter a table that is already there, so this column is
  // added in its own step, for new and existing databases alike.
  add_column(c, "installments", "pay_links", "TEXT DEFAULT ''");
  // Lists by patient and by due date; a payment's installments by its id.
  c.exec_script(
      "CREATE INDEX IF NOT EXISTS treatment_plans_patient ON treatment_plans (patient_id);"
      "CREATE INDEX IF NOT EXISTS plan_items_plan ON plan_items (plan_id);"
      "CREATE INDEX IF NOT EXISTS installments_due_live ON installments (due_date, id) WHERE deleted_at IS NULL;"
      "CREATE INDEX IF NOT EXISTS installments_patient ON installments (patient_id);"
      "CREATE INDEX IF NOT EXISTS installments_payment ON installments (payment_id);");
}

void init_plans(Core& core) {
  // PUT prices and PUT :id both fit a path of one segment; the fixed name is listed ahead of the
  // pattern.
  core.add_routes({"plans",
                   Miss::refuse,
                   {
                       {"GET", "prices", kSignedIn, BodyClass::none, prices_get},
                       {"PUT", "prices", "settings.write", BodyClass::normal, prices_update},
                       {"GET", "", kSignedIn, BodyClass::none, plans_list},
                       {"POST", "", "treatments.write", BodyClass::normal, plan_create},
                       {"PUT", ":id", "treatments.write", BodyClass::normal, plan_edit},
                       {"DELETE", ":id", "treatments.write", BodyClass::none, plan_delete},
                       {"POST", ":id/done", "treatments.write", BodyClass::normal, plan_item_done},
                   }});
  core.add_routes({"installments",
                   Miss::refuse,
                   {
                       // Read by who may see the money or take payments: the
                       // function checks either right.
                       {"GET", "", kSignedIn, BodyClass::none, installments_list},
                       {"POST", "schedule", "payments.write", BodyClass::normal, schedule},
                       {"*", "schedule/*", kPublic, BodyClass::normal, nullptr},
                       {"POST", ":id/pay", "payments.write", BodyClass::normal, pay},
                       {"PUT", ":id", "payments.write", BodyClass::normal, inst_edit},
                       {"DELETE", ":id", "payments.write", BodyClass::none, inst_delete},
                   }});
  // Gives code that holds the core a way to report a changed payment without including the plans
  // header. The work runs on the connection passed in, within whatever transaction is open there.
  core.payment_changed = [](Conn& c, int64_t payment_id) { payment_changed(c, payment_id); };
}

}  // namespace odx
