// The request handler H: guards, framing, body limits, static files, health,
// live events and the hand-over of API requests to their owners.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/core.hpp"
#include "core/fields.hpp"
#include "core/http_parse.hpp"
#include "core/netio.hpp"
#include "core/router.hpp"

namespace odx {

class H {
 public:
  H(Core& core, Request& req, Stream& io, std::string& inbuf)
      : core(core), req(req), io_(io), inbuf_(inbuf) {}

  Core& core;
  Request& req;
  std::optional<Json> user;  // set by require()
  std::string raw_body;      // exact bytes of the request body
  // The body of a route that takes files larger than any body limit (a
  // backup being restored): streamed to this temporary file instead of
  // raw_body, and removed once the request is answered.
  std::string body_file;
  bool close_connection = false;
  std::string method, path;
  QueryMap query;

  // Runs one request: every method the server speaks (GET, POST, PUT, DELETE).
  void handle();

  // Status line, the JSON headers and the body in a single socket write.
  void send_json(int status, const Json& obj);
  // A JSON body already serialised in pieces (large lists), sent with the
  // JSON headers in one gathered write.
  void send_json_parts(int status, const std::vector<std::string_view>& body);
  // {"error": msg}
  void send_error(int status, const std::string& msg);
  // A file's bytes as the body, read and sent a piece at a time.
  void send_file(int status, const std::string& content_type, const std::string& path,
                 const std::string& extra = "");
  // Any other reply, also in one write. extra holds complete header lines.
  void send_bytes(int status, const std::string& content_type, const std::string& body,
                  const std::string& extra = "");
  bool answered() const { return answered_; }

  // The body as a JSON object ({} when there is none).
  Json read_json();
  std::string client_ip() const;
  // The socket's peer address, whatever any header says: the one answer to
  // "is this request from the server computer itself".
  std::string peer_ip() const;
  const std::string* header(std::string_view lname) const { return req.header(lname); }
  // The bearer token of the Authorization header ("" when absent).
  std::string bearer_token() const;

  // The logged-in user holding perm (any user when perm is empty); otherwise
  // answers 401 "login required" or 403 "permission denied: <perm>" and
  // gives nullopt, and the caller simply returns.
  std::optional<Json> require(Conn& c, const std::string& perm = "");

 private:
  void route();
  bool read_body(size_t len);
  bool read_body_to_file(uint64_t len);
  void dispatch();
  void api(Conn& c);
  void serve_static(const std::string& path);
  void serve_sse();
  void event_ticket(Conn& c);
  void fail_500(std::exception_ptr e);

  Stream& io_;
  std::string& inbuf_;
  bool answered_ = false;
  std::vector<std::string> parts_;  // path segments
  ApiTarget target_;                // what answers the request, once known
};

// A row function for a record named by the shape's first segment: 404 with
// missing unless the segment is all digits, else f(h, c, call, id).
template <typename F>
RouteFn by_id(const char* missing, F f) {
  return [missing, f](H& h, Conn& c, const ApiCall& call) {
    auto id = parse_id(call.seg(0));
    if (!id) return h.send_error(404, missing);
    f(h, c, call, *id);
  };
}

}  // namespace odx
