// Systems without a per-user protection service: nothing is protected or
// opened here; the caller keeps the raw secret under owner-only permissions.
#ifndef _WIN32
#include "platform/keyprotect.hpp"

namespace odx::platform {

bool user_protection_available() { return false; }

std::optional<std::string> protect_for_user(std::string_view) { return std::nullopt; }

std::optional<std::string> unprotect_for_user(std::string_view) { return std::nullopt; }

}  // namespace odx::platform
#endif
