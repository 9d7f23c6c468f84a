/*
 * Works out the active employees' pay for a month, records its payment, and reports profit and
 * loss, expenses by category and purchases of supplies. salary_rows is the centre: the salary
 * sheet, the payment and the unpaid figure in pnl all take their net from it, so they agree.
 * Paying a positive net or buying supplies inserts a row into expenses, which the reports then
 * count. The writers check amounts and dates first, then look up and write inside one
 * begin_immediate block that ends with audit and commit. setup_salaries_schema must have run
 * before the salary routes are served, since they read salary_adjust.
 */
#include "clinicops/salaries.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <vector>

#include "clinic/backoffice.hpp"
#include "clinic/money.hpp"
#include "core/audit.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/fields.hpp"
#include "core/handler.hpp"
#include "core/text.hpp"
#include "security/access.hpp"

namespace odx {

namespace {

// One decimal, the decimal value correctly rounded (as round2 does for two).
double round1(double x) {
  char b[64];
  std::snprintf(b, sizeof b, "%.1f", x);
  // Adding 0.0 turns a negative zero into a plain one: -0.04 prints as "-0.0", parses to -0.0 and
  // leaves here as 0.
  return std::strtod(b, nullptr) + 0.0;
}

std::string query_value(const QueryMap& q, const char* key) {
  auto it = q.find(key);
  // A key given more than once yields its first value; a missing key and an empty value list both
  // yield "".
  return it == q.end() || it->second.empty() ? "" : it->second.front();
}

// The month of a salary request: the query's, else the body's, else this month.
std::string salary_month(const QueryMap& q, const Json& body) {
  // Trimming comes after the choice between query and body, so a query month made only of blanks
  // does not fall back to the body: it trims to empty and means the current month.
  std::string m = query_value(q, "month");
  if (m.empty()) m = text_of(body, "month");
  m = trim(m);
  if (m.empty()) m = local_month_str(now_ts());
  if (!valid_month(m)) throw BadInput("month must be YYYY-MM");
  return m;
}

// Maps a stored category to one of EXPENSE_CATS. Unknown and empty ones become "other", so several
// stored categories can land on the same key and callers must add to that key's sum, not assign
// it.
std::string category_of(const std::string& c) {
  for (const char* k : EXPENSE_CATS)
    if (c == k) return c;
  return "other";
}

// The categories as a JSON array in the order of EXPENSE_CATS, sent with the expense summary
// whether or not a category has spending in the month.
Json cats_list() {
  Json a = Json::array();
  for (const char* k : EXPENSE_CATS) a.push_back(k);
  return a;
}

// ---------------------------------------------------------------- month sums

// Sum and count of a money column per month over the months lo..hi, each row
// in the month of its date when it has one, else in the local month of its
// creation time. Table and column come from the fixed calls below.
struct Sum {
  // The unrounded total. Rounding is left to the code that builds the answer, so that cents are
  // not lost while months or categories are added up.
  double s = 0;
  int64_t n = 0;
};

// Needs lo <= hi, both "YYYY-MM": with lo after hi the list of month starts would be empty and
// starts.front() undefined. Months without rows get no key, so callers look a month up with find
// or count. A row is counted once, because an empty or NULL date fails the range test of the first
// query and is the only kind the second one takes.
std::map<std::string, Sum> month_sums(Conn& c, const char* table, const char* col, const std::string& lo,
                                      const std::string& hi) {
  std::map<std::string, Sum> out;
  std::string t = table, v = col;
  // Dated rows: "YYYY-MM..." texts between the first month and the one after the last.
  c.each("SELECT substr(date, 1, 7), TOTAL(" + v + "), COUNT(*) FROM " + t +
             " WHERE deleted_at IS NULL AND date >= ? AND date < ? GROUP BY 1",
         {lo, shift_month(hi, 1)}, [&](sqlite3_stmt* st) {
           const unsigned char* k = sqlite3_column_text(st, 0);
           Sum& s = out[k ? reinterpret_cast<const char*>(k) : ""];
           s.s += sqlite3_column_double(st, 1);
           s.n += sqlite3_column_int64(st, 2);
         });
  // Undated rows by creation time, put into months by their local boundaries.
  std::vector<std::string> months;
  // First midnights of the months, index for index with months. They ascend, which the binary
  // search below relies on.
  std::vector<int64_t> starts;
  // Comparing months as text works because "YYYY-MM" has a fixed width and sorts by time.
  for (std::string m = lo; m <= hi; m = shift_month(m, 1)) {
    months.push_back(m);
    starts.push_back(month_range(m).first);
  }
  int64_t end = month_range(hi).second;
  c.each("SELECT created_at, " + v + " FROM " + t +
             " WHERE deleted_at IS NULL AND (date IS NULL OR date = '') AND created_at >= ? AND created_at < ?",
         {starts.front(), end}, [&](sqlite3_stmt* st) {
           int64_t at = sqlite3_column_int64(st, 0);
           // upper_bound finds the first month starting after the row's time, so the row belongs
           // to the one before it. With starts for January, February and March, a time in
           // mid-February gives i = 2 and months[1], February; a time exactly at February's first
           // midnight gives the same.
           size_t i = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), at) - starts.begin());
           if (i == 0) return;
           Sum& s = out[months[i - 1]];
           s.s += sqlite3_column_double(st, 1);
           s.n += 1;
         });
  return out;
}

