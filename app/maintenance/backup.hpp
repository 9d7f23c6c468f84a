// Backups of the clinic data: the plain backup object (never on disk in
// clear), its seal, the password-encrypted file that is the only export, the
// checks a backup must pass, the restore that replaces the clinical and
// financial tables, the merge of a dated backup of changes, and the one-time
// import of the older single-file format.
//
// Backups are written and read as streams: the plaintext is produced row by
// row into the password envelope (security/backup_file.hpp), and a file being
// read is decrypted a chunk at a time and parsed event by event, so a clinic
// whose attachments outgrow the server's memory can still back up and restore.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.hpp"
#include "security/backup_file.hpp"

namespace odx {

inline constexpr const char* BACKUP_FORMAT = "marvek-odonix-backup";
inline constexpr const char* BACKUP_FORMAT_PARTIAL = "marvek-odonix-partial";

// A table of a backup: its name, whether a backup must hold it, and the
// columns a row may carry (the sync columns uid and mtime are allowed too).
struct BackupTable {
  const char* name;
  bool required;
  std::vector<const char*> columns;
};
// Every table of a backup, in insert order (deletion runs in reverse). The
// one list to extend when a component adds a table to the backup.
const std::vector<BackupTable>& backup_tables();
const BackupTable* backup_table(const std::string& name);
// Tables whose row counts a backup declares and a restore checks.
const std::vector<const char*>& counted_tables();
// Settings carried by a backup.
const std::vector<const char*>& backup_settings();

// What writing a plain backup found along the way.
struct GatherStats {
  Json counts = Json::object();
  int64_t unread_files = 0;          // attachment rows whose file could not be read
  int64_t attachments_with_data = 0;  // attachment rows that carry their file
};

// Streams the plain backup object of the database into sink (compact JSON,
// non-ASCII unescaped), sealed. Reads inside one read transaction unless the
// caller already holds one.
GatherStats write_plain_backup(const Config& cfg, Conn& c, ByteSink& sink);
// The plain backup object in memory (small databases, tools and tests).
Json gather_backup(const Config& cfg, Conn& c);

struct Verdict {
  bool ok = true;
  std::string message;
};
// Whether two count objects hold the same members, whatever their order.
bool same_counts(const Json& a, const Json& b);

// The checks of a plain backup object, first failure wins.
Verdict validate_backup(const Json& obj);

// The hex seal of a backup object (its canonical text under a key derived
// from the field key), and whether an object carries the right one.
std::string backup_seal(const Config& cfg, const Json& obj);
bool backup_seal_ok(const Config& cfg, const Json& obj);

// Writes the encrypted backup file object of the database to path with the
// password, flushed to disk when durable.
GatherStats write_encrypted_backup(const Config& cfg, Conn& c, const std::string& path,
                                   const std::string& password, bool durable);

// Decrypts a backup file and runs the checks on its plaintext without
// holding it in memory.
struct FileCheck {
  enum Stage { ok, unreadable, invalid } stage = ok;
  std::string message;  // the validation message when invalid
  Json counts;          // the counts inside the backup
  int64_t attachments_with_data = 0;
};
FileCheck check_backup_file(const std::string& path, const std::string& password);

// Adds the route tables of /api/backup (restore and export) and /api/migrate.
void init_backup(Core& core);

}  // namespace odx
