/*
 * Holds back writes by staff who need a superior's consent and runs them once someone with the
 * right role agrees. The hook set in init_approvals passes a request to intercept, which matches
 * it against the rule table, or else against the lab-cost test, and either lets it go on or stores
 * it as a row in pending_actions and answers 202. From then on the row's status drives the work: a
 * decision must find it 'pending', and approve moves it to 'executing' before replay sends the
 * stored request through the normal handler. That replay carries a one-time secret, which
 * intercept recognises through valid_replay and lets through. The approvals routes list, approve,
 * reject and withdraw these rows, and the table has to exist before the hook or the routes are
 * used.
 */
#include "security/approvals.hpp"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <map>

#include "core/audit.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/fields.hpp"
#include "core/handler.hpp"
#include "core/netio.hpp"
#include "core/router.hpp"
#include "core/text.hpp"
#include "security/access.hpp"
#include "security/odoncrypto.hpp"

namespace odx {

namespace {

// ---------------------------------------------------------------- the rule table

constexpr unsigned kPost = 1, kPut = 2, kDelete = 4;

// Gives 0 for any other method, such as GET. A zero bit overlaps with no row's mask in find_rule,
// and intercept takes it as the sign to let the request go on.
unsigned method_bit(const std::string& m) {
  if (m == "POST") return kPost;
  if (m == "PUT") return kPut;
  if (m == "DELETE") return kDelete;
  return 0;
}

// A path pattern as segments behind "api": a literal, "#" for a record id
// (ASCII digits, as the routes read ids) or "w" for one word (letters,
// digits, underscore).
using Pattern = std::vector<const char*>;

// One row of the table: a request fits when its method bit is in the mask and one of the patterns
// matches the whole path.
struct Rule {
  unsigned methods;
  std::vector<Pattern> paths;  // any of them
  // This role runs the action without waiting and is also added to the approvers of other people's
  // requests.
  const char* extra_role;      // "" for none
  // Selects the branch of summarise that words the request, and is stored with the row and in its
  // audit entries.
  const char* kind;
  // The requester must hold this permission for the request to be stored; without it the route is
  // left to refuse.
  const char* perm;
};

// Tried in this order; the first row whose method and path match decides.
const std::vector<Rule>& rules() {
  // Built once on first use and kept for the life of the process, so find_rule can hand out
  // pointers into it. "installments/schedule" does not collide with the "installments/#" row above
  // it, because "schedule" is not an id.
  static const std::vector<Rule> kRules = {
      {kDelete, {{"payments", "#"}}, "", "payment", "payments.write"},
      {kDelete, {{"invoices", "#"}}, "", "invoice", "payments.write"},
      {kPost | kPut | kDelete, {{"expenses"}, {"expenses", "#"}}, "", "expense", "expenses.write"},
      {kPost, {{"supplies"}, {"supplies", "w"}}, "", "supplies", "expenses.write"},
      {kPost | kPut | kDelete, {{"installments"}, {"installments", "#"}}, "", "installment", "payments.write"},
      {kPost, {{"installments", "schedule"}}, "", "installment_schedule", "payments.write"},
      {kPost | kDelete, {{"labs", "#", "pay"}, {"labs", "#", "payments", "#"}}, "", "lab_payment", "payments.write"},
      {kPost, {{"payments", "#", "refund"}}, "", "refund", "payments.write"},
      {kDelete, {{"patients", "#"}}, "doctor", "patient", "patients.delete"},
      {kDelete, {{"attachments", "#"}}, "doctor", "attachment", "patients.delete"},
      {kDelete, {{"queue", "#"}}, "", "queue", "queue.write"},
  };
  return kRules;
}

// Letters, digits and underscore; bytes of non-ASCII letters count as word
// characters too, as a Unicode-aware word pattern would take them.
bool is_word(const std::string& s) {
  if (s.empty()) return false;
  for (char ch : s) {
    // isalnum is undefined for negative values, and a plain char holding a non-ASCII byte may be
    // negative, hence the cast.
    unsigned char u = static_cast<unsigned char>(ch);
    if (!(std::isalnum(u) || u == '_' || u >= 0x80)) return false;
  }
  return true;
}

bool matches(const Pattern& p, const std::vector<std::string>& segs) {
  // The pattern leaves out the leading "api", so the sizes differ by one: api, labs, 7, pay has
  // four segments against the three of {"labs", "#", "pay"}. Lengths must agree exactly, so a
  // longer path never matches by its beginning.
  if (segs.size() != p.size() + 1 || segs[0] != "api") return false;
  for (size_t i = 0; i < p.size(); ++i) {
    const std::string& s = segs[i + 1];
    // A string_view makes the comparisons below look at the characters; comparing the raw pointers
    // with "#" or "w" would compare addresses.
    std::string_view want = p[i];
    // An id the routes would refuse as one ("invalid id") is left to them.
    if (want == "#" ? !parse_id(s) : want == "w" ? !is_word(s) : s != want) return false;
  }
  return true;
}

// Null means that no row covers the request, which is not yet a pass: intercept then asks
// lab_cost_test.
const Rule* find_rule(unsigned mbit, const std::vector<std::string>& segs) {
  for (const Rule& r : rules()) {
    if (!(r.methods & mbit)) continue;
    for (const Pattern& p : r.paths)
      if (matches(p, segs)) return &r;
  }
  return nullptr;
}

// ---------------------------------------------------------------- reading values

// A number of the body for the lab-cost test: absent or empty is 0; anything
// that does not read as a number gives nullopt.
std::optional<double> lab_number(const Json& v) {
  try {
    // The default of 0 covers a missing cost, so a new lab order without one yields 0 and is not
    // held.
    return num(v, "cost", 0);
  } catch (const BadInput&) {
    return std::nullopt;
  }
}

std::string text_or_empty(const Json& v) {
  if (v.is_null()) return "";
  return show(v);
}

// A status that is missing or not a string reads as "", which never equals "cancelled".
std::string body_status(const Json& body) {
  Json s = member(body, "status");
  return s.is_string() ? s.get<std::string>() : "";
}

// ---------------------------------------------------------------- the lab-cost test

struct LabCost {
  bool held = false;
  // Also empty when the id names no live order, in which case nothing is held.
  std::optional<Json> order;  // the stored order, for PUT and DELETE
  // What is owed before and after the write. For a PUT a cancelled order counts as 0 on either
  // side; for a DELETE new_cost simply stays 0.
  double old_cost = 0, new_cost = 0;
};

// Whether a lab-order write changes what the clinic owes a lab. Orders
// without a cost and pure status changes never wait.
LabCost lab_cost_test(Conn& c, unsigned mbit, const std::vector<std::string>& segs, const Json& body) {
  // Starts as not held, so each early return below lets the request go on to its route.
  LabCost r;
  // Accepts only api/lab and api/lab/<digits>. The "labs" paths, with an s, belong to the rule
  // table.
  if (segs.size() < 2 || segs.size() > 3 || segs[0] != "api" || segs[1] != "lab") return r;
  if (segs.size() == 3 && !all_digits(segs[2])) return r;
  bool with_id = segs.size() == 3;
  if (mbit == kPost && !with_id) {
    auto cost = lab_number(member(body, "cost"));
    // A cost that is no number is not held, so the route gets to judge it instead of an approver.
    if (!cost) return r;
    r.new_cost = *cost;
    r.held = *cost > 0 && body_status(body) != "cancelled";
    return r;
  }
  if (!with_id || (mbit != kPut && mbit != kDelete)) return r;
  auto id = parse_id(segs[2]);
  if (!id) return r;
  try {
    r.order = c.one("SELECT * FROM lab_orders WHERE id=? AND deleted_at IS NULL", {*id});
  } catch (const DbError&) {
    r.order.reset();  // no order table yet: nothing to hold
  }
  if (!r.order) return r;
  const Json& o = *r.order;
  double stored = real_of(o.value("cost", Json()));
  // A cancelled order owes nothing, whatever cost it still stores. Deleting one is therefore not
  // held, while reviving one with a stored cost of 500 goes from 0 to 500 and is.
  r.old_cost = o.value("status", Json()) == "cancelled" ? 0.0 : stored;
  if (mbit == kDelete) {
    r.held = r.old_cost > 0;
    return r;
  }
  // A PUT without a cost keeps the stored one, so changing only the status moves the amount just
  // when the order enters or leaves "cancelled": with a stored cost of 500, setting "cancelled"
  // gives 500 against 0 and is held.
  double cost = stored;
  if (body.contains("cost")) {
    auto v = lab_number(body["cost"]);
    if (!v) return r;
    cost = *v;
  }
  Json status = body.contains("status") ? body["status"] : o.value("status", Json());
  r.new_cost = status == "cancelled" ? 0.0 : cost;
  // The tolerance absorbs floating-point noise: 500 against 500.0005 is not a change, 500 against
  // 500.01 is. A lower cost is held just like a higher one.
  r.held = std::fabs(r.new_cost - r.old_cost) > 0.001;
  return r;
}

// ---------------------------------------------------------------- summaries

const char* kCur = " ج.م";

std::string verb_of(const std::string& method) {
  if (method == "POST") return "إضافة";
  if (method == "PUT") return "تعديل";
  return "حذف";
}

// The first run of digits after a "/" in the path, or null.
Json first_number(const std::string& path) {
  // Takes the first number only: "/api/labs/7/payments/12" gives 7, the lab, which is what the
  // lab_payment summary looks up. If parse_id refuses that first run of digits the result is null
  // and later runs are not tried.
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    if (path[i] != '/' || path[i + 1] < '0' || path[i + 1] > '9') continue;
    size_t j = i + 1;
    while (j < path.size() && path[j] >= '0' && path[j] <= '9') ++j;
    if (auto v = parse_id(path.substr(i + 1, j - i - 1))) return *v;
    return Json();
  }
  return Json();
}

// Only ids as a client may send them (a number or a text) are looked up.
bool id_like(const Json& v) { return v.is_number() || v.is_string(); }

std::string patient_name(Conn& c, const Json& id) {
  // Body values reach this point unchecked, so an object, array, bool or null is turned away
  // before it is bound to the query. An unknown id gives an empty name as well.
  if (!id_like(id)) return "";
  return text_or_empty(c.scalar("SELECT name FROM patients WHERE id=?", {id}));
}

std::string lab_name_of(Conn& c, const Json& lab_id) {
  if (!id_like(lab_id)) return "";
  return text_or_empty(c.scalar("SELECT name FROM labs WHERE id=?", {lab_id}));
}

// The line shown to the approver, and the id stored as target_id, which is null when the request
// creates something new.
struct Summary {
  std::string text;
  Json target;
};

// Builds the line from the stored record where there is one, and from the body for new entries. A
// missing record mostly falls back to "#" and the id; for an expense change or a refund it throws,
// and intercept then uses the verb and the path instead.
Summary summarise(Conn& c, const std::string& kind, const std::string& method, const std::string& path,
                  const Json& body, const LabCost& lab) {
  const std::string verb = verb_of(method);
  Json tid = first_number(path);
  const bool post = method == "POST";
  auto amount = [&](const Json& v) { return fmt_amount(v) + kCur; };
  std::string s;
  if (kind == "payment") {
    auto p = c.one("SELECT pay.amount, pay.date, pt.name FROM payments pay LEFT JOIN patients pt ON pt.id = pay.patient_id "
                   "WHERE pay.id=?",
                   {tid});
    if (p) {
      s = verb + " دفعة " + amount((*p)["amount"]) + " — " + text_or_empty((*p)["name"]);
      std::string date = text_or_empty((*p)["date"]);
      if (!date.empty()) s += " (" + date + ")";
    } else {
      s = verb + " دفعة #" + show(tid);
    }
    if (method == "PUT" && body.contains("amount")) s += " ← المبلغ الجديد " + amount(body["amount"]);
  } else if (kind == "invoice") {
    auto i = c.one("SELECT i.number, i.total, pt.name FROM invoices i LEFT JOIN patients pt ON pt.id = i.patient_id "
                   "WHERE i.id=?",
                   {tid});
    if (i) {
      std::string number = text_or_empty((*i)["number"]);
      s = "حذف فاتورة " + (number.empty() ? show(tid) : number) + " (" + amount((*i)["total"]) + ") — " +
          text_or_empty((*i)["name"]);
    } else {
      s = "حذف فاتورة #" + show(tid);
    }
  } else if (kind == "expense") {
    if (post) {
      s = "إضافة مصروف: " + text_or_empty(member(body, "title")) + " — " + amount(member(body, "amount"));
    } else {
      auto e = c.one("SELECT title, amount FROM expenses WHERE id=?", {tid});
      // Caught in intercept, which replaces the whole summary with its plain form; the request is
      // still stored.
      if (!e) throw DbError(0, "expense not found");
      s = verb + " مصروف: " + text_or_empty((*e)["title"]) + " — " + amount((*e)["amount"]);
      if (method == "PUT" && body.contains("amount")) s += " ← " + amount(body["amount"]);
    }
  } else if (kind == "supplies") {
    Json qty = member(body, "qty");
    double total = 0;
    try {
      // 3 at a unit price of 25 shows 75. Inputs that do not read as numbers, or a product too
      // large for a double, show 0 rather than stopping the request, since this figure is for
      // display only.
      total = num(qty, "qty") * num(member(body, "unit_price"), "unit_price");
      if (!std::isfinite(total)) total = 0;
    } catch (const BadInput&) {
      total = 0;
    }
    s = "شراء خامات: " + text_or_empty(member(body, "item")) + " × " + text_or_empty(qty) + " = " + amount(total);
  } else if (kind == "installment") {
    if (post) {
      s = "إضافة قسط " + amount(member(body, "amount")) + " (ميعاد " + text_or_empty(member(body, "due_date")) + ")";
    } else {
      auto i = c.one("SELECT i.amount, i.due_date, pt.name FROM installments i LEFT JOIN patients pt ON pt.id = i.patient_id "
                     "WHERE i.id=?",
                     {tid});
      if (i)
        s = verb + " قسط " + amount((*i)["amount"]) + " — " + text_or_empty((*i)["name"]) + " (" +
            text_or_empty((*i)["due_date"]) + ")";
      else
        s = verb + " قسط #" + show(tid);
    }
  } else if (kind == "lab_payment") {
    // For both paths, "labs/#/pay" and "labs/#/payments/#", tid is the lab's id because it is the
    // first number in the path.
    s = std::string(post ? "إضافة" : "حذف") + " دفعة لمعمل " + lab_name_of(c, tid);
    if (post) s += " — " + amount(member(body, "amount"));
  } else if (kind == "patient") {
    auto p = c.one("SELECT name, file_no FROM patients WHERE id=?", {tid});
    if (p) {
      s = "حذف نهائي للمريض: " + text_or_empty((*p)["name"]);
      std::string file = text_or_empty((*p)["file_no"]);
      if (!file.empty()) s += " (" + file + ")";
    } else {
      s = "حذف مريض #" + show(tid);
    }
  } else if (kind == "refund") {
    auto p = c.one("SELECT pay.amount, pt.name FROM payments pay LEFT JOIN patients pt ON pt.id = pay.patient_id "
                   "WHERE pay.id=?",
                   {tid});
    if (!p) throw DbError(0, "payment not found");
    std::string name = text_or_empty((*p)["name"]);
    s = "استرداد " + amount(member(body, "amount")) + " من دفعة " + amount((*p)["amount"]) + " — " +
        (name.empty() ? "#" + show(tid) : name);
  } else if (kind == "attachment") {
    auto a = c.one("SELECT a.filename, pt.name FROM attachments a LEFT JOIN patients pt ON pt.id = a.patient_id "
                   "WHERE a.id=?",
                   {tid});
    if (a)
      s = "حذف مرفق " + text_or_empty((*a)["filename"]) + " — " + text_or_empty((*a)["name"]);
    else
      s = "حذف مرفق #" + show(tid);
  } else if (kind == "installment_schedule") {
    s = "جدول تقسيط: إجمالي " + amount(member(body, "total"));
    Json down = member(body, "down_payment");
    // Null, empty text and the number 0 all mean no down payment, and the part is left out of the
    // line.
    bool none = down.is_null() || (down.is_string() && down.get<std::string>().empty()) ||
                (down.is_number() && down.get<double>() == 0);
    if (!none) s += " — مقدّم " + amount(down);
    s += " — " + text_or_empty(member(body, "count")) + " أقساط — " + patient_name(c, member(body, "patient_id"));
  } else if (kind == "lab_cost") {
    if (post) {
      std::string lab_name = text_or_empty(member(body, "lab_name"));
      // The name sent in the body wins; the lab is looked up by id only when that name is empty.
      if (lab_name.empty()) lab_name = lab_name_of(c, member(body, "lab_id"));
      s = "أمر معمل جديد بتكلفة " + amount(lab.new_cost) + " — " + patient_name(c, member(body, "patient_id")) + " (" +
          lab_name + ")";
    } else {
      std::string who;
      if (lab.order) {
        who = patient_name(c, lab.order->value("patient_id", Json())) + " (" +
              text_or_empty(lab.order->value("lab_name", Json())) + ")";
      } else {
        who = "#" + show(tid);
      }
      if (method == "DELETE")
        s = "حذف أمر معمل بتكلفة " + amount(lab.old_cost) + " — " + who;
      else if (body_status(body) == "cancelled")
        s = "إلغاء أمر معمل بتكلفة " + amount(lab.old_cost) + " — " + who;
      else
        s = "تعديل تكلفة أمر معمل: " + fmt_amount(lab.old_cost) + " ← " + amount(lab.new_cost) + " — " + who;
    }
  } else if (kind == "queue") {
    auto q = c.one("SELECT q.patient_id, pt.name FROM queue q LEFT JOIN patients pt ON pt.id = q.patient_id "
                   "WHERE q.id=?",
                   {tid});
    std::string name = q ? text_or_empty((*q)["name"]) : "";
    s = "حذف من قائمة الانتظار: " + (name.empty() ? "#" + show(tid) : name);
  } else {
    s = verb + " " + path;
  }
  // These kinds create a record that has no id yet, so a number in the path must not be stored as
  // the target: a POST to "/api/expenses/5" gets null, not 5. Refunds and lab payments are POSTs
  // too, but keep the id of the payment or lab they act on.
  bool no_target = post && (kind == "expense" || kind == "supplies" || kind == "installment" ||
                            kind == "installment_schedule" || kind == "lab_cost");
  return {s, no_target ? Json() : tid};
}

// ---------------------------------------------------------------- the interceptor

const char* kSent = "اتبعت للمالك للموافقة — هيتنفذ أول ما يوافق";
const char* kAlready = "الطلب ده مستني موافقة المالك بالفعل";

bool in_list(const std::string& role, std::initializer_list<const char*> list) {
  for (const char* r : list)
    if (role == r) return true;
  return false;
}

// A role that is missing or not a string becomes "", which may_decide turns down explicitly and
// which equals none of the role names tested here.
std::string role_of(const Json& user) { return user.value("role", Json()).is_string() ? user["role"].get<std::string>() : ""; }

// Full name, or the username when it is empty.
std::string display_name(const Json& user) {
  std::string full = user.contains("full_name") ? trim(text_or_empty(user["full_name"])) : "";
  return full.empty() ? text_or_empty(user.value("username", Json())) : full;
}

// Whether the header names a row that is running a replay with exactly this
// secret: the one request that may pass the rules.
bool valid_replay(Conn& c, const std::string* header) {
  if (!header) return false;
  // The header has the form "<row id>:<secret>", as replay writes it, and is split at the first
  // colon.
  size_t colon = header->find(':');
  if (colon == std::string::npos) return false;
  auto id = parse_id(header->substr(0, colon));
  std::string secret = header->substr(colon + 1);
  // An empty secret must be refused here, because approve stores '' once a run has ended and new
  // rows default to it.
  if (!id || secret.empty()) return false;
  // Only a row in 'executing' counts, so the pass lasts from the claim in approve until the
  // outcome is recorded.
  auto row = c.one("SELECT secret FROM pending_actions WHERE id=? AND status='executing'", {*id});
  if (!row || !(*row)["secret"].is_string()) return false;
  std::string stored = (*row)["secret"].get<std::string>();
  return !stored.empty() && stored.size() == secret.size() && ct_equal(stored, secret);
}

// Returns true when the request has been answered here with 202 and the route must not run, false
// when it should proceed. Refusals are left to the route, so a caller gets the same 401 or 403 as
// without this hook.
bool intercept(Core& core, H& h, Conn& c, const std::string& method, const std::string& raw_path, const Json& body) {
  unsigned mbit = method_bit(method);
  if (!mbit) return false;
  std::vector<std::string> segs = path_segments(raw_path);
  if (valid_replay(c, h.header("x-odonix-approval"))) return false;
  const Rule* rule = find_rule(mbit, segs);
  LabCost lab;
  ApprovalRule r;
  if (rule) {
    r = {rule->kind, rule->perm, rule->extra_role};
  } else {
    // Reached only when no row of the table matched. It depends on the amounts and so needs the
    // body and the stored order, which a path pattern cannot express.
    lab = lab_cost_test(c, mbit, segs, body);
    if (!lab.held) return false;
    r = {"lab_cost", "lab", ""};
  }
  std::string token = h.bearer_token();
  std::optional<Json> user;
  if (!token.empty() && core.authenticate) user = core.authenticate(c, token);
  if (!user) return false;  // the route answers 401 itself
  std::string role = role_of(*user);
  // These two roles are approvers of every stored request, so their own writes run at once.
  if (in_list(role, {"owner", "branch_manager"})) return false;
  if (!(core.has_perm && core.has_perm(*user, r.perm))) return false;  // the route's own 403
  // A lab payment also needs the lab right: without it the route refuses, so
  // nothing may wait for an approval that could only end in that refusal.
  if (r.kind == "lab_payment" && !core.has_perm(*user, "lab")) return false;
  // A doctor with the permission deletes a patient straight away. The same request from another
  // role waits, with approvers "owner,branch_manager,doctor".
  if (!r.extra_role.empty() && role == r.extra_role) return false;

  // Rebuilt from the segments, so two spellings that split the same way store the same path and
  // the duplicate check below can compare it as text.
  const std::string path = normal_path(segs);
  Summary sum;
  try {
    // Done before the write transaction begins, so these lookups do not lengthen the time the
    // write lock is held.
    sum = summarise(c, r.kind, method, path, body, lab);
  } catch (const std::exception&) {  // a lookup that fails: the plain form
    sum = {verb_of(method) + " " + path, first_number(path)};
  }
  // A summary repeats values of the body: kept to one line's worth.
  sum.text = cp_cut(sum.text, 300);
  // Stored with the row and read back by may_decide, so later changes to the rule table do not
  // alter who may decide requests already waiting.
  std::string approvers = "owner,branch_manager";
  if (!r.extra_role.empty()) approvers += "," + r.extra_role;
  const std::string body_text = sorted_body_text(body);
  const Json uid = (*user)["id"];

  // The duplicate check and the insert are one write: a double click stores
  // one request, so an approval can never run the action twice.
  c.begin_immediate();
  // A duplicate is the same user, method, path and body still pending. The same request from a
  // colleague gets a row of its own, and so does a repeat after the first one was decided.
  Json dup = c.scalar(
      "SELECT id FROM pending_actions WHERE status='pending' AND deleted_at IS NULL AND method=? AND path=? "
      "AND body=? AND user_id=? ORDER BY id LIMIT 1",
      {method, path, body_text, uid});
  if (!dup.is_null()) {
    // Nothing was written; this releases the write lock before the reply is sent.
    c.rollback();
    Json out = Json::object();
    out["pending"] = true;
    out["id"] = dup;
    out["message"] = kAlready;
    h.send_json(202, out);
    return true;
  }
  c.exec(
      "INSERT INTO pending_actions (user_id, username, role, method, path, body, kind, summary, approvers, "
      "target_id, status, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'pending', ?)",
      {uid, display_name(*user), role, method, path, body_text, r.kind, sum.text, approvers, sum.target, now_ts()});
  // Read straight after the insert, before audit() can write a row of its own.
  int64_t id = c.last_id();
  // Inside the transaction, so the request and its audit entry are committed together.
  audit(c, &*user, "approval_request", r.kind, id, sum.text);
  c.commit();
  // Announced after the commit, so a listener that reloads can find the row. A failing broadcast
  // is swallowed because the request is already stored and the reply must still say so.
  try {
    core.sse_broadcast("approvals", Json{{"action", "new"}, {"id", id}});
  } catch (...) {
  }
  Json out = Json::object();
  out["pending"] = true;
  out["id"] = id;
  out["summary"] = sum.text;
  out["message"] = kSent;
  h.send_json(202, out);
  return true;
}

// ---------------------------------------------------------------- the replay

// Collects what a handler writes instead of sending it anywhere.
class CaptureStream : public Stream {
 public:
  // Makes the replay look like a request from this machine to code that asks the stream for its
  // peer address.
  CaptureStream() { peer_ip_ = "127.0.0.1"; }
  // Reports the end of input: replay puts the complete body into the handler's input buffer
  // beforehand, so nothing is left to read.
  long read_some(char*, size_t) override { return 0; }
  bool write_all(const char* data, size_t n) override {
    out.append(data, n);
    return true;
  }
  std::string out;
};

struct ReplayResult {
  // Stays 500 when the handler leaves no readable reply, so approve records such a run as failed.
  int status = 500;
  std::string body;
};

// Runs the stored request through the whole request handler of this server,
// as a request from the server computer itself carrying the approver's token
// and the one-time approval header: every check of the route applies, with
// the approver's rights, and its audit rows name the approver.
ReplayResult replay(Core& core, const Json& row, const std::string& secret, const std::string& token) {
  ReplayResult r;
  try {
    Request req;
    req.method = row["method"].get<std::string>();
    req.target = row["path"].get<std::string>();
    req.version = "HTTP/1.1";
    std::string body;
    // A DELETE is replayed without its stored body, and content-length then comes out as 0.
    if (req.method == "POST" || req.method == "PUT") body = text_or_empty(row["body"]);
    req.headers = {{"host", "127.0.0.1"},
                   {"authorization", "Bearer " + token},
                   {"content-type", "application/json"},
                   {"x-odonix-approval", std::to_string(row["id"].get<int64_t>()) + ":" + secret},
                   {"content-length", std::to_string(body.size())}};
    CaptureStream io;
    std::string inbuf = body;
    H h(core, req, io, inbuf);
    h.handle();
    const std::string& out = io.out;
    // The status is the number after the first space: "HTTP/1.1 200 OK" gives 200, since atoi
    // stops at the next space. The body starts four bytes after head_end, behind the blank line.
    size_t sp = out.find(' ');
    size_t head_end = out.find("\r\n\r\n");
    if (sp == std::string::npos || head_end == std::string::npos) {
      r.body = "no reply";
      return r;
    }
    r.status = std::atoi(out.c_str() + sp + 1);
    r.body = out.substr(head_end + 4);
  } catch (const std::exception& e) {
    r.status = 500;
    r.body = e.what();
  }
  return r;
}

// Text as valid UTF-8: bytes that do not form a character become U+FFFD.
std::string valid_text(const std::string& s) {
  if (valid_utf8(s)) return s;
  std::string out;
  // Reached only when the text is not valid as a whole. Each byte from 0x80 up is then replaced by
  // one U+FFFD, including the bytes of well-formed characters, while ASCII is kept.
  for (unsigned char ch : s) {
    if (ch < 0x80)
      out += static_cast<char>(ch);
    else
      out += "\xEF\xBF\xBD";
  }
  return out;
}

// ---------------------------------------------------------------- the routes

const char* const kListCols =
    "id, username, role, method, path, kind, summary, target_id, status, result, created_at, decided_by, decided_at";

bool may_decide(const Json& row, const std::string& role) {
  std::string approvers = text_or_empty(row.value("approvers", Json()));
  size_t i = 0;
  // Walks the comma-separated list and compares whole entries, so "branch" does not match
  // "branch_manager". The <= lets the last entry be handled before i moves past the end; an empty
  // list takes one harmless turn.
  while (i <= approvers.size()) {
    size_t j = approvers.find(',', i);
    if (j == std::string::npos) j = approvers.size();
    if (!role.empty() && approvers.compare(i, j - i, role) == 0 && j - i == role.size()) return true;
    i = j + 1;
  }
  return false;
}

void list(H& h, Conn& c, const Json& user) {
  // Pending requests are listed however old they are, others only within APPROVALS_HISTORY. The
  // stored body and the secret are not selected, so they cannot reach a client from here.
  Json rows = c.query(std::string("SELECT ") + kListCols +
                          ", user_id, approvers FROM pending_actions WHERE deleted_at IS NULL "
                          "AND (status='pending' OR created_at >= ?) ORDER BY created_at DESC, id DESC LIMIT ?",
                      {now_ts() - APPROVALS_HISTORY, APPROVALS_LIST_LIMIT});
  const std::string role = role_of(user);
  Json to_approve = Json::array(), mine = Json::array();
  for (Json& row : rows) {
    bool decidable = row["status"] == "pending" && may_decide(row, role);
    bool own = row["user_id"] == user["id"];
    // These two columns were fetched only for the tests above and are removed before the row goes
    // into the reply.
    row.erase("user_id");
    row.erase("approvers");
    // Copied first and moved second: a row can belong in both lists, and after the move it is no
    // longer usable.
    if (decidable) to_approve.push_back(row);
    if (own) mine.push_back(std::move(row));
  }
  Json out = Json::object();
  out["to_approve"] = std::move(to_approve);
  out["mine"] = std::move(mine);
  // Depends on the role alone, so it is true even when nothing is waiting for this user.
  out["can_approve"] = in_list(role, {"owner", "branch_manager", "doctor"});
  h.send_json(200, out);
}

Json ok_status(const char* status) {
  Json r = Json::object();
  r["ok"] = true;
  // A null status leaves the member out, as withdraw does.
  if (status) r["status"] = status;
  return r;
}

// Called after the commit. Errors are dropped because the decision already stands and must still
// be answered.
void broadcast_decided(Core& core, int64_t id) {
  try {
    core.sse_broadcast("approvals", Json{{"action", "decided"}, {"id", id}});
  } catch (...) {
  }
}

// The row for a decision, or nullopt after answering 404 / 403 / 409.
std::optional<Json> decidable_row(H& h, Conn& c, const Json& user, int64_t id) {
  // Both callers have opened an immediate transaction by now, so the status checked here cannot
  // change before their UPDATE.
  auto row = c.one("SELECT * FROM pending_actions WHERE id=? AND deleted_at IS NULL", {id});
  if (!row) {
    h.send_error(404, "request not found");
    return std::nullopt;
  }
  if (!may_decide(*row, role_of(user))) {
    h.send_error(403, "only the owner / branch manager can decide");
    return std::nullopt;
  }
  if ((*row)["status"] != "pending") {
    h.send_error(409, "already decided");
    return std::nullopt;
  }
  return row;
}

void reject(Core& core, H& h, Conn& c, const Json& user, int64_t id) {
  c.begin_immediate();
  auto row = decidable_row(h, c, user, id);
  if (!row) return;
  // The WHERE clause repeats the status test, and the count of changed rows tells whether this
  // call really made the decision.
  int n = c.exec(
      "UPDATE pending_actions SET status='rejected', decided_by=?, decided_at=? WHERE id=? AND status='pending'",
      {display_name(user), now_ts(), id});
  if (n != 1) {
    c.rollback();
    return h.send_error(409, "already decided");
  }
  audit(c, &user, "approval_reject", text_or_empty((*row)["kind"]), id, text_or_empty((*row)["summary"]));
  c.commit();
  broadcast_decided(core, id);
  h.send_json(200, ok_status("rejected"));
}

// Works in two transactions with the action between them: pending becomes executing, then approved
// or failed. In the second step the row is found by id alone, since the claim already keeps other
// approvers out.
void approve(Core& core, H& h, Conn& c, const Json& user, int64_t id) {
  // 1. Claim the row and commit the claim: of two approvers at once exactly
  // one gets it, and no transaction is held while the action runs.
  c.begin_immediate();
  auto row = decidable_row(h, c, user, id);
  if (!row) return;
  // Drawn anew for each approval, so a header from an earlier run does not fit this row.
  const std::string secret = random_hex(16);
  int n = c.exec("UPDATE pending_actions SET status='executing', secret=? WHERE id=? AND status='pending'",
                 {secret, id});
  if (n != 1) {
    c.rollback();
    return h.send_error(409, "already decided");
  }
  // The commit has to come before replay: a handler using another connection would otherwise not
  // see the 'executing' row in valid_replay, and its own write would run into the lock held here.
  c.commit();
  // 2. Run it.
  ReplayResult res = replay(core, *row, secret, h.bearer_token());
  // Made valid before it is cut and stored, because the reply of a handler may hold arbitrary
  // bytes and this text later goes out as JSON through list.
  std::string result = cp_cut(valid_text(res.body), 400);
  bool ok = res.status >= 200 && res.status <= 299;
  // 3. Record the outcome; the secret is spent either way.
  c.exec(
      "UPDATE pending_actions SET status=?, result=?, decided_by=?, decided_at=?, secret='' WHERE id=?",
      {ok ? "approved" : "failed", result, display_name(user), now_ts(), id});
  audit(c, &user, ok ? "approval_approve" : "approval_failed", text_or_empty((*row)["kind"]), id,
        text_or_empty((*row)["summary"]));
  c.commit();
  broadcast_decided(core, id);
  if (ok) return h.send_json(200, ok_status("approved"));
  // The row is now 'failed' and nothing here returns it to 'pending', so trying again takes a new
  // request.
  h.send_error(400, "could not apply: " + cp_cut(result, 200));
}

// Open to the requester alone; an approver's role does not help, as that is what reject is for.
// The checks run under the write lock, so a request cannot be claimed by approve between the
// status test and the update.
void withdraw(Core& core, H& h, Conn& c, const Json& user, int64_t id) {
  c.begin_immediate();
  auto row = c.one("SELECT user_id, kind, summary, status FROM pending_actions WHERE id=? AND deleted_at IS NULL", {id});
  if (!row) return h.send_error(404, "request not found");
  if ((*row)["user_id"] != user["id"]) return h.send_error(403, "only the requester can withdraw a request");
  if ((*row)["status"] != "pending") return h.send_error(409, "already decided");
  // decided_by is left as it was, since nobody but the requester ended the request.
  c.exec("UPDATE pending_actions SET status='withdrawn', decided_at=? WHERE id=? AND status='pending'", {now_ts(), id});
  audit(c, &user, "approval_withdraw", text_or_empty((*row)["kind"]), id, text_or_empty((*row)["summary"]));
  c.commit();
  broadcast_decided(core, id);
  h.send_json(200, ok_status(nullptr));
}

// A row function for a request named by its id in the path: 404 "request
// not found" unless it names a live one.
template <typename F>
RouteFn on_request(F f) {
  return [f](H& h, Conn& c, const ApiCall& a) {
    auto id = parse_id(a.seg(0));
    // An early answer for unknown ids. It is taken outside the handlers' transactions, so approve,
    // reject and withdraw load the row again under their lock.
    if (!id || !c.one("SELECT 1 FROM pending_actions WHERE id=? AND deleted_at IS NULL", {*id}))
      return h.send_error(404, "request not found");
    f(h, c, a, *id);
  };
}

// Rebuilds the value with object keys in order at each level, while arrays keep their order
// because it carries meaning: {"b":1,"a":[{"d":1,"c":2}]} becomes {"a":[{"c":2,"d":1}],"b":1}.
Json sorted(const Json& v) {
  if (v.is_object()) {
    std::map<std::string, const Json*> keys;
    // Holds pointers to avoid copying each subtree twice; they stay valid because v is not changed
    // during the call.
    for (auto it = v.begin(); it != v.end(); ++it) keys[it.key()] = &it.value();
    Json out = Json::object();
    for (auto& [k, val] : keys) out[k] = sorted(*val);
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const Json& e : v) out.push_back(sorted(e));
    return out;
  }
  return v;
}

}  // namespace