// The condition picking a month's rows (month of a money row), with its three
// values: "YYYY-MM", the month's first and next month's first midnight.
const char* const kInMonth =
    "deleted_at IS NULL AND ((date >= ?1 AND date < ?2) OR ((date IS NULL OR date = '') "
    "AND created_at >= ?3 AND created_at < ?4))";

// Values in the order of ?1 to ?4 in kInMonth. For "2026-03" the text bounds are "2026-03" and
// "2026-04", so "2026-03-31" is inside and "2026-04-01" is not; the last two are the same month as
// timestamps, for undated rows.
Params in_month(const std::string& m) {
  auto [a, b] = month_range(m);
  return {m, shift_month(m, 1), a, b};
}

// ---------------------------------------------------------------- salaries

Json salary_rows(Conn& c, const std::string& month) {
  // One row per live, active employee, calculated afresh from the present treatments, lab orders
  // and adjustments. Nothing is written, so salary_pay can call it inside its own transaction and
  // pay exactly what the sheet would show at that moment.
  auto [start, end] = month_range(month);
  // Texts beginning with "YYYY-MM-" are exactly those from it up to "YYYY-MM."
  // ('.' follows '-'), a range the date indexes can read.
  std::string prefix = month + "-";
  // Both maps are keyed by doctor_id, which is compared with an employee's user_id further down,
  // not with the employee's id.
  std::map<int64_t, double> produced, lab;
  // The numbered parameters are not in the order of use: ?1 and ?4 are the text bounds, ?2 and ?3
  // the timestamps for treatments without a date.
  c.each(
      "SELECT doctor_id, TOTAL(cost) FROM treatments WHERE deleted_at IS NULL AND doctor_id IS NOT NULL AND "
      "((date >= ?1 AND date < ?4) OR ((date IS NULL OR date = '') AND created_at >= ?2 AND created_at < ?3)) "
      "GROUP BY doctor_id",
      {prefix, start, end, month + "."}, [&](sqlite3_stmt* st) { produced[sqlite3_column_int64(st, 0)] = sqlite3_column_double(st, 1); });
  // Lab cost belongs to the month the order was sent, whenever the treatment itself is dated.
  // There is no fallback to creation time, so an order without a sent_date is charged to no month;
  // one without a status still counts.
  c.each(
      "SELECT doctor_id, TOTAL(cost) FROM lab_orders WHERE deleted_at IS NULL AND doctor_id IS NOT NULL AND "
      "COALESCE(status, '') != 'cancelled' AND substr(sent_date, 1, 8) = ? GROUP BY doctor_id",
      {prefix}, [&](sqlite3_stmt* st) { lab[sqlite3_column_int64(st, 0)] = sqlite3_column_double(st, 1); });
  // The newest live adjustment of the month counts, should two ever exist.
  std::map<int64_t, Json> adjust;
  for (Json& a : c.query(
           "SELECT employee_id, deductions, adjustments, note FROM salary_adjust "
           "WHERE month = ? AND deleted_at IS NULL ORDER BY id",
           {month}))
    if (a["employee_id"].is_number_integer()) {
      // The id is read before the row is moved away. Rows come in ascending id, so a later one for
      // the same employee overwrites the earlier.
      int64_t eid = a["employee_id"].get<int64_t>();
      adjust[eid] = std::move(a);
    }
  // Net as stored when the month was paid. Here the lowest id wins, the opposite of the
  // adjustments above, because a key already present is skipped.
  std::map<int64_t, double> paid;
  for (const Json& p : c.query(
           "SELECT employee_id, net FROM payroll WHERE month = ? AND deleted_at IS NULL ORDER BY id", {month}))
    if (p["employee_id"].is_number_integer() && !paid.count(p["employee_id"].get<int64_t>()))
      paid[p["employee_id"].get<int64_t>()] = real_of(p["net"]);

  Json rows = Json::array();
  // A NULL or empty active flag counts as active. An employee who is live but inactive gets no
  // row, which salary_pay relies on to refuse the payment.
  for (const Json& e : c.query(
           "SELECT id, name, role_title, user_id, commission_pct, salary FROM employees "
           "WHERE deleted_at IS NULL AND (active IS NULL OR active = 1 OR active = '') ORDER BY name, id")) {
    int64_t id = e["id"].get<int64_t>();
    double pct = real_of(e["commission_pct"]), base = real_of(e["salary"]);
    double prod = 0, labc = 0;
    // An employee not linked to a user has no production to be matched with, so the commission is
    // 0 whatever the percentage.
    if (e["user_id"].is_number_integer()) {
      int64_t u = e["user_id"].get<int64_t>();
      prod = produced.count(u) ? produced[u] : 0;
      labc = lab.count(u) ? lab[u] : 0;
    }
    // Commission is taken on production less lab cost. With 10000 produced, 1500 of lab cost and
    // 30 percent it is 8500 * 30 / 100 = 2550. When lab cost exceeds production the base is held
    // at 0, so the commission never eats into the salary and no shortfall passes to another month.
    double commission = round2(std::max(0.0, prod - labc) * pct / 100);
    double ded = 0, add = 0;
    std::string note;
    if (adjust.count(id)) {
      ded = real_of(adjust[id]["deductions"]);
      add = real_of(adjust[id]["adjustments"]);
      note = str_of(adjust[id]["note"]);
    }
    Json r = Json::object();
    r["employee_id"] = id;
    r["name"] = e["name"];
    r["role_title"] = e["role_title"].is_null() ? Json("") : e["role_title"];
    r["user_id"] = e["user_id"];
    r["commission_pct"] = pct;
    r["base"] = base;
    r["produced"] = round2(prod);
    r["lab"] = round2(labc);
    r["commission"] = commission;
    r["deductions"] = ded;
    r["adjustments"] = add;
    r["note"] = note;
    // Continuing the example, a base of 5000, deductions of 200 and an addition of 100 give 5000 +
    // 2550 - 200 + 100 = 7450. The result may be negative when deductions exceed the rest; it is
    // not held at 0.
    r["net"] = round2(base + commission - ded + add);
    r["paid"] = paid.count(id) > 0;
    // The amount recorded at payment, null if unpaid. It can differ from net, which follows later
    // changes to treatments, lab orders or adjustments.
    r["paid_net"] = paid.count(id) ? Json(paid[id]) : Json();
    rows.push_back(std::move(r));
  }
  return rows;
}

