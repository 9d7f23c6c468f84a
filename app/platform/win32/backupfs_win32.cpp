// Windows: FlushFileBuffers, MoveFileExW with replace and write-through,
// USERPROFILE, and GetVolumeInformationW for the labels of drive letters.
#include <windows.h>

#include <stdexcept>
#include <string>

#include "platform/backupfs.hpp"

namespace odx::platform {

namespace {

// Converts UTF-8 in two calls, the first to measure and the second to fill. The byte length is
// passed, so no terminator is counted: 5 bytes ending in a two-byte letter give n = 4. Malformed
// text throws instead of naming a different file.
std::wstring widen(const std::string& s) {
  if (s.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) throw std::runtime_error("path is not UTF-8: " + s);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// Length -1 includes the terminator in n: a three-letter ASCII label gives 4 and a string of 3. An
// empty text (1) and a failed conversion (0) both return "".
std::string narrow(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return "";
  std::string s(static_cast<size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

}  // namespace

void flush_file(const std::string& path) {
  // FlushFileBuffers needs a handle with write access. Sharing only reads makes the open fail
  // while another handle can still write to the file.
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    throw std::runtime_error("cannot open " + path + ": Windows error " + std::to_string(GetLastError()));
  BOOL ok = FlushFileBuffers(h);
  // Read before CloseHandle can replace it.
  DWORD err = GetLastError();
  CloseHandle(h);
  if (!ok) throw std::runtime_error("cannot flush " + path + ": Windows error " + std::to_string(err));
}

void replace_file(const std::string& from, const std::string& to) {
  // Copying is not allowed by these flags, so a move to another volume fails instead of turning
  // into a copy.
  if (!MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    throw std::runtime_error("cannot rename " + from + " to " + to + ": Windows error " +
                             std::to_string(GetLastError()));
}

std::string home_dir() {
  const wchar_t* h = _wgetenv(L"USERPROFILE");
  return h ? narrow(h) : "";
}

std::optional<std::string> drive_label(char letter) {
  wchar_t root[4] = {static_cast<wchar_t>(letter), L':', L'\\', 0};
  UINT type = GetDriveTypeW(root);
  if (type == DRIVE_NO_ROOT_DIR || type == DRIVE_UNKNOWN) return std::nullopt;
  wchar_t label[MAX_PATH + 1] = {0};
  // A drive without readable media gives nullopt, while a volume without a label gives an empty
  // string.
  if (!GetVolumeInformationW(root, label, MAX_PATH + 1, nullptr, nullptr, nullptr, nullptr, 0))
    return std::nullopt;
  return narrow(label);
}

bool has_drive_letters() { return true; }

}  // namespace odx::platform
