/*
 * Takes one request from its target line to its reply. handle() splits the target and calls
 * route(), which checks origin and framing, resolves the API target, enforces the body limit and
 * reads the body; dispatch() then picks static files, the event stream or api(). Exceptions travel
 * back to handle(), which turns them into a 400, a 500 or a closed connection. Two flags are
 * shared on the way: answered_ prevents a second reply, and close_connection is set where unread
 * body bytes or a broken write leave the connection unfit for another request.
 */
#include "core/handler.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/errlog.hpp"
#include "core/errors.hpp"
#include "core/router.hpp"
#include "core/text.hpp"
#include "platform/system.hpp"

namespace fs = std::filesystem;

namespace odx {

namespace {

// Pasted straight into a reply head, so each line must end in CRLF.
const char kSecurityHeaders[] =
    "X-Content-Type-Options: nosniff\r\n"
    "X-Frame-Options: DENY\r\n"
    "Referrer-Policy: no-referrer\r\n";

// Sent with static .html files only. Scripts must come from this server and inline event
// attributes are refused, so page code belongs in .js files; inline styles are allowed.
const char kCsp[] =
    "Content-Security-Policy: default-src 'self'; script-src 'self'; script-src-attr 'none'; "
    "object-src 'none'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "connect-src 'self'; frame-ancestors 'none'; base-uri 'self'; form-action 'self'\r\n";

bool starts_with(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

// The name part of a Host header: lower case, no port, no IPv6 brackets;
// "" when it cannot be read.
std::string host_name(const std::string& h) {
  // "[::1]:8080" has its closing bracket at index 4, leaves ":8080" as the rest and gives "::1";
  // "LocalHost:8080" takes the unbracketed path below and gives "localhost".
  std::string l = ascii_lower(h);
  if (!l.empty() && l[0] == '[') {
    size_t close = l.find(']');
    if (close == std::string::npos) return "";
    std::string rest = l.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return "";
    return l.substr(1, close - 1);
  }
  if (l.find('[') != std::string::npos || l.find(']') != std::string::npos) return "";
  return l.substr(0, l.find(':'));
}

// Whether an Origin names exactly the host the request was sent to.
bool origin_matches(const std::string& origin, const std::string& first_host) {
  size_t sep = origin.find("://");
  if (sep == std::string::npos) return false;
  std::string scheme = ascii_lower(origin.substr(0, sep));
  if (scheme != "http" && scheme != "https") return false;
  std::string rest = origin.substr(sep + 3);
  std::string netloc = rest.substr(0, rest.find_first_of("/?#"));
  if (!netloc.empty() && netloc[0] == '[' && netloc.find(']') == std::string::npos) return false;
  return ascii_lower(netloc) == ascii_lower(first_host);
}

// Static replies carry nosniff, so a script or stylesheet whose extension is not listed here goes
// out as octet-stream and the browser will not use it. Expects ext in lower case with its dot.
const char* content_type_for(const std::string& ext) {
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript";
  if (ext == ".css") return "text/css";
  if (ext == ".png") return "image/png";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".webmanifest") return "application/manifest+json";
  return "application/octet-stream";
}

}  // namespace

// extra must be whole header lines, each ended by CRLF, because the blank line that closes the
// head follows directly. Head and body go out in a single write.
void H::send_bytes(int status, const std::string& content_type, const std::string& body,
                   const std::string& extra) {
  std::string out;
  out.reserve(200 + extra.size() + body.size());
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += reason_phrase(status);
  out += "\r\nContent-Type: ";
  out += content_type;
  out += "\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\n";
  out += extra;
  if (close_connection) out += "Connection: close\r\n";
  out += "\r\n";
  out += body;
  // Set before the write: once some bytes may have left, an error reply would land in the middle
  // of this one.
  answered_ = true;
  if (!io_.write_all(out)) throw ClientGone();
}

void H::send_json(int status, const Json& obj) {
  send_bytes(status, "application/json; charset=utf-8", dump(obj),
             std::string("Cache-Control: no-store\r\n") + kSecurityHeaders);
}

// Sends a body held in pieces without joining them. Content-Length is their sum, so pieces of 10,
// 0 and 5 bytes announce 15. The viewed memory must stay valid until the call returns.
void H::send_json_parts(int status, const std::vector<std::string_view>& body) {
  size_t len = 0;
  for (auto p : body) len += p.size();
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) +
                     "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                     std::to_string(len) + "\r\nCache-Control: no-store\r\n" + kSecurityHeaders +
                     (close_connection ? "Connection: close\r\n" : "") + "\r\n";
  std::vector<std::string_view> parts;
  parts.reserve(body.size() + 1);
  parts.push_back(head);
  parts.insert(parts.end(), body.begin(), body.end());
  answered_ = true;
  if (!io_.write_parts(parts)) throw ClientGone();
}