// The employee's live row for a salary route; nullopt after answering 404.
std::optional<Json> live_employee(H& h, Conn& c, const std::string& seg) {
  // A segment that does not parse as an id skips the query and gets the same 404 as an unknown
  // employee. The answer is already sent when this returns nullopt, so callers must simply return.
  auto id = parse_id(seg);
  auto e = id ? c.one("SELECT * FROM employees WHERE id=? AND deleted_at IS NULL", {*id}) : std::nullopt;
  if (!e) h.send_error(404, "employee not found");
  return e;
}

// Reads an amount and replaces the number parser's own message with a single one for both bad and
// oversized values. Negative amounts pass, down to -MONEY_MAX; a caller that does not want them
// has to check for itself.
double amount_of(const Json& body, const char* key) {
  double d;
  try {
    d = num(body.value(key, Json()), key, 0);
  } catch (const BadInput&) {
    throw BadInput("amounts must be numbers");
  }
  if (d > MONEY_MAX || d < -MONEY_MAX) throw BadInput("amounts must be numbers");
  return d;
}

// Deductions and additions of a month. The live row is looked up and written
// under the write lock, so two edits at once leave one live row.
void salary_adjust(H& h, Conn& c, const Json& user, const std::string& seg, const QueryMap& q, const Json& body) {
  std::string month = salary_month(q, body);
  double ded = amount_of(body, "deductions"), add = amount_of(body, "adjustments");
  // Only deductions must not be negative; a negative adjustment is allowed and lowers the net.
  if (ded < 0) throw BadInput("deductions cannot be negative");
  std::string note = cp_cut(text_of(body, "note"), 200);
  c.begin_immediate();
  auto emp = live_employee(h, c, seg);
  if (!emp) return;
  int64_t eid = (*emp)["id"].get<int64_t>();
  // Picks the newest live row, the same one salary_rows uses, so an edit always changes the row
  // that counts. The update replaces the month's deductions, adjustments and note; it does not add
  // to them.
  Json row = c.scalar(
      "SELECT id FROM salary_adjust WHERE employee_id=? AND month=? AND deleted_at IS NULL ORDER BY id DESC LIMIT 1",
      {eid, month});
  if (row.is_number_integer())
    c.exec("UPDATE salary_adjust SET deductions=?, adjustments=?, note=? WHERE id=?", {ded, add, note, row});
  else
    c.exec("INSERT INTO salary_adjust (employee_id, month, deductions, adjustments, note, created_at) "
           "VALUES (?, ?, ?, ?, ?, ?)",
           {eid, month, ded, add, note, now_ts()});
  audit(c, &user, "update", "salary_adjust", eid, month);
  c.commit();
  h.send_json(200, Json::object({{"ok", true}}));
}

