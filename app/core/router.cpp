#include "core/router.hpp"

#include <string_view>

namespace odx {

namespace {

bool starts_with(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

// The rank of a row's shape against the path segments after the resource:
// one entry per segment (a word 3, ":name" 2, taken by "*" 1) and a last one
// (1 for a shape without "*", 0 for one with it, so "x" ranks above "x/*"
// on the path "x"); empty when the shape does not match. Compared in order,
// a higher rank is the more specific shape.
std::vector<int> shape_rank(std::string_view shape, const std::vector<std::string>& parts) {
  std::vector<int> rank;
  size_t at = 2;  // parts[0] is "api", parts[1] the resource
  size_t pos = 0;
  while (pos < shape.size()) {
    size_t end = shape.find('/', pos);
    if (end == std::string_view::npos) end = shape.size();
    std::string_view word = shape.substr(pos, end - pos);
    pos = end + 1;
    if (word == "*") {
      for (; at < parts.size(); ++at) rank.push_back(1);
      rank.push_back(0);
      return rank;
    }
    if (at >= parts.size()) return {};
    if (word.empty() || word[0] != ':') {
      if (word != parts[at]) return {};
      rank.push_back(3);
    } else {
      rank.push_back(2);
    }
    ++at;
  }
  if (at != parts.size()) return {};
  rank.push_back(1);
  return rank;
}

}  // namespace

std::vector<std::string> path_segments(const std::string& path) {
  std::vector<std::string> out;
  for (size_t i = 0; i < path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string normal_path(const std::vector<std::string>& segments) {
  std::string out;
  for (const std::string& s : segments) {
    out += '/';
    out += s;
  }
  return out.empty() ? "/" : out;
}

ApiTarget match_route(const std::vector<RouteTable>& tables, const std::string& method,
                      const std::vector<std::string>& parts) {
  ApiTarget t;
  t.kind = ApiTarget::unknown;
  if (parts.size() < 2) return t;
  const std::string& resource = parts[1];
  const RouteTable* owner = nullptr;
  bool resource_big = false;
  const ApiRoute* best = nullptr;
  std::vector<int> best_rank;
  bool best_exact = false;  // best names the method rather than "*"
  for (const RouteTable& table : tables) {
    if (table.resource != resource) continue;
    if (!owner) owner = &table;
    for (const ApiRoute& r : table.rows) {
      if (r.body == BodyClass::big || r.body == BodyClass::file) resource_big = true;
      bool exact = r.method == method;
      if (!exact && r.method != "*") continue;
      std::vector<int> rank = shape_rank(r.shape, parts);
      if (rank.empty()) continue;
      // A more specific shape wins; on the same shape, the row naming the
      // method wins over "*"; among equals, the first row.
      if (!best || rank > best_rank || (rank == best_rank && exact && !best_exact)) {
        best = &r;
        best_rank = std::move(rank);
        best_exact = exact;
      }
    }
  }
  if (!owner) return t;
  // A row of another method on a more specific shape makes the path that
  // shape's, where this method is refused; a "*" row keeps what it took.
  for (const RouteTable& table : tables) {
    if (best && best->method == "*") break;
    if (table.resource != resource) continue;
    for (const ApiRoute& r : table.rows) {
      if (r.method == method || r.method == "*") continue;
      std::vector<int> rank = shape_rank(r.shape, parts);
      if (!rank.empty() && (!best || rank > best_rank)) {
        best = nullptr;
        best_rank = std::move(rank);
      }
    }
  }
  bool writes = method == "POST" || method == "PUT";
  if (!best) {
    if (owner->miss == Miss::unknown) return t;
    t.kind = ApiTarget::refuse;
  } else {
    t.kind = ApiTarget::row;
    t.route = best;
  }
  if (!writes) {
    t.body = BodyClass::none;
  } else if (best && best->body != BodyClass::none) {
    t.body = best->body;
  } else {
    t.body = resource_big ? BodyClass::big : BodyClass::normal;
  }
  t.big_limit = t.body == BodyClass::big || (t.body == BodyClass::none && resource_big);
  return t;
}

ApiTarget find_api_target(const Core& core, const std::string& method, const std::string& path,
                          const std::vector<std::string>& parts) {
  ApiTarget t;
  // The paths the core answers itself, before and apart from any table.
  if (!starts_with(path, "/api/") || path == "/api/health" || path == "/api/setup/state" || path == "/api/events")
    return t;
  if (method == "POST" && parts.size() == 3 && parts[1] == "events" && parts[2] == "ticket") {
    t.kind = ApiTarget::ticket;
    t.body = BodyClass::normal;
    return t;
  }
  return match_route(core.route_tables(), method, parts);
}

}  // namespace odx