// Answers from the rule table alone, without a database. Lab orders held for their cost are not
// found here; lab_cost_needs_approval covers those.
std::optional<ApprovalRule> approval_rule(const std::string& method, const std::string& path) {
  const Rule* r = find_rule(method_bit(method), path_segments(path));
  if (!r) return std::nullopt;
  return ApprovalRule{r->kind, r->perm, r->extra_role};
}

// Looks at amounts only and knows nothing of the user, so true does not yet mean the request will
// wait: intercept still exempts some roles.
bool lab_cost_needs_approval(Conn& c, const std::string& method, const std::string& path, const Json& body) {
  unsigned mbit = method_bit(method);
  return mbit && lab_cost_test(c, mbit, path_segments(path), body).held;
}

// Rounds to whole units and groups by thousands: 1234567.8 becomes "1,234,568" and the text "1500"
// becomes "1,500". Text that is blank or no number comes back unchanged, so a summary shows what
// was actually sent.
std::string fmt_amount(const Json& v) {
  double d;
  if (v.is_number()) {
    d = v.get<double>();
  } else if (v.is_string()) {
    try {
      if (trim(v.get<std::string>()).empty()) return v.get<std::string>();
      d = num(v, "amount");
    } catch (const BadInput&) {
      return v.get<std::string>();
    }
  } else {
    return text_or_empty(v);
  }
  if (!std::isfinite(d)) return show(v);
  // The largest double prints as 309 digits, so with the sign and the terminator it fits.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.0f", d);
  std::string digits = buf;
  std::string sign;
  // The sign is taken off so that only digits are counted for grouping; otherwise -150 would come
  // out as "-,150".
  if (!digits.empty() && digits[0] == '-') {
    sign = "-";
    digits.erase(0, 1);
  }
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when the digits left, itself included, are a multiple of three:
    // in 1234567 that is before the 2 (six left) and before the 5 (three left).
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return sign + out;
}