// Paying a month: the check for an earlier payment and both inserts run under
// one write lock, so two pays at once make one expense.
void salary_pay(H& h, Conn& c, const Json& user, const std::string& seg, const QueryMap& q, const Json& body) {
  std::string month = salary_month(q, body);
  std::string date = trim(text_of(body, "date"));
  // This is the day the expense is booked on. It may fall outside the salary month: paying March
  // on 2 April puts the expense into April's figures.
  if (date.empty()) date = local_date_str(now_ts());
  if (!valid_date(date)) throw BadInput("date must be YYYY-MM-DD");
  c.begin_immediate();
  auto emp = live_employee(h, c, seg);
  if (!emp) return;
  int64_t eid = (*emp)["id"].get<int64_t>();
  // One live payroll row means the month is paid. Rows with deleted_at set are ignored, so a
  // payment deleted that way can be made again.
  if (!c.scalar("SELECT 1 FROM payroll WHERE employee_id=? AND month=? AND deleted_at IS NULL", {eid, month}).is_null())
    throw BadInput("this month is already paid for this employee");
  std::optional<Json> row;
  for (Json& r : salary_rows(c, month))
    if (r["employee_id"] == eid) row = std::move(r);
  if (!row) throw BadInput("employee is not active");
  double net = real_of((*row)["net"]);
  int64_t now = now_ts();
  // Stays null when no expense is booked; payroll then stores NULL and the answer carries a note.
  Json expense_id;
  // Nothing to pay books nothing: an expense is always a positive amount.
  if (net > 0) {
    c.exec("INSERT INTO expenses (title, amount, category, date, note, created_at) VALUES (?, ?, 'salaries', ?, ?, ?)",
           {salary_expense_title(str_of((*emp)["name"]), month), net, date, cp_cut(str_of((*row)["note"]), 200), now});
    // Must be read straight after the insert, before the payroll row replaces it as the last one
    // inserted.
    expense_id = c.last_id();
  }
  // Written even when net is 0 or less, so the month still counts as paid. The figures are copies,
  // which keeps the record of what was paid unchanged when the sheet is later recalculated.
  c.exec(
      "INSERT INTO payroll (employee_id, month, base, commission, deductions, adjustments, net, paid_at, created_at, "
      "expense_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {eid, month, (*row)["base"], (*row)["commission"], (*row)["deductions"], (*row)["adjustments"], net, now, now,
       expense_id});
  int64_t pid = c.last_id();
  audit(c, &user, "payroll", "payroll", pid, "net " + fmt_real(net));
  c.commit();
  Json r = Json::object({{"ok", true}});
  r["net"] = net;
  if (expense_id.is_null()) r["note"] = "net is 0 or less: no expense booked";
  h.send_json(200, r);
}

