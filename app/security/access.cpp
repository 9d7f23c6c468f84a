/*
 * Turns a name and password into a session token, a token back into a users row, and that row into
 * a set of permissions. A login passes the failure throttle, then the password check, then stores
 * only a hash of its new token; auth hashes the presented token the same way to find the session.
 * Permissions start from the role defaults in PERMS and are adjusted by two per-user lists kept in
 * the users row as JSON text. Failure counts live in memory, one table per Core behind a mutex,
 * and start empty with the process. init_access must run before a Core serves requests: it creates
 * that table and installs the hooks and the audit route.
 */
#include "security/access.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <semaphore>
#include <stdexcept>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/fields.hpp"
#include "core/handler.hpp"
#include "core/text.hpp"
#include "security/odoncrypto.hpp"

namespace odx {

// ---------------------------------------------------------------- permissions

const std::vector<PermDef> PERMS = {
    {"users.admin", "User management", {}},
    {"patients.write", "Add and edit patients", {"branch_manager", "receptionist", "doctor"}},
    {"patients.medical", "View and edit medical history", {"branch_manager", "doctor"}},
    {"patients.delete", "Delete a patient (or request it)", {"branch_manager", "receptionist", "doctor"}},
    {"appointments.write", "Book and edit appointments", {"branch_manager", "receptionist", "doctor"}},
    {"queue.write", "Waiting list and reception",
     {"assistant", "branch_manager", "receptionist", "doctor"}},
    {"treatments.write", "Record and edit treatments", {"branch_manager", "doctor"}},
    {"payments.write", "Collect payments", {"accountant", "receptionist", "branch_manager"}},
    {"finance.read", "View accounts and invoices", {"accountant", "receptionist", "branch_manager"}},
    {"reports.read", "Reports", {"accountant", "branch_manager"}},
    {"attachments.write", "Upload and delete attachments / X-rays",
     {"branch_manager", "receptionist", "doctor"}},
    {"audit.read", "Audit log", {"branch_manager"}},
    {"settings.write", "Clinic settings and rooms", {"branch_manager"}},
    {"backup.admin", "Backup and restore", {}},
    {"updates.admin", "Updates", {}},
    {"trash.restore", "Trash and restoring from it", {"branch_manager"}},
    {"inventory.write", "Inventory",
     {"accountant", "assistant", "branch_manager", "receptionist", "doctor"}},
    {"employees.read", "View staff", {"accountant", "branch_manager"}},
    {"payroll.read", "View salaries", {"accountant", "branch_manager"}},
    {"payroll.write", "Pay and edit salaries", {"accountant", "branch_manager"}},
    {"clinical.read", "Doctor's clinical screen", {"branch_manager", "doctor"}},
    {"employees.write", "Add and edit staff", {"branch_manager"}},
    {"expenses.write", "Record expenses", {"accountant", "receptionist", "branch_manager"}},
    {"whatsapp.send", "Send WhatsApp to patients", {"branch_manager", "receptionist", "doctor"}},
    {"whatsapp.admin", "WhatsApp settings", {"branch_manager"}},
    {"sync.admin", "Branch sync", {"branch_manager"}},
    {"crm", "Marketing / CRM", {"branch_manager"}},
    {"lab", "Lab orders", {"assistant", "branch_manager", "receptionist", "doctor"}},
    {"profit.read", "Net profit / clinic earnings", {"accountant", "branch_manager"}},
};

bool is_role(std::string_view role) {
  return std::find(ROLES.begin(), ROLES.end(), role) != ROLES.end();
}

// Exact, case-sensitive match. perm_set, has_perm and the permissions endpoint all filter through
// this, so a name taken out of PERMS silently drops out of the lists already stored for users.
bool is_perm(std::string_view name) {
  for (const PermDef& p : PERMS)
    if (name == p.name) return true;
  return false;
}

PermSet all_perms() {
  static const PermSet all = [] {
    PermSet s;
    for (const PermDef& p : PERMS) s.insert(p.name);
    return s;
  }();
  return all;
}

// An unknown role gets the empty set, so a misspelt role in a row grants nothing by itself.
PermSet role_perms(const std::string& role) {
  // Built once: every authenticated request asks.
  static const std::unordered_map<std::string, PermSet> by_role = [] {
    std::unordered_map<std::string, PermSet> m;
    for (const char* r : ROLES) m[r];
    for (const PermDef& p : PERMS)
      for (const char* r : p.roles) m[r].insert(p.name);
    // Set last, so it replaces whatever the loops gathered. PERMS does not name the owner in its
    // role lists.
    m["owner"] = all_perms();
    return m;
  }();
  auto it = by_role.find(role);
  return it == by_role.end() ? PermSet{} : it->second;
}

// Accepts the stored column (JSON text) or an array already parsed. Unknown names and entries that
// are not strings are skipped; anything that is not a list gives the empty set.
PermSet perm_set(const Json& stored) {
  Json list;
  if (stored.is_string()) {
    // The false turns parse exceptions off: broken text yields a discarded value, which fails the
    // is_array test below.
    list = Json::parse(stored.get<std::string>(), nullptr, false);
  } else {
    list = stored;
  }
  PermSet s;
  if (!list.is_array()) return s;
  for (const Json& v : list)
    if (v.is_string() && is_perm(v.get<std::string>())) s.insert(v.get<std::string>());
  return s;
}

// Role defaults first, then the allow list is added, then the deny list removed, so a name on both
// lists is denied. A receptionist with allow ["reports.read"] and deny ["payments.write"] gains
// the first and loses the second. The owner's lists are not consulted. has_perm must give the same
// answers; change the two together.
PermSet user_perms(const Json* user) {
  if (!user || !user->is_object()) return {};
  std::string role = member_text(*user, "role");
  if (role == "owner") return all_perms();
  PermSet s = role_perms(role);
  for (const auto& p : perm_set(member(*user, "perms_allow"))) s.insert(p);
  for (const auto& p : perm_set(member(*user, "perms_deny"))) s.erase(p);
  return s;
}

// Asked on every request: answered without building the whole set.
bool has_perm(const Json& user, const std::string& perm) {
  // An unknown permission is refused even to the owner, matching all_perms, which could not
  // contain it.
  if (!user.is_object() || !is_perm(perm)) return false;
  std::string role = member_text(user, "role");
  if (role == "owner") return true;
  // The usual empty forms (null, "" and "[]") are answered without parsing any JSON; other values
  // go through perm_set.
  auto listed = [&](const char* key) {
    const Json& v = member(user, key);
    if (v.is_null() || (v.is_string() && (v.get_ref<const std::string&>().empty() ||
                                          v.get_ref<const std::string&>() == "[]")))
      return false;
    return perm_set(v).count(perm) > 0;
  };
  // Deny is tested before allow, which gives the same result as user_perms erasing the denied
  // names last.
  if (listed("perms_deny")) return false;
  if (listed("perms_allow")) return true;
  for (const PermDef& p : PERMS)
    if (perm == p.name)
      for (const char* r : p.roles)
        if (role == r) return true;
  return false;
}

Json perm_list(const PermSet& s) {
  Json a = Json::array();
  for (const auto& p : s) a.push_back(p);
  return a;
}

// ------------------------------------------------------------------ sessions

std::string tok_hash(const std::string& token) {
  // An empty token maps to "", not to the digest of the bare label.
  if (token.empty()) return "";
  // The label keeps these digests distinct from a plain SHA-256 of the same token. Changing it
  // makes every stored session impossible to find, which signs everybody out.
  static const char kLabel[] = "odonix-session-token:";
  std::string msg = kLabel + token;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // Fetched once: every authenticated request hashes its token.
  static EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (!sha256 || EVP_Digest(msg.data(), msg.size(), md, &n, sha256, nullptr) != 1)
    throw std::runtime_error("sha-256 failed");
  return to_hex(std::string_view(reinterpret_cast<char*>(md), n));
}

std::optional<Json> auth(Conn& c, const std::string& token) {
  if (token.empty()) return std::nullopt;
  // The session must carry the same token_version as its user, so changing the number in users
  // ends all of that user's older sessions at once. A null on either side counts as 1. The users
  // row is read afresh here, so deactivation and permission changes count from the next call.
  return c.one(
      "SELECT u.* FROM sessions s JOIN users u ON u.id = s.user_id "
      "WHERE s.token = ? AND s.expires_at > ? AND u.active = 1 AND u.deleted_at IS NULL "
      "AND COALESCE(s.token_version, 1) = COALESCE(u.token_version, 1)",
      {tok_hash(token), now_ts()});
}

// Copies a fixed list of fields instead of removing the secret ones, so the password columns, and
// any column added to users later, stay out of answers until they are listed here. The permissions
// are the computed result, not the stored lists.
Json public_user(const Json& row) {
  static const char* const kFields[] = {"id",     "username",   "full_name", "role",
                                        "active", "created_at", "last_login"};
  Json out = Json::object();
  for (const char* f : kFields) out[f] = member(row, f);
  out["perms"] = perm_list(user_perms(&row));
  return out;
}

// ----------------------------------------------------------------- passwords

namespace {

// Argon2 counts memory in KiB: 65536 is 64 MiB for each derivation.
constexpr uint32_t kArgonT = 3, kArgonM = 65536, kArgonP = 2;
constexpr size_t kArgonSalt = 16, kArgonHash = 32;
// Must spell out the same costs as the constants above. pw_verify compares stored hashes with this
// prefix, so if the two disagree every Argon2id login is hashed and written again.
const char kArgonCurrent[] = "$argon2id$v=19$m=65536,t=3,p=2$";
// The scrypt and PBKDF2 settings are not stored with the user, so changing any of them makes the
// existing hashes of that kind fail to verify. The Argon2 costs can change, because each hash
// string carries its own.
constexpr uint64_t kScryptN = 16384, kScryptR = 8, kScryptP = 1;
constexpr size_t kScryptLen = 64;
constexpr int kPbkdf2Iter = 200000;
constexpr size_t kPbkdf2Len = 32;

// Caps how many derivations run at once, and so the memory they take together. A thread must not
// ask for a second slot while it holds one: if all slots were held by such threads, none could
// continue.
std::counting_semaphore<kHashSlots> g_hash_slots(kHashSlots);

// Holds one hashing slot for the life of a derivation.
struct HashSlot {
  HashSlot() { g_hash_slots.acquire(); }
  ~HashSlot() { g_hash_slots.release(); }
  // A copy would release the same slot a second time and raise the cap.
  HashSlot(const HashSlot&) = delete;
  HashSlot& operator=(const HashSlot&) = delete;
};

// Refuses empty text, odd lengths and characters that are not hex digits. On a bad digit, out is
// left partly filled, so use it only after true. It is cleared before hex is read and so must be a
// different string.
bool from_hex(const std::string& hex, std::string& out) {
  if (hex.empty() || hex.size() % 2) return false;
  auto val = [](char ch) -> int {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
  };
  out.clear();
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = val(hex[i]), lo = val(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
  }
  return true;
}

// Reads "$argon2id$[v=N$]m=..,t=..,p=..$salt$hash" far enough to refuse
// strings whose cost parameters would let a planted row exhaust the server.
bool argon2_params_sane(const std::string& phc) {
  const std::string head = "$argon2id$";
  if (phc.compare(0, head.size(), head) != 0) return false;
  size_t pos = head.size();
  // The version part is optional; when present, skip to just after the dollar sign that ends it.
  if (phc.compare(pos, 2, "v=") == 0) {
    pos = phc.find('$', pos);
    if (pos == std::string::npos) return false;
    ++pos;
  }
  unsigned long m = 0, t = 0, p = 0;
  int used = 0;
  // %n stores how many characters were read and does not count towards the result, so three means
  // all costs were found. The character after them must then be the dollar sign before the salt.
  if (std::sscanf(phc.c_str() + pos, "m=%lu,t=%lu,p=%lu%n", &m, &t, &p, &used) != 3) return false;
  if (phc[pos + used] != '$') return false;
  // The upper bounds allow 4 * 65536 KiB, which is 256 MiB, with 16 passes and 8 lanes.
  return m >= 8 && m <= 4 * kArgonM && t >= 1 && t <= 16 && p >= 1 && p <= 8;
}

std::string argon2_hash(const std::string& secret) {
  std::string salt = random_bytes(kArgonSalt);
  // This length includes the closing zero byte; the resize after hashing cuts the string back to
  // its text.
  size_t len = argon2_encodedlen(kArgonT, kArgonM, kArgonP, kArgonSalt, kArgonHash, Argon2_id);
  std::string enc(len, '\0');
  int rc;
  {
    HashSlot slot;
    rc = argon2id_hash_encoded(kArgonT, kArgonM, kArgonP, secret.data(), secret.size(), salt.data(),
                               salt.size(), kArgonHash, enc.data(), enc.size());
  }
  if (rc != ARGON2_OK) throw std::runtime_error(std::string("argon2: ") + argon2_error_message(rc));
  enc.resize(std::strlen(enc.c_str()));
  return enc;
}

}  // namespace

// Returns "" when the salt is not readable hex. Callers must treat that as a failure, not as a
// hash to compare.
std::string scrypt_hex(const std::string& secret, const std::string& salt_hex) {
  std::string salt;
  if (!from_hex(salt_hex, salt)) return "";
  HashSlot slot;
  return to_hex(scrypt(secret, salt, kScryptN, kScryptR, kScryptP, kScryptLen, 128ull * 1024 * 1024 + 65536));
}

bool argon2_verify(const std::string& phc, const std::string& secret) {
  // Checked before a slot is taken, so a refused string costs no derivation and keeps nobody
  // waiting.
  if (!argon2_params_sane(phc)) return false;
  HashSlot slot;
  return argon2id_verify(phc.c_str(), secret.data(), secret.size()) == ARGON2_OK;
}

// An empty salt_hex asks for a new random salt; otherwise the given one is used, which is how
// pw_verify recomputes a stored hash. Returns the hash and the salt, both in hex.
std::pair<std::string, std::string> hash_pw(const std::string& password, const std::string& salt_hex) {
  std::string salt;
  if (salt_hex.empty()) {
    salt = random_bytes(16);
  } else if (!from_hex(salt_hex, salt)) {
    throw std::invalid_argument("salt is not hexadecimal");
  }
  HashSlot slot;
  return {to_hex(pbkdf2_sha256(password, salt, kPbkdf2Iter, kPbkdf2Len)), to_hex(salt)};
}

// The salt field stays empty because the encoded Argon2 string already contains its salt.
PwTriple pw_new(const std::string& password) { return {"argon2id", argon2_hash(password), ""}; }

// Picks the derivation by pw_algo; any name not matched below, an empty one included, is handled
// as PBKDF2. needs_upgrade can be true while ok is false in the older schemes, so callers must
// test ok first.
PwCheck pw_verify(const std::string& password, const Json& user) {
  std::string algo = member_text(user, "pw_algo");
  std::string stored = member_text(user, "pw_hash");
  std::string salt_hex = member_text(user, "pw_salt");
  PwCheck r;
  // Accounts copied to another clinic computer by sync carry this marker in
  // place of their hash: they must never sign in there.
  if (algo == "sync-disabled") return r;
  try {
    if (algo == "argon2id") {
      r.ok = argon2_verify(stored, password);
      // A match made with other costs still signs in but asks for a new hash: one stored with t=2
      // verifies, yet differs from the current prefix.
      r.needs_upgrade = r.ok && stored.compare(0, sizeof kArgonCurrent - 1, kArgonCurrent) != 0;
    } else if (algo == "scrypt") {
      std::string calc = scrypt_hex(password, salt_hex);
      // Without this, an unreadable salt would give "" and match a row whose stored hash is empty.
      if (calc.empty()) return {};
      r.ok = ct_equal(calc, stored);
      r.needs_upgrade = true;  // Argon2id is always built in
    } else {
      std::string salt;
      // Also catches an empty salt, which hash_pw would otherwise take as a request for a random
      // one.
      if (!from_hex(salt_hex, salt)) return {};
      r.ok = ct_equal(hash_pw(password, salt_hex).first, stored);
      r.needs_upgrade = true;
    }
  } catch (const std::exception&) {
    return {};  // a row we cannot read never lets anyone in
  }
  return r;
}

std::string pw_policy_error(const std::string& password) {
  return cp_len(password) < 6 ? "password must be at least 6 characters" : "";
}

// ------------------------------------------------------------------ hit logs

HitLog::Recent HitLog::recent(const std::string& key) {
  int64_t now = now_ts();
  std::lock_guard<std::mutex> lk(mu_);
  auto it = map_.find(key);
  if (it == map_.end()) return {};
  auto& v = it->second;
  // An entry exactly window_ seconds old has already expired.
  v.erase(std::remove_if(v.begin(), v.end(), [&](int64_t t) { return now - t >= window_; }), v.end());
  if (v.empty()) {
    map_.erase(it);
    return {};
  }
  // The clock is read before the lock is taken, so concurrent adds can store times slightly out of
  // order. The newest is therefore searched for, not taken from the end.
  return {v.size(), *std::max_element(v.begin(), v.end())};
}

void HitLog::add(const std::string& key) {
  int64_t now = now_ts();
  std::lock_guard<std::mutex> lk(mu_);
  // A sweep walks the whole table, so it runs only when a window has passed since the last one or
  // the table is full. It must come before the insertion, to leave room for the key.
  if (now - last_sweep_ >= window_ || map_.size() >= max_keys_) sweep(now);
  auto& v = map_[key];
  v.push_back(now);
  // Only the newest few matter to any limit we apply.
  if (v.size() > 64) v.erase(v.begin(), v.begin() + static_cast<long>(v.size() - 64));
}

void HitLog::clear(const std::string& key) {
  std::lock_guard<std::mutex> lk(mu_);
  map_.erase(key);
}

size_t HitLog::size() {
  std::lock_guard<std::mutex> lk(mu_);
  return map_.size();
}

// The caller holds mu_, which is not locked again here.
void HitLog::sweep(int64_t now) {
  last_sweep_ = now;
  for (auto it = map_.begin(); it != map_.end();) {
    auto& v = it->second;
    v.erase(std::remove_if(v.begin(), v.end(), [&](int64_t t) { return now - t >= window_; }),
            v.end());
    it = v.empty() ? map_.erase(it) : std::next(it);
  }
  if (map_.size() < max_keys_) return;
  // Still full of live keys: let the ones idle longest go, keeping room to add.
  std::vector<std::pair<int64_t, std::string>> by_age;
  // The loop above removed every key without entries, so each list has a maximum to take.
  by_age.reserve(map_.size());
  for (const auto& kv : map_)
    by_age.emplace_back(*std::max_element(kv.second.begin(), kv.second.end()), kv.first);
  // One more than the excess, so that the key add is about to insert fits: with a limit of 1000
  // and 1000 live keys, one goes and 999 stay.
  size_t drop = map_.size() - max_keys_ + 1;
  // Moves the drop smallest times to the front without sorting the rest. Equal times are ordered
  // by key.
  std::nth_element(by_age.begin(), by_age.begin() + static_cast<long>(drop - 1), by_age.end());
  for (size_t i = 0; i < drop; ++i) map_.erase(by_age[i].second);
}

namespace {

// In-memory tables of one server. A process that runs several servers (the
// tests do) keeps them apart; the real server has one.
struct AccessState {
  HitLog login_fails{LOGIN_WINDOW};
};

// Guards the map only; each HitLog locks itself.
std::mutex g_states_mu;
std::unordered_map<const Core*, std::shared_ptr<AccessState>> g_states;

// The reference is used after the lock is released. That holds because only init_access replaces
// an entry, and it runs before the core takes requests.
AccessState& state_of(Core& core) {
  std::lock_guard<std::mutex> lk(g_states_mu);
  auto& s = g_states[&core];
  if (!s) s = std::make_shared<AccessState>();
  return *s;
}

}  // namespace

// Seconds still to wait, or 0 when an attempt may go ahead. The lockout runs from the newest
// failure: were it 300 seconds, a failure 100 seconds ago would leave 200. auth_login refuses
// before recording anything, so attempts made during a lockout do not lengthen it.
int64_t login_throttled(Core& core, const std::string& key, int maxn) {
  HitLog::Recent r = state_of(core).login_fails.recent(key);
  int64_t since = now_ts() - r.newest;
  if (r.count >= static_cast<size_t>(maxn) && since < LOGIN_LOCKOUT) return LOGIN_LOCKOUT - since;
  return 0;
}

void login_failed(Core& core, const std::string& key) { state_of(core).login_fails.add(key); }

void login_succeeded(Core& core, const std::string& key) { state_of(core).login_fails.clear(key); }

// Two records per attempt: one for this name from this address, one for the address whatever the
// name. The second catches many names tried from one place, each too seldom to reach its own
// limit.
LoginKeys login_keys(const std::string& username, const std::string& ip) {
  // The name part is cut so that a flood of huge names cannot fill the table;
  // names sharing their first 64 characters share a record, which only errs
  // on the side of caution.
  return {cp_cut(ascii_lower(username), 64) + "|" + ip, "*|" + ip};
}

int64_t login_wait(Core& core, const LoginKeys& k) {
  int64_t wait = login_throttled(core, k.name, LOGIN_MAX_FAILS);
  return wait > 0 ? wait : login_throttled(core, k.addr, LOGIN_MAX_FAILS_IP);
}

void login_failed(Core& core, const LoginKeys& k) {
  login_failed(core, k.name);
  login_failed(core, k.addr);
}

std::string login_wait_message(int64_t seconds) {
  return "too many failed login attempts - try again in " + std::to_string(seconds) + " seconds";
}

// -------------------------------------------------------------------- routes

namespace {

// Verifying against this when no account matches keeps an unknown name as
// slow as a wrong password, so timing does not reveal which names exist.
void dummy_verify(const std::string& password) {
  // Made on first use with the current costs, so the work stays equal to that of a current account
  // when the constants change.
  static const std::string phc = argon2_hash(random_hex(16));
  argon2_verify(phc, password);
}

std::optional<Json> find_login_user(Conn& c, const std::string& un) {
  if (auto u = c.one("SELECT * FROM users WHERE username = ? AND active = 1 AND deleted_at IS NULL",
                     {un}))
    return u;
  // Names compare case-insensitively by ASCII letters only, here as everywhere.
  Json rows = c.query(
      "SELECT * FROM users WHERE username = ? COLLATE NOCASE AND active = 1 AND deleted_at IS NULL "
      "LIMIT 2",
      {un});
  // Two rows are enough to see that a name is ambiguous. If Sara and SARA both exist, typing sara
  // finds nobody, while typing either exactly is settled by the first query.
  if (rows.size() == 1) return rows[0];
  return std::nullopt;  // none, or ambiguous
}

std::string join(const PermSet& s) {
  std::string out;
  for (const auto& p : s) {
    if (!out.empty()) out += ',';
    out += p;
  }
  return out;
}

// What is in a but not in b. set_difference needs both inputs in the same sorted order, which
// PermSet's own iteration supplies.
PermSet minus(const PermSet& a, const PermSet& b) {
  PermSet out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
  return out;
}

}  // namespace

void auth_login(H& h, Conn& c, const Json& body) {
  std::string un = trim(text_arg(body, "username"));
  std::string pw = text_arg(body, "password");
  bool remember = flag_arg(body, "remember");
  std::string ip = h.client_ip();
  LoginKeys keys = login_keys(un, ip);
  // Comes before the user lookup and the password derivation, so a locked-out caller costs
  // neither.
  if (int64_t wait = login_wait(h.core, keys); wait > 0) return h.send_error(429, login_wait_message(wait));

  std::optional<Json> u = find_login_user(c, un);
  PwCheck chk;
  if (u)
    chk = pw_verify(pw, *u);
  else
    dummy_verify(pw);
  if (!chk.ok) {
    login_failed(h.core, keys);
    // Nobody is signed in, hence no acting user. An unknown name is logged with an empty id, but
    // the caller gets the same answer in both cases.
    audit(c, nullptr, "login_failed", "users", u ? (*u)["id"] : Json(""),
          cp_cut(un, 60) + " @" + ip);
    // This path ends here, so the audit entry needs its own commit.
    c.commit();
    return h.send_error(401, "invalid credentials");
  }
  // Only the name record is cleared. The address record stays, so signing in to one account does
  // not wipe the failures counted for other names from the same address.
  login_succeeded(h.core, keys.name);

  Json& user = *u;
  int64_t now = now_ts();
  Json uid = user["id"];
  // The plain password is at hand only during a login, so this is where old hashes are replaced.
  // It joins the same commit as the session.
  if (chk.needs_upgrade) {
    PwTriple t = pw_new(pw);
    c.exec("UPDATE users SET pw_hash = ?, pw_salt = ?, pw_algo = ? WHERE id = ?",
           {t.hash, t.salt, t.algo, uid});
  }
  std::string token = random_hex(32);
  // 30 days when remembered, otherwise 12 hours, in seconds. auth does not extend it.
  int64_t expires = now + (remember ? 2592000 : 43200);
  Json tv = member(user, "token_version");
  // Stored as 1 to agree with the way auth reads a missing version.
  if (tv.is_null()) tv = 1;
  c.exec("INSERT INTO sessions(token, user_id, created_at, expires_at, token_version) "
         "VALUES(?, ?, ?, ?, ?)",
         {tok_hash(token), uid, now, expires, tv});
  // Clears the expired sessions of all users. auth ignores them already, so this only keeps the
  // table small.
  c.exec("DELETE FROM sessions WHERE expires_at < ?", {now});
  c.exec("UPDATE users SET last_login = ? WHERE id = ?", {now, uid});
  // The row was read before the update; without this the answer would show the previous login
  // time.
  user["last_login"] = now;
  audit(c, &user, "login", "users", uid);
  // Committed before answering, so the token already works when the client receives it.
  c.commit();
  Json r = Json::object();
  r["token"] = token;
  r["user"] = public_user(user);
  h.send_json(200, r);
}

// Ends the session of the presented token only. A missing or unknown token also answers ok, so
// repeating a logout does no harm.
void auth_logout(H& h, Conn& c) {
  std::string token = h.bearer_token();
  if (!token.empty()) {
    c.exec("DELETE FROM sessions WHERE token = ?", {tok_hash(token)});
    c.commit();
  }
  Json r = Json::object();
  r["ok"] = true;
  h.send_json(200, r);
}

void auth_me(H& h, const Json& user) {
  Json r = Json::object();
  r["user"] = public_user(user);
  h.send_json(200, r);
}

void user_perms_endpoint(H& h, Conn& c, const Json& me, const std::string& method, const std::string& id_seg,
                         const Json& body) {
  // Tests the role itself: holding users.admin is not enough to change permissions.
  if (member_text(me, "role") != "owner") return h.send_error(403, "only the owner can change permissions");
  std::optional<int64_t> id = parse_id(id_seg);
  std::optional<Json> target;
  if (id) target = c.one("SELECT * FROM users WHERE id = ? AND deleted_at IS NULL", {*id});
  if (!target) return h.send_error(404, "user not found");
  std::string role = member_text(*target, "role");
  PermSet before = user_perms(&*target);

  if (method == "GET") {
    Json r = Json::object();
    r["id"] = (*target)["id"];
    r["role"] = role;
    r["perms"] = perm_list(before);
    r["role_defaults"] = perm_list(role_perms(role));
    r["allow"] = perm_list(perm_set(member(*target, "perms_allow")));
    r["deny"] = perm_list(perm_set(member(*target, "perms_deny")));
    return h.send_json(200, r);
  }
  if (method != "PUT") return h.send_error(405, "method not allowed");
  // user_perms ignores an owner's lists, so storing them would have no effect.
  if (role == "owner") return h.send_error(400, "the owner always has every permission");

  bool reset = flag_arg(body, "reset");
  PermSet allow, deny;
  // A reset leaves both lists empty, which brings the user back to the role defaults.
  if (!reset) {
    auto it = body.find("perms");
    const char* bad = "perms must be a list of known permissions";
    if (it == body.end() || !it->is_array()) throw BadInput(bad);
    PermSet want;
    for (const Json& v : *it) {
      if (!v.is_string() || !is_perm(v.get<std::string>())) throw BadInput(bad);
      want.insert(v.get<std::string>());
    }
    PermSet base = role_perms(role);
    // Only the differences from the role are stored. With role defaults {a, b, c} and wanted {b,
    // c, d}, allow becomes {d} and deny {a}. Permissions on neither list keep following the role
    // if its defaults change later.
    allow = minus(want, base);
    deny = minus(base, want);
  }
  Json sensitive = Json::array();
  // Asks only about sensitive permissions that are allowed beyond the role and not held already,
  // so saving an unchanged list needs no confirmation. Nothing has been written when the 409 goes
  // out.
  for (const char* s : SENSITIVE_PERMS)
    if (allow.count(s) && !before.count(s)) sensitive.push_back(s);
  if (!sensitive.empty() && !is_true(body, "confirm_sensitive")) {
    Json e = Json::object();
    e["error"] = "sensitive permissions need confirmation";
    e["sensitive"] = sensitive;
    return h.send_json(409, e);
  }
  std::string allow_text = dump(perm_list(allow)), deny_text = dump(perm_list(deny));
  c.exec("UPDATE users SET perms_allow = ?, perms_deny = ? WHERE id = ?",
         {allow_text, deny_text, *id});
  // The new set is computed by user_perms from the texts just stored, so the answer and the audit
  // entry show what later requests will get.
  Json updated = *target;
  updated["perms_allow"] = allow_text;
  updated["perms_deny"] = deny_text;
  PermSet after = user_perms(&updated);
  PermSet added = minus(after, before), removed = minus(before, after);
  // Reads like "+reports.read -payments.write"; both signs appear even when a side is empty.
  std::string detail = std::string(reset ? "reset to role; " : "") + "+" + join(added) + " -" +
                       join(removed);
  audit(c, &me, "permissions", "users", *id, detail);
  c.commit();
  Json r = Json::object();
  r["ok"] = true;
  r["perms"] = perm_list(after);
  r["added"] = perm_list(added);
  r["removed"] = perm_list(removed);
  h.send_json(200, r);
}

void init_access(Core& core) {
  {
    std::lock_guard<std::mutex> lk(g_states_mu);
    // Replaces any entry left under the same address, so a Core created where an earlier one lived
    // starts without its failure counts.
    g_states[&core] = std::make_shared<AccessState>();
  }
  core.authenticate = [](Conn& c, const std::string& token) { return auth(c, token); };
  core.has_perm = [](const Json& user, const std::string& perm) { return has_perm(user, perm); };
  // The log answers under any sub-path; other methods name nothing.
  core.add_routes(
      {"audit", Miss::unknown, {{"GET", "*", "audit.read", BodyClass::none, [](H& h, Conn& c, const ApiCall&) {
                                   Json r = Json::object();
                                   // The newest 300 entries; the sub-path does not narrow them.
                                   r["audit"] = c.query("SELECT * FROM audit ORDER BY id DESC LIMIT 300");
                                   h.send_json(200, r);
                                 }}}});
}

}  // namespace odx
