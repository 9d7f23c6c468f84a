// Protection of a small secret for the operating-system user who runs the
// server. On Windows this is the Data Protection API (the blob opens only for
// the same Windows user, normally on the same computer); other systems have
// no such facility here and keep the secret protected by file permissions.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace odx::platform {

// Whether this system binds secrets to the current user (true on Windows).
bool user_protection_available();

// The opaque protected blob for the current user, or nullopt when the system
// refuses (or has no such protection).
std::optional<std::string> protect_for_user(std::string_view data);

// The data inside a blob made by protect_for_user, or nullopt when it cannot
// be opened here (another user or computer, a damaged blob, no protection).
std::optional<std::string> unprotect_for_user(std::string_view blob);

}  // namespace odx::platform
