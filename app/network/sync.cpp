/*
 * Keeps two installations in step over HTTP and plays both sides of the exchange. As the calling
 * side, run_pass pushes local changes to the hub batch by batch, pulls the hub's rows, then
 * fetches attachment files it lacks; the worker thread, the "now" route and sync_once all go
 * through it. As the hub, the routes added by init_sync authenticate a computer by its sync key
 * and apply or export rows through the change engine. Passes and applied pushes share one lock per
 * server, and progress lives in the push and pull cursors, which move only after a batch has gone
 * through.
 */
#include "network/sync.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "core/audit.hpp"
#include "core/clock.hpp"
#include "core/errlog.hpp"
#include "core/errors.hpp"
#include "core/fields.hpp"
#include "core/handler.hpp"
#include "core/http_out.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "network/changes.hpp"
#include "security/access.hpp"
#include "security/fieldcrypt.hpp"
#include "security/odoncrypto.hpp"

namespace odx {

namespace {

constexpr const char* KEY_LABEL = "MARVEK-sync:";  // 12 characters, hashed in front of every key
constexpr const char* KEY_PREFIX = "odx_";

}  // namespace

// The hash is what sync_keys stores and what key_auth looks up, so a change to the label or to the
// hashing would make every key already issued fail with 401.
std::string key_hash(const std::string& key) { return to_hex(sha256(std::string(KEY_LABEL) + key)); }

namespace {

// Per-server state of the sync component: the sync lock that serialises
// passes and applied pushes, and the worker's wake-up signal.
struct SyncRuntime {
  // Copied when the runtime is first created, so passes keep using these values even if core.cfg
  // is altered later.
  Config cfg;
  // Timed because run_pass gives up after 5 seconds, while hub_push and the stop hook wait as long
  // as it takes. Where both mutexes are needed this one is taken before mu; the reverse order
  // could deadlock.
  std::timed_mutex lock;
  std::mutex mu;  // guards the members below
  std::condition_variable cv;
  bool wake = false;
  bool stopped = false;
  EventHub* events = nullptr;
  // Sends while holding mu, so the stop hook cannot clear events between the test and the call.
  // For the same reason nothing reached from the broadcast may lock mu again.
  void broadcast(const std::string& type, const Json& payload) {
    std::lock_guard<std::mutex> lk(mu);
    if (events && !stopped) events->broadcast(type, payload);
  }
  // The flag is set under mu because the worker tests it under the same mutex; otherwise a signal
  // arriving between its test and its sleep would be lost.
  void wake_up() {
    {
      std::lock_guard<std::mutex> lk(mu);
      wake = true;
    }
    cv.notify_all();
  }
};

std::mutex g_rt_mu;
// Keyed by the Core's address. Shared ownership lets the detached worker, or a pass still
// returning, outlive the entry that the stop hook erases.
std::map<const Core*, std::shared_ptr<SyncRuntime>> g_rt;

std::shared_ptr<SyncRuntime> runtime(Core& core) {
  std::lock_guard<std::mutex> lk(g_rt_mu);
  auto& rt = g_rt[&core];
  if (!rt) {
    rt = std::make_shared<SyncRuntime>();
    rt->cfg = core.cfg;
    rt->events = &core.events;
  }
  return rt;
}

// ---------------------------------------------------------------- hub calls

struct NetFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Hub {
  std::string url, key;
  // Returns a JSON object or throws: NetFailure when the hub could not be reached, a plain
  // runtime_error for other transport errors, a status of 400 or more, or an answer that is not an
  // object. An empty body counts as an empty object, so callers must test for each key they read.
  Json call(const std::string& method, const std::string& path, const std::optional<Json>& body = std::nullopt) const {
    HttpOutRequest r;
    r.method = method;
    r.url = url + path;
    r.headers = {{"Content-Type", "application/json"},
                 {"X-Sync-Key", key},
                 {"User-Agent", std::string("MARVEK-Odonix-sync/") + APP_VERSION}};
    if (body) r.body = dump(*body);
    r.timeout_s = 60;
    HttpOutReply rep = http_out(r);
    if (rep.curl_code != 0) {
      if (rep.network_failure()) throw NetFailure(rep.error);
      throw std::runtime_error(rep.error);
    }
    Json ans = Json::object();
    bool readable = true;
    if (!trim(rep.body).empty()) {
      try {
        ans = parse_json(rep.body);
      } catch (const std::exception&) {
        // Only noted here, so that an error status with an HTML or broken body is still reported
        // with its number and reason instead of as an unreadable answer.
        readable = false;
      }
    }
    if (rep.status >= 400) {
      std::string why = readable && ans.is_object() && ans.contains("error") && ans["error"].is_string()
                            ? ans["error"].get<std::string>()
                            : rep.reason;
      throw std::runtime_error("hub replied " + std::to_string(rep.status) + ": " + why);
    }
    if (!readable || !ans.is_object()) throw std::runtime_error("hub sent an unreadable answer");
    return ans;
  }
};

// A missing key and a value that is not an integer both read as 0; a number written as 5.0 is a
// float and gives 0 as well.
int64_t int_of(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// Runs one full pass and reports it as {ok, error, stats}. Failures inside the try block are
// stored in sync_last_error and returned; an exception before it, such as one from opening the
// database, reaches the caller.
Json run_pass(SyncRuntime& rt) {
  std::unique_lock<std::timed_mutex> lk(rt.lock, std::defer_lock);
  if (!lk.try_lock_for(std::chrono::seconds(5))) return Json{{"ok", false}, {"error", "a sync is already running"}};
  {
    // Tested only once the sync lock is held: the stop hook sets stopped under that same lock, so
    // a pass that was waiting while the server stopped sees it here.
    std::lock_guard<std::mutex> g(rt.mu);
    if (rt.stopped) return Json{{"ok", false}, {"error", "the server is stopping"}};
  }
  const Config& cfg = rt.cfg;
  Conn c(cfg.db_path);
  Hub hub{get_setting(c, "sync_url"), dec_field(cfg, get_setting(c, "sync_key"))};
  if (hub.url.empty() || hub.key.empty()) return Json{{"ok", false}, {"error", "sync is not configured"}};
  // Committed before the first hub call, so the attempt stays recorded when the pass fails and
  // rolls back, and no write transaction is left open during network traffic.
  set_setting(c, "sync_last_try", std::to_string(now_ts()));
  c.commit();
  int64_t pushed = 0, pulled = 0, errors = 0;
  std::string push_error;
  try {
    // 1. push, batch by batch, each batch's cursor committed once accepted
    for (;;) {
      int64_t cur = sync_state_get(c, "push_cursor");
      ExportBatch b = export_changes(cfg, c, cur, nullptr, SYNC_BATCH_ROWS);
      if (!b.rows.empty()) {
        Json ans = hub.call("POST", "/api/sync/push", Json{{"rows", b.rows}});
        Json s = ans.contains("stats") && ans["stats"].is_object() ? ans["stats"] : Json::object();
        // Rejected and failed rows count alike: 2 rejected and 1 error give "hub refused 3
        // changes". The break below leaves only the push loop, so the pull still runs and the
        // refusal is reported at the end.
        int64_t refused = int_of(s, "rejected") + int_of(s, "errors");
        if (refused != 0) {
          push_error = "hub refused " + std::to_string(refused) +
                       " changes; permission or main-computer approval required; local changes were kept";
          if (ans.contains("refused") && ans["refused"].is_array() && !ans["refused"].empty() &&
              ans["refused"][0].is_object()) {
            const Json& f = ans["refused"][0];
            push_error += " (first: " + value_text(f.value("t", Json(""))) + " " +
                          value_text(f.value("uid", Json(""))) + ": " + value_text(f.value("reason", Json(""))) + ")";
          }
          break;  // the cursor stays: the same rows are offered next time
        }
        // Counts rows sent and accepted as a batch, not rows the hub actually changed; a row that
        // lost to a later mtime there is included.
        pushed += static_cast<int64_t>(b.rows.size());
        if (ans.contains("need_files") && ans["need_files"].is_array()) {
          // Files go up before the cursor moves. If an upload throws, the pass ends with the
          // cursor unchanged and the same rows are offered again, which gives the hub another
          // chance to ask for the file. An attachment whose file is absent here too is passed
          // over.
          for (const auto& u : ans["need_files"]) {
            if (!u.is_string()) continue;
            auto bytes = file_bytes(cfg, c, u.get<std::string>());
            if (bytes) hub.call("POST", "/api/sync/file", Json{{"uid", u}, {"data", b64encode(*bytes)}});
          }
        }
      }
      // Also reached when the batch holds no rows but its counter has advanced, so that stretch is
      // not scanned again. With a cursor of 100 and a batch reaching 600, the next round exports
      // from 600.
      if (b.max_seq > cur) {
        sync_state_set(c, "push_cursor", b.max_seq);
        c.commit();
      }
      // The second test ends the loop when a batch claims more rows but did not advance, which
      // would otherwise repeat the same export forever.
      if (!b.more || b.max_seq <= cur) break;
    }
    // 2. pull, whatever the push met
    for (;;) {
      int64_t since = sync_state_get(c, "pull_cursor");
      Json ans = hub.call("GET", "/api/sync/pull?since=" + std::to_string(since));
      Json rows = ans.contains("rows") && ans["rows"].is_array() ? ans["rows"] : Json::array();
      // Begun after the answer has arrived, so the database is not locked for writing during the
      // request. Rows and cursor are committed together: if applying throws, the cursor stays and
      // the same rows are asked for again.
      c.begin_immediate();
      ApplyStats s = apply_changes(cfg, c, rows, false);
      pulled += s.applied;
      errors += s.errors;
      int64_t top = int_of(ans, "max_seq");
      sync_state_set(c, "pull_cursor", top);
      c.commit();
      // Stops when the hub has nothing more or when the cursor did not move, so an answer that
      // repeats its position cannot loop endlessly.
      if (!(ans.contains("more") && ans["more"] == true) || top == since) break;
    }
    // 3. files this computer lacks; a failure ends this step quietly
    try {
      for (const auto& uid : attachments_missing_files(cfg, c)) {
        Json ans = hub.call("GET", "/api/sync/file?uid=" + uid);
        if (!ans.contains("data") || !ans["data"].is_string()) break;
        auto bytes = b64decode(ans["data"].get<std::string>());
        if (!bytes) break;
        store_file(cfg, c, uid, *bytes);
        // One commit per file keeps those already fetched when a later one fails; the rest are
        // still listed as missing in the next pass.
        c.commit();
      }
    } catch (const std::exception&) {
      if (c.in_tx()) c.rollback();
    }
    Json stats{{"pushed", pushed}, {"pulled", pulled}};
    if (errors) stats["errors"] = errors;
    // The results of the pull are kept and broadcast even though the push was refused, but
    // sync_last_ok does not move and ok is false. The worker then waits 60 seconds and the "now"
    // route answers 502.
    if (!push_error.empty()) {
      set_setting(c, "sync_last_error", cp_cut(push_error, 400));
      set_setting(c, "sync_last_stats", dump(stats));
      c.commit();
      if (pulled) rt.broadcast("sync", stats);
      return Json{{"ok", false}, {"error", push_error}, {"stats", stats}};
    }
    set_setting(c, "sync_last_ok", std::to_string(now_ts()));
    set_setting(c, "sync_last_error", "");
    set_setting(c, "sync_last_stats", dump(stats));
    c.commit();
    if (pulled) rt.broadcast("sync", stats);
    return Json{{"ok", true}, {"stats", stats}};
  } catch (const std::exception& e) {
    // The rollback must come before the error is stored, because the commit below would otherwise
    // also save a half-applied batch. Batches committed earlier in the pass remain, along with
    // their cursors.
    if (c.in_tx()) c.rollback();
    std::string err = e.what();
    if (dynamic_cast<const NetFailure*>(&e))
      err = "offline - the hub is unreachable; changes are kept and will sync automatically (" + cp_cut(err, 120) +
            ")";
    set_setting(c, "sync_last_error", cp_cut(err, 400));
    c.commit();
    return Json{{"ok", false}, {"error", err}};
  }
}

// ---------------------------------------------------------------- status and config

bool loopback_or_private(const std::string& host) {
  std::string h = ascii_lower(host);
  // The length test demands a name in front of the suffix, so ".local" alone does not count.
  if (h == "localhost" || (h.size() > 6 && h.compare(h.size() - 6, 6, ".local") == 0)) return true;
  if (h == "::1") return true;
  // These are the prefixes of IPv6 unique local and link-local addresses. The colon requirement
  // keeps an ordinary host name such as "fdclinic" from passing as one.
  if (h.rfind("fc", 0) == 0 || h.rfind("fd", 0) == 0 || h.rfind("fe80:", 0) == 0) return h.find(':') != std::string::npos;
  int a[4];
  char tail;
  // Exactly four conversions are wanted; any trailing character makes it five. As %d also takes
  // leading blanks and a plus sign, the digit check further down refuses forms such as
  // "10.+0.0.1".
  if (std::sscanf(h.c_str(), "%d.%d.%d.%d%c", &a[0], &a[1], &a[2], &a[3], &tail) != 4) return false;
  for (int v : a)
    if (v < 0 || v > 255) return false;
  // digits only: "10.0.0.1x" was refused by the sscanf tail above
  for (char ch : h)
    if (!(std::isdigit(static_cast<unsigned char>(ch)) || ch == '.')) return false;
  // Loopback, the three private IPv4 ranges and link-local. For 172 the second number decides: 20
  // is inside 16 to 31 and passes, 32 does not.
  return a[0] == 127 || a[0] == 10 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168) ||
         (a[0] == 169 && a[1] == 254);
}

// The address as stored, or throws BadInput with the check's message.
std::string check_url(const std::string& given) {
  // Trailing slashes go because Hub appends paths that begin with one. An empty result is valid
  // and is returned at once; run_pass then reports that sync is not configured.
  std::string u = trim(given);
  while (!u.empty() && u.back() == '/') u.pop_back();
  if (u.empty()) return u;
  const char* bad = "sync URL must look like https://your-server.com";
  size_t p = u.find("://");
  if (p == std::string::npos) throw BadInput(bad);
  std::string scheme = ascii_lower(u.substr(0, p));
  if (scheme != "http" && scheme != "https") throw BadInput(bad);
  std::string rest = u.substr(p + 3);
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  // Text before an @ is user information and not part of the host, yet the split below would count
  // it as host, so such addresses are refused outright.
  if (authority.find('@') != std::string::npos) throw BadInput(bad);
  std::string host;
  if (!authority.empty() && authority[0] == '[') {
    // An IPv6 host stands in brackets because it contains colons itself: "[::1]:8080" gives the
    // host "::1" and leaves ":8080", which must be empty or a colon followed by a number.
    size_t e = authority.find(']');
    if (e == std::string::npos) throw BadInput(bad);
    host = authority.substr(1, e - 1);
    std::string after = authority.substr(e + 1);
    if (!after.empty() && (after[0] != ':' || !parse_id(after.substr(1)))) throw BadInput(bad);
  } else {
    // With no colon, rfind gives npos and substr takes the whole authority. "clinic:8080" splits
    // into "clinic" and "8080"; a colon with nothing readable after it is refused.
    size_t colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string::npos && !parse_id(authority.substr(colon + 1))) throw BadInput(bad);
  }
  if (host.empty()) throw BadInput(bad);
  // Covers the whole address including its path, since trim only dealt with the ends.
  for (unsigned char ch : u)
    if (ch <= 0x20 || ch == 0x7f) throw BadInput(bad);
  if (scheme == "http" && !loopback_or_private(host))
    throw BadInput("patient data must travel encrypted: use https:// (http is allowed only inside the clinic LAN)");
  return u;
}

// Counts rows, not edits: a row holds one seq, so three changes to it since the last push count
// once. With a cursor of 40 and rows at 38, 41 and 45 the answer is 2.
int64_t pending_count(Conn& c) {
  int64_t cur = sync_state_get(c, "push_cursor"), n = 0;
  for (const auto& st : synced_tables()) {
    if (!c.table_exists(st.name)) continue;
    Json v = c.scalar("SELECT COUNT(*) FROM " + quote_ident(st.name) + " WHERE seq > ?", {cur});
    n += v.is_number_integer() ? v.get<int64_t>() : 0;
  }
  return n;
}

// A setting that is absent or that parse_id cannot read gives def, so callers need no error path.
int64_t setting_int(Conn& c, const char* k, int64_t def) {
  auto v = parse_id(trim(get_setting(c, k)));
  return v ? *v : def;
}

Json status_record(Core& core, Conn& c) {
  std::string url = get_setting(c, "sync_url");
  std::string pin = get_setting(c, "sync_pin");
  Json stats = Json::object();
  try {
    std::string s = get_setting(c, "sync_last_stats");
    if (!s.empty()) stats = parse_json(s);
  } catch (const std::exception&) {
  }
  Json keys = c.scalar("SELECT COUNT(*) FROM sync_keys WHERE revoked_at IS NULL");
  // Any one of these is enough. A hub address counts only without a pin, because a pin marks a
  // computer joined to a main computer of the clinic.
  bool online = core.cfg.trust_proxy || !core.cfg.setup_token.empty() || core.cfg.online ||
                (!url.empty() && pin.empty()) || get_setting(c, "booking_enabled") == "1";
  return Json{{"url", url},
              {"has_key", !get_setting(c, "sync_key").empty()},
              {"enabled", get_setting(c, "sync_enabled", "0") == "1"},
              {"interval", std::clamp<int64_t>(setting_int(c, "sync_interval", 60), 15, 3600)},
              {"last_ok", setting_int(c, "sync_last_ok", 0)},
              {"last_try", setting_int(c, "sync_last_try", 0)},
              {"last_error", get_setting(c, "sync_last_error")},
              {"last_stats", stats},
              {"pending", pending_count(c)},
              {"hub_keys", keys},
              {"online_ui", online}};
}

// Without sync.admin the caller gets a reduced record that leaves out the hub address, the
// interval and the last statistics.
Json status_for(Core& core, Conn& c, const Json& user) {
  Json s = status_record(core, c);
  if (has_perm(user, "sync.admin")) return s;
  Json out = Json::object();
  for (const char* k : {"enabled", "last_ok", "last_error", "pending", "hub_keys", "online_ui"}) out[k] = s[k];
  return out;
}

// A computer that joined a clinic main computer syncs with it through a pin.
bool joined_main_computer(Conn& c) { return !get_setting(c, "sync_pin").empty(); }

void put_config(Core& core, H& h, Conn& c, const Json& user, const Json& body) {
  std::string url = check_url(text_arg(body, "url", ""));
  auto key = opt_text_arg(body, "key");
  c.begin_immediate();
  // Cursors are positions relative to one hub, so a different address starts both from 0:
  // everything is offered again and everything is pulled again. The comparison has to come before
  // the new address is stored.
  if (url != get_setting(c, "sync_url")) {
    set_setting(c, "sync_pin", "");
    sync_state_set(c, "push_cursor", 0);
    sync_state_set(c, "pull_cursor", 0);
  }
  set_setting(c, "sync_url", url);
  // A missing or blank key keeps the stored one, so the other settings can be saved without
  // entering it again. It is stored encrypted and run_pass decrypts it.
  if (key && !trim(*key).empty()) set_setting(c, "sync_key", enc_field(core.cfg, trim(*key)));
  set_setting(c, "sync_enabled", flag_arg(body, "enabled") ? "1" : "0");
  if (body.contains("interval")) {
    try {
      double v = num(body["interval"], "interval", 60);
      // Clamped first, then cut to whole seconds: 5 becomes 15, 90.7 becomes 90 and 9000 becomes
      // 3600.
      int64_t iv = static_cast<int64_t>(std::clamp(v, 15.0, 3600.0));
      set_setting(c, "sync_interval", std::to_string(iv));
    } catch (const BadInput&) {
      // an unreadable interval leaves the stored one
    }
  }
  audit(c, &user, "sync_config", "sync", "", url);
  c.commit();
  // Follows the commit, because the worker reads the settings through its own connection and would
  // otherwise still find the old ones.
  runtime(core)->wake_up();
  h.send_json(200, Json{{"ok", true}, {"sync", status_record(core, c)}});
}

// 32 random bytes make 44 Base64 characters; without the one padding sign and with the 4-character
// prefix the key is 47 long. The swapped characters leave it in the URL alphabet.
std::string new_key() {
  std::string b = b64encode(random_bytes(32));
  for (char& ch : b) {
    if (ch == '+') ch = '-';
    else if (ch == '/') ch = '_';
  }
  while (!b.empty() && b.back() == '=') b.pop_back();
  return KEY_PREFIX + b;
}

// ---------------------------------------------------------------- hub side

struct KeyAuth {
  int64_t key_id = 0;
  // Empty for a key without a registered computer and for the owner's computer; hub_push, hub_pull
  // and hub_file then apply no user permissions.
  std::optional<Json> device_user;  // a staff computer's user
  std::optional<Json> user_any;     // the user the computer belongs to, owner included
};

// The key of the request, or answers 401 and gives nullopt.
std::optional<KeyAuth> key_auth(H& h, Conn& c) {
  const std::string* k = h.header("x-sync-key");
  std::optional<Json> row;
  if (k && !k->empty()) row = c.one("SELECT id FROM sync_keys WHERE key_hash=? AND revoked_at IS NULL", {key_hash(*k)});
  KeyAuth a;
  if (row) {
    a.key_id = (*row)["id"].get<int64_t>();
    // computers registered on the clinic network hold their own key
    if (c.table_exists("clinic_devices")) {
      // The newest registration of the key decides. The LEFT JOIN matters: a computer whose user
      // row is gone still yields a row, with uid_ null, and is refused below; an inner join would
      // find nothing and treat the key as unregistered, with no permission limits.
      auto d = c.one("SELECT d.id, d.revoked_at, u.id AS uid_, u.active, u.deleted_at FROM clinic_devices d "
                     "LEFT JOIN users u ON u.id = d.user_id WHERE d.sync_key_id=? ORDER BY d.id DESC LIMIT 1",
                     {a.key_id});
      if (d) {
        bool allowed = (*d)["revoked_at"].is_null() && (*d)["uid_"].is_number_integer() && (*d)["active"] == 1 &&
                       (*d)["deleted_at"].is_null();
        if (!allowed) row.reset();
        else {
          c.exec("UPDATE clinic_devices SET last_seen=? WHERE id=?", {now_ts(), (*d)["id"]});
          auto u = c.one("SELECT * FROM users WHERE id=?", {(*d)["uid_"]});
          a.user_any = u;
          if (u && (*u)["role"] != "owner") a.device_user = u;
        }
      }
    }
  }
  if (!row) {
    h.send_error(401, "invalid or revoked sync key");
    return std::nullopt;
  }
  c.exec("UPDATE sync_keys SET last_seen=? WHERE id=?", {now_ts(), a.key_id});
  c.commit();  // seen, whatever the request then meets
  return a;
}

void hub_push(Core& core, H& h, Conn& c, const KeyAuth& a, const Json& body) {
  if (!body.contains("rows") || !body["rows"].is_array()) throw BadInput("rows must be a list of objects");
  auto rt = runtime(core);
  ApplyStats s;
  {
    // Waits for a running pass of this server to finish, so two sources of rows are never applied
    // at once.
    std::lock_guard<std::timed_mutex> lk(rt->lock);
    c.begin_immediate();
    std::optional<int64_t> dev;
    if (a.device_user) dev = (*a.device_user)["id"].get<int64_t>();
    if (dev) c.exec_script("SAVEPOINT sync_push");
    s = apply_changes(core.cfg, c, body["rows"], true, dev);
    if (dev) {
      // ROLLBACK TO undoes the rows but leaves the savepoint and the outer transaction open.
      // Whatever hold_pushed_change then writes through this connection comes after the undo and
      // is kept by the release and commit. One rejected row among 50 therefore leaves none of them
      // applied.
      if (s.rejected || s.errors) {
        // a staff computer's push is all or nothing
        c.exec_script("ROLLBACK TO sync_push");
        // Keeps the answer true to the database after the undo and prevents the "sync" broadcast
        // below.
        s.applied = 0;
        if (core.hold_pushed_change)
          for (const auto& held : s.held) core.hold_pushed_change(c, *a.device_user, held, held["reason"]);
      }
      c.exec_script("RELEASE sync_push");
    }
    c.commit();
  }
  std::set<std::string> pushed_att;
  for (const auto& r : body["rows"])
    if (r.is_object() && r.value("t", Json()) == "attachments" && r.contains("uid") && r["uid"].is_string())
      pushed_att.insert(r["uid"].get<std::string>());
  Json need = Json::array();
  // Only attachments named in this push are asked for; the sender answers each with a POST to the
  // file route.
  if (!pushed_att.empty())
    for (const auto& u : attachments_missing_files(core.cfg, c, &pushed_att)) need.push_back(u);
  if (s.applied) core.sse_broadcast("sync", Json{{"applied", s.applied}});
  h.send_json(200, Json{{"ok", true}, {"stats", s.json()}, {"need_files", need}, {"refused", s.refused}});
}

void hub_pull(Core& core, H& h, Conn& c, const KeyAuth& a, const QueryMap& query) {
  int64_t since = 0;
  auto it = query.find("since");
  if (it != query.end() && !it->second.empty() && !it->second.front().empty()) {
    auto v = parse_id(it->second.front());
    if (!v) throw BadInput("since must be a whole number");
    since = *v;
  }
  const Json* dev = a.device_user ? &*a.device_user : nullptr;
  if (dev) {
    // a user who gained a permission gets again what the old filter held back
    Json perms = perm_list(user_perms(dev));
    std::string seen = value_text(c.scalar("SELECT perms_seen FROM sync_keys WHERE id=?", {a.key_id}));
    if (!seen.empty()) {
      // If the stored list cannot be parsed, the set stays empty or partial, so current
      // permissions look new and the export starts again from 0: rows are sent twice rather than
      // left out.
      PermSet old;
      try {
        for (const auto& p : parse_json(seen)) old.insert(p.get<std::string>());
      } catch (const std::exception&) {
      }
      for (const auto& p : perms)
        if (!old.count(p.get<std::string>())) since = 0;
    }
    // Stored with this request, so the following pages of a restarted export continue from their
    // own since instead of starting over. With "a" seen before and "a" and "b" held now, only the
    // first request restarts; losing a permission never does.
    c.exec("UPDATE sync_keys SET perms_seen=? WHERE id=?", {dump(perms), a.key_id});
  }
  c.commit();
  ExportBatch b = export_changes(core.cfg, c, since, dev, SYNC_BATCH_ROWS);
  Json out{{"ok", true}, {"rows", std::move(b.rows)}, {"max_seq", b.max_seq}, {"more", b.more},
           {"server_time", now_ts()}};
  if (a.user_any) out["device_user_uid"] = (*a.user_any)["uid"];
  h.send_json(200, out);
}

void hub_file(Core& core, H& h, Conn& c, const KeyAuth& a, const std::string& method, const QueryMap& query,
              const Json& body) {
  const Json* dev = a.device_user ? &*a.device_user : nullptr;
  if (method == "GET") {
    // Reading a file needs either permission, while storing one below needs attachments.write. A
    // key without a restricted user skips both checks.
    if (dev && !has_perm(*dev, "clinical.read") && !has_perm(*dev, "attachments.write"))
      return h.send_error(403, "attachment access required");
    auto it = query.find("uid");
    std::string uid = it != query.end() && !it->second.empty() ? it->second.front() : "";
    auto bytes = uid.empty() ? std::nullopt : file_bytes(core.cfg, c, uid);
    if (!bytes) return h.send_error(404, "file not found");
    c.commit();
    return h.send_json(200, Json{{"ok", true}, {"data", b64encode(*bytes)}});
  }
  if (dev && !has_perm(*dev, "attachments.write")) return h.send_error(403, "attachment permission required");
  std::string uid = text_arg(body, "uid", "");
  auto bytes = b64decode(text_arg(body, "data", ""));
  if (!bytes) throw BadInput("bad file data");
  // The limit applies to the decoded bytes; the Base64 text in the body is about a third longer.
  if (bytes->size() > MAX_ATTACHMENT) throw BadInput("file too large");
  c.begin_immediate();
  // A false result becomes a 404, which makes Hub::call throw on the sending computer and ends its
  // pass before the push cursor moves.
  bool ok = !uid.empty() && store_file(core.cfg, c, uid, *bytes);
  c.commit();
  h.send_json(ok ? 200 : 404, Json{{"ok", ok}});
}

// A row function of the hub's device routes: the device's key decides,
// never a login.
template <typename F>
RouteFn keyed(F f) {
  return [f](H& h, Conn& c, const ApiCall& call) {
    auto a = key_auth(h, c);
    // Without a value key_auth has already sent the 401, so nothing more may be answered here.
    if (a) f(h, c, call, *a);
  };
}

void keys_list(H& h, Conn& c, const ApiCall&) {
  h.send_json(200, Json{{"keys", c.query("SELECT id, name, created_at, last_seen, revoked_at FROM sync_keys "
                                         "ORDER BY id DESC")}});
}

void key_create(H& h, Conn& c, const ApiCall& call) {
  std::string name = cp_cut(trim(text_arg(call.body, "name", "")), 60);
  if (name.empty()) name = "clinic";
  std::string key = new_key();
  c.begin_immediate();
  c.exec("INSERT INTO sync_keys (name, key_hash, created_at) VALUES (?, ?, ?)", {name, key_hash(key), now_ts()});
  int64_t id = c.last_id();
  audit(c, &call.user, "sync_key_create", "sync_keys", id, name);
  c.commit();
  // The plain key appears in this answer alone; the table holds just its hash, so a lost key has
  // to be replaced by a new one.
  h.send_json(200, Json{{"ok", true}, {"id", id}, {"key", key}});
}

void key_revoke(H& h, Conn& c, const ApiCall& call) {
  auto id = parse_id(call.seg(1));
  c.begin_immediate();
  if (!id || c.scalar("SELECT 1 FROM sync_keys WHERE id=?", {*id}).is_null())
    return h.send_error(404, "key not found");
  // COALESCE keeps the time of the first revocation when the call is repeated.
  c.exec("UPDATE sync_keys SET revoked_at=COALESCE(revoked_at, ?) WHERE id=?", {now_ts(), *id});
  audit(c, &call.user, "sync_key_revoke", "sync_keys", *id);
  c.commit();
  h.send_json(200, Json{{"ok", true}});
}

}  // namespace