void H::send_file(int status, const std::string& content_type, const std::string& path,
                  const std::string& extra) {
  // Opened at the end so that tellg() gives the size. This comes before answered_ is set, so a
  // file that cannot be opened still ends in a proper 500 reply.
  std::ifstream f(platform::fs_path(path), std::ios::binary | std::ios::ate);
  if (!f) throw std::runtime_error("cannot read " + path);
  uint64_t size = static_cast<uint64_t>(f.tellg());
  f.seekg(0);
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) +
                     "\r\nContent-Type: " + content_type + "\r\nContent-Length: " + std::to_string(size) +
                     "\r\nCache-Control: no-store\r\n" + kSecurityHeaders + extra +
                     (close_connection ? "Connection: close\r\n" : "") + "\r\n";
  answered_ = true;
  if (!io_.write_all(head)) throw ClientGone();
  // The file passes through a 1 MiB buffer rather than being loaded whole: 2.5 MiB takes two full
  // rounds and one half round. Only the size measured at opening is sent, even if the file grows
  // meanwhile.
  std::string buf(1 << 20, '\0');
  for (uint64_t left = size; left > 0;) {
    f.read(buf.data(), static_cast<std::streamsize>(std::min<uint64_t>(left, buf.size())));
    size_t n = static_cast<size_t>(f.gcount());
    if (n == 0) {  // the file shrank under us: the reply cannot be completed
      close_connection = true;
      throw ClientGone();
    }
    if (!io_.write_all(buf.data(), n)) throw ClientGone();
    left -= n;
  }
}

void H::send_error(int status, const std::string& msg) {
  Json e = Json::object();
  e["error"] = msg;
  send_json(status, e);
}

// An empty body counts as {}, so a POST without parameters needs no body. The BadInput thrown here
// becomes a 400 in handle(); a syntax error gets a fixed text, other refusals carry the parser's
// reason.
Json H::read_json() {
  if (raw_body.empty()) return Json::object();
  Json v;
  try {
    v = parse_json(raw_body);
  } catch (const JsonRefused& e) {
    if (e.kind == JsonRefused::syntax) throw BadInput("request body must be a valid JSON object");
    throw BadInput(std::string("request body refused: ") + e.what());
  }
  if (!v.is_object()) throw BadInput("request body must be a JSON object");
  return v;
}

std::string H::client_ip() const {
  if (core.cfg.trust_proxy) {
    if (const std::string* xff = req.header("x-forwarded-for")) {
      // Each proxy appends the address it saw, so only the last entry comes from the nearest
      // proxy; earlier ones may be whatever the client wrote. "a, b" gives "b", and a blank last
      // entry falls back to the socket's peer.
      size_t comma = xff->rfind(',');
      std::string last = trim(comma == std::string::npos ? *xff : xff->substr(comma + 1));
      if (!last.empty()) return last;
    }
  }
  return io_.peer_ip();
}

std::string H::peer_ip() const { return io_.peer_ip(); }

