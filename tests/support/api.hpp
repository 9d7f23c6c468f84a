// JSON API calls and account fixtures for tests that drive a real server.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/core.hpp"
#include "core/json.hpp"
#include "support/http_client.hpp"

namespace odx::test {

// Calls the JSON API of a server on host:port over a fresh connection.
struct Api {
  int port;
  std::string host = "127.0.0.1";
  std::map<std::string, std::string> headers;  // sent with every call

  // body nullopt sends no body; otherwise its JSON text.
  Reply call(const std::string& method, const std::string& target,
             const std::optional<Json>& body = std::nullopt, const std::string& token = "") const;
  // The same with a body that is sent exactly as given.
  Reply call_raw(const std::string& method, const std::string& target, const std::string& body,
                 const std::string& token = "") const;
  // POST /api/auth/login; the token, or "" when refused.
  std::string login(const std::string& username, const std::string& password) const;
};

// The refusal a reply carries: "" for a 200, else its "error" member, else
// (no JSON object, or none with that member) the whole body.
std::string error_of(const Reply& r);

// A user row written straight into the database with an older PBKDF2 hash,
// as an installation from before the Argon2id upgrade would hold it. Seeding
// this way keeps tests that are not about hashing quick. extra adds or
// overrides columns (perms_allow, active, deleted_at, ...).
int64_t seed_user(Core& core, const std::string& username, const std::string& role,
                  const std::string& password = "pass-1234", const Json& extra = Json::object());
// A live session for the user, without a login; returns the plain token.
std::string seed_session(Core& core, int64_t user_id, int64_t lifetime = 3600);
// The same on an open connection, without committing (many rows, one commit).
int64_t seed_user(Conn& c, const std::string& username, const std::string& role,
                  const std::string& password = "pass-1234", const Json& extra = Json::object());
std::string seed_session(Conn& c, int64_t user_id, int64_t lifetime = 3600);
// One row of a table by id (nullopt when absent).
std::optional<Json> row(Core& core, const std::string& table, int64_t id);

}  // namespace odx::test
