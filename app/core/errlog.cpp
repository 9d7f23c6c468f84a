/*
 * Turns a caught exception into text and appends it to a log file under an incident id. log_error
 * calls describe_exception, which reads the exception being handled, so both belong inside a catch
 * block.
 */
#include "core/errlog.hpp"

#include <cxxabi.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <typeinfo>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "core/throwtrace.hpp"
#include "platform/system.hpp"

namespace fs = std::filesystem;

namespace odx {

std::string new_incident_id() { return random_hex(4); }

std::string describe_exception(std::exception_ptr err) {
  std::string trace = last_throw_trace();  // before anything else can throw
  std::string type = "unknown";
  // The type comes from the exception now being handled, not from err; outside a catch block it
  // stays "unknown".
  if (std::type_info* ti = abi::__cxa_current_exception_type()) {
    int status = 0;
    char* dm = abi::__cxa_demangle(ti->name(), nullptr, nullptr, &status);
    type = (status == 0 && dm) ? dm : ti->name();
    // The demangler allocates with malloc, so the buffer is released with free, which accepts
    // null.
    std::free(dm);
  }
  std::string what;
  try {
    // Rethrowing is the way to reach what(); anything not derived from std::exception leaves the
    // message blank.
    if (err) std::rethrow_exception(err);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  std::string out = type + ": " + what + "\n";
  if (!trace.empty()) out += "Stack (most recent call first):\n" + trace;
  return out;
}

void log_error(const std::string& log_dir, const std::string& incident, const std::string& method,
               const std::string& path, std::exception_ptr err) {
  static std::mutex mu;
  try {
    std::string trace = describe_exception(err);
    std::string line = local_datetime_str(now_ts()) + " incident=" + incident + " " + method + " " +
                       path.substr(0, path.find('?')) + "\n" + trace + "\n";
    // One lock covers rotation and append, so entries from different threads do not mix.
    std::lock_guard<std::mutex> lk(mu);
    std::error_code ec;
    const fs::path dir = platform::fs_path(log_dir);
    fs::create_directories(dir, ec);
    fs::path file = dir / "errors.log";
    // The size is checked before appending, so the last entry may push the file past the limit. A
    // failed size query sets ec and skips rotation.
    if (fs::exists(file, ec) && fs::file_size(file, ec) > 1048576 && !ec)
      fs::rename(file, dir / "errors.log.1", ec);
    std::ofstream f(file, std::ios::app | std::ios::binary);
    f << line;
  } catch (...) {
  }
}

}  // namespace odx
