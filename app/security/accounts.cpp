/*
 * Implements the account routes behind /api/auth and /api/users: first-run owner creation,
 * recovery by code, self-service changes of password or code, and user administration.
 * init_accounts binds the handlers to route tables, and the recovery and registration handlers
 * share one AccountsState held in memory. Recovery takes two requests: recover_verify turns a
 * valid code into a short-lived session id, and recover_complete claims that session, optionally
 * sets a new password and replaces the code. Handlers that create a user or edit one do the slow
 * hashing first, then open the write transaction, repeat the checks that could race, write, audit
 * and commit.
 */
#include "security/accounts.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/fields.hpp"
#include "core/handler.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "security/access.hpp"
#include "security/odoncrypto.hpp"

namespace odx {

namespace {

// Failed codes allowed from one address within the 900-second window: the fifth failure is still
// answered as a wrong code, and the next request gets 429 until older failures age out.
constexpr int kRecoveryMaxFails = 5;
constexpr int64_t kRecoveryFailWindow = 900;
// Counts every registration attempt that gets past the limit check, whether it succeeds or is
// refused later, so the 21st within an hour gets 429.
constexpr int kRegisterMaxHits = 20;
constexpr int64_t kRegisterWindow = 3600;
// Upper bound on redraws when a fresh code's lookup value is already taken, so
// prepare_recovery_code cannot loop forever.
constexpr int kCodeDraws = 20;

const char kNeedSetupLink[] =
    "this online server needs the setup link (?setup=...) to create the owner account";
const char kSetupFromServer[] = "the owner account can only be created on the server computer itself";

// One verified but unfinished recovery, keyed by the random id sent to the client. The claimed
// flag is set while a recover_complete request works on it, so a second request with the same id
// gets 409 instead of issuing another code.
struct RecoverySession {
  int64_t user_id;
  int64_t expires;
  bool claimed;
};

// In-memory tables of one server: open recoveries and per-address counters.
struct AccountsState {
  std::mutex rec_mu;  // REC_LOCK: never held with another lock or while the database is used
  std::unordered_map<std::string, RecoverySession> recoveries;
  // Holds failures only, and recover_complete clears the address once a recovery succeeds.
  HitLog recovery_fails{kRecoveryFailWindow};
  HitLog register_hits{kRegisterWindow};
};

// A claimed recovery session. Whatever ends the request (a refusal, an
// unexpected error), the claim is given back unless the recovery finished,
// in which case the session is removed. Refusals release it before they
// answer, so a retry sent the moment the answer arrives finds it free.
class RecoveryClaim {
 public:
  // The caller must already have set claimed under rec_mu and must have let go of that mutex:
  // settling locks it again, and a std::mutex locked twice by one thread deadlocks.
  RecoveryClaim(AccountsState& st, std::string id) : st_(st), id_(std::move(id)) {}
  ~RecoveryClaim() { release(); }
  // A copy would settle the same claim a second time from its own destructor.
  RecoveryClaim(const RecoveryClaim&) = delete;
  RecoveryClaim& operator=(const RecoveryClaim&) = delete;
  void release() { settle(false); }
  void finish() { settle(true); }

