#ifndef _WIN32
#include "platform/stacktrace.hpp"

// Interposing the throw entry point works with glibc and the GNU C++ runtime,
// and not under sanitizers that hook it themselves.
#if defined(__GLIBC__) && !defined(ODONIX_NO_THROW_HOOK)
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <cstring>
#include <typeinfo>

namespace abi {
extern "C" char* __cxa_demangle(const char*, char*, size_t*, int*);
}

namespace {
thread_local void* t_frames[48];
thread_local int t_count = 0;
using ThrowFn = void (*)(void*, std::type_info*, void (*)(void*));
}  // namespace

extern "C" [[noreturn]] void __cxa_throw(void* obj, std::type_info* tinfo, void (*dest)(void*)) {
  t_count = backtrace(t_frames, 48);
  static ThrowFn real = reinterpret_cast<ThrowFn>(dlsym(RTLD_NEXT, "__cxa_throw"));
  real(obj, tinfo, dest);
  __builtin_unreachable();
}

namespace odx::platform {
std::string last_throw_stack() {
  if (t_count <= 1) return "";
  char** syms = backtrace_symbols(t_frames, t_count);
  if (!syms) return "";
  std::string out;
  for (int i = 1; i < t_count; ++i) {  // frame 0 is the hook itself
    std::string line = syms[i];
    // "binary(mangled+0x12) [0x...]": show the function's readable name
    size_t a = line.find('('), b = line.find('+', a == std::string::npos ? 0 : a);
    if (a != std::string::npos && b != std::string::npos && b > a + 1) {
      std::string mangled = line.substr(a + 1, b - a - 1);
      int status = 0;
      char* dm = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
      if (status == 0 && dm) line = line.substr(0, a + 1) + dm + line.substr(b);
      std::free(dm);
    }
    out += "  at " + line + "\n";
  }
  std::free(syms);
  return out;
}
}  // namespace odx::platform
#else
namespace odx::platform {
std::string last_throw_stack() { return ""; }
}  // namespace odx::platform
#endif
#endif
