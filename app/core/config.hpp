// Configuration read once from the environment when the server starts.
#pragma once
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace odx {

inline constexpr const char* APP_NAME = "MARVEK Odonix";
inline constexpr const char* APP_VERSION = "5.6";
inline constexpr const char* APP_BUILD = "2026.11.04.6";

struct ConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Config {
  int port = 8765;
  std::string bind = "127.0.0.1";
  std::string tls_cert, tls_key;
  int64_t max_body = 8388608;
  int64_t max_body_big = 50331648;
  int64_t max_body_file = 8589934592;  // a backup being restored, streamed to disk
  bool trust_proxy = false;
  std::string setup_token;
  bool online = false;  // ODONIX_ONLINE = "1": runs as an internet-facing server

  std::string program_dir;  // folder holding the server program
  std::string data_dir;     // DATA_DIR
  std::string db_path;      // DB_PATH
  std::string files_dir;    // FILES_DIR
  std::string backup_dir;   // BACKUP_DIR
  std::string log_dir;      // logs
  std::string static_dir;   // the web client beside the program
  std::string key_dir;      // the field key's folder: ODONIX_KEY_DIR, else keys beside the data folder

  bool tls() const { return !tls_cert.empty() && !tls_key.empty(); }
};

// Reads the configuration through getenv (or the given lookup, for tests).
// A non-numeric ODONIX_PORT, ODONIX_MAX_BODY or ODONIX_MAX_BODY_BIG, and a
// negative body limit, throw ConfigError naming the variable.
using EnvLookup = std::function<const char*(const char*)>;
Config load_config(const std::string& program_dir, const EnvLookup& env = nullptr);

// Creates the data folder, files and backups (with parents). Throws on failure.
void prepare_data_dirs(const Config& cfg);

// True for a loopback bind address, or when TLS or proxy trust is configured.
bool lan_bind_allowed(const Config& cfg, const std::string& bind);

// The folder that holds the running program.
std::string program_dir_of_self(const char* argv0);

}  // namespace odx