std::string H::bearer_token() const {
  const std::string* a = req.header("authorization");
  if (!a) return "";
  std::string t = *a;
  // Removes every "Bearer ", searching from the start after each cut, so "Bearer Bearer abc"
  // becomes "abc". A header without that word is taken whole as the token.
  for (size_t p; (p = t.find("Bearer ")) != std::string::npos;) t.erase(p, 7);
  return trim(t);
}

// On refusal the 401 or 403 has already been sent, so a caller that gets nullopt must simply
// return. An empty perm asks only for a valid session; a named one is refused when no has_perm
// hook is set. The user member is set only after both checks pass.
std::optional<Json> H::require(Conn& c, const std::string& perm) {
  std::optional<Json> u;
  std::string token = bearer_token();
  if (core.authenticate && !token.empty()) u = core.authenticate(c, token);
  if (!u) {
    send_error(401, "login required");
    return std::nullopt;
  }
  if (!perm.empty() && !(core.has_perm && core.has_perm(*u, perm))) {
    send_error(403, "permission denied: " + perm);
    return std::nullopt;
  }
  user = u;
  return u;
}

void H::handle() {
  method = req.method;
  std::string qs;
  split_target(req.target, path, qs);
  query = parse_query(qs);
  if (method != "GET" && method != "POST" && method != "PUT" && method != "DELETE") {
    // The body, if there is one, has not been read, so its bytes would be taken for the next
    // request.
    close_connection = true;
    send_error(501, "unsupported method (" + method + ")");
    return;
  }
  // Deletes the uploaded body file on every way out of handle() below, exceptions included. It
  // holds a reference, so it sees the name that read_body_to_file() sets later; an empty name
  // means there is nothing to delete, and a failed removal is ignored.
  struct DropBodyFile {
    std::string& path;
    ~DropBodyFile() {
      if (path.empty()) return;
      std::error_code ec;
      fs::remove(platform::fs_path(path), ec);
      path.clear();
    }
  } drop_body_file{body_file};
  try {
    route();
  } catch (const ClientGone&) {
    close_connection = true;
  } catch (const BadInput& e) {
    // Sending can itself throw ClientGone, and the sibling catch clauses do not cover code inside
    // a handler, hence the inner try.
    try {
      if (!answered_) send_error(400, e.what());
    } catch (...) {
      close_connection = true;
    }
  } catch (...) {
    fail_500(std::current_exception());
  }
}

// Logs first, so the entry is attempted even when the reply cannot be delivered. The client gets
// only the incident id, which leads to the details in the log.
void H::fail_500(std::exception_ptr e) {
  std::string incident = new_incident_id();
  log_error(core.cfg.log_dir, incident, method, path, e);
  try {
    if (!answered_) send_error(500, "server error (incident " + incident + ")");
  } catch (...) {
    close_connection = true;
  }
}

bool H::read_body_to_file(uint64_t len) {
  fs::path dir = platform::fs_path(core.cfg.data_dir) / "tmp";
  std::error_code ec;
  // The error code is not looked at: if the folder is missing, opening the file below fails and
  // throws.
  fs::create_directories(dir, ec);
  // Named before the file is opened, so handle() also removes a partly written upload.
  body_file = platform::utf8_path(dir / ("upload-" + random_hex(8) + ".part"));
  std::ofstream out(platform::fs_path(body_file), std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot create " + body_file);
  // Body bytes that arrived along with the head are used first, but never more than len, as the
  // rest belongs to the next request. With len 100000 and 1500 bytes buffered, 98500 remain to be
  // read in chunks of at most 65536.
  uint64_t have = std::min<uint64_t>(len, inbuf_.size());
  out.write(inbuf_.data(), static_cast<std::streamsize>(have));
  inbuf_.erase(0, static_cast<size_t>(have));
  std::string buf(1 << 16, '\0');
  while (have < len) {
    long n = io_.read_some(buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), len - have)));
    if (n <= 0) return false;
    out.write(buf.data(), n);
    have += static_cast<uint64_t>(n);
  }
  // Closing flushes the stream's buffer, so a late write error, such as a full disk, shows up in
  // the test that follows.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + body_file);
  return true;
}

