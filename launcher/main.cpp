// The program the user starts: it unpacks and verifies the application it
// carries, starts the server once per user and opens the user interface.
#include "launcher.hpp"

#ifdef _WIN32
#include "platform_win32.hpp"

int main() {
  odx::launcher::Win32Platform os;
  return odx::launcher::run_launcher(os, odx::launcher::kPayloadManifest);
}
#else
#include "platform_posix.hpp"

int main() {
  odx::launcher::PosixPlatform os(odx::launcher::kEmbeddedFiles);
  return odx::launcher::run_launcher(os, odx::launcher::kPayloadManifest);
}
#endif