Json sync_once(Core& core) { return run_pass(*runtime(core)); }

void init_sync(Core& core) {
  auto rt = runtime(core);
  std::weak_ptr<SyncRuntime> weak = rt;
  // The hook holds a weak pointer so that it does not itself keep the runtime alive. After it has
  // run, the worker wakes, sees stopped and returns, and no broadcast can reach the Core's event
  // hub through this runtime.
  core.stop_hooks.push_back([weak, &core] {
    auto r = weak.lock();
    if (!r) return;
    {
      std::lock_guard<std::timed_mutex> lk(r->lock);  // a running pass ends first
      std::lock_guard<std::mutex> g(r->mu);
      r->stopped = true;
      r->events = nullptr;
    }
    r->cv.notify_all();
    std::lock_guard<std::mutex> g(g_rt_mu);
    g_rt.erase(&core);
  });
  // Wrapped in keyed like the real routes, so a caller with an invalid key gets 401 before
  // learning that the method is not allowed.
  auto refused = [](H& h, Conn&, const ApiCall&, const KeyAuth&) { h.send_error(405, "method not allowed"); };
  auto file = [&core](H& h, Conn& c, const ApiCall& call, const KeyAuth& a) {
    hub_file(core, h, c, a, call.method, call.query, call.body);
  };
  // Every body under /api/sync takes the large limit.
  core.add_routes({"sync",
                   Miss::refuse,
                   {
                       {"POST", "push", kPublic, BodyClass::big,
                        keyed([&core](H& h, Conn& c, const ApiCall& call, const KeyAuth& a) {
                          hub_push(core, h, c, a, call.body);
                        })},
                       {"GET", "pull", kPublic, BodyClass::none,
                        keyed([&core](H& h, Conn& c, const ApiCall& call, const KeyAuth& a) {
                          hub_pull(core, h, c, a, call.query);
                        })},
                       {"GET", "file", kPublic, BodyClass::none, keyed(file)},
                       {"POST", "file", kPublic, BodyClass::big, keyed(file)},
                       {"*", "push", kPublic, BodyClass::big, keyed(refused)},
                       {"*", "pull", kPublic, BodyClass::big, keyed(refused)},
                       {"*", "file", kPublic, BodyClass::big, keyed(refused)},
                       {"GET", "status", kSignedIn, BodyClass::none,
                        [&core](H& h, Conn& c, const ApiCall& call) {
                          h.send_json(200, Json{{"sync", status_for(core, c, call.user)}});
                        }},
                       // A staff computer joined to a main one lets any user ask for a pass.
                       {"POST", "now", kSignedIn, BodyClass::big,
                        [&core](H& h, Conn& c, const ApiCall& call) {
                          if (!joined_main_computer(c) &&
                              !(h.core.has_perm && h.core.has_perm(call.user, "sync.admin")))
                            return h.send_error(403, "permission denied: sync.admin");
                          // Runs on the request's own thread, so the caller waits for the whole
                          // pass. Every result that is not ok gives 502, including a pass that is
                          // already running.
                          Json r = run_pass(*runtime(core));
                          h.send_json(r["ok"] == true ? 200 : 502, r);
                        }},
                       {"PUT", "config", "sync.admin", BodyClass::big,
                        [&core](H& h, Conn& c, const ApiCall& call) { put_config(core, h, c, call.user, call.body); }},
                       {"GET", "keys", "sync.admin", BodyClass::none, keys_list},
                       {"POST", "keys", "sync.admin", BodyClass::big, key_create},
                       {"DELETE", "keys/:id", "sync.admin", BodyClass::none, key_revoke},
                       {"*", "*", kPublic, BodyClass::big, nullptr, {404, "unknown sync endpoint"}},
                   }});
}