// Holds the body in memory and reserves all of len up front, so the caller must have checked the
// limit. Like read_body_to_file(), it drains inbuf_ first and returns false when the client stops
// before len bytes.
bool H::read_body(size_t len) {
  raw_body.clear();
  if (len == 0) return true;
  raw_body.reserve(len);
  size_t take = std::min(len, inbuf_.size());
  raw_body.append(inbuf_, 0, take);
  inbuf_.erase(0, take);
  char buf[65536];
  while (raw_body.size() < len) {
    long n = io_.read_some(buf, std::min(sizeof buf, len - raw_body.size()));
    if (n <= 0) return false;
    raw_body.append(buf, static_cast<size_t>(n));
  }
  return true;
}

void H::route() {
  // 1. Local-origin guard: a page from another site must not drive a local server.
  if (core.listen_address == "127.0.0.1" || core.listen_address == "::1") {
    // Exactly one Host header is required; none or several give an empty name, which fails the
    // test below. The name is checked besides Origin because a foreign domain that resolves to
    // this machine still shows its own name in Host.
    std::vector<const std::string*> hosts;
    for (const auto& h : req.headers)
      if (h.first == "host") hosts.push_back(&h.second);
    std::string name = hosts.size() == 1 ? host_name(*hosts[0]) : "";
    const std::string* origin = req.header("origin");
    // Browsers leave Origin out of many ordinary requests, such as opening a page, so a missing
    // one is accepted.
    bool origin_ok = !origin || origin->empty() ||
                     origin_matches(*origin, hosts.empty() ? std::string() : *hosts[0]);
    if ((name != "127.0.0.1" && name != "localhost" && name != "::1") || !origin_ok) {
      close_connection = true;
      send_error(403, "local origin required");
      return;
    }
  }
  // 2. Framing: only one plain Content-Length is accepted.
  size_t ncl = req.header_count("content-length");
  const std::string* cl = req.header("content-length");
  // Bodies are measured by Content-Length alone. With chunked coding or two lengths the end of the
  // body would be in doubt, and leftover bytes could be read as another request.
  if (req.header_count("transfer-encoding") > 0 || ncl > 1 || (cl && !all_digits(*cl))) {
    close_connection = true;
    send_error(400, "bad request framing");
    return;
  }
  // 3. An API path that names no route is answered before its body is read:
  // nobody's body is held or parsed for a route that does not exist.
  parts_ = path_segments(path);
  target_ = find_api_target(core, method, path, parts_);
  if (target_.kind == ApiTarget::unknown) {
    // A length of "0" or "000" means no body is waiting, so the connection can stay open; any
    // other length leaves unread bytes behind.
    if (cl && !(cl->find_first_not_of('0') == std::string::npos)) close_connection = true;
    send_error(404, "unknown endpoint");
    return;
  }
  // 4. Body limit, decided from the route before a byte of the body is read.
  size_t len = 0;
  if (cl || method == "POST" || method == "PUT") {
    if (cl) {
      // Leading zeros are cut before the digits are counted: "000123" becomes "123". Above 15
      // digits the length is set to SIZE_MAX instead of being parsed, since std::stoull throws on
      // a number too large for it.
      size_t nz = cl->find_first_not_of('0');
      std::string v = nz == std::string::npos ? "0" : cl->substr(nz);
      len = v.size() > 15 ? SIZE_MAX : std::stoull(v);  // beyond any limit either way
    }
    int64_t limit = target_.big_limit ? core.cfg.max_body_big : core.cfg.max_body;
    if (target_.body == BodyClass::file) {
      // A restore may exceed every memory-held limit: only a signed-in user
      // with the row's right may send one, and it goes to disk.
      {
        // The inner scope gives the database connection back before the upload starts, so a slow
        // client does not hold one.
        auto c = core.db();
        if (target_.route->perm != kPublic && !require(*c, target_.route->perm)) {
          // require() has already replied, and the body is still unread.
          close_connection = true;
          return;
        }
      }
      if (len > static_cast<uint64_t>(core.cfg.max_body_file)) {
        close_connection = true;
        send_error(413, "request body too large");
        return;
      }
      if (!read_body_to_file(len)) {
        close_connection = true;
        return;
      }
      req.body.clear();
      return dispatch();
    }
    if (len > static_cast<uint64_t>(limit)) {
      close_connection = true;
      send_error(413, "request body too large");
      return;
    }
    // A GET or DELETE with "Content-Length: 0" passes; only a real body is refused.
    if (len > 0 && method != "POST" && method != "PUT") {
      close_connection = true;
      send_error(400, "request body not supported for this method");
      return;
    }
  }
  if (!read_body(len)) {  // the client went away mid-body
    close_connection = true;
    return;
  }
  req.body.clear();
  dispatch();
}