 private:
  void settle(bool finished) {
    // Only the first release or finish counts. After a release another request may claim the same
    // session, and a second release from the destructor would wipe out that newer claim.
    if (settled_) return;
    settled_ = true;
    std::lock_guard<std::mutex> lk(st_.rec_mu);
    auto it = st_.recoveries.find(id_);
    // The entry may be gone by now, since recover_complete erases an expired session even while
    // another request holds it. Then there is nothing to give back.
    if (it == st_.recoveries.end()) return;
    if (finished)
      st_.recoveries.erase(it);
    else
      it->second.claimed = false;
  }
  AccountsState& st_;
  std::string id_;
  bool settled_ = false;
};

// The low byte of an extended SQLite code is its primary code: SQLITE_CONSTRAINT_UNIQUE is 2067,
// and 2067 & 0xff is 19, SQLITE_CONSTRAINT. The test therefore matches other constraint failures
// as well, not just duplicates.
bool is_unique_violation(const DbError& e) { return (e.code & 0xff) == SQLITE_CONSTRAINT; }

bool is_loopback_ip(const std::string& ip) {
  return ip.rfind("127.", 0) == 0 || ip == "::1" || ip.rfind("::ffff:127.", 0) == 0;
}

// The first-run gate shared by setup and registration. With a setup token
// configured the body must carry it. Without one, a server listening beyond
// loopback accepts first-run account creation only from its own computer: an
// empty database reachable over the network must not hand ownership to
// whoever asks first. Sends the refusal and gives false when refused.
bool first_run_allowed(H& h, const Json& body) {
  const std::string& want = h.core.cfg.setup_token;
  // A configured token decides alone: the listening address and the client's address are not
  // looked at, so the right token also works from another computer.
  if (!want.empty()) {
    std::string given = text_of(body, "setup_token");
    // Hashing both sides first keeps the comparison's time independent of the token's length.
    if (given.empty() || !ct_equal(tok_hash(given), tok_hash(want))) {
      h.send_error(403, kNeedSetupLink);
      return false;
    }
    return true;
  }
  // "On the server computer itself" is a property of the socket: a forwarded
  // address header is whatever the client wrote, so it can only take the
  // right away (a request a local proxy passes on from elsewhere), never give it.
  bool local_only = h.core.listen_address == "127.0.0.1" || h.core.listen_address == "::1";
  // Both addresses must be loopback. A local proxy passing on a remote request has a loopback peer
  // but a remote client address, and is refused.
  bool from_here = is_loopback_ip(h.peer_ip()) && is_loopback_ip(h.client_ip());
  if (!local_only && !from_here) {
    h.send_error(403, kSetupFromServer);
    return false;
  }
  return true;
}

// Creates an active account whose password time equals its creation time, and returns the new row
// id. It neither opens nor commits a transaction, and a constraint failure reaches the caller as
// DbError.
int64_t insert_user(Conn& c, const std::string& username, const PwTriple& pw,
                    const std::string& role, const std::string& full_name) {
  int64_t now = now_ts();
  c.exec("INSERT INTO users(username, pw_hash, pw_salt, pw_algo, role, full_name, active, "
         "created_at, pw_updated_at) VALUES(?, ?, ?, ?, ?, ?, 1, ?, ?)",
         {username, pw.hash, pw.salt, pw.algo, role, full_name, now, now});
  return c.last_id();
}

// Ends every session of the user: the raised version refuses tokens whose
// rows might survive, and the rows go too.
void end_sessions(Conn& c, int64_t user_id) {
  // A missing version counts as 1, so a row with NULL goes to 2 rather than staying NULL, which is
  // what NULL + 1 would give.
  c.exec("UPDATE users SET token_version = COALESCE(token_version, 1) + 1 WHERE id = ?", {user_id});
  c.exec("DELETE FROM sessions WHERE user_id = ?", {user_id});
}

// Replaces hash, salt and scheme together, because pw_verify reads the three as a set. Sessions
// are left alone, so each caller must also see to end_sessions.
void store_password(Conn& c, int64_t user_id, const PwTriple& pw) {
  c.exec("UPDATE users SET pw_hash = ?, pw_salt = ?, pw_algo = ?, pw_updated_at = ? WHERE id = ?",
         {pw.hash, pw.salt, pw.algo, now_ts(), user_id});
}

// ------------------------------------------------------------ first run

void auth_setup(H& h, Conn& c, const Json& body) {
  if (!first_run_allowed(h, body)) return;
  std::string un = trim(text_arg(body, "username"));
  std::string pw = text_arg(body, "password");
  std::string full = text_of(body, "full_name");
  // Looks at rows of every kind, soft-deleted ones included, whereas auth_register asks only for
  // live users.
  const char* any_row = "SELECT 1 FROM users LIMIT 1";
  if (!c.scalar(any_row).is_null()) return h.send_error(400, "setup already done");
  std::string policy = pw_policy_error(pw);
  if (cp_len(un) < 3 || !policy.empty())
    return h.send_error(400, policy.empty() ? "username at least 3 characters required" : policy);
  // Hashed before the lock is taken, because Argon2id is slow and may queue for a slot, and other
  // writers would wait all that time.
  PwTriple t = pw_new(pw);
  // Two first-run requests at once must never create two owners: the check
  // and the insert run under the database write lock.
  c.begin_immediate();
  // The first check ran without the lock, so another request may have created the owner while this
  // one was hashing.
  if (!c.scalar(any_row).is_null()) {
    c.rollback();
    return h.send_error(400, "setup already done");
  }
  int64_t id = insert_user(c, un, t, "owner", full);
  // No user is signed in at this point, so the entry is written without an actor.
  audit(c, nullptr, "setup", "users", id, un);
  c.commit();
  Json r = ok_reply();
  r["id"] = id;
  h.send_json(200, r);
}

void auth_register(H& h, Conn& c, const Json& body, AccountsState& st) {
  std::string ip = h.client_ip();
  if (st.register_hits.recent(ip).count >= static_cast<size_t>(kRegisterMaxHits))
    return h.send_error(429, "too many registration attempts - try again later");
  // Counted before the other checks, so refused attempts use up the limit too. Requests already
  // answered with 429 are not added and do not prolong the wait.
  st.register_hits.add(ip);
  if (!first_run_allowed(h, body)) return;
  const char* live_users = "SELECT 1 FROM users WHERE deleted_at IS NULL LIMIT 1";
  const char* disabled = "registration is disabled - user accounts are created by the clinic owner";
  if (!c.scalar(live_users).is_null()) return h.send_error(403, disabled);
  std::string full = trim(text_arg(body, "full_name"));
  std::string un = trim(text_arg(body, "username"));
  std::string pw = text_arg(body, "password");
  if (full.empty() || un.empty() || pw.empty()) return h.send_error(400, "all fields are required");
  if (cp_len(un) < 3) return h.send_error(400, "username at least 3 characters");
  if (std::string e = pw_policy_error(pw); !e.empty()) return h.send_error(400, e);
  PwTriple t = pw_new(pw);
  // Drawn and hashed outside the transaction, like the password; only the finished values are
  // written under the lock.
  PreparedCode code = prepare_recovery_code(c);
  c.begin_immediate();  // see auth_setup: one owner, however many ask at once
  if (!c.scalar(live_users).is_null()) {
    c.rollback();
    return h.send_error(403, disabled);
  }
  int64_t id;
  try {
    id = insert_user(c, un, t, "owner", full);
  } catch (const DbError& e) {
    // No live user exists at this point, so a name clash can only come from a row that was
    // soft-deleted. Errors other than constraint failures go on to the caller.
    if (!is_unique_violation(e)) throw;
    c.rollback();
    return h.send_error(400, "username already exists");
  }
  store_recovery_code(c, id, code);
  audit(c, nullptr, "register", "users", id, un);
  c.commit();
  Json r = ok_reply();
  r["id"] = id;
  r["role"] = "owner";
  // The reply is the one place the readable code appears: the row keeps just its hash and lookup
  // value, so it cannot be shown again later.
  r["recovery_code"] = code.display;
  h.send_json(200, r);
}

// ------------------------------------------------------------- recovery

void recover_verify(H& h, Conn& c, const Json& body, AccountsState& st) {
  std::string code = text_arg(body, "recovery_code");
  std::string ip = h.client_ip();
  if (st.recovery_fails.recent(ip).count >= static_cast<size_t>(kRecoveryMaxFails))
    return h.send_error(429, "too many recovery attempts - try again later");
  std::string norm = normalize_code(code);
  std::optional<Json> u;
  // An empty code skips the query and falls through to the failure branch, where it counts like
  // any wrong code.
  if (!norm.empty())
    u = c.one("SELECT * FROM users WHERE recovery_lookup = ? AND active = 1 AND deleted_at IS NULL",
              {recovery_lookup(c, norm)});
  // The keyed lookup value finds the row, since a salted hash cannot be searched for; the stored
  // hash then has to confirm the code. Unknown code, inactive account and failed hash all get the
  // same answer.
  if (!u || !recovery_verify_code(c, *u, norm)) {
    st.recovery_fails.add(ip);
    // Each recent failure from the address slows the next answer a little more.
    double delay = std::min(0.3 * static_cast<double>(st.recovery_fails.recent(ip).count), 2.0);
    std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    return h.send_error(400, "invalid recovery code");
  }
  int64_t uid = (*u)["id"].get<int64_t>();
  std::string sid = random_hex(24);
  audit(c, &*u, "recovery_verify", "users", uid);
  // Committed before rec_mu is taken, which keeps the rule that the mutex is never held while the
  // database is used.
  c.commit();
  {
    std::lock_guard<std::mutex> lk(st.rec_mu);
    int64_t now = now_ts();
    // Each new session sweeps out the expired ones, so abandoned recoveries do not pile up.
    // Claimed entries stay, because a running recover_complete will still settle them.
    for (auto it = st.recoveries.begin(); it != st.recoveries.end();)
      it = (it->second.expires <= now && !it->second.claimed) ? st.recoveries.erase(it) : std::next(it);
    st.recoveries[sid] = RecoverySession{uid, now + kRecoveryLifetime, false};
  }
  Json r = ok_reply();
  r["recovery_session"] = sid;
  r["doctor_name"] = member(*u, "full_name");
  r["username"] = (*u)["username"];
  h.send_json(200, r);
}

void recover_complete(H& h, Conn& c, const Json& body, AccountsState& st) {
  std::string sid = text_arg(body, "recovery_session");
  std::string action = text_of(body, "action");
  if (action.empty()) action = "keep";
  std::string np = text_arg(body, "new_password");
  std::string cp = text_arg(body, "confirm_password");
  int64_t uid;
  {
    std::lock_guard<std::mutex> lk(st.rec_mu);
    auto it = st.recoveries.find(sid);
    // A session whose expiry equals the current second is already over. An unknown id and an
    // expired one get the same answer.
    if (it == st.recoveries.end() || it->second.expires <= now_ts()) {
      if (it != st.recoveries.end()) st.recoveries.erase(it);
      return h.send_error(400, "recovery session expired - start again");
    }
    if (it->second.claimed) return h.send_error(409, "recovery already in progress");
    // Checked and set under one lock, so of two simultaneous requests exactly one goes on. The
    // database work follows after the mutex is released.
    it->second.claimed = true;
    uid = it->second.user_id;
  }
  RecoveryClaim claim(st, sid);
  auto refuse = [&](const std::string& msg) {
    claim.release();
    h.send_error(400, msg);
  };
  // Read again because the account may have been deactivated or deleted since the code was
  // verified.
  auto u = c.one("SELECT * FROM users WHERE id = ? AND active = 1 AND deleted_at IS NULL", {uid});
  if (!u) return refuse("account not available");
  bool changed = false;
  // Only "change" touches the password and ends the sessions. "keep", also the default for an
  // empty action, leaves both as they are and just gets a new code.
  if (action == "change") {
    if (std::string e = pw_policy_error(np); !e.empty()) return refuse(e);
    if (np != cp) return refuse("passwords do not match");
    store_password(c, uid, pw_new(np));
    end_sessions(c, uid);
    changed = true;
  } else if (action != "keep") {
    return refuse("bad action");
  }
  // Done for both actions: the new hash and lookup overwrite the old ones, so the code used for
  // this recovery stops working.
  std::string code = issue_recovery_code(c, uid);
  audit(c, &*u, changed ? "recovery_complete_change" : "recovery_complete_keep", "users", uid);
  c.commit();
  // Must follow the commit. If the commit throws, the destructor merely releases the claim and the
  // client can retry with the same session; once finished, the session id is gone.
  claim.finish();
  st.recovery_fails.clear(h.client_ip());
  Json r = ok_reply();
  r["new_recovery_code"] = code;
  r["password_changed"] = changed;
  h.send_json(200, r);
}

// ------------------------------------------------------ self service

// The current password asked again by a signed-in user, under the login
// throttle: a stolen session must not become a way to guess the password
// (and, through set-recovery, to take the account). Answers the refusal and
// gives false when the password may not be tried or is wrong.
bool current_password_ok(H& h, const Json& me, const std::string& given) {
  LoginKeys keys = login_keys(member_text(me, "username"), h.client_ip());
  // Checked before the password, so during a lockout even the right one is refused and no hash is
  // spent. A success leaves the failure records as they are.
  if (int64_t wait = login_wait(h.core, keys); wait > 0) {
    h.send_error(429, login_wait_message(wait));
    return false;
  }
  if (!pw_verify(given, me).ok) {
    login_failed(h.core, keys);
    h.send_error(403, "current password is wrong");
    return false;
  }
  return true;
}

void set_recovery(H& h, Conn& c, const Json& me, const Json& body) {
  std::string cur = text_arg(body, "current_password");
  if (!current_password_ok(h, me, cur)) return;
  int64_t uid = (me)["id"].get<int64_t>();
  // Overwrites the previous code, which stops working at the commit. The password and the open
  // sessions stay untouched.
  std::string code = issue_recovery_code(c, uid);
  audit(c, &me, "recovery_code_set", "users", uid);
  c.commit();
  Json r = ok_reply();
  r["recovery_code"] = code;
  h.send_json(200, r);
}

void change_password(H& h, Conn& c, const Json& me, const Json& body) {
  std::string cur = text_arg(body, "current");
  std::string nw = text_arg(body, "new");
  if (!current_password_ok(h, me, cur)) return;
  if (std::string e = pw_policy_error(nw); !e.empty()) return h.send_error(400, e);
  int64_t uid = (me)["id"].get<int64_t>();
  store_password(c, uid, pw_new(nw));
  // This includes the session making the request, so the client has to sign in again, as the note
  // in the reply says.
  end_sessions(c, uid);
  audit(c, &me, "password_change", "users", uid, "all sessions invalidated");
  c.commit();
  Json r = ok_reply();
  r["note"] = "all sessions invalidated - login again";
  h.send_json(200, r);
}

// ---------------------------------------------------- administration

const char kOwnerOnly[] = "only the owner can manage owner accounts";

// Builds each user from named fields instead of returning the row, which also holds password and
// recovery hashes. The reply adds the permission catalogue, the sensitive names and the role
// defaults.
void users_list(H& h, Conn& c) {
  Json users = Json::array();
  for (const Json& row : c.query("SELECT * FROM users WHERE deleted_at IS NULL ORDER BY id")) {
    Json u = Json::object();
    for (const char* f : {"id", "username", "role", "full_name", "active", "created_at", "last_login"})
      u[f] = member(row, f);
    // The two raw override lists are sent beside the effective set, so a client can tell a
    // permission that comes from the role from one granted or denied to this user.
    u["perms_allow"] = perm_list(perm_set(member(row, "perms_allow")));
    u["perms_deny"] = perm_list(perm_set(member(row, "perms_deny")));
    u["perms"] = perm_list(user_perms(&row));
    users.push_back(std::move(u));
  }
  Json sensitive = Json::array();
  for (const char* s : SENSITIVE_PERMS) sensitive.push_back(s);
  Json defaults = Json::object();
  for (const char* role : ROLES) defaults[role] = perm_list(role_perms(role));
  Json r = Json::object();
  r["users"] = std::move(users);
  r["all_perms"] = perm_list(all_perms());
  r["sensitive"] = std::move(sensitive);
  r["role_defaults"] = std::move(defaults);
  h.send_json(200, r);
}

void users_create(H& h, Conn& c, const Json& me, const Json& body) {
  std::string role = opt_text_arg(body, "role").value_or("receptionist");
  // A user administrator who is not an owner may create every role except owner.
  if (member_text(me, "role") != "owner" && role == "owner") return h.send_error(403, kOwnerOnly);
  std::string un = trim(text_arg(body, "username"));
  std::string pw = text_arg(body, "password");
  std::string full = text_of(body, "full_name");
  std::string policy = pw_policy_error(pw);
  if (!policy.empty()) return h.send_error(400, policy);
  if (cp_len(un) < 3 || !is_role(role)) return h.send_error(400, "invalid user data");
  // Ignores ASCII case and deleted rows: with a live user "Anna", the name "anna" is taken. It
  // runs once early to save a hash and once more under the write lock, where the answer is
  // binding.
  auto name_taken = [&] {
    return !c.scalar("SELECT 1 FROM users WHERE username = ? COLLATE NOCASE AND deleted_at IS NULL",
                     {un})
                .is_null();
  };
  if (name_taken()) return h.send_error(400, "username exists");  // before spending a hash on it
  PwTriple t = pw_new(pw);
  PreparedCode code = prepare_recovery_code(c);
  // The name check and the insert must not interleave with another creation.
  c.begin_immediate();
  if (name_taken()) {
    c.rollback();
    return h.send_error(400, "username exists");
  }
  int64_t id;
  try {
    id = insert_user(c, un, t, role, full);
  } catch (const DbError& e) {
    if (!is_unique_violation(e)) throw;
    c.rollback();  // e.g. a deleted account still holds the name
    return h.send_error(400, "username exists");
  }
  store_recovery_code(c, id, code);
  audit(c, &me, "create", "users", id, un);
  c.commit();
  Json r = ok_reply();
  r["id"] = id;
  r["recovery_code"] = code.display;
  h.send_json(200, r);
}

// Applies the fields present in the body and leaves the others alone. The target is the row as
// on_user read it before this transaction began.
void users_update(H& h, Conn& c, const Json& me, const Json& target, const Json& body) {
  int64_t id = target["id"].get<int64_t>();
  std::optional<std::string> role = opt_text_arg(body, "role");
  // Covers both directions: a non-owner can neither promote anyone to owner nor change an existing
  // owner in any field.
  if (member_text(me, "role") != "owner" &&
      ((role && *role == "owner") || member_text(target, "role") == "owner"))
    return h.send_error(403, kOwnerOnly);

  // Three states: an absent field leaves the flag unchanged, true or false sets it, and an
  // explicit null is rejected as bad input.
  std::optional<bool> active;
  if (body.contains("active")) {
    if (body["active"].is_null()) throw BadInput("active must be true or false");
    active = flag_arg(body, "active");
  }
  bool valid_role = role && is_role(*role);
  if (id == me["id"].get<int64_t>() && ((active && !*active) || (valid_role && *role != "owner")))
    return h.send_error(400, "cannot demote or deactivate your own owner account");

  // Everything slow or refusable is settled before the write transaction.
  std::optional<PwTriple> pw;
  if (body.contains("password")) {
    std::string p = text_arg(body, "password");
    if (std::string e = pw_policy_error(p); !e.empty()) return h.send_error(400, e);
    pw = pw_new(p);
  }
  std::optional<std::string> full = opt_text_arg(body, "full_name");
  // An empty or missing username means no change, so the length rule applies only when a name is
  // given.
  std::string un = trim(text_of(body, "username"));
  if (!un.empty() && cp_len(un) < 3) return h.send_error(400, "invalid user data");
  bool new_code = flag_arg(body, "recovery_code") || flag_arg(body, "new_recovery_code");
  std::optional<PreparedCode> code;
  if (new_code) code = prepare_recovery_code(c);

  c.begin_immediate();
  bool security = false;
  std::string changed;
  // Collects the changed fields for the audit entry, such as "active,role,full_name", and
  // remembers whether one of them must end the user's sessions. Full name and recovery code do
  // not; active, password, role and username do.
  auto mark = [&](const char* f, bool sec) {
    if (!changed.empty()) changed += ',';
    changed += f;
    security = security || sec;
  };
  if (active) {
    c.exec("UPDATE users SET active = ? WHERE id = ?", {*active ? 1 : 0, id});
    mark("active", true);
  }
  if (pw) {
    store_password(c, id, *pw);
    mark("password", true);
  }
  if (valid_role) {
    // A real role change starts from the new role's defaults; re-sending the
    // same role keeps the overrides.
    if (*role != member_text(target, "role"))
      c.exec("UPDATE users SET role = ?, perms_allow = '', perms_deny = '' WHERE id = ?", {*role, id});
    // Marked even when the role was the same, so re-sending it keeps the overrides but still ends
    // the sessions.
    mark("role", true);
  }
  if (full) {
    c.exec("UPDATE users SET full_name = ? WHERE id = ?", {*full, id});
    mark("full_name", false);
  }
  if (!un.empty()) {
    // Unlike the check in users_create this one also counts deleted rows. The user's own row is
    // left out, so changing just the case of a name passes.
    if (!c.scalar("SELECT 1 FROM users WHERE username = ? COLLATE NOCASE AND id != ?", {un, id})
             .is_null()) {
      // Also undoes the updates made above, so a taken name means that none of the request's
      // changes are kept.
      c.rollback();
      return h.send_error(400, "username exists");
    }
    c.exec("UPDATE users SET username = ? WHERE id = ?", {un, id});
    mark("username", true);
  }
  if (code) {
    store_recovery_code(c, id, *code);
    mark("recovery_code", false);
  }
  if (security) end_sessions(c, id);
  audit(c, &me, "update", "users", id, changed);
  c.commit();
  Json r = ok_reply();
  if (code) r["recovery_code"] = code->display;
  h.send_json(200, r);
}

void users_delete(H& h, Conn& c, const Json& me, const Json& target) {
  int64_t id = target["id"].get<int64_t>();
  if (member_text(me, "role") != "owner" && member_text(target, "role") == "owner")
    return h.send_error(403, kOwnerOnly);
  if (id == me["id"].get<int64_t>()) return h.send_error(400, "cannot delete yourself");
  // The row stays, with its username and history. Setting deleted_at hides it from the list and
  // from on_user, so a second delete answers 404.
  c.exec("UPDATE users SET deleted_at = ?, active = 0 WHERE id = ?", {now_ts(), id});
  end_sessions(c, id);
  audit(c, &me, "soft_delete", "users", id);
  c.commit();
  Json r = ok_reply();
  r["soft_deleted"] = true;
  h.send_json(200, r);
}

}  // namespace

// --------------------------------------------------------- recovery codes

std::string normalize_code(const std::string& code) {
  // Makes typed codes comparable: "abcd-efgh jkmn" becomes "ABCDEFGHJKMN". Lookup and hash both
  // use this form, so a change here would invalidate stored codes.
  std::string out;
  for (char ch : trim(code)) {
    if (ch == ' ' || ch == '-') continue;
    out += (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch;
  }
  return out;
}

// HMAC-SHA256 of the normalized code, as 64 hex digits. The same code and key give the same value,
// which is what makes it searchable. The key is the recovery_pepper setting: if it changes,
// existing lookup values no longer match and those codes cannot be found.
std::string recovery_lookup(Conn& c, const std::string& code) {
  std::string key = get_setting(c, "recovery_pepper");
  std::string msg = normalize_code(code);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), md, &n))
    throw std::runtime_error("hmac failed");
  return to_hex(std::string_view(reinterpret_cast<char*>(md), n));
}