// Changes to a month's sheet take the write right besides the read right the
// row holds.
bool may_change(H& h, const Json& user) {
  // On false the 403 has already been sent, so the route does nothing more.
  if (has_perm(user, "payroll.write")) return true;
  h.send_error(403, "permission denied: payroll.write");
  return false;
}

// ---------------------------------------------------------------- profit and loss

Json totals(const std::map<std::string, Sum>& inc, const std::map<std::string, Sum>& exp, const std::string& m) {
  // A month without rows is absent from the map and counts as 0; find is used so that the lookup
  // adds no key.
  auto get = [&](const std::map<std::string, Sum>& t) {
    auto it = t.find(m);
    return it == t.end() ? 0.0 : it->second.s;
  };
  // Both sums are rounded before the subtraction, so the net shown is the difference of the two
  // figures shown.
  double i = round2(get(inc)), e = round2(get(exp));
  Json r = Json::object();
  r["month"] = m;
  r["income"] = i;
  r["expenses"] = e;
  r["net"] = round2(i - e);
  return r;
}

void pnl(H& h, Conn& c, const Json& user, const QueryMap& q) {
  std::string month = trim(query_value(q, "month"));
  if (month.empty()) month = local_month_str(now_ts());
  if (!valid_month(month)) throw BadInput("month must look like 2026-11");
  std::string jan = month.substr(0, 4) + "-01";
  // One range serves the trend, the previous month and the year to date, so it starts at the
  // earlier of January and five months back. For "2026-03" that is "2025-10"; for "2026-11"
  // January is earlier than "2026-06" and gives "2026-01".
  std::string lo = std::min(jan, shift_month(month, -5));
  auto inc = month_sums(c, "payments", "amount", lo, month);
  auto exp = month_sums(c, "expenses", "amount", lo, month);
  auto prod = month_sums(c, "treatments", "cost", month, month);

  Json cur = totals(inc, exp, month);
  double income = cur["income"], expenses = cur["expenses"], net = cur["net"];
  Params pm = in_month(month);

  Json by_method = Json::array();
  c.each(std::string("SELECT CASE WHEN COALESCE(method, '') = '' THEN 'cash' ELSE method END, COUNT(*), "
                     "TOTAL(amount) FROM payments WHERE ") +
             kInMonth + " GROUP BY 1 ORDER BY 3 DESC, 1",
         pm, [&](sqlite3_stmt* st) {
           Json r = Json::object();
           // The text cannot be NULL here: the CASE turns a missing method into 'cash'. The
           // COALESCE in the category query below does the same job.
           r["method"] = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
           r["n"] = sqlite3_column_int64(st, 1);
           r["s"] = round2(sqlite3_column_double(st, 2));
           by_method.push_back(std::move(r));
         });
  std::map<std::string, Sum> cats;
  c.each(std::string("SELECT COALESCE(category, ''), COUNT(*), TOTAL(amount) FROM expenses WHERE ") + kInMonth +
             " GROUP BY 1",
         pm, [&](sqlite3_stmt* st) {
           Sum& s = cats[category_of(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)))];
           s.n += sqlite3_column_int64(st, 1);
           s.s += sqlite3_column_double(st, 2);
         });
  std::vector<std::pair<std::string, Sum>> sorted(cats.begin(), cats.end());
  // The map hands the categories over by name and the sort is stable, so equal sums stay in
  // alphabetical order.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second.s > b.second.s; });
  Json by_category = Json::array();
  for (const auto& [k, s] : sorted) {
    Json r = Json::object();
    r["category"] = k;
    r["n"] = s.n;
    r["s"] = round2(s.s);
    by_category.push_back(std::move(r));
  }

  Json trend = Json::array();
  // Six months, oldest first, ending with the requested one.
  for (int i = -5; i <= 0; ++i) trend.push_back(totals(inc, exp, shift_month(month, i)));
  double yi = 0, ye = 0;
  for (std::string m = jan; m <= month; m = shift_month(m, 1)) {
    // The year's sums are added unrounded and rounded once at the end, so they can differ by a
    // cent from adding up rounded months.
    if (auto it = inc.find(m); it != inc.end()) yi += it->second.s;
    if (auto it = exp.find(m); it != exp.end()) ye += it->second.s;
  }
  Json ytd = Json::object();
  ytd["income"] = round2(yi);
  ytd["expenses"] = round2(ye);
  ytd["net"] = round2(yi - ye);

  // Both totals cover all live rows rather than the month, so the receivable is the same whichever
  // month is requested.
  double all_cost = c.scalar("SELECT TOTAL(cost) FROM treatments WHERE deleted_at IS NULL").get<double>();
  double all_paid = c.scalar("SELECT TOTAL(amount) FROM payments WHERE deleted_at IS NULL").get<double>();

  // Stays null for a user without payroll.read, which tells "not allowed to see" apart from a
  // count of 0. Employees whose net is 0 or less are not counted as unpaid.
  Json unpaid;
  if (has_perm(user, "payroll.read")) {
    int64_t n = 0;
    double total = 0;
    for (const Json& r : salary_rows(c, month))
      if (!r["paid"].get<bool>() && real_of(r["net"]) > 0) {
        ++n;
        total += real_of(r["net"]);
      }
    unpaid = Json::object({{"n", n}, {"total", round2(total)}});
  }

  Json r = Json::object();
  r["month"] = month;
  r["income"] = income;
  r["payments"] = inc.count(month) ? inc[month].n : 0;
  r["by_method"] = std::move(by_method);
  r["expenses"] = expenses;
  r["by_category"] = std::move(by_category);
  r["net"] = net;
  // Null when there is no income, as a division by zero has no percentage to show. An income of
  // 20000 with a net of 5000 gives 25.
  r["margin"] = income == 0 ? Json() : Json(round1(100 * net / income));
  Json prev = totals(inc, exp, shift_month(month, -1));
  r["prev"] = std::move(prev);
  r["ytd"] = std::move(ytd);
  r["trend"] = std::move(trend);
  // The value of the month's treatments at their cost field, not money received; that is income.
  r["production"] = round2(prod.count(month) ? prod[month].s : 0);
  r["receivable"] = round2(std::max(0.0, all_cost - all_paid));
  r["unpaid_salaries"] = std::move(unpaid);
  h.send_json(200, r);
}

