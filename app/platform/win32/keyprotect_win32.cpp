// Windows: the Data Protection API, bound to the current Windows user. Called
// with no description, no extra entropy, no reserved value, no prompt and
// flags 0, so a blob opens only for the user who made it.
#include <windows.h>
#include <dpapi.h>

#include <limits>

#include "platform/keyprotect.hpp"

namespace odx::platform {

namespace {

// Runs one DPAPI call over data and copies out its LocalAlloc'ed result.
// wipe clears the output before it is freed (it is the plain secret).
template <typename Call>
std::optional<std::string> run_blob(std::string_view data, bool wipe, Call call) {
  if (data.size() > std::numeric_limits<DWORD>::max()) return std::nullopt;
  DATA_BLOB in;
  in.cbData = static_cast<DWORD>(data.size());
  in.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(data.data()));
  DATA_BLOB out;
  out.cbData = 0;
  out.pbData = nullptr;
  if (!call(&in, &out)) return std::nullopt;
  std::optional<std::string> result;
  if (out.pbData) {
    result.emplace(reinterpret_cast<const char*>(out.pbData), out.cbData);
    if (wipe) SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
  } else {
    result.emplace();
  }
  return result;
}

}  // namespace

bool user_protection_available() { return true; }

std::optional<std::string> protect_for_user(std::string_view data) {
  return run_blob(data, false, [](DATA_BLOB* in, DATA_BLOB* out) {
    return CryptProtectData(in, nullptr, nullptr, nullptr, nullptr, 0, out) != FALSE;
  });
}

std::optional<std::string> unprotect_for_user(std::string_view blob) {
  return run_blob(blob, true, [](DATA_BLOB* in, DATA_BLOB* out) {
    return CryptUnprotectData(in, nullptr, nullptr, nullptr, nullptr, 0, out) != FALSE;
  });
}

}  // namespace odx::platform
