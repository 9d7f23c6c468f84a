// Windows: write the temporary file, flush it to disk, then MoveFileExW with
// replace and write-through. The file inherits the ACL of its folder, which
// for the install and key folders under LOCALAPPDATA is the user's own.
#include <windows.h>

#include <stdexcept>
#include <string>

#include "platform/files.hpp"

namespace odx::platform {

namespace {

std::wstring widen(const std::string& s) {
  if (s.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) throw std::runtime_error("path is not UTF-8: " + s);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

}  // namespace

void write_file_atomic(const std::string& path, std::string_view data, bool owner_only) {
  (void)owner_only;  // the folder's per-user ACL is inherited
  const std::wstring target = widen(path), tmp = widen(path + ".tmp");
  HANDLE h = INVALID_HANDLE_VALUE;
  auto fail = [&](const char* what) {
    DWORD err = GetLastError();
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    DeleteFileW(tmp.c_str());
    throw std::runtime_error(std::string("cannot ") + what + " " + path + ": Windows error " +
                             std::to_string(err));
  };
  h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) fail("create");
  for (const char* p = data.data(), *end = p + data.size(); p < end;) {
    DWORD chunk = static_cast<DWORD>(end - p > (1 << 30) ? (1 << 30) : end - p), wrote = 0;
    if (!WriteFile(h, p, chunk, &wrote, nullptr) || wrote == 0) fail("write");
    p += wrote;
  }
  if (!FlushFileBuffers(h)) fail("flush");
  BOOL closed = CloseHandle(h);
  h = INVALID_HANDLE_VALUE;
  if (!closed) fail("close");
  if (!MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    fail("rename");
}

}  // namespace odx::platform
