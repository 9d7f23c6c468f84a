/*
 * Builds the server's settings from environment variables and derives its folder paths from them.
 * load_config reads each variable through one lookup, so tests can supply their own, and it throws
 * ConfigError on a bad number instead of falling back to a default. It only computes paths;
 * prepare_data_dirs creates the data, files and backup folders afterwards, from the finished
 * Config.
 */
#include "core/config.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/text.hpp"
#include "platform/system.hpp"

namespace fs = std::filesystem;

namespace odx {

namespace {

// Decimal integer with optional sign and surrounding blanks, as the original
// parser accepted; anything else stops the start.
int64_t parse_int(const char* name, const std::string& raw) {
  std::string t = trim(raw);
  size_t i = 0;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) i = 1;
  // False when nothing follows the sign, so empty text, blanks or a lone "-" are refused.
  bool ok = i < t.size();
  for (size_t k = i; k < t.size(); ++k)
    if (t[k] < '0' || t[k] > '9') ok = false;
  // Eighteen digits always fit in int64_t, so std::stoll below cannot overflow. Leading zeros
  // count towards the limit.
  if (!ok || t.size() - i > 18)
    throw ConfigError(std::string(name) + ": invalid literal for int() with base 10: '" + raw + "'");
  return std::stoll(t);
}

}  // namespace

Config load_config(const std::string& program_dir, const EnvLookup& env_in) {
  EnvLookup env = env_in ? env_in : [](const char* n) -> const char* { return platform::env_var(n); };
  auto get = [&](const char* n, const char* def) -> std::string {
    const char* v = env(n);
    // Only a null result takes the default. A variable that comes back as empty text stays empty,
    // which parse_int then refuses for the numeric settings.
    return v ? std::string(v) : std::string(def);
  };
  Config c;
  c.program_dir = program_dir;
  int64_t port = parse_int("ODONIX_PORT", get("ODONIX_PORT", "8765"));
  if (port < 0 || port > 65535) throw ConfigError("ODONIX_PORT: port must be 0-65535");
  c.port = static_cast<int>(port);
  std::string data = get("ODONIX_DATA", "");
  c.data_dir = data.empty() ? platform::utf8_path(platform::fs_path(program_dir) / "data") : data;
  c.bind = get("ODONIX_BIND", "127.0.0.1");
  c.tls_cert = get("ODONIX_TLS_CERT", "");
  c.tls_key = get("ODONIX_TLS_KEY", "");
  c.max_body = parse_int("ODONIX_MAX_BODY", get("ODONIX_MAX_BODY", "8388608"));
  c.max_body_big = parse_int("ODONIX_MAX_BODY_BIG", get("ODONIX_MAX_BODY_BIG", "50331648"));
  c.max_body_file = parse_int("ODONIX_MAX_BODY_FILE", get("ODONIX_MAX_BODY_FILE", "8589934592"));
  // A negative limit would read as "no limit" wherever it is compared unsigned.
  if (c.max_body < 0) throw ConfigError("ODONIX_MAX_BODY: a body limit cannot be negative");
  if (c.max_body_big < 0) throw ConfigError("ODONIX_MAX_BODY_BIG: a body limit cannot be negative");
  if (c.max_body_file < 0) throw ConfigError("ODONIX_MAX_BODY_FILE: a body limit cannot be negative");
  // Only the exact text "1" turns this on; "true" or "1 " leaves it off.
  c.trust_proxy = get("ODONIX_TRUST_PROXY", "") == "1";
  c.setup_token = get("ODONIX_SETUP_TOKEN", "");
  c.online = get("ODONIX_ONLINE", "") == std::string("1");

  fs::path d = platform::fs_path(c.data_dir);
  c.db_path = platform::utf8_path(d / "clinic.db");
  c.files_dir = platform::utf8_path(d / "files");
  c.backup_dir = platform::utf8_path(d / "backups");
  c.log_dir = platform::utf8_path(d / "logs");
  c.static_dir = platform::utf8_path(platform::fs_path(program_dir) / "static");
  std::string keys = get("ODONIX_KEY_DIR", "");
  if (keys.empty()) {
    // Beside the data folder: its parent joined with "keys" (a trailing
    // separator on ODONIX_DATA does not move the keys into the data folder).
    std::string base = c.data_dir;
    // With "/srv/odx/" the parent path would be "/srv/odx" itself; stripped to "/srv/odx", it is
    // "/srv" and the keys go to "/srv/keys". The size test keeps a bare "/" from becoming empty.
    while (base.size() > 1 && (base.back() == '/' || base.back() == static_cast<char>(fs::path::preferred_separator)))
      base.pop_back();
    keys = platform::utf8_path(platform::fs_path(base).parent_path() / "keys");
  }
  c.key_dir = keys;
  return c;
}

void prepare_data_dirs(const Config& cfg) {
  for (const std::string& p : {cfg.data_dir, cfg.files_dir, cfg.backup_dir}) {
    std::error_code ec;
    fs::create_directories(platform::fs_path(p), ec);
    // The directory test also catches a path that exists as something other than a folder.
    if (ec || !fs::is_directory(platform::fs_path(p)))
      throw std::runtime_error("cannot create folder " + p + ": " + ec.message());
  }
}

bool lan_bind_allowed(const Config& cfg, const std::string& bind) {
  if (bind == "127.0.0.1" || bind == "localhost" || bind == "::1") return true;
  return cfg.tls() || cfg.trust_proxy;
}

std::string program_dir_of_self(const char* argv0) {
  std::error_code ec;
  std::string own = platform::self_exe_path();
  // argv0 is used only when the platform reports no path; it is resolved against the working
  // directory, and a null one counts as ".".
  fs::path self = own.empty() ? fs::absolute(argv0 ? argv0 : ".", ec) : platform::fs_path(own);
  return platform::utf8_path(self.parent_path());
}

}  // namespace odx
