/*
 * Implements the Platform operations with the Win32 ANSI calls and Winsock. Methods translate a
 * call's failure value into false, -1, an empty optional or kNoHandle. The failure reason stays in
 * the thread's last-error slot, so last_error() has to be asked before another API call replaces
 * it. Sockets work between net_start() and net_stop(), which share net_started_ so that start-up
 * and cleanup stay paired. Files and processes are real kernel handles that the caller must close.
 */
#include "platform_win32.hpp"

// winsock2 must come before windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <vector>

#include "product.hpp"

namespace odx::launcher {
namespace {

HANDLE as_handle(Handle h) { return reinterpret_cast<HANDLE>(h); }
Handle from_handle(HANDLE h) { return reinterpret_cast<Handle>(h); }
SOCKET as_socket(Handle h) { return static_cast<SOCKET>(h); }

}  // namespace

bool Win32Platform::same_path(const std::string& a, const std::string& b) const {
  return lstrcmpiA(a.c_str(), b.c_str()) == 0;
}

std::optional<std::string> Win32Platform::get_env(const char* name) {
  std::vector<char> buf(MAX_PATH + 1);
  DWORD n = GetEnvironmentVariableA(name, buf.data(), static_cast<DWORD>(buf.size()));
  // On success n leaves out the terminator, on a short buffer it counts it: a value of 300
  // characters first returns 301, then 300. A second miss means the value grew between the calls.
  if (n >= buf.size()) {  // too small: n is the size needed
    buf.resize(n);
    n = GetEnvironmentVariableA(name, buf.data(), static_cast<DWORD>(buf.size()));
    if (n >= buf.size()) return std::nullopt;
  }
  if (n == 0) return std::nullopt;
  return std::string(buf.data(), n);
}

// Changes this process's own environment, which start_process passes on by giving CreateProcessA
// no separate block.
void Win32Platform::set_env(const char* name, const std::string& value) { SetEnvironmentVariableA(name, value.c_str()); }

std::optional<std::string> Win32Platform::app_data_base() { return get_env("LOCALAPPDATA"); }

std::string Win32Platform::self_path() {
  char buf[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, buf, MAX_PATH);
  // A full buffer means the path was cut, and an empty string is returned rather than a wrong
  // path.
  return std::string(buf, n < MAX_PATH ? n : 0);
}

bool Win32Platform::create_directory(const std::string& path) {
  return CreateDirectoryA(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

bool Win32Platform::file_exists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool Win32Platform::delete_file(const std::string& path) { return DeleteFileA(path.c_str()) != 0; }

Handle Win32Platform::open_read(const std::string& path) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  return h == INVALID_HANDLE_VALUE ? kNoHandle : from_handle(h);
}

long long Win32Platform::read(Handle file, void* buffer, std::size_t size) {
  DWORD got = 0;
  if (!ReadFile(as_handle(file), buffer, static_cast<DWORD>(size), &got, nullptr)) return -1;
  return got;
}

Handle Win32Platform::create_write(const std::string& path, bool executable) {
  (void)executable;  // Windows runs any .exe it can read
  // Share mode 0 makes this fail while anyone else has the file open, and a program that is
  // running cannot be replaced either.
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  return h == INVALID_HANDLE_VALUE ? kNoHandle : from_handle(h);
}

long long Win32Platform::write(Handle file, const void* data, std::size_t size) {
  // The count is a 32-bit DWORD; without this test exactly 4 GiB would be cast to 0 and pass as a
  // successful empty write.
  if (size > MAXDWORD) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  DWORD written = 0;
  if (!WriteFile(as_handle(file), data, static_cast<DWORD>(size), &written, nullptr)) return -1;
  return written;
}

bool Win32Platform::flush(Handle file) { return FlushFileBuffers(as_handle(file)) != 0; }

void Win32Platform::close(Handle file) { CloseHandle(as_handle(file)); }

std::uint32_t Win32Platform::last_error() { return GetLastError(); }

Handle Win32Platform::find_resource(std::uint64_t id) {
  HRSRC r = FindResourceA(nullptr, MAKEINTRESOURCEA(static_cast<WORD>(id)), MAKEINTRESOURCEA(10) /* RT_RCDATA */);
  return r ? from_handle(r) : kNoHandle;
}

bool Win32Platform::load_resource(Handle resource, const unsigned char*& data, std::size_t& size) {
  HRSRC r = reinterpret_cast<HRSRC>(resource);
  HGLOBAL loaded = LoadResource(nullptr, r);
  if (!loaded) return false;
  size = SizeofResource(nullptr, r);
  data = static_cast<const unsigned char*>(LockResource(loaded));
  return true;
}

InstanceLock Win32Platform::acquire_instance_lock(const std::string& name) {
  // Session-local name; the handle stays open until the process ends.
  HANDLE m = CreateMutexA(nullptr, TRUE, name.c_str());
  if (!m) return InstanceLock::unavailable;
  // CreateMutexA also succeeds for an existing name, so the last error tells the two cases apart
  // and must be read before any other call. The name's existence decides, not who owns the mutex.
  return GetLastError() == ERROR_ALREADY_EXISTS ? InstanceLock::already_held : InstanceLock::acquired;
}

bool Win32Platform::net_start() {
  WSADATA data;
  net_started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  return net_started_;
}

void Win32Platform::net_stop() {
  // The flag makes a repeated call, or one after a failed start, do nothing.
  if (net_started_) WSACleanup();
  net_started_ = false;
}

Handle Win32Platform::connect_loopback(int port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return kNoHandle;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    closesocket(s);
    return kNoHandle;
  }
  return static_cast<Handle>(s);
}

bool Win32Platform::set_receive_timeout(Handle socket, unsigned milliseconds) {
  // Winsock takes milliseconds in a DWORD here, not a timeval.
  DWORD ms = milliseconds;
  return setsockopt(as_socket(socket), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms) == 0;
}

long long Win32Platform::send(Handle socket, const void* data, std::size_t size) {
  int n = ::send(as_socket(socket), static_cast<const char*>(data), static_cast<int>(size), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

long long Win32Platform::receive(Handle socket, void* buffer, std::size_t size) {
  int n = recv(as_socket(socket), static_cast<char*>(buffer), static_cast<int>(size), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

void Win32Platform::close_socket(Handle socket) { closesocket(as_socket(socket)); }

bool Win32Platform::list_processes(std::vector<ProcessEntry>& out) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32 pe;
  // Process32First fails unless dwSize is set beforehand.
  pe.dwSize = sizeof pe;
  for (BOOL more = Process32First(snap, &pe); more; more = Process32Next(snap, &pe))
    out.push_back({pe.th32ProcessID, pe.szExeFile});
  CloseHandle(snap);
  return true;
}

Handle Win32Platform::open_process(std::uint64_t pid) {
  // Asks just for the rights used later: waiting, reading the image path and terminating. The open
  // handle also keeps the id from being reused.
  HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE,
                         static_cast<DWORD>(pid));
  return h ? from_handle(h) : kNoHandle;
}

std::optional<std::string> Win32Platform::process_image(Handle process) {
  char buf[MAX_PATH];
  // Goes in as the buffer size and comes back as the length without terminator; a longer path
  // fails and gives nothing.
  DWORD size = MAX_PATH;
  if (!QueryFullProcessImageNameA(as_handle(process), 0, buf, &size)) return std::nullopt;
  return std::string(buf, size);
}

bool Win32Platform::terminate_process(Handle process) { return TerminateProcess(as_handle(process), 0) != 0; }

bool Win32Platform::wait_process(Handle process, unsigned milliseconds) {
  return WaitForSingleObject(as_handle(process), milliseconds) == WAIT_OBJECT_0;
}

void Win32Platform::close_process(Handle process) { CloseHandle(as_handle(process)); }

std::string quote_windows_argument(const std::string& arg) {
  // Text without blanks or quotes passes unchanged, backslashes included, but an empty argument
  // must become "" or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  // Backslashes are literal except before a quote, where they must be doubled.
  std::string out = "\"";
  std::size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    // A run of n backslashes before a quote becomes 2n + 1: doubled, plus one to escape the quote.
    // So x\"y turns into "x\\\"y". Before other characters the run is kept as it is.
    out.append(c == '"' ? 2 * slashes + 1 : slashes, '\\');
    slashes = 0;
    out += c;
  }
  out.append(2 * slashes, '\\');
  out += '"';
  return out;
}

bool Win32Platform::start_process(const std::string& program, const std::vector<std::string>& args,
                                  const std::string& working_dir, bool hidden) {
  std::string command;
  command += '"';
  command += program;
  command += '"';
  for (const auto& a : args) {
    command += ' ';
    command += quote_windows_argument(a);
  }
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // The program path is quoted because CreateProcessA takes it from the command line, where a
  // space could split it. The call may write to that buffer, hence data(). FALSE keeps the
  // Launcher's handles out of the new process.
  if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, hidden ? CREATE_NO_WINDOW : 0, nullptr,
                      working_dir.empty() ? nullptr : working_dir.c_str(), &si, &pi))
    return false;
  // The program runs on by itself.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

void Win32Platform::sleep_ms(unsigned milliseconds) { Sleep(milliseconds); }

void Win32Platform::show_error(const std::string& text) {
  // Blocks until the user closes the box, so the Launcher's exit waits for it.
  MessageBoxA(nullptr, text.c_str(), kProduct, MB_OK | MB_ICONERROR);
}

std::vector<std::string> Win32Platform::browser_candidates() {
  std::vector<std::string> found;
  for (const char* base : {"ProgramFiles", "ProgramFiles(x86)", "LOCALAPPDATA"}) {
    auto dir = get_env(base);
    if (!dir) continue;
    // Paths are not checked here; open_browser tests for the file before starting it.
    for (const char* rel : {"Microsoft\\Edge\\Application\\msedge.exe", "Google\\Chrome\\Application\\chrome.exe"})
      found.push_back(*dir + "\\" + rel);
  }
  return found;
}

void Win32Platform::open_default(const std::string& url) {
  ShellExecuteA(nullptr, "open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

}  // namespace odx::launcher