// ---------------------------------------------------------------- expense summary and supplies

void expense_summary(H& h, Conn& c, const QueryMap& q) {
  std::string month = trim(query_value(q, "month"));
  if (month.empty()) month = local_month_str(now_ts());
  if (!valid_month(month)) throw BadInput("month must be YYYY-MM");
  std::map<std::string, Sum> cats;
  // Only dated expenses count here. pnl also places undated ones by creation time, so its expenses
  // for the same month can be higher.
  c.each(
      "SELECT COALESCE(category, ''), COUNT(*), TOTAL(amount) FROM expenses "
      "WHERE deleted_at IS NULL AND date >= ? AND date < ? GROUP BY 1",
      {month + "-", month + "."}, [&](sqlite3_stmt* st) {
        Sum& s = cats[category_of(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)))];
        s.n += sqlite3_column_int64(st, 1);
        s.s += sqlite3_column_double(st, 2);
      });
  std::vector<std::pair<std::string, Sum>> sorted(cats.begin(), cats.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second.s > b.second.s; });
  Json list = Json::array();
  double total = 0;
  for (const auto& [k, s] : sorted) {
    Json r = Json::object();
    r["c"] = k;
    r["n"] = s.n;
    r["s"] = round2(s.s);
    // Adds the rounded figures, so the total matches the sum of the listed categories.
    total += round2(s.s);
    list.push_back(std::move(r));
  }
  Json r = Json::object();
  r["month"] = month;
  r["categories"] = cats_list();
  r["by_category"] = std::move(list);
  r["total"] = round2(total);
  h.send_json(200, r);
}