void H::dispatch() {
  if (path == "/" || starts_with(path, "/static/")) return serve_static(path);
  if (path == "/book" || path == "/book/") return serve_static("/static/book.html");
  if (path == "/sw.js" || path == "/manifest.webmanifest" || path == "/favicon.ico")
    return serve_static("/static" + path);
  if (path == "/api/health") {
    Json r = Json::object();
    r["ok"] = true;
    r["app"] = APP_NAME;
    r["version"] = APP_VERSION;
    r["build"] = APP_BUILD;
    r["db"] = core.health().state;
    return send_json(200, r);
  }
  if (path == "/api/setup/state") {
    auto c = core.db();
    // Soft-deleted users are not counted, so setup is offered whenever no active account remains.
    Json n = c->scalar("SELECT COUNT(*) FROM users WHERE deleted_at IS NULL");
    Json r = Json::object();
    r["needs_setup"] = n.get<int64_t>() == 0;
    r["app"] = APP_NAME;
    r["version"] = APP_VERSION;
    return send_json(200, r);
  }
  // Placed before the lease below, because a stream may stay open for hours and takes its own
  // connections briefly.
  if (path == "/api/events") return serve_sse();
  // Everything else is an API request; other paths name nothing we serve.
  if (!starts_with(path, "/api/")) return send_error(404, "not found");
  // One connection serves the whole API call. It goes back to the pool on return, and a
  // transaction left uncommitted is rolled back then.
  auto c = core.db();
  api(*c);
}

