// Makes the install folder hold exactly the bytes the Launcher carries: a
// quick check that only hashes, termination of this folder's stale server
// when something differs, verified unpacking, and removal of obsolete files.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "manifest.hpp"
#include "platform.hpp"

namespace odx::launcher {

inline constexpr std::size_t kDigestReadSize = 8192;
inline constexpr int kWriteAttempts = 3;
inline constexpr unsigned kWriteRetryDelayMs = 500;
inline constexpr unsigned kTerminateWaitMs = 5000;
inline constexpr int kStopChecks = 20;
inline constexpr unsigned kStopCheckDelayMs = 250;
inline constexpr std::size_t kReportPathMax = 259;
inline constexpr std::size_t kReportMax = 1023;

// Where an unpacked file failed.
enum Stage : int {
  kStageFind = 1,      // the resource cannot be found
  kStageLoad = 2,      // it cannot be loaded, or has a size but no data
  kStageDamaged = 3,   // its bytes differ from the manifest: the Launcher itself is damaged
  kStageCreate = 4,    // the target file cannot be created
  kStageWrite = 5,     // writing or flushing failed, or wrote too few bytes
  kStageVerify = 6,    // the written file cannot be read back or differs
};

struct Failure {
  std::string path;  // the manifest's relative path, at most 259 characters
  int stage = 0;
  std::uint32_t error = 0;
};

enum class Prepared { ready, failed, obsolete_locked };

struct PrepareResult {
  Prepared status = Prepared::ready;
  Failure failure;          // when failed
  int terminated = 0;       // stale servers ended
  int rewritten = 0;        // files written
};

// Path helpers shared with the start-up flow: a joined path is cut to the
// platform's limit, and manifest paths are turned into the platform's form.
std::string join_path(const Platform& os, const std::string& base, const std::string& rel);
std::string native_path(const Platform& os, std::string rel);
void create_parents(Platform& os, const std::string& full_path);
std::string server_relative_path(const Platform& os);  // manifest form, with the exe suffix

// SHA-256 of a file read in 8192-byte pieces; nothing when it cannot be
// opened or read.
std::optional<std::string> file_digest(Platform& os, const std::string& path);

// Ends every process whose executable is this install folder's server, then
// waits (about 5 s at most) until `port` stops answering as our server.
int terminate_stale_servers(Platform& os, const std::string& install, int port);

PrepareResult prepare_install(Platform& os, const Manifest& manifest, const std::string& install, int port);

// The text shown and written to launcher-error.txt for a failure.
std::string report_text(const Failure& f);
void write_report(Platform& os, const std::string& install, const std::string& text);

}  // namespace odx::launcher
