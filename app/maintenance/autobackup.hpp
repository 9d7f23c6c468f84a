// Automatic backups: encrypted backups of the clinic data on a schedule and on
// demand, written under a ".part" name, proved to decrypt and pass the checks
// before they are renamed into place, pruned to the newest N, and copied
// (verified again) into the folder a desktop cloud client synchronises.
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "core/core.hpp"

namespace odx {

inline constexpr int64_t AUTO_BACKUP_FIRST_RUN_S = 90;
inline constexpr int64_t AUTO_BACKUP_PERIOD_S = 600;
inline constexpr const char* AUTO_BACKUP_PREFIX = "odonix-auto-";
inline constexpr const char* AUTO_BACKUP_SUFFIX = ".enc.json";
inline constexpr const char* CLOUD_FOLDER_NAME = "MARVEK Odonix Backups";

// A run that could not produce a file to verify ("set a backup password
// first", a folder that cannot be made, a database error).
struct AutoBackupError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Seams to the Google Drive upload and to what lies between writing a file
// and reading it back (the disk). Empty members do nothing.
struct AutoBackupHooks {
  std::function<bool(const Config&)> gdrive_connected;
  std::function<void(const Config&)> gdrive_queue_sync;
  std::function<void(const std::string& path)> after_write;  // tests: a disk that alters a file
};
AutoBackupHooks& autobackup_hooks();

// Folders of desktop cloud clients found on this computer (home folder of
// the user running the server; drive labels on Windows).
struct CloudFolders {
  std::optional<std::string> gdrive, onedrive, dropbox;
  std::optional<std::string> get(const std::string& provider) const;
};
CloudFolders cloud_folders();

// The verification record of a backup file: ok, file, counts,
// attachments_with_data, seconds, at; or ok false and error.
Json verify_file(const std::string& path, const std::string& password, const Json* expected_counts);

// The configuration record (what GET answers under "auto").
Json autobackup_config(const Config& cfg, Conn& c);

// One backup now, under the run lock: the verification record with file and
// dir. ok false when the written file did not verify (it is deleted then);
// AutoBackupError before there was a file to verify.
Json autobackup_run(const Config& cfg, Conn& c, const std::string& reason = "schedule");

// Copies verified backups into the chosen cloud folder; stores the outcome.
void sync_cloud(const Config& cfg, Conn& c);

// One pass of the background loop (the tests call it with a fixed clock).
void autobackup_tick(const Config& cfg);

// Adds the /api/backup/auto rows of the backup route table.
void init_autobackup(Core& core);
// The background worker: first pass 90 s after start, then every 600 s.
void start_autobackup_loop(Core& core);

}  // namespace odx