// Gives 12 random symbols in groups of four, such as XXXX-XXXX-XXXX, 14 characters with the
// dashes.
std::string gen_recovery_code() {
  constexpr unsigned kSymbols = sizeof CODE_ALPHABET - 1;  // 31
  // Bytes at or above the largest multiple of 31 are drawn again, so every
  // symbol is equally likely.
  constexpr unsigned kLimit = 256 - 256 % kSymbols;
  std::string code;
  while (code.size() < 14) {
    unsigned char buf[32];
    if (RAND_bytes(buf, sizeof buf) != 1) throw std::runtime_error("random source failed");
    for (unsigned char b : buf) {
      // 256 % 31 is 8, so the limit is 248 = 8 x 31 and bytes 248 to 255 are skipped. Byte 200 is
      // kept and picks symbol 200 % 31 = 14.
      if (b >= kLimit) continue;
      // Sizes 4 and 9 are the ends of the first two groups: four symbols, then a dash and four
      // more make nine.
      if (code.size() == 4 || code.size() == 9) code += '-';
      code += CODE_ALPHABET[b % kSymbols];
      if (code.size() == 14) break;
    }
  }
  return code;
}

PreparedCode prepare_recovery_code(Conn& c) {
  PreparedCode p;
  for (int i = 0; i < kCodeDraws; ++i) {
    p.display = gen_recovery_code();
    p.lookup = recovery_lookup(c, p.display);
    // recover_verify finds the user by this value alone, so a code whose value another row holds
    // is drawn again.
    if (c.scalar("SELECT 1 FROM users WHERE recovery_lookup = ?", {p.lookup}).is_null()) break;
  }
  // Hashed once after the loop, so a redraw costs an HMAC and a query but no Argon2id run.
  p.hash = pw_new(normalize_code(p.display)).hash;
  return p;
}

