// The server core: configuration, database pool, health record, live events
// and the components' API route tables. Components receive a reference to it at init.
#pragma once
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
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

// How a route takes its request body. The router alone decides a request's
// body limit from the row that answers it.
enum class BodyClass {
  none,    // no body: one that comes anyway is refused (GET and DELETE rows)
  normal,  // a JSON body within the ordinary limit
  big,     // a JSON body within the large limit (uploads, backups, sync)
  file,    // streamed to a temporary file (a backup being restored); the
           // row's permission is checked before a byte of it is read
};

// One API request as a route function sees it.
struct ApiCall {
  const std::string& method;
  const std::vector<std::string>& parts;  // every path segment: "api", resource, ...
  const QueryMap& query;
  const Json& body;  // the JSON body ({} when none)
  const Json& user;  // the signed-in user; null on public rows
  // The i-th segment after the resource, as the row's shape counts them
  // ("" when the path is shorter): in ":id/done", seg(0) is the id.
  const std::string& seg(size_t i) const {
    static const std::string kNone;
    return i + 2 < parts.size() ? parts[i + 2] : kNone;
  }
};

// A route's function: it answers exactly once and commits its own writes.
using RouteFn = std::function<void(H&, Conn&, const ApiCall&)>;

// The permission column: a permission name, any signed-in user, or nobody
// checked by the router (the function authenticates the caller itself, or
// the route is open).
inline constexpr const char* kSignedIn = "";
inline constexpr const char* kPublic = "(public)";

// A fixed answer in place of a function: a path of the resource that is no
// route, answered after the body was read and the row's permission passed.
struct Refusal {
  int status = 405;
  std::string message = "method not allowed";
};

// One row of a component's route table.
struct ApiRoute {
  // "GET", "POST", "PUT", "DELETE"; "*" takes any method the path's other
  // rows leave (a fallback, not a route of its own).
  std::string method;
  // The path after the resource, "/"-separated: literal words, ":name" for
  // any one segment, and a final "*" for any number of further segments
  // ("" is the resource itself). The most specific matching row for the
  // method (or "*") answers: a word beats ":name", ":name" beats "*", a
  // shape that ends with the path beats one whose "*" takes nothing, and on
  // one shape the method beats "*". When that row names the method but
  // another method has a more specific shape for the path, the path is that
  // shape's and the method is refused (the table's Miss).
  std::string shape;
  std::string perm;  // a permission, kSignedIn or kPublic
  BodyClass body = BodyClass::none;
  RouteFn fn;  // empty: the refusal below is the answer
  Refusal refusal = {};

  // Whether the row is a route (a matrix of role checks must list it) rather
  // than the answer for what no route takes.
  bool is_route() const { return method != "*" && fn != nullptr; }
};

// What a path under the table's resource that no row takes is answered.
enum class Miss {
  refuse,   // 405 "method not allowed", after the body, with no login asked
  unknown,  // 404 "unknown endpoint", before a byte of the body is read
};

// A component's routes under one resource (/api/<resource>/...).
struct RouteTable {
  std::string resource;
  Miss miss = Miss::refuse;
  std::vector<ApiRoute> rows;
};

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

  // Route tables are added during start-up, before the server accepts.
  // Tables sharing a resource must agree on its Miss. A GET or DELETE row
  // takes no body, a POST or PUT row one.
  void add_routes(RouteTable t) {
    for (const RouteTable& o : tables_)
      if (o.resource == t.resource && o.miss != t.miss)
        throw std::logic_error("route tables of /api/" + t.resource + " disagree on a miss");
    for (const ApiRoute& r : t.rows) {
      bool reads = r.method == "GET" || r.method == "DELETE", writes = r.method == "POST" || r.method == "PUT";
      if (!reads && !writes && r.method != "*") throw std::logic_error("route method " + r.method);
      if ((reads && r.body != BodyClass::none) || (writes && r.body == BodyClass::none))
        throw std::logic_error("body class of " + r.method + " /api/" + t.resource + "/" + r.shape);
    }
    tables_.push_back(std::move(t));
  }
  // Puts t in the place of every table of its resource (a test's stand-in).
  void replace_routes(RouteTable t) {
    std::erase_if(tables_, [&](const RouteTable& o) { return o.resource == t.resource; });
    add_routes(std::move(t));
  }
  const std::vector<RouteTable>& route_tables() const { return tables_; }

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
  std::vector<RouteTable> tables_;
  std::unordered_map<std::string, RestoreCheck> restore_checks_;
};

}  // namespace odx
