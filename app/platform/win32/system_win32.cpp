// Windows: wide API calls converted to and from UTF-8; the C runtime's
// localtime_s follows TZ when set, else the zone configured in Windows.
#include <winsock2.h>
#include <windows.h>

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "platform/net.hpp"
#include "platform/system.hpp"

namespace fs = std::filesystem;

namespace odx::platform {

namespace {

// The size is passed explicitly, so no terminator is counted and embedded NULs survive. The first
// call only measures; a result of 0 means failure and yields an empty string.
std::wstring widen(const std::string& s) {
  if (s.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(const std::wstring& w) {
  if (w.empty()) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

}  // namespace

void prepare_process() {
  // A crash ends the process quietly (the Launcher restarts it); no dialog.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  // Console output written as UTF-8 bytes would otherwise be read in the system's own code page.
  SetConsoleOutputCP(CP_UTF8);
  net_startup();
}

std::string self_exe_path() {
  std::wstring buf(512, L'\0');
  for (;;) {
    // A return equal to the buffer size means the path was cut off, so the buffer doubles (512,
    // 1024, ...) until the result is strictly smaller.
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::string();
    if (n < buf.size()) {
      buf.resize(n);
      return narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

const char* env_var(const char* name) {
  // Values are read once each; the map keeps them alive for the process.
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<std::string>> seen;
  std::lock_guard<std::mutex> lk(mu);
  auto it = seen.find(name);
  if (it == seen.end()) {
    std::wstring wname = widen(name), value(256, L'\0');
    std::unique_ptr<std::string> v;
    for (;;) {
      // GetEnvironmentVariableW returns 0 both for a missing variable and for an empty one.
      // Clearing the error first lets the check below tell them apart: missing stays null, empty
      // becomes "".
      SetLastError(ERROR_SUCCESS);
      DWORD n = GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
      if (n == 0) {
        if (GetLastError() != ERROR_ENVVAR_NOT_FOUND) v = std::make_unique<std::string>();
        break;
      }
      if (n < value.size()) {
        value.resize(n);
        v = std::make_unique<std::string>(narrow(value));
        break;
      }
      // When the buffer is too small, n includes the terminator. A value of 300 characters gives n
      // = 301 here, and the next pass returns 300, which fits.
      value.resize(n);
    }
    // A missing variable is remembered too, as a null pointer, so setting it later in the process
    // has no effect here.
    it = seen.emplace(name, std::move(v)).first;
  }
  return it->second ? it->second->c_str() : nullptr;
}

fs::path fs_path(const std::string& utf8) { return fs::path(widen(utf8)); }

std::string utf8_path(const fs::path& p) { return narrow(p.wstring()); }

std::tm local_tm(int64_t ts) {
  __time64_t t = static_cast<__time64_t>(ts);
  std::tm tm{};
  _localtime64_s(&tm, &t);
  return tm;
}

}  // namespace odx::platform
