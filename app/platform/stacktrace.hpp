// The call stack of the most recent throw on the calling thread. The runtime's
// throw entry point is wrapped (interposed with glibc, linked with --wrap on
// Windows) to record the return addresses; they are made readable only when
// an incident is written.
#pragma once
#include <string>

namespace odx::platform {

// One line per frame ("  at ...\n"), innermost first; "" when this build
// records no stacks.
std::string last_throw_stack();

}  // namespace odx::platform
