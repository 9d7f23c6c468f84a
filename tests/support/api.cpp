/*
 * Builds HTTP requests as raw text for the server under test and seeds accounts directly through
 * the database. Each API call goes through call_raw, which opens its own connection, so calls
 * share nothing but the Api's host, port and headers. The seeding functions come in pairs: the
 * Conn form does the inserts, and the Core form wraps it with a connection and a commit. A user
 * must be seeded before its session, because the session copies a value from the user row.
 */
#include "support/api.hpp"

#include <mutex>
#include <stdexcept>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "security/access.hpp"

namespace odx::test {

Reply Api::call_raw(const std::string& method, const std::string& target, const std::string& body,
                    const std::string& token) const {
  Client c(port, host);
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + host + ":" +
                    std::to_string(port) + "\r\n";
  for (const auto& h : headers) req += h.first + ": " + h.second + "\r\n";
  if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
  // A POST or PUT with no body still announces Content-Length: 0, while a GET with an empty body
  // sends no length at all.
  if (method == "POST" || method == "PUT" || !body.empty())
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "Connection: close\r\n\r\n" + body;
  c.send_raw(req);
  auto r = c.read_reply();
  if (!r) throw std::runtime_error("no reply to " + method + " " + target);
  return *r;
}

// A 403 with {"error": "x"} gives "x"; a plain-text body fails to parse, the exception is
// swallowed and the text is returned whole.
std::string error_of(const Reply& r) {
  if (r.status == 200) return "";
  try {
    Json j = r.json();
    if (j.is_object() && j.contains("error") && j["error"].is_string()) return j["error"].get<std::string>();
  } catch (const Json::exception&) {
  }
  return r.body;
}

Reply Api::call(const std::string& method, const std::string& target,
                const std::optional<Json>& body, const std::string& token) const {
  return call_raw(method, target, body ? dump(*body) : std::string(), token);
}

// A 200 whose JSON has no string "token" throws instead of returning "".
std::string Api::login(const std::string& username, const std::string& password) const {
  Reply r = call("POST", "/api/auth/login", Json{{"username", username}, {"password", password}});
  if (r.status != 200) return "";
  return r.json()["token"].get<std::string>();
}

int64_t seed_user(Conn& c, const std::string& username, const std::string& role,
                  const std::string& password, const Json& extra) {
  // One PBKDF2 derivation per distinct password for the whole test run.
  static std::mutex mu;
  static std::map<std::string, std::pair<std::string, std::string>> cache;
  std::pair<std::string, std::string> hs;
  {
    // Hashing happens under the lock, so threads asking for the same new password wait for one
    // derivation. Users with equal passwords therefore share hash and salt.
    std::lock_guard<std::mutex> lk(mu);
    auto it = cache.find(password);
    if (it == cache.end()) it = cache.emplace(password, hash_pw(password)).first;
    hs = it->second;
  }
  Json cols = Json::object();
  cols["username"] = username;
  cols["pw_hash"] = hs.first;
  cols["pw_salt"] = hs.second;
  cols["pw_algo"] = "pbkdf2";
  cols["role"] = role;
  cols["full_name"] = username + " full";
  cols["created_at"] = now_ts();
  // Runs after the defaults, so an extra "full_name" replaces the one above and no column is named
  // twice in the INSERT.
  for (auto it = extra.begin(); it != extra.end(); ++it) cols[it.key()] = it.value();
  std::string names, marks;
  Params values;
  // One pass fills all three, which keeps each value lined up with its column and placeholder.
  for (auto it = cols.begin(); it != cols.end(); ++it) {
    names += (names.empty() ? "" : ", ") + quote_ident(it.key());
    marks += marks.empty() ? "?" : ", ?";
    values.push_back(it.value());
  }
  c.exec("INSERT INTO users(" + names + ") VALUES(" + marks + ")", values);
  return c.last_id();
}

std::string seed_session(Conn& c, int64_t user_id, int64_t lifetime) {
  std::string token = random_hex(32);
  Json tv = c.scalar("SELECT token_version FROM users WHERE id = ?", {user_id});
  // The row holds only tok_hash of the token, so the returned plain text is the caller's only
  // copy.
  c.exec("INSERT INTO sessions(token, user_id, created_at, expires_at, token_version) "
         "VALUES(?, ?, ?, ?, ?)",
         {tok_hash(token), user_id, now_ts(), now_ts() + lifetime, tv});
  return token;
}

int64_t seed_user(Core& core, const std::string& username, const std::string& role,
                  const std::string& password, const Json& extra) {
  auto c = core.db();
  int64_t id = seed_user(*c, username, role, password, extra);
  c->commit();
  return id;
}

std::string seed_session(Core& core, int64_t user_id, int64_t lifetime) {
  auto c = core.db();
  std::string token = seed_session(*c, user_id, lifetime);
  c->commit();
  return token;
}

// A table name cannot be a bound parameter, so it is quoted into the SQL.
std::optional<Json> row(Core& core, const std::string& table, int64_t id) {
  auto c = core.db();
  return c->one("SELECT * FROM " + quote_ident(table) + " WHERE id = ?", {id});
}

}  // namespace odx::test
