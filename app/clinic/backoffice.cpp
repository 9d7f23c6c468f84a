/*
 * Answers the list, create, edit and delete requests for inventory, employees, expenses and
 * payroll. A table of resources is turned into routes, whose handlers check the write right and
 * then pick the function for the resource by its name. Bodies are read into typed values first,
 * with bad input thrown as BadInput. Edits then take the write lock, confirm the row is still
 * live, write, audit and commit before they reply. Two paths reach into a second table: a changed
 * stock quantity adds a stock_moves row, and a payroll entry with a positive net adds an expense.
 */
#include "clinic/backoffice.hpp"

#include <optional>
#include <vector>

#include "clinic/money.hpp"
#include "core/audit.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/fields.hpp"
#include "core/handler.hpp"
#include "core/rowjson.hpp"
#include "core/text.hpp"
#include "security/access.hpp"

namespace odx {

namespace {

// ---------------------------------------------------------------- request fields

// A text member: absent or null is empty, anything but text is refused.
std::string text_of(const Json& body, const char* key) { return opt_text_arg(body, key).value_or(""); }

// A date member: empty, or a real calendar day.
std::string date_of(const Json& body, const char* key) {
  // Trimmed before the test, so a member of blanks alone counts as no date and the stored text
  // carries no outer spaces.
  std::string d = trim(text_of(body, key));
  if (!d.empty() && !valid_date(d)) throw BadInput("invalid date");
  return d;
}

// A number read with num and kept within what any clinic's figures reach, so
// sums over many rows stay finite.
double number_of(const Json& body, const char* key, double def = 0) {
  // An absent member is handed to num as null, together with def.
  auto it = body.find(key);
  double d = num(it == body.end() ? Json() : *it, key, def);
  // The bound is the same on both sides, so negative numbers pass here; callers that need a sign
  // or a narrower range test it themselves.
  if (d > MONEY_MAX || d < -MONEY_MAX) throw BadInput(std::string(key) + " is too large");
  return d;
}

// The columns an edit sets, collected before anything is written.
struct Sets {
  // The n-th "=?" in sql belongs to the n-th entry of vals. Adding name and then qty gives
  // "name=?, qty=?" with two values, and the caller appends the id as the third for its WHERE
  // clause.
  std::string sql;
  Params vals;
  // col becomes part of the statement text while v is bound, so col must be a column name written
  // in the code, never text from a request.
  void add(const char* col, Json v) {
    sql += std::string(sql.empty() ? "" : ", ") + col + "=?";
    vals.push_back(std::move(v));
  }
  bool empty() const { return sql.empty(); }
};

// Soft deletion of a live row; false when there is none (404 answered).
bool soft_delete(H& h, Conn& c, const Json& user, const char* table, int64_t id, const char* missing) {
  c.begin_immediate();
  // The UPDATE tests deleted_at itself, so a count of 0 covers both an unknown id and a row
  // deleted earlier. A repeated delete therefore gets the 404 and keeps the first deletion time.
  // The table name is pasted into the SQL and comes from kResources.
  if (c.exec(std::string("UPDATE ") + table + " SET deleted_at=? WHERE id=? AND deleted_at IS NULL", {now_ts(), id}) ==
      0) {
    h.send_error(404, missing);
    return false;
  }
  // Runs on the same connection ahead of the commit, so that the deletion and its audit entry
  // belong to one transaction.
  audit(c, &user, "soft_delete", table, id);
  c.commit();
  h.send_json(200, deleted_reply());
  return true;
}

// Sends the rows of a query as they are under one key; a list that needs a computed member, as
// inventory does, has to build its records instead.
void send_list(H& h, Conn& c, const char* key, const std::string& sql, const Params& p = {}) {
  std::vector<std::string> pieces = json_member_object(key, rows_to_json(c, sql, p, {}));
  // The views point into the strings of pieces, so pieces has to stay alive and unchanged until
  // this call returns.
  h.send_json_parts(200, std::vector<std::string_view>(pieces.begin(), pieces.end()));
}

// ---------------------------------------------------------------- inventory

const char* const kItemTexts[] = {"category", "unit", "supplier", "batch", "notes"};

void inventory_list(H& h, Conn& c) {
  Json items = c.query("SELECT * FROM inventory WHERE deleted_at IS NULL ORDER BY name, id");
  // low is worked out for each reply and not stored. Reaching the level already counts: with a
  // reorder level of 5, a quantity of 5 is low and 6 is not.
  for (Json& it : items) it["low"] = real_of(it["qty"]) <= real_of(it["reorder_level"]);
  Json r = Json::object();
  r["inventory"] = std::move(items);
  h.send_json(200, r);
}

// Takes no early write lock because no earlier read decides what is inserted; an item with the
// same name is not looked for.
void inventory_create(H& h, Conn& c, const Json& user, const Json& body) {
  std::string name = trim(text_of(body, "name"));
  if (name.empty()) throw BadInput("name required");
  double qty = number_of(body, "qty"), buy = number_of(body, "buy_price"), sell = number_of(body, "sell_price"),
         reorder = number_of(body, "reorder_level");
  if (qty < 0 || buy < 0 || sell < 0) throw BadInput("inventory quantities and prices cannot be negative");
  // The values must follow the column list of the INSERT: the name, the five kItemTexts in their
  // array order, then the six below, twelve in all. Reordering kItemTexts alone would put texts
  // into the wrong columns.
  Params vals{name};
  for (const char* k : kItemTexts) vals.push_back(text_of(body, k));
  // date_of can still throw here, which is before anything is written.
  vals.insert(vals.end(), {qty, buy, sell, date_of(body, "expiry"), reorder, now_ts()});
  c.exec(
      "INSERT INTO inventory (name, category, unit, supplier, batch, notes, qty, buy_price, sell_price, expiry, "
      "reorder_level, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      vals);
  int64_t id = c.last_id();
  audit(c, &user, "create", "inventory", id, name);
  c.commit();
  h.send_json(200, id_reply(id));
}

// Writes the columns present in the body on a live item. The quantity is read
// and written under the write lock, so moves made at the same time each log
// the change they really made and the log always adds up to the quantity.
void inventory_edit(H& h, Conn& c, const Json& user, int64_t id, const Json& body) {
  Sets s;
  // Kept apart from the collected columns because the stock move needs the new number again after
  // the update; it stays empty when the body has no qty.
  std::optional<double> qty;
  if (body.contains("name")) {
    std::string name = trim(text_of(body, "name"));
    if (name.empty()) throw BadInput("name required");
    s.add("name", name);
  }
  if (body.contains("qty")) {
    qty = number_of(body, "qty");
    if (*qty < 0) throw BadInput("inventory quantity cannot be negative");
    s.add("qty", *qty);
  }
  for (const char* k : {"buy_price", "sell_price"})
    if (body.contains(k)) {
      double v = number_of(body, k);
      if (v < 0) throw BadInput("inventory quantities and prices cannot be negative");
      s.add(k, v);
    }
  if (body.contains("reorder_level")) s.add("reorder_level", number_of(body, "reorder_level"));
  for (const char* k : kItemTexts)
    if (body.contains(k)) s.add(k, text_of(body, k));
  // A member that is present but empty or null clears the stored date, while an absent one leaves
  // it alone.
  if (body.contains("expiry")) s.add("expiry", date_of(body, "expiry"));
  // Not a column of inventory, so a body holding only move_note changes nothing. It is read ahead
  // of the lock, so a note that is not text is refused even when no move follows.
  std::string move_note = text_of(body, "move_note");
  // From here to the commit no other writer can change the quantity, so the value read next is the
  // one the UPDATE replaces.
  c.begin_immediate();
  auto stored = c.one("SELECT qty FROM inventory WHERE id=? AND deleted_at IS NULL", {id});
  if (!stored) return h.send_error(404, "item not found");
  // Tested after the row lookup, so an empty edit of an unknown item still gets 404. Going on with
  // no columns would build an UPDATE with an empty SET list.
  if (s.empty()) return h.send_json(200, ok_reply());
  Params vals = s.vals;
  vals.push_back(id);
  c.exec("UPDATE inventory SET " + s.sql + " WHERE id=?", vals);
  // Taken from the row read before the UPDATE. With 10 in stock, setting 7 logs a delta of -3, and
  // setting 10 again logs no move.
  double old = real_of((*stored)["qty"]);
  if (qty && *qty != old)
    c.exec("INSERT INTO stock_moves (item_id, delta, note, user_id, at) VALUES (?, ?, ?, ?, ?)",
           {id, *qty - old, move_note, user["id"], now_ts()});
  audit(c, &user, "update", "inventory", id);
  c.commit();
  h.send_json(200, ok_reply());
}

// ---------------------------------------------------------------- employees

const char* const kEmployeeTexts[] = {"role_title", "specialty", "phone", "schedule"};

// The program user an employee is linked to: none, or a live user (400 otherwise).
Json linked_user(Conn& c, const Json& body) {
  // With no id the result is null, which employee_edit writes to the column and so removes an
  // existing link.
  auto uid = opt_id(body, "user_id");
  if (!uid) return Json();
  if (c.scalar("SELECT 1 FROM users WHERE id=? AND deleted_at IS NULL", {*uid}).is_null())
    throw BadInput("user not found");
  return *uid;
}

void employee_create(H& h, Conn& c, const Json& user, const Json& body) {
  std::string name = trim(text_of(body, "name"));
  if (name.empty()) throw BadInput("name required");
  // The commission is a percentage and not a fraction: 15 stands for 15%, and 100 is the highest
  // value accepted.
  double salary = number_of(body, "salary"), pct = number_of(body, "commission_pct");
  if (salary < 0 || pct < 0 || pct > 100)
    throw BadInput("salary cannot be negative and commission must be 0-100%");
  // Same order rule as for inventory: the name, the four kEmployeeTexts, then salary, commission,
  // linked user and creation time, matching the nine columns below.
  Params vals{name};
  for (const char* k : kEmployeeTexts) vals.push_back(text_of(body, k));
  vals.insert(vals.end(), {salary, pct, linked_user(c, body), now_ts()});
  c.exec(
      "INSERT INTO employees (name, role_title, specialty, phone, schedule, salary, commission_pct, user_id, "
      "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      vals);
  int64_t id = c.last_id();
  audit(c, &user, "create", "employees", id, name);
  c.commit();
  h.send_json(200, id_reply(id));
}

// Only members present in the body are changed, and each is held to the limits employee_create
// applies.
void employee_edit(H& h, Conn& c, const Json& user, int64_t id, const Json& body) {
  Sets s;
  if (body.contains("name")) {
    std::string name = trim(text_of(body, "name"));
    if (name.empty()) throw BadInput("name required");
    s.add("name", name);
  }
  for (const char* k : kEmployeeTexts)
    if (body.contains(k)) s.add(k, text_of(body, k));
  if (body.contains("salary")) {
    double v = number_of(body, "salary");
    if (v < 0) throw BadInput("salary cannot be negative");
    s.add("salary", v);
  }
  if (body.contains("commission_pct")) {
    double v = number_of(body, "commission_pct");
    if (v < 0 || v > 100) throw BadInput("commission must be 0-100%");
    s.add("commission_pct", v);
  }
  // Stored as the number 1 or 0.
  if (body.contains("active")) s.add("active", flag_arg(body, "active") ? 1 : 0);
  if (body.contains("user_id")) s.add("user_id", linked_user(c, body));
  c.begin_immediate();
  if (c.scalar("SELECT 1 FROM employees WHERE id=? AND deleted_at IS NULL", {id}).is_null())
    return h.send_error(404, "employee not found");
  // An edit without known columns on a live employee answers ok but writes no audit entry.
  if (!s.empty()) {
    Params vals = s.vals;
    vals.push_back(id);
    c.exec("UPDATE employees SET " + s.sql + " WHERE id=?", vals);
    audit(c, &user, "update", "employees", id);
    c.commit();
  }
  h.send_json(200, ok_reply());
}

// ---------------------------------------------------------------- expenses

void expense_create(H& h, Conn& c, const Json& user, const Json& body) {
  std::string title = trim(text_of(body, "title"));
  double amount = number_of(body, "amount");
  // Zero is refused along with negative amounts; expense_edit keeps the same rule.
  if (title.empty() || amount <= 0) throw BadInput("title and positive amount required");
  // The date may stay empty. Such an expense is stored with empty text and comes after the dated
  // ones in the list, which sorts by date descending.
  std::string category = trim(text_of(body, "category")), date = date_of(body, "date"), note = text_of(body, "note");
  c.exec("INSERT INTO expenses (title, amount, category, date, note, created_at) VALUES (?, ?, ?, ?, ?, ?)",
         {title, amount, category, date, note, now_ts()});
  int64_t id = c.last_id();
  audit(c, &user, "create", "expenses", id, title);
  c.commit();
  h.send_json(200, id_reply(id));
}

// An absent member keeps its stored value, whereas an empty category, date or note overwrites it;
// the title cannot be emptied.
void expense_edit(H& h, Conn& c, const Json& user, int64_t id, const Json& body) {
  Sets s;
  if (body.contains("title")) {
    std::string title = trim(text_of(body, "title"));
    if (title.empty()) throw BadInput("title required");
    s.add("title", title);
  }
  if (body.contains("amount")) {
    double amount = number_of(body, "amount");
    if (amount <= 0) throw BadInput("amount must be positive");
    s.add("amount", amount);
  }
  if (body.contains("category")) s.add("category", trim(text_of(body, "category")));
  if (body.contains("date")) s.add("date", date_of(body, "date"));
  if (body.contains("note")) s.add("note", text_of(body, "note"));
  c.begin_immediate();
  if (c.scalar("SELECT 1 FROM expenses WHERE id=? AND deleted_at IS NULL", {id}).is_null())
    return h.send_error(404, "expense not found");
  if (!s.empty()) {
    Params vals = s.vals;
    vals.push_back(id);
    c.exec("UPDATE expenses SET " + s.sql + " WHERE id=?", vals);
    audit(c, &user, "update", "expenses", id);
    c.commit();
  }
  h.send_json(200, ok_reply());
}

// ---------------------------------------------------------------- payroll

// A payroll entry also books its salaries expense, so the month's profit and
// loss sees it; the check for an earlier entry of the month and both inserts
// run under one write lock.
void payroll_create(H& h, Conn& c, const Json& user, const Json& body) {
  // A missing employee_id is not refused at once; it ends in the same "employee not found" answer
  // as an id without a live row.
  auto eid = opt_id(body, "employee_id");
  std::string month = trim(text_of(body, "month"));
  if (month.empty()) month = local_month_str(now_ts());
  if (!valid_month(month)) throw BadInput("month must be YYYY-MM");
  double commission = number_of(body, "commission"), deductions = number_of(body, "deductions");
  // Tells an absent base from a given one: absent means the employee's stored salary, while a base
  // sent as 0 stays 0.
  std::optional<double> base;
  if (body.contains("base")) base = number_of(body, "base");
  c.begin_immediate();
  auto emp = eid ? c.one("SELECT name, salary FROM employees WHERE id=? AND deleted_at IS NULL", {*eid}) : std::nullopt;
  if (!emp) throw BadInput("employee not found");
  if (!base) base = real_of((*emp)["salary"]);
  // Checked once base is settled, so a salary taken from the employee row passes the same test.
  // Only the parts are limited; the net may still fall below zero through deductions.
  if (*base < 0 || commission < 0 || deductions < 0) throw BadInput("payroll amounts cannot be negative");
  // Entries marked as deleted do not count, so they leave the month open for a new one.
  if (!c.scalar("SELECT 1 FROM payroll WHERE employee_id=? AND month=? AND deleted_at IS NULL", {*eid, month}).is_null())
    throw BadInput("this month is already paid for this employee");
  // A base of 5000 with 250.5 commission and 100 deductions gives 5150.5. Adding 0.0 turns a
  // negative zero, which rounding something like -0.001 can give, into a plain 0 for the reply and
  // the audit text.
  double net = round2(*base + commission - deductions) + 0.0;
  int64_t now = now_ts();
  // Stays null when no expense is booked, and is stored and sent back as null.
  Json expense_id;
  if (net > 0) {
    // Dated on the day of payment, while the month paid for shows only in the title: paying March
    // on 2 April books an expense dated in April. It goes in before the payroll row, which stores
    // its id.
    c.exec("INSERT INTO expenses (title, amount, category, date, note, created_at) VALUES (?, ?, 'salaries', ?, '', ?)",
           {salary_expense_title(str_of((*emp)["name"]), month), net, local_date_str(now), now});
    // Must be read before the payroll INSERT, after which last_id names the payroll row.
    expense_id = c.last_id();
  }
  c.exec(
      "INSERT INTO payroll (employee_id, month, base, commission, deductions, adjustments, net, paid_at, created_at, "
      "expense_id) VALUES (?, ?, ?, ?, ?, 0, ?, ?, ?, ?)",
      {*eid, month, *base, commission, deductions, net, now, now, expense_id});
  int64_t id = c.last_id();
  audit(c, &user, "payroll", "payroll", id, "net " + fmt_real(net));
  c.commit();
  Json r = id_reply(id);
  r["net"] = net;
  r["expense_id"] = expense_id;
  if (expense_id.is_null()) r["note"] = "net is 0 or less: no expense booked";
  h.send_json(200, r);
}

// ---------------------------------------------------------------- routing

struct Resource {
  // Serves as the route name and as the key that list_of, create_in and edit_in compare, so a
  // renamed or added resource needs matching branches there.
  const char* name;
  const char* read_perm;   // "" : any logged-in user
  const char* write_perm;
  // Pasted into the SQL of soft_delete, so it has to be a fixed table name.
  const char* table;
  const char* missing;     // 404 text of an id that names no live row
};

// The route handlers keep pointers to these entries, so the array must live as long as the routes
// do; its static storage ensures that.
const Resource kResources[] = {
    {"inventory", "", "inventory.write", "inventory", "item not found"},
    {"employees", "employees.read", "employees.write", "employees", "employee not found"},
    {"expenses", "finance.read", "expenses.write", "expenses", "expense not found"},
    {"payroll", "payroll.read", "payroll.write", "payroll", "payroll entry not found"},
};

// The write right, asked after the row's read right.
bool may_write(H& h, const Json& user, const Resource& res) {
  // On false the 403 has already been sent, so the caller must return without answering again.
  if (has_perm(user, res.write_perm)) return true;
  h.send_error(403, std::string("permission denied: ") + res.write_perm);
  return false;
}

// Any name not matched above the last statement is listed as payroll.
void list_of(H& h, Conn& c, const std::string& name) {
  if (name == "inventory") return inventory_list(h, c);
  if (name == "employees")
    return send_list(h, c, "employees", "SELECT * FROM employees WHERE deleted_at IS NULL ORDER BY name, id");
  if (name == "expenses")
    return send_list(h, c, "expenses",
                     "SELECT * FROM expenses WHERE deleted_at IS NULL ORDER BY COALESCE(date, '') DESC, id DESC");
  // The LEFT JOIN keeps entries whose employee row is gone, with an empty name. It does not test
  // the employee's deleted_at, so the pay history of a deleted employee still shows the name.
  send_list(h, c, "payroll",
            "SELECT p.*, COALESCE(e.name, '') AS employee_name FROM payroll p "
            "LEFT JOIN employees e ON e.id = p.employee_id WHERE p.deleted_at IS NULL "
            "ORDER BY p.id DESC");
}

// The last line takes every name not matched before it as payroll, so a new resource needs its own
// branch above.
void create_in(H& h, Conn& c, const std::string& name, const Json& user, const Json& body) {
  if (name == "inventory") return inventory_create(h, c, user, body);
  if (name == "employees") return employee_create(h, c, user, body);
  if (name == "expenses") return expense_create(h, c, user, body);
  payroll_create(h, c, user, body);
}

// Falls through to expenses. Payroll does not arrive here because table_of gives it no PUT row.
void edit_in(H& h, Conn& c, const std::string& name, const Json& user, int64_t id, const Json& body) {
  if (name == "inventory") return inventory_edit(h, c, user, id, body);
  if (name == "employees") return employee_edit(h, c, user, id, body);
  expense_edit(h, c, user, id, body);
}

// One table per resource. Every row holds the read right; changes also need
// the write right. Payroll entries are never edited or deleted one by one.
RouteTable table_of(const Resource& res) {
  // The handlers run long after this function has returned, so they capture a pointer to the
  // resource instead of the reference parameter.
  const Resource* r = &res;
  RouteTable t{res.name,
               Miss::refuse,
               {
                   {"GET", "", res.read_perm, BodyClass::none,
                    [r](H& h, Conn& c, const ApiCall&) { list_of(h, c, r->name); }},
                   {"POST", "", res.read_perm, BodyClass::normal,
                    [r](H& h, Conn& c, const ApiCall& a) {
                      if (may_write(h, a.user, *r)) create_in(h, c, r->name, a.user, a.body);
                    }},
               }};
  // Leaves payroll with just its GET and POST rows.
  if (std::string(res.name) == "payroll") return t;
  t.rows.push_back({"PUT", ":id", res.read_perm, BodyClass::normal, [r](H& h, Conn& c, const ApiCall& a) {
                      // Asked before the id is parsed, so a user without the right gets 403
                      // whether or not the id is well formed.
                      if (!may_write(h, a.user, *r)) return;
                      auto id = parse_id(a.seg(0));
                      // An id that does not parse gets the same 404 as one that names no live row.
                      if (!id) return h.send_error(404, r->missing);
                      edit_in(h, c, r->name, a.user, *id, a.body);
                    }});
  t.rows.push_back({"DELETE", ":id", res.read_perm, BodyClass::none, [r](H& h, Conn& c, const ApiCall& a) {
                      if (!may_write(h, a.user, *r)) return;
                      auto id = parse_id(a.seg(0));
                      if (!id) return h.send_error(404, r->missing);
                      // The result can be ignored because soft_delete has sent the reply in both
                      // cases.
                      soft_delete(h, c, a.user, r->table, *id, r->missing);
                    }});
  return t;
}

}  // namespace

// The text is stored with each expense, so a change of wording affects only entries booked later.
std::string salary_expense_title(const std::string& employee_name, const std::string& month) {
  return "مرتب " + employee_name + " — " + month;
}

// The payroll index matches the lookup payroll_create makes for an earlier entry. It is not
// unique, so the rule of one live entry per employee and month rests on that check and its write
// lock.
void setup_backoffice_schema(Conn& c) {
  c.exec_script(
      "CREATE INDEX IF NOT EXISTS stock_moves_item ON stock_moves (item_id);"
      "CREATE INDEX IF NOT EXISTS payroll_employee_month ON payroll (employee_id, month);");
}

void init_backoffice(Core& core) {
  // The loop must go by reference: table_of keeps the address of r, and a copy would be gone after
  // each turn.
  for (const Resource& r : kResources) core.add_routes(table_of(r));
}

}  // namespace odx
