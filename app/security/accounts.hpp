// Account operations on top of access control: the first owner account,
// recovery codes, password change and user administration.
#pragma once
#include <cstdint>
#include <string>

#include "core/core.hpp"
#include "core/db.hpp"
#include "core/json.hpp"

namespace odx {

// 31 symbols: no I, L, O, 0 or 1, which read alike.
inline constexpr const char CODE_ALPHABET[] = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
inline constexpr int kRecoveryLifetime = 600;  // seconds a verified recovery stays open

// Trimmed, upper case, without spaces and dashes: how a code is hashed and found.
std::string normalize_code(const std::string& code);
// Hex HMAC-SHA256 of the normalized code under the installation's pepper:
// finds the account without a username.
std::string recovery_lookup(Conn& c, const std::string& code);
// Hashes the code and stores hash, lookup and time on the user (no commit).
void recovery_store(Conn& c, int64_t user_id, const std::string& code);
// Whether the code matches the user's stored recovery hash.
bool recovery_verify_code(Conn& c, const Json& user, const std::string& code);
// Twelve random symbols as XXXX-XXXX-XXXX.
std::string gen_recovery_code();
// Stores a fresh code (unused by any other account) and returns it for display.
std::string issue_recovery_code(Conn& c, int64_t user_id);

// A code drawn and hashed ahead of a write transaction, so the slow hash
// never runs while the database write lock is held.
struct PreparedCode {
  std::string display, lookup, hash;
};
PreparedCode prepare_recovery_code(Conn& c);
void store_recovery_code(Conn& c, int64_t user_id, const PreparedCode& code);

// Adds the "auth" and "users" route tables (login, logout, me and the
// permission overrides are answered by access control).
void init_accounts(Core& core);

}  // namespace odx