// Writes the hash and lookup together, since recover_verify needs both to match. The caller
// commits.
void store_recovery_code(Conn& c, int64_t user_id, const PreparedCode& code) {
  c.exec("UPDATE users SET recovery_hash = ?, recovery_lookup = ?, recovery_updated_at = ? "
         "WHERE id = ?",
         {code.hash, code.lookup, now_ts(), user_id});
}

// For a code the caller supplies. Unlike prepare_recovery_code it does not look whether another
// row already has the same lookup value, and it leaves the commit to the caller.
void recovery_store(Conn& c, int64_t user_id, const std::string& code) {
  PreparedCode p;
  p.display = code;
  p.lookup = recovery_lookup(c, code);
  p.hash = pw_new(normalize_code(code)).hash;
  store_recovery_code(c, user_id, p);
}

bool recovery_verify_code(Conn& c, const Json& user, const std::string& code) {
  (void)c;
  std::string stored = member_text(user, "recovery_hash");
  // A user without a stored code can never be recovered by one.
  if (stored.empty()) return false;
  std::string norm = normalize_code(code);
  // Older form "scrypt:<salt>:<digest>". The prefix is 7 characters long, so in "scrypt:ab12:9f"
  // the second colon is at 11, the salt is the 4 characters from 7, and the digest starts at 12.
  if (stored.rfind("scrypt:", 0) == 0) {
    size_t second = stored.find(':', 7);
    if (second == std::string::npos) return false;
    std::string calc = scrypt_hex(norm, stored.substr(7, second - 7));
    // An unreadable salt gives an empty result. Without the first test it would equal an empty
    // stored digest and be accepted.
    return !calc.empty() && ct_equal(calc, stored.substr(second + 1));
  }
  return argon2_verify(stored, norm);
}

