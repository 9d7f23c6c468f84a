/*
 * Hands on the stack text that the platform layer provides.
 */
#include "core/throwtrace.hpp"

#include "platform/stacktrace.hpp"

namespace odx {
std::string last_throw_trace() { return platform::last_throw_stack(); }
}  // namespace odx