void H::serve_static(const std::string& p) {
  // "/static/app.js" loses its first 8 characters and gives "app.js". "/static/" gives an empty
  // name, which ends in 404.
  std::string rel = p == "/" ? "index.html" : starts_with(p, "/static/") ? p.substr(8) : "";
  fs::path root = platform::fs_path(core.cfg.static_dir).lexically_normal();
  fs::path full = (root / rel).lexically_normal();
  const char sep = static_cast<char>(fs::path::preferred_separator);  // '\\' on Windows
  // Trailing separators are dropped so that exactly one can be added in the prefix test below.
  std::string root_s = platform::utf8_path(root);
  while (root_s.size() > 1 && root_s.back() == sep) root_s.pop_back();
  std::string full_s = platform::utf8_path(full);
  std::error_code ec;
  // After normalising, a path with ".." may point outside the root, and the prefix test refuses
  // it. The separator belongs to the prefix: with a root named "static", a sibling folder
  // "static2" would otherwise pass.
  if (rel.empty() || !starts_with(full_s, root_s + sep) || full_s.size() <= root_s.size() + 1 ||
      !fs::is_regular_file(full, ec))
    return send_error(404, "not found");
  std::ifstream f(full, std::ios::binary);
  if (!f) return send_error(404, "not found");
  std::string body((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::string ext = ascii_lower(platform::utf8_path(full.extension()));
  std::string extra = kSecurityHeaders;
  if (ext == ".html") extra += kCsp;
  send_bytes(200, content_type_for(ext), body, extra);
}

void H::serve_sse() {
  std::optional<Json> u;
  std::string token;
  {
    auto c = core.db();
    token = bearer_token();
    // A ticket is tried only when there is no Authorization header at all. take() removes it, so a
    // reconnecting browser needs a new one.
    if (token.empty() && req.header("authorization") == nullptr) {
      auto it = query.find("ticket");
      if (it != query.end()) token = core.tickets.take(it->second.front()).value_or("");
    }
    if (core.authenticate && !token.empty()) u = core.authenticate(*c, token);
  }
  if (!u) return send_error(401, "login required");
  close_connection = true;  // the stream holds the connection until the browser leaves
  // The head is written by hand here, so the flag has to be set by hand; after this, handle() will
  // not put an error reply into the stream.
  answered_ = true;
  // Subscribed before the hello frame: an event sent once the browser has
  // seen hello must reach it.
  auto q = core.events.subscribe();
  if (!io_.write_all(std::string("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                                 "Cache-Control: no-cache\r\nConnection: keep-alive\r\n\r\n"
                                 "data: {\"type\":\"hello\"}\n\n"))) {
    core.events.unsubscribe(q);
    return;
  }
  // The stream lives only as long as its session: before every frame, event
  // or heartbeat, the session is asked again, so a logout, a deactivation or
  // a deletion ends the stream at the latest one heartbeat later.
  auto session_alive = [&] {
    auto c = core.db();
    return static_cast<bool>(core.authenticate(*c, token));
  };
  // Any exception only ends the loop, so the unsubscribe after it is still reached; a queue left
  // in the hub would keep collecting events that nobody reads.
  try {
    for (;;) {
      // Waits for one event or until the heartbeat time is up. A frame starting with a colon is a
      // comment that browsers ignore; writing it also reveals a client that has left.
      std::optional<std::string> m = q->pop(core.sse_heartbeat_ms);
      if (!session_alive()) break;
      std::string frame = m ? "data: " + *m + "\n\n" : std::string(": heartbeat\n\n");
      if (!io_.write_all(frame)) break;
    }
  } catch (...) {
  }
  core.events.unsubscribe(q);
}

void H::event_ticket(Conn& c) {
  // Checked first, so a ticket is issued only for a token that has just been accepted; serve_sse()
  // later uses that token as if it had come in the header.
  if (!require(c)) return;
  Json r = Json::object();
  r["ticket"] = core.tickets.issue(bearer_token());
  send_json(200, r);
}

void H::api(Conn& c) {
  if (target_.kind == ApiTarget::none || target_.kind == ApiTarget::unknown) return send_error(404, "unknown endpoint");
  // Parsed before the approvals hook, which receives the body. Malformed JSON is therefore
  // answered with 400 before any permission check in this method.
  const Json body = (method == "POST" || method == "PUT") ? read_json() : Json::object();
  // True from the hook means the request has been dealt with, and nothing more may be sent.
  if (core.approvals && core.approvals(*this, c, method, path, body)) return;
  if (target_.kind == ApiTarget::ticket) return event_ticket(c);
  if (target_.kind == ApiTarget::refuse) return send_error(405, "method not allowed");
  const ApiRoute& r = *target_.route;
  // The permission comes before the fixed refusal of a row without a function, so a caller lacking
  // the right gets 401 or 403 rather than that message.
  if (r.perm != kPublic && !require(c, r.perm)) return;
  if (!r.fn) return send_error(r.refusal.status, r.refusal.message);
  static const Json kNobody;
  // The handler gets JSON null as the user when none has been recorded, so a public route must
  // cope with that.
  r.fn(*this, c, ApiCall{method, parts_, query, body, user ? *user : kNobody});
}

}  // namespace odx
