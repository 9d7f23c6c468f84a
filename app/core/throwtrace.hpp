// Records the stack of the most recent throw on this thread, so that an
// incident entry can say where an unexpected error came from.
#pragma once
#include <string>

namespace odx {
// The symbolised frames of the last throw on this thread ("" when unknown).
std::string last_throw_trace();
}  // namespace odx