void supplies(H& h, Conn& c, const Json& user, const Json& body) {
  std::string item = trim(text_of(body, "item"));
  double qty, price;
  try {
    qty = num(body.value("qty", Json()), "qty", 0);
    price = num(body.value("unit_price", Json()), "unit_price", 0);
  } catch (const BadInput&) {
    throw BadInput("quantity and price must be numbers");
  }
  // A price of 0 is accepted, a quantity of 0 is not.
  if (item.empty() || !(qty > 0) || price < 0) throw BadInput("item, positive quantity and price are required");
  if (qty > MONEY_MAX || price > MONEY_MAX) throw BadInput("quantity and price are too large");
  std::string unit = text_of(body, "unit"), category = trim(text_of(body, "category")),
              supplier = trim(text_of(body, "supplier")), note = text_of(body, "note");
  std::string date = trim(text_of(body, "date"));
  if (date.empty()) date = local_date_str(now_ts());
  if (!valid_date(date)) throw BadInput("date must be YYYY-MM-DD");
  // A missing or null flag means the purchase goes into stock; only an explicit value can turn
  // that off.
  bool stock = body.contains("add_to_inventory") && !body["add_to_inventory"].is_null()
                   ? flag_arg(body, "add_to_inventory")
                   : true;
  double total = round2(qty * price);
  char q[64];
  // "%g" drops trailing zeros, so 3.0 reads "3" and 2.5 reads "2.5". This text is used only in the
  // title; the total and the stock use qty itself.
  std::snprintf(q, sizeof q, "%g", qty);
  std::string title = "خامات: " + item + " × " + q;
  std::string expense_note;
  if (!supplier.empty()) expense_note = cp_cut(supplier, 100);
  // Supplier and note are joined by a dash only when both are there. Each is cut separately, so a
  // long note cannot push out the supplier.
  if (!trim(note).empty()) expense_note += (expense_note.empty() ? "" : " — ") + cp_cut(note, 300);
  int64_t now = now_ts();
  // The expense, the item found or made by name and its stock move are one write.
  c.begin_immediate();
  c.exec("INSERT INTO expenses (title, amount, category, date, note, created_at) VALUES (?, ?, 'supplies', ?, ?, ?)",
         {title, total, date, expense_note, now});
  Json inventory_id;
  if (stock) {
    // The item is matched by its exact name, and the lowest id wins if several live items share
    // it.
    Json found = c.scalar("SELECT id FROM inventory WHERE name=? AND deleted_at IS NULL ORDER BY id LIMIT 1", {item});
    if (found.is_number_integer()) {
      // A known item gains the quantity and takes the latest price; its supplier changes only if
      // the purchase names one. Unit, category and note from the request are stored only when a
      // new item is made.
      c.exec("UPDATE inventory SET qty = COALESCE(qty, 0) + ?, buy_price=?, "
             "supplier = CASE WHEN ? != '' THEN ? ELSE supplier END WHERE id=?",
             {qty, price, supplier, supplier, found});
      inventory_id = found;
    } else {
      c.exec("INSERT INTO inventory (name, category, qty, unit, supplier, buy_price, notes, created_at) "
             "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
             {item, category.empty() ? std::string("خامات") : category, qty, unit, supplier, price, note, now});
      inventory_id = c.last_id();
    }
    // The move records the same quantity that was added to the item, so stock and its history
    // change together within the transaction.
    c.exec("INSERT INTO stock_moves (item_id, delta, note, user_id, at) VALUES (?, ?, 'شراء', ?, ?)",
           {inventory_id, qty, user["id"], now});
  }
  audit(c, &user, "supplies_purchase", "expenses", "", item + " " + fmt_real(total));
  c.commit();
  Json r = Json::object({{"ok", true}});
  r["total"] = total;
  // Null when the purchase was not added to stock.
  r["inventory_id"] = inventory_id;
  h.send_json(200, r);
}

}  // namespace

// The month's rows with their totals, paid and unpaid employees alike. Gross includes additions
// but not deductions: the example employee adds 5000 + 2550 + 100 = 7650 to it, 200 to deductions
// and 7450 to net.
Json salary_sheet(Conn& c, const std::string& month) {
  Json rows = salary_rows(c, month);
  double base = 0, comm = 0, add = 0, ded = 0, net = 0;
  for (const Json& r : rows) {
    base += real_of(r["base"]);
    comm += real_of(r["commission"]);
    add += real_of(r["adjustments"]);
    ded += real_of(r["deductions"]);
    net += real_of(r["net"]);
  }
  Json s = Json::object();
  s["month"] = month;
  s["rows"] = std::move(rows);
  s["gross"] = round2(base + comm + add);
  s["commissions"] = round2(comm);
  s["deductions"] = round2(ded);
  s["net"] = round2(net);
  return s;
}

