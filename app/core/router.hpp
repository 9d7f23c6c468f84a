// The API routing table: which owner answers each resource, in a fixed order.
#pragma once
#include <string>

#include "core/core.hpp"

namespace odx {

// The handler for a request, or nullptr when no present component owns it
// (the caller answers 404 "unknown endpoint").
const ApiHandler* find_api_route(const Core& core, const std::string& resource,
                                 const std::string& method, const std::string& rid);

}  // namespace odx
