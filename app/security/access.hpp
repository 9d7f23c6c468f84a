// Access control: roles and permissions, sessions, password hashing, the
// login throttle, the login routes, per-user permission overrides and the
// audit trail.
#pragma once
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/audit.hpp"
#include "core/core.hpp"
#include "core/db.hpp"
#include "core/json.hpp"

namespace odx {

class H;

// ---- roles and permissions ----

inline constexpr std::array<const char*, 6> ROLES = {"owner",     "doctor",    "receptionist",
                                                     "accountant", "assistant", "branch_manager"};

struct PermDef {
  const char* name;
  const char* label;             // what the client shows
  std::vector<const char*> roles;  // default holders besides the owner
};
// Every permission in its declared order. The owner holds all of them.
extern const std::vector<PermDef> PERMS;
// Granting one of these to a user who lacks it needs an explicit confirmation.
inline constexpr std::array<const char*, 3> SENSITIVE_PERMS = {"users.admin", "updates.admin",
                                                               "backup.admin"};

using PermSet = std::set<std::string>;  // sorted, as every reply lists them

bool is_role(std::string_view role);
bool is_perm(std::string_view name);
PermSet all_perms();
// The defaults of a role (empty for an unknown role; all for the owner).
PermSet role_perms(const std::string& role);
// A stored override list: a JSON array of names; anything unreadable is the
// empty set and unknown names are dropped.
PermSet perm_set(const Json& stored);
// Effective permissions: none without a user, all for the owner, otherwise
// (role defaults + allow) - deny.
PermSet user_perms(const Json* user);
bool has_perm(const Json& user, const std::string& perm);
Json perm_list(const PermSet& s);  // as a JSON array

// ---- sessions ----

// The user row of a live session: the token's hash names an unexpired
// session whose token version matches an active, undeleted user.
std::optional<Json> auth(Conn& c, const std::string& token);
// Hex SHA-256 over a fixed label and the token ("" for no token). Sessions
// store only this, so a copy of the database holds no usable token.
std::string tok_hash(const std::string& token);
// The only user shape a client ever sees: id, username, full_name, role,
// active, created_at, last_login and the sorted effective perms.
Json public_user(const Json& row);

// ---- passwords ----

struct PwTriple {
  std::string algo, hash, salt;
};
struct PwCheck {
  bool ok = false;
  bool needs_upgrade = false;
};
// A new Argon2id hash (PHC string, empty salt).
PwTriple pw_new(const std::string& password);
// Checks a password against a user row (pw_algo, pw_hash, pw_salt). A stored
// hash that cannot be read verifies as false.
PwCheck pw_verify(const std::string& password, const Json& user);
// The oldest scheme, PBKDF2-HMAC-SHA256: (hex digest, hex salt); a fresh salt
// when none is given. Old rows still verify with it; new ones never use it.
std::pair<std::string, std::string> hash_pw(const std::string& password,
                                            const std::string& salt_hex = "");
// "" or "password must be at least 6 characters".
std::string pw_policy_error(const std::string& password);
// Verifies a PHC Argon2id string (false when unreadable or out of bounds).
bool argon2_verify(const std::string& phc, const std::string& secret);
// scrypt with the stored parameters; hex of the 64-byte output ("" when the
// salt hex is unreadable).
std::string scrypt_hex(const std::string& secret, const std::string& salt_hex);

// How many password hashes may run at once. Argon2id takes 64 MiB and both
// cores for about 0.2 s: further hashes queue instead of exhausting memory.
inline constexpr int kHashSlots = 2;

// ---- in-memory hit tables ----

// Key -> times (seconds) of recent events, for the login throttle and the
// recovery and registration limits. Times older than the window are dropped
// when a key is read; every add also sweeps the whole table once a window
// has passed, and the table never holds more than max_keys keys (the keys
// idle longest go first), so addresses that never come back cannot make it
// grow without bound.
class HitLog {
 public:
  explicit HitLog(int64_t window, size_t max_keys = 10000) : window_(window), max_keys_(max_keys) {}
  struct Recent {
    size_t count = 0;
    int64_t newest = 0;
  };
  // Prunes the key to its window (removing it when empty) and reports it.
  Recent recent(const std::string& key);
  void add(const std::string& key);
  void clear(const std::string& key);
  size_t size();

 private:
  void sweep(int64_t now);
  int64_t window_;
  size_t max_keys_;
  std::mutex mu_;
  std::unordered_map<std::string, std::vector<int64_t>> map_;
  int64_t last_sweep_ = 0;
};

inline constexpr int LOGIN_MAX_FAILS = 5;
inline constexpr int64_t LOGIN_WINDOW = 600;
inline constexpr int64_t LOGIN_LOCKOUT = 300;
inline constexpr int LOGIN_MAX_FAILS_IP = 30;

// Seconds still to wait for the key (0 when free).
int64_t login_throttled(Core& core, const std::string& key, int maxn = LOGIN_MAX_FAILS);
void login_failed(Core& core, const std::string& key);
void login_succeeded(Core& core, const std::string& key);

// Every check of a password (login, and the current password asked again by
// the self-service routes) counts against two records: the name from this
// address, and the address as a whole.
struct LoginKeys {
  std::string name, addr;
};
LoginKeys login_keys(const std::string& username, const std::string& ip);
// Seconds still to wait before a password may be tried (0 when free).
int64_t login_wait(Core& core, const LoginKeys& k);
// A wrong password counts on both records.
void login_failed(Core& core, const LoginKeys& k);
// "too many failed login attempts - try again in N seconds"
std::string login_wait_message(int64_t seconds);

// ---- routes ----

// Fills the login seams of the core and adds the audit route table.
void init_access(Core& core);
// POST /api/auth/login, POST /api/auth/logout, GET /api/auth/me (for the
// signed-in user the router found).
void auth_login(H& h, Conn& c, const Json& body);
void auth_logout(H& h, Conn& c);
void auth_me(H& h, const Json& user);
// /api/users/<id>/perms for a signed-in user administrator me: GET reads,
// PUT writes, any other method is 405.
void user_perms_endpoint(H& h, Conn& c, const Json& me, const std::string& method, const std::string& id_seg,
                         const Json& body);

}  // namespace odx