// Can run at each start, as existing tables and indexes are kept; for the same reason, editing a
// definition here does not alter a database that already has it. payroll, payments, expenses and
// treatments must exist beforehand, since an index on a missing table fails. No unique index
// guards salary_adjust, so a single live row per employee and month rests on the locked lookup in
// salary_adjust. The partial indexes serve only queries that repeat the deleted_at IS NULL
// condition.
void setup_salaries_schema(Conn& c) {
  c.exec_script(
      "CREATE TABLE IF NOT EXISTS salary_adjust (id INTEGER PRIMARY KEY, employee_id INTEGER REFERENCES "
      "employees(id), month TEXT, deductions REAL DEFAULT 0, adjustments REAL DEFAULT 0, note TEXT DEFAULT '', "
      "created_at INTEGER, deleted_at INTEGER);"
      "CREATE INDEX IF NOT EXISTS salary_adjust_month ON salary_adjust (month, employee_id);"
      "CREATE INDEX IF NOT EXISTS payroll_month ON payroll (month);"
      // The month sums read dated rows by date and undated ones by creation
      // time, from the index alone.
      "CREATE INDEX IF NOT EXISTS payments_month_live ON payments (date, created_at, amount) "
      "WHERE deleted_at IS NULL;"
      "CREATE INDEX IF NOT EXISTS expenses_month_live ON expenses (date, created_at, amount) "
      "WHERE deleted_at IS NULL;"
      "CREATE INDEX IF NOT EXISTS treatments_month_live ON treatments (date, created_at, cost) "
      "WHERE deleted_at IS NULL;");
}

void init_salaries(Core& core) {
  // The PUT and POST rows ask only for payroll.read; the write right is checked by may_change
  // before the handler is called, so a new changing route here needs that call too.
  core.add_routes({"salaries",
                   Miss::refuse,
                   {
                       {"GET", "", "payroll.read", BodyClass::none,
                        [](H& h, Conn& c, const ApiCall& a) {
                          Json r = Json::object();
                          // A GET has no body, so an empty object stands in and the month comes
                          // from the query or defaults to the current one.
                          r["salaries"] = salary_sheet(c, salary_month(a.query, Json::object()));
                          h.send_json(200, r);
                        }},
                       {"PUT", ":employee", "payroll.read", BodyClass::normal,
                        [](H& h, Conn& c, const ApiCall& a) {
                          if (may_change(h, a.user)) salary_adjust(h, c, a.user, a.seg(0), a.query, a.body);
                        }},
                       {"POST", ":employee/pay", "payroll.read", BodyClass::normal,
                        [](H& h, Conn& c, const ApiCall& a) {
                          if (may_change(h, a.user)) salary_pay(h, c, a.user, a.seg(0), a.query, a.body);
                        }},
                   }});
  core.add_routes(
      {"pnl", Miss::refuse, {{"GET", "", "profit.read", BodyClass::none, [](H& h, Conn& c, const ApiCall& a) {
                                pnl(h, c, a.user, a.query);
                              }}}});
  // Anything else under these two names is unknown, answered once the body is read.
  const Refusal unknown = {404, "unknown endpoint"};
  core.add_routes({"expense-summary",
                   Miss::refuse,
                   {{"GET", "", "finance.read", BodyClass::none,
                     [](H& h, Conn& c, const ApiCall& a) { expense_summary(h, c, a.query); }},
                    {"*", "*", kPublic, BodyClass::normal, nullptr, unknown}}});
  core.add_routes({"supplies",
                   Miss::refuse,
                   {{"POST", "", "expenses.write", BodyClass::normal,
                     [](H& h, Conn& c, const ApiCall& a) { supplies(h, c, a.user, a.body); }},
                    {"*", "*", kPublic, BodyClass::normal, nullptr, unknown}}});
}

}  // namespace odx
