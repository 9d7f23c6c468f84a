// The error log of unexpected failures: logs/errors.log in the data folder,
// rotated at 1048576 bytes with one older file kept.
#pragma once
#include <exception>
#include <string>

namespace odx {

// 8 lower-case hexadecimal characters (4 random bytes).
std::string new_incident_id();

// Appends one entry: local time, incident id, method, path without query, then
// the current exception's type, message and the stack where it was thrown.
// Any failure while logging is ignored.
void log_error(const std::string& log_dir, const std::string& incident, const std::string& method,
               const std::string& path, std::exception_ptr err);

// Text of an exception: "<type>: <message>" plus the backtrace captured when it
// was thrown, where the platform offers one.
std::string describe_exception(std::exception_ptr err);

}  // namespace odx