std::string sorted_body_text(const Json& body) {
  // No body and an empty object give the same text, so a repeated DELETE counts as a duplicate
  // whichever of the two was sent.
  if (body.is_null() || (body.is_object() && body.empty())) return "{}";
  return dump(sorted(body));
}

void setup_approvals_schema(Conn& c) {
  // Can be run at each start. An existing table is left as it is, so a column added to this text
  // does not reach databases that already have the table.
  c.exec_script(
      "CREATE TABLE IF NOT EXISTS pending_actions ("
      "id INTEGER PRIMARY KEY, user_id INTEGER, username TEXT DEFAULT '', role TEXT DEFAULT '', "
      "method TEXT, path TEXT, body TEXT DEFAULT '', kind TEXT DEFAULT '', summary TEXT DEFAULT '', "
      "approvers TEXT DEFAULT '', target_id INTEGER, status TEXT DEFAULT 'pending', secret TEXT DEFAULT '', "
      "result TEXT DEFAULT '', created_at INTEGER, decided_by TEXT DEFAULT '', decided_at INTEGER, "
      "deleted_at INTEGER);"
      "CREATE INDEX IF NOT EXISTS idx_pending_status ON pending_actions (status);");
}

void init_approvals(Core& core) {
  // The hook and the route functions keep a reference to core, so it must outlive them.
  core.approvals = [&core](H& h, Conn& c, const std::string& method, const std::string& path, const Json& body) {
    return intercept(core, h, c, method, path, body);
  };
  core.add_routes(
      {"approvals",
       Miss::refuse,
       {
           {"GET", "", kSignedIn, BodyClass::none, [](H& h, Conn& c, const ApiCall& a) { list(h, c, a.user); }},
           {"*", "", kSignedIn, BodyClass::normal, nullptr},
           {"POST", ":id/approve", kSignedIn, BodyClass::normal,
            on_request([&core](H& h, Conn& c, const ApiCall& a, int64_t id) { approve(core, h, c, a.user, id); })},
           {"POST", ":id/reject", kSignedIn, BodyClass::normal,
            on_request([&core](H& h, Conn& c, const ApiCall& a, int64_t id) { reject(core, h, c, a.user, id); })},
           {"DELETE", ":id", kSignedIn, BodyClass::none,
            on_request([&core](H& h, Conn& c, const ApiCall& a, int64_t id) { withdraw(core, h, c, a.user, id); })},
           // Any other step of a request: 405 once the request is known; too
           // deep a path is refused before it is looked up.
           {"*", ":id/*", kSignedIn, BodyClass::normal,
            [](H& h, Conn& c, const ApiCall& a) {
              if (a.parts.size() > 4) return h.send_error(405, "method not allowed");
              on_request([](H& h, Conn&, const ApiCall&, int64_t) { h.send_error(405, "method not allowed"); })(h, c,
                                                                                                                a);
            }},
       }});
}

}  // namespace odx