// Draws, hashes and stores a code in one go and returns the readable form for the reply. The
// caller commits, and should send the code only after that.
std::string issue_recovery_code(Conn& c, int64_t user_id) {
  PreparedCode p = prepare_recovery_code(c);
  store_recovery_code(c, user_id, p);
  return p.display;
}

void init_accounts(Core& core) {
  // One state per call, shared by the three handlers that capture it. The captured pointers keep
  // it alive as long as the routes exist.
  auto st = std::make_shared<AccountsState>();
  core.add_routes(
      {"auth",
       Miss::refuse,
       {
           {"GET", "me", kSignedIn, BodyClass::none, [](H& h, Conn&, const ApiCall& a) { auth_me(h, a.user); }},
           {"POST", "login", kPublic, BodyClass::normal,
            [](H& h, Conn& c, const ApiCall& a) { auth_login(h, c, a.body); }},
           {"POST", "logout", kPublic, BodyClass::normal, [](H& h, Conn& c, const ApiCall&) { auth_logout(h, c); }},
           {"POST", "setup", kPublic, BodyClass::normal,
            [](H& h, Conn& c, const ApiCall& a) { auth_setup(h, c, a.body); }},
           {"POST", "register", kPublic, BodyClass::normal,
            [st](H& h, Conn& c, const ApiCall& a) { auth_register(h, c, a.body, *st); }},
           {"POST", "set-recovery", kSignedIn, BodyClass::normal,
            [](H& h, Conn& c, const ApiCall& a) { set_recovery(h, c, a.user, a.body); }},
           {"POST", "change-password", kSignedIn, BodyClass::normal,
            [](H& h, Conn& c, const ApiCall& a) { change_password(h, c, a.user, a.body); }},
           {"POST", "recover/verify", kPublic, BodyClass::normal,
            [st](H& h, Conn& c, const ApiCall& a) { recover_verify(h, c, a.body, *st); }},
           {"POST", "recover/complete", kPublic, BodyClass::normal,
            [st](H& h, Conn& c, const ApiCall& a) { recover_complete(h, c, a.body, *st); }},
           {"POST", "recover/*", kPublic, BodyClass::normal, nullptr, {404, "unknown recovery step"}},
       }});
  // A user named by its id in the path: 404 "user not found" unless it is a live one.
  auto on_user = [](auto f) -> RouteFn {
    // Wraps a handler so that it receives the live target row. An id that does not parse and one
    // that names no live user both give 404, and the handler is not called.
    return [f](H& h, Conn& c, const ApiCall& a) {
      std::optional<int64_t> id = parse_id(a.seg(0));
      std::optional<Json> target;
      if (id) target = c.one("SELECT * FROM users WHERE id = ? AND deleted_at IS NULL", {*id});
      if (!target) return h.send_error(404, "user not found");
      f(h, c, a.user, *target, a.body);
    };
  };
  // One handler serves the three perms routes below; it gets the method and the raw id segment and
  // does its own dispatch, including the 405 for other methods.
  auto perms = [](H& h, Conn& c, const ApiCall& a) { user_perms_endpoint(h, c, a.user, a.method, a.seg(0), a.body); };
  core.add_routes(
      {"users",
       Miss::refuse,
       {
           {"GET", "", "users.admin", BodyClass::none, [](H& h, Conn& c, const ApiCall&) { users_list(h, c); }},
           {"POST", "", "users.admin", BodyClass::normal,
            [](H& h, Conn& c, const ApiCall& a) { users_create(h, c, a.user, a.body); }},
           {"PUT", ":id", "users.admin", BodyClass::normal, on_user(users_update)},
           {"DELETE", ":id", "users.admin", BodyClass::none,
            on_user([](H& h, Conn& c, const Json& me, const Json& target, const Json&) {
              users_delete(h, c, me, target);
            })},
           {"GET", ":id/perms", "users.admin", BodyClass::none, perms},
           {"PUT", ":id/perms", "users.admin", BodyClass::normal, perms},
           {"*", ":id/perms", "users.admin", BodyClass::normal, perms},
           // Everything else under /api/users is refused after the right is checked.
           {"*", "*", "users.admin", BodyClass::normal, nullptr},
       }});
}

}  // namespace odx