void start_sync_loop(Core& core) {
  std::shared_ptr<SyncRuntime> rt = runtime(core);
  std::thread([rt] {
    for (;;) {
      int64_t wait = 60;
      try {
        bool enabled;
        {
          // The inner scope closes this connection before run_pass opens its own and before the
          // long wait.
          Conn c(rt->cfg.db_path);
          enabled = get_setting(c, "sync_enabled", "0") == "1";
          wait = std::clamp<int64_t>(setting_int(c, "sync_interval", 60), 15, 3600);
        }
        if (enabled) {
          Json r = run_pass(*rt);
          // After a failure the next try comes in 60 seconds whatever the setting: sooner than an
          // interval of 3600, later than one of 15.
          if (r["ok"] != true) wait = 60;
        }
      } catch (...) {
        // An exception leaving the thread function would end the whole process, so it is logged
        // and the loop goes on.
        log_error(rt->cfg.log_dir, new_incident_id(), "WORKER", "sync_loop", std::current_exception());
        wait = 60;
      }
      std::unique_lock<std::mutex> lk(rt->mu);
      // A wake-up that arrived during the pass is still set here, so the wait returns at once and
      // new settings take effect without delay. The flag is cleared only afterwards, under the
      // same mutex.
      rt->cv.wait_for(lk, std::chrono::seconds(std::max<int64_t>(15, wait)), [&] { return rt->wake || rt->stopped; });
      if (rt->stopped) return;
      rt->wake = false;
    }
  }).detach();
}

}  // namespace odx
