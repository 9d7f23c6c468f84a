// Windows: the server is linked with -Wl,--wrap=__cxa_throw (the C++ runtime
// is static, so every throw, also those inside the runtime, passes here).
// RtlCaptureStackBackTrace records the return addresses; each is written as
// module+offset (addr2line -e odonix-server.exe resolves image base + offset
// against the build's executable).
#include <windows.h>

#include <cstdio>
#include <string>
#include <typeinfo>

#include "platform/stacktrace.hpp"

namespace {
thread_local void* t_frames[48];
thread_local int t_count = 0;
}  // namespace

extern "C" [[noreturn]] void __real___cxa_throw(void*, std::type_info*, void (*)(void*));

extern "C" [[noreturn]] void __wrap___cxa_throw(void* obj, std::type_info* tinfo, void (*dest)(void*)) {
  t_count = RtlCaptureStackBackTrace(1, 48, t_frames, nullptr);  // 1: skip this wrapper
  __real___cxa_throw(obj, tinfo, dest);
}

namespace odx::platform {

std::string last_throw_stack() {
  std::string out;
  for (int i = 0; i < t_count; ++i) {
    HMODULE mod = nullptr;
    char name[MAX_PATH] = "?";
    uintptr_t addr = reinterpret_cast<uintptr_t>(t_frames[i]);
    if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCSTR>(t_frames[i]), &mod) &&
        GetModuleFileNameA(mod, name, MAX_PATH)) {
      const char* base = name;
      for (const char* p = name; *p; ++p)
        if (*p == '\\' || *p == '/') base = p + 1;
      char line[MAX_PATH + 64];
      // minus one: the call instruction, not the return address
      std::snprintf(line, sizeof line, "  at %s+0x%llx\n", base,
                    static_cast<unsigned long long>(addr - reinterpret_cast<uintptr_t>(mod) - 1));
      out += line;
    } else {
      char line[64];
      std::snprintf(line, sizeof line, "  at 0x%llx\n", static_cast<unsigned long long>(addr));
      out += line;
    }
  }
  return out;
}

}  // namespace odx::platform
