// The API routing table (which owner answers each resource, first match wins)
// and the one reading of a request path that routing and every path check share.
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

// The handler for a request, or nullptr when no present component owns it
// (the caller answers 404 "unknown endpoint").
const ApiHandler* find_api_route(const Core& core, const std::string& resource,
                                 const std::string& method, const std::string& rid);

}  // namespace odx
