// The server core: configuration, database pool, health record, live events
// and the API route slots. Components receive a reference to it at init.
#pragma once
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/config.hpp"
#include "core/db.hpp"
#include "core/events.hpp"
#include "core/http_parse.hpp"
#include "core/json.hpp"

namespace odx {

class H;

// A component's API handler: (handler, connection, method, path segments,
// query map, body). It checks login and permission itself, answers exactly
// once, commits its own writes, and answers 405 "method not allowed" for
// methods or sub-paths of its resource that it does not own.
using ApiHandler = std::function<void(H&, Conn&, const std::string& method,
                                      const std::vector<std::string>& parts, const QueryMap& query,
                                      const Json& body)>;

// Asked before every API route; true when it has answered (held for approval).
using Interceptor = std::function<bool(H&, Conn&, const std::string& method,
                                       const std::string& path, const Json& body)>;

// Asked before a soft-deleted record comes back through the restore route;
// true when it has refused (and answered). The owner of the table fills it.
using RestoreCheck = std::function<bool(H&, Conn&, const Json& user, int64_t id)>;

struct DbHealth {
  std::string state = "unchecked";
  std::string detail;
};

class Core {
 public:
  explicit Core(Config c) : cfg(std::move(c)), pool(cfg.db_path) {}
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  Config cfg;
  DbPool pool;
  EventHub events;      // the open event streams
  TicketStore tickets;  // one-use tickets that open a stream
  // The numeric address the server listens on (after any loopback fallback).
  std::string listen_address = "127.0.0.1";
  // Quiet time before an event stream sends a heartbeat comment.
  int sse_heartbeat_ms = 20000;

  DbPool::Lease db() { return pool.get(); }
  void sse_broadcast(const std::string& type, const Json& payload = Json::object()) {
    events.broadcast(type, payload);
  }

  DbHealth health() {
    std::lock_guard<std::mutex> lk(health_mu_);
    return health_;
  }
  void set_health(std::string state, std::string detail) {
    std::lock_guard<std::mutex> lk(health_mu_);
    health_ = {std::move(state), std::move(detail)};
  }

  // Route slots are filled during start-up, before the server accepts.
  void set_route(const std::string& slot, ApiHandler h) { routes_[slot] = std::move(h); }
  const ApiHandler* route(const std::string& slot) const {
    auto it = routes_.find(slot);
    return it == routes_.end() ? nullptr : &it->second;
  }

  // Login seams, filled by the access component: the user record for a
  // session token, and whether a user holds a permission.
  std::function<std::optional<Json>(Conn&, const std::string& token)> authenticate;
  std::function<bool(const Json& user, const std::string& perm)> has_perm;
  // The approvals interceptor; empty takes no request.
  Interceptor approvals;
  // The state of the field-encryption key for the system status, filled by
  // the key store; empty reports "unavailable".
  std::function<std::string(Conn&)> field_key_state;
  // Told of a refund or a payment deletion with the original payment's id,
  // inside the same transaction, by the money component; installment
  // bookkeeping fills it. Empty does nothing.
  std::function<void(Conn&, int64_t payment_id)> payment_changed;
  // The doctor of a room (null when none or no such room), filled by the
  // rooms board; a queue entry given a room and no doctor takes it. Empty
  // keeps the doctor the entry was given.
  std::function<Json(Conn&, const std::string& chair)> room_doctor;
  // Told of a money change pushed by a staff computer that needs approval on
  // this computer, inside the hub's transaction after the push was refused:
  // the device user, the change row and the refusal text. The same change is
  // offered again on every pass until it is approved or redone, so the
  // approvals component keys what it holds by the row's uid and mtime. Empty
  // holds nothing (the refusal still stands).
  std::function<void(Conn&, const Json& device_user, const Json& change, const std::string& reason)>
      hold_pushed_change;
  // Run by Server::stop(), before the core goes away: workers that keep a
  // handle on it let go here.
  std::vector<std::function<void()>> stop_hooks;

  // Restore checks by table name, filled during start-up like the routes.
  void set_restore_check(const std::string& table, RestoreCheck f) { restore_checks_[table] = std::move(f); }
  const RestoreCheck* restore_check(const std::string& table) const {
    auto it = restore_checks_.find(table);
    return it == restore_checks_.end() ? nullptr : &it->second;
  }

 private:
  std::mutex health_mu_;
  DbHealth health_;
  std::unordered_map<std::string, ApiHandler> routes_;
  std::unordered_map<std::string, RestoreCheck> restore_checks_;
};

}  // namespace odx
