// The API router: which row of which component's route table answers a
// request, and with that the request's body class. Nothing else decides
// about a request by its path.
#pragma once
#include <string>
#include <vector>

#include "core/core.hpp"

namespace odx {

// The segments of a request path: split at "/" with the empty ones dropped,
// as routing sees them ("/api//payments/5/" -> api, payments, 5). Anything
// that decides about a request by its path must see it through this.
std::vector<std::string> path_segments(const std::string& path);
// The same segments joined behind a leading "/" ("/api/payments/5").
std::string normal_path(const std::vector<std::string>& segments);

// What answers a request.
struct ApiTarget {
  enum Kind {
    none,     // not an API route: the page, static files, health, set-up state, the event stream
    unknown,  // an API path no row takes: 404 "unknown endpoint" before its body is read
    refuse,   // a path of a known resource no row takes: 405 after the body
    ticket,   // the event-stream ticket, answered by the core itself
    row,      // the row below
  } kind = none;
  const ApiRoute* route = nullptr;
  BodyClass body = BodyClass::none;  // how the body is read (not for none and unknown)
  bool big_limit = false;            // the large body limit applies
};

// The row of tables that answers method on the path segments (parts[0] is
// "api", parts[1] the resource), or the Miss of the resource, or unknown.
ApiTarget match_route(const std::vector<RouteTable>& tables, const std::string& method,
                      const std::vector<std::string>& parts);

// The target of a request to path (its segments in parts), over the core's
// tables.
ApiTarget find_api_target(const Core& core, const std::string& method, const std::string& path,
                          const std::vector<std::string>& parts);

}  // namespace odx
