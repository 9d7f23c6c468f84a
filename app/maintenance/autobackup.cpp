/*
 * Writes encrypted backups on a schedule or on request, proves each one readable, and mirrors them
 * into the local folder of a cloud client. A run writes a ".part" file, decrypts and checks it,
 * renames it, records the result, prunes old files and then syncs. The background loop and the
 * HTTP route both go through autobackup_run, which one process-wide mutex serialises. Choices, the
 * encrypted password and the latest outcomes are kept in the settings table, which is how the
 * loop, the routes and the status reply share state.
 */
#include "maintenance/autobackup.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "core/audit.hpp"
#include "core/clock.hpp"
#include "core/errlog.hpp"
#include "core/errors.hpp"
#include "core/fields.hpp"
#include "core/handler.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "maintenance/backup.hpp"
#include "platform/backupfs.hpp"
#include "platform/system.hpp"
#include "security/fieldcrypt.hpp"
#include "security/odoncrypto.hpp"

namespace odx {

namespace fs = std::filesystem;

// One set of hooks for the process, built on first use and returned by reference, so later runs
// see what was assigned. Access takes no lock, so assign hooks before the loop or the routes can
// run.
AutoBackupHooks& autobackup_hooks() {
  static AutoBackupHooks h;
  return h;
}

// An unknown provider name and a provider whose folder was not found both give nullopt;
// put_settings relies on this to refuse either.
std::optional<std::string> CloudFolders::get(const std::string& p) const {
  if (p == "gdrive") return gdrive;
  if (p == "onedrive") return onedrive;
  if (p == "dropbox") return dropbox;
  return std::nullopt;
}

namespace {

// The order matters in autobackup_config, where the first provider whose folder matches is
// reported as in use.
const char* const kProviders[] = {"gdrive", "onedrive", "dropbox"};

// Uses the error_code form so that a missing or unreadable path counts as no directory and does
// not throw.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Inside a Google Drive root: its "My Drive" (in the languages the client
// names it), else the root itself; an unreadable root gives none.
std::optional<std::string> drive_inside(const fs::path& root) {
  static const char* const kSkip[] = {"$recycle.bin", ".shortcut-targets-by-id", "computers",
                                      ".tmp.drivedownload", "other computers", "shared drives"};
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory(ec)) continue;
    std::string n = platform::utf8_path(it->path().filename());
    std::string low = ascii_lower(n);
    if (std::find(std::begin(kSkip), std::end(kSkip), low) != std::end(kSkip)) continue;
    names.push_back(n);
  }
  if (ec) return std::nullopt;
  // The comparison is exact, including case, and the first name in this order wins when several
  // exist.
  for (const char* want : {"My Drive", "ملفاتي", "Mon Drive", "Meine Ablage", "Il mio Drive", "Mi unidad"})
    if (std::find(names.begin(), names.end(), want) != names.end()) return platform::utf8_path(root / platform::fs_path(want));
  return platform::utf8_path(root);
}

// A sibling of the data folder: with /srv/app/data the backups go to /srv/app/auto-backups.
std::string default_dir(const Config& cfg) {
  return platform::utf8_path(platform::fs_path(cfg.data_dir).parent_path() / "auto-backups");
}

// Treats a stored empty value like an absent one, which lets put_settings return a setting to its
// default by storing "".
std::string setting(Conn& c, const char* k, const std::string& def = "") {
  std::string v = get_setting(c, k, "");
  return v.empty() ? def : v;
}

// Parses as a real, drops the fraction, then clamps: with limits 1 to 365, "7.9" gives 7 and "400"
// gives 365. Text that does not parse gives def, which is not clamped.
int64_t setting_int(Conn& c, const char* k, int64_t def, int64_t lo, int64_t hi) {
  std::string v = setting(c, k);
  if (v.empty()) return def;
  try {
    return std::clamp<int64_t>(static_cast<int64_t>(std::stod(v)), lo, hi);
  } catch (...) {
    return def;
  }
}

std::string backup_dir_of(const Config& cfg, Conn& c) {
  std::string d = setting(c, "auto_backup_dir");
  return d.empty() ? default_dir(cfg) : d;
}

// The password is stored encrypted and decrypted only when needed; an empty result means none is
// set, and autobackup_run then refuses to start.
std::string password_of(const Config& cfg, Conn& c) {
  std::string stored = get_setting(c, "auto_backup_pw", "");
  return stored.empty() ? "" : dec_field(cfg, stored);
}

// Derives a stable folder name of 16 hex characters from the field key and a fixed label. Changing
// either one moves the cloud folder, and copies already made stay behind under the old name.
std::string clinic_id(const Config& cfg) {
  return to_hex(hmac_sha256(field_key(cfg), "odonix-clinic-folder-v1")).substr(0, 16);
}

bool is_backup_name(const std::string& n) {
  // The length test comes first because the suffix position below is an unsigned subtraction that
  // would wrap on a shorter name. It also demands at least one character between prefix and
  // suffix.
  return n.size() > std::string(AUTO_BACKUP_PREFIX).size() + std::string(AUTO_BACKUP_SUFFIX).size() &&
         n.rfind(AUTO_BACKUP_PREFIX, 0) == 0 &&
         n.compare(n.size() - std::string(AUTO_BACKUP_SUFFIX).size(), std::string::npos, AUTO_BACKUP_SUFFIX) == 0;
}

// Returns the names oldest first: the fixed-width local time follows the prefix, so text order is
// the order of those stamps. A folder that cannot be read gives an empty or partial list, not an
// exception.
std::vector<std::string> backup_names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(platform::fs_path(dir), ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = platform::utf8_path(it->path().filename());
    if (is_backup_name(n) && it->is_regular_file(ec)) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Hashes in 1 MiB pieces so that a large backup is not loaded whole. The last read is usually
// short, hence gcount and not the buffer size.
std::optional<std::string> file_sha256(const std::string& path) {
  std::ifstream f(platform::fs_path(path), std::ios::binary);
  if (!f) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::string buf(1 << 20, '\0');
  while (f) {
    f.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(f.gcount()));
  }
  unsigned char md[32];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &n);
  return std::string(reinterpret_cast<char*>(md), n);
}

// Keeps at least one file whatever the setting says. Writing i + k < size avoids an unsigned wrap
// when there are fewer files than k; with 16 files and k = 14, indexes 0 and 1 are removed.
void prune(const std::string& dir, int64_t keep) {
  auto names = backup_names(dir);
  size_t k = static_cast<size_t>(std::max<int64_t>(1, keep));
  for (size_t i = 0; i + k < names.size(); ++i) {
    std::error_code ec;
    fs::remove(platform::fs_path(platform::join_path(dir, names[i])), ec);  // one that will not go is skipped
  }
}

// Held by autobackup_run from start to finish, so a manual run waits for a scheduled one and the
// reverse.
std::mutex& run_lock() {
  static std::mutex m;
  return m;
}

std::string local_stamp() {
  std::tm tm = platform::local_tm(now_ts());
  char b[32];
  std::strftime(b, sizeof b, "%Y%m%d-%H%M%S", &tm);
  return b;
}

// The clinic part keeps installations with different field keys apart when they share one cloud
// account.
std::string cloud_target(const Config& cfg, const std::string& root) {
  return platform::utf8_path(platform::fs_path(root) / CLOUD_FOLDER_NAME / clinic_id(cfg));
}

}  // namespace

// Looks at the disk afresh on each call, so a cloud client installed or a drive mounted later is
// found without a restart.
CloudFolders cloud_folders() {
  CloudFolders f;
  std::string home = platform::home_dir();
  if (!home.empty()) {
    fs::path h = platform::fs_path(home);
    if (is_dir(h / "Google Drive")) f.gdrive = drive_inside(h / "Google Drive");
    else if (is_dir(h / "My Drive")) f.gdrive = platform::utf8_path(h / "My Drive");
    if (is_dir(h / "Dropbox")) f.dropbox = platform::utf8_path(h / "Dropbox");
  }
  // Drive letters are tried only when the home folder gave nothing. The backslash after the colon
  // is needed: "G:" alone means the current folder of that drive, not its root.
  if (!f.gdrive && platform::has_drive_letters()) {
    for (char d = 'A'; d <= 'Z' && !f.gdrive; ++d) {
      auto label = platform::drive_label(d);
      if (label && ascii_lower(*label).find("google drive") != std::string::npos)
        f.gdrive = drive_inside(platform::fs_path(std::string(1, d) + ":\\"));
    }
  }
  // The first variable naming an existing folder wins, so the consumer account goes before the
  // general one.
  for (const char* var : {"OneDriveConsumer", "OneDrive"}) {
    const char* v = platform::env_var(var);
    if (v && *v && is_dir(platform::fs_path(v))) {
      f.onedrive = v;
      break;
    }
  }
  return f;
}

// Reports failures in the returned object instead of throwing. With expected null the count
// comparison is skipped, which suits the cloud copies, where the database may have changed since
// the backup was written.
Json verify_file(const std::string& path, const std::string& password, const Json* expected) {
  auto t0 = std::chrono::steady_clock::now();
  Json r = Json::object();
  std::string file = platform::utf8_path(platform::fs_path(path).filename());
  try {
    FileCheck fc = check_backup_file(path, password);
    // Set to false up front so that each early return below needs to add only its error text.
    r["ok"] = false;
    if (fc.stage == FileCheck::unreadable) {
      r["error"] = "cannot decrypt (wrong password or damaged file)";
      return r;
    }
    if (fc.stage == FileCheck::invalid) {
      r["error"] = "validation: " + fc.message;
      return r;
    }
    if (expected && !same_counts(*expected, fc.counts)) {
      r["error"] = "record counts differ from the database";
      return r;
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r["ok"] = true;
    r["file"] = file;
    r["counts"] = fc.counts;
    r["attachments_with_data"] = fc.attachments_with_data;
    r["seconds"] = round2(secs);
    r["at"] = now_ts();
  } catch (const std::exception& e) {
    // Starts over with a new object so that fields filled before the exception do not appear
    // beside the error.
    r = Json::object();
    r["ok"] = false;
    r["error"] = cp_cut(e.what(), 200);
  }
  return r;
}

Json autobackup_config(const Config& cfg, Conn& c) {
  Json a = Json::object();
  CloudFolders cf = cloud_folders();
  std::string dir = backup_dir_of(cfg, c);
  a["enabled"] = setting(c, "auto_backup_enabled", "0") == "1";
  a["dir"] = dir;
  a["keep"] = setting_int(c, "auto_backup_keep", 14, 1, 365);
  a["interval_h"] = setting_int(c, "auto_backup_interval_h", 24, 1, 168);
  // Only the presence of a password is reported, never its value.
  a["has_password"] = !get_setting(c, "auto_backup_pw", "").empty();
  a["last_at"] = setting_int(c, "auto_backup_last_at", 0, INT64_MIN, INT64_MAX);
  a["last_file"] = get_setting(c, "auto_backup_last_file", "");
  a["last_error"] = get_setting(c, "auto_backup_last_error", "");
  // Stays null when no check is stored or the stored text does not parse, so one bad setting
  // cannot break the whole status reply.
  Json check;
  try {
    std::string s = get_setting(c, "auto_backup_last_check", "");
    if (!s.empty()) check = parse_json(s);
  } catch (...) {
  }
  a["last_check"] = check;
  Json cloud = Json::object();
  for (const char* p : kProviders) cloud[p] = cf.get(p).has_value();
  a["cloud"] = cloud;
  std::string stored = get_setting(c, "auto_backup_cloud", "");
  a["cloud_sync"] = stored;
  a["cloud_last_at"] = setting_int(c, "auto_backup_cloud_at", 0, INT64_MIN, INT64_MAX);
  a["cloud_error"] = get_setting(c, "auto_backup_cloud_error", "");
  std::string in_use = stored;
  // Without a stored choice, the provider is inferred from the backup folder:
  // /home/u/Dropbox/backups begins with the root /home/u/Dropbox, so "dropbox" is reported. Both
  // paths are normalised first so that forms such as "a/../b" compare equal.
  if (in_use.empty()) {
    fs::path d = platform::fs_path(dir).lexically_normal();
    for (const char* p : kProviders) {
      auto root = cf.get(p);
      if (!root) continue;
      std::string r = platform::utf8_path(platform::fs_path(*root).lexically_normal());
      std::string ds = platform::utf8_path(d);
      if (ds.rfind(r, 0) == 0) {
        in_use = p;
        break;
      }
    }
  }
  a["cloud_in_use"] = in_use;
  return a;
}

// Setup and write failures throw AutoBackupError, while a backup that fails its check comes back
// with ok false. Callers have to handle both.
Json autobackup_run(const Config& cfg, Conn& c, const std::string& reason) {
  std::lock_guard<std::mutex> lk(run_lock());
  std::string pw = password_of(cfg, c);
  if (pw.empty()) throw AutoBackupError("set a backup password first");
  std::string dir = backup_dir_of(cfg, c);
  std::error_code ec;
  fs::create_directories(platform::fs_path(dir), ec);
  if (ec) throw AutoBackupError("cannot create " + dir + ": " + ec.message());
  // The three random bytes keep two runs within the same second from choosing the same name.
  std::string name = AUTO_BACKUP_PREFIX + local_stamp() + "-" + random_hex(3) + AUTO_BACKUP_SUFFIX;
  // The part file sits in the same folder as the final one, so finishing it is a rename within one
  // file system, and an interrupted run leaves no half-written file under the final name.
  std::string final_path = platform::join_path(dir, name), part = final_path + ".part";
  GatherStats st;
  try {
    st = write_encrypted_backup(cfg, c, part, pw, true);
  } catch (const std::exception& e) {
    fs::remove(platform::fs_path(part), ec);
    throw AutoBackupError(e.what());
  }
  // The hook runs before verification, so whatever it does to the file is covered by the check.
  if (autobackup_hooks().after_write) autobackup_hooks().after_write(part);
  // The counts gathered while writing are compared with those read back from the decrypted file.
  Json rec = verify_file(part, pw, &st.counts);
  if (rec["ok"] != true) {
    fs::remove(platform::fs_path(part), ec);
    Json r = Json::object();
    r["ok"] = false;
    r["error"] = "backup verification failed: " + rec.value("error", std::string());
    r["file"] = name;
    r["dir"] = dir;
    return r;
  }
  platform::replace_file(part, final_path);
  rec["file"] = name;
  // Stored only now that the verified file is in place.
  set_setting(c, "auto_backup_last_at", std::to_string(now_ts()));
  set_setting(c, "auto_backup_last_file", name);
  set_setting(c, "auto_backup_last_error", "");
  set_setting(c, "auto_backup_last_check", dump(rec));
  set_setting(c, "last_backup_at", std::to_string(now_ts()));
  audit(c, nullptr, "auto_backup", "backup", "", reason + " " + name + " verified");
  // Committed before pruning and syncing, so trouble in those later steps cannot undo the record
  // of a good backup.
  c.commit();
  // Old files go only after the new one is verified and in place, so a failing run never reduces
  // the number of backups.
  prune(dir, setting_int(c, "auto_backup_keep", 14, 1, 365));
  sync_cloud(cfg, c);
  auto& hooks = autobackup_hooks();
  if (hooks.gdrive_connected && hooks.gdrive_queue_sync && hooks.gdrive_connected(cfg)) hooks.gdrive_queue_sync(cfg);
  rec["dir"] = dir;
  return rec;
}

// Copies backups that are missing or different in the cloud folder. It never deletes there, so
// copies outlive the local files that prune removes. Standard exceptions end up in
// auto_backup_cloud_error and do not reach the caller, so a cloud problem does not fail the local
// backup.
void sync_cloud(const Config& cfg, Conn& c) {
  std::string provider = get_setting(c, "auto_backup_cloud", "");
  if (provider.empty()) return;
  std::string error;
  bool copied_any = false;
  try {
    auto root = cloud_folders().get(provider);
    if (!root) throw std::runtime_error("Google Drive folder unavailable; local backups are safe and waiting");
    std::string target = cloud_target(cfg, *root);
    fs::create_directories(platform::fs_path(target));
    std::string dir = backup_dir_of(cfg, c), pw = password_of(cfg, c);
    for (const std::string& n : backup_names(dir)) {
      std::string src = platform::join_path(dir, n), dst = platform::join_path(target, n);
      std::error_code ec;
      if (fs::exists(platform::fs_path(dst), ec)) {
        auto a = file_sha256(src), b = file_sha256(dst);
        // Only two readable files with equal hashes count as already copied; a failed read leads
        // to a new copy.
        if (a && b && *a == *b) continue;
      }
      // A local file that no longer verifies is passed over, so it cannot replace an intact cloud
      // copy.
      if (verify_file(src, pw, nullptr)["ok"] != true) continue;
      std::string part = dst + ".part";
      // Overwriting is allowed because an interrupted sync may have left a part file of this name.
      fs::copy_file(platform::fs_path(src), platform::fs_path(part), fs::copy_options::overwrite_existing);
      platform::flush_file(part);
      if (autobackup_hooks().after_write) autobackup_hooks().after_write(part);
      if (verify_file(part, pw, nullptr)["ok"] != true) {
        fs::remove(platform::fs_path(part), ec);
        // Ends the loop at this file; copies finished earlier stay, and the time below is still
        // updated for them.
        throw std::runtime_error("cloud copy verification failed");
      }
      platform::replace_file(part, dst);
      copied_any = true;
    }
  } catch (const std::exception& e) {
    error = cp_cut(e.what(), 200);
  }
  if (copied_any) set_setting(c, "auto_backup_cloud_at", std::to_string(now_ts()));
  // Written on success as well, where the empty text clears an earlier error.
  set_setting(c, "auto_backup_cloud_error", error);
  c.commit();
}

// Opens its own connection, as it runs on the loop thread. When a backup is due it makes one;
// otherwise it only retries the cloud copies.
void autobackup_tick(const Config& cfg) {
  Conn c(cfg.db_path);
  bool enabled = setting(c, "auto_backup_enabled", "0") == "1";
  bool has_pw = !get_setting(c, "auto_backup_pw", "").empty();
  int64_t interval = setting_int(c, "auto_backup_interval_h", 24, 1, 168) * 3600;
  int64_t last = setting_int(c, "auto_backup_last_at", 0, INT64_MIN, INT64_MAX);
  // With no earlier run last is 0, so the first backup is due at once.
  if (enabled && has_pw && now_ts() - last >= interval) {
    std::string error;
    try {
      Json r = autobackup_run(cfg, c, "schedule");
      if (r["ok"] != true) error = r.value("error", std::string("backup failed"));
    } catch (const std::exception& e) {
      error = e.what();
    }
    // Any open transaction is dropped first, so only the failure is committed. At 24 hours the
    // stored time is now - 86400 + 3600, which makes the test above pass again 3600 seconds later.
    // After a failure auto_backup_last_at is therefore not the time of a backup.
    if (!error.empty()) {
      if (c.in_tx()) c.rollback();
      set_setting(c, "auto_backup_last_error", cp_cut(error, 300));
      // Tried again about an hour from now, whatever the interval.
      set_setting(c, "auto_backup_last_at", std::to_string(now_ts() - interval + 3600));
      c.commit();
    }
    return;
  }
  // Gives backups made while the cloud folder was unavailable another chance without waiting for
  // the next scheduled run.
  if (enabled) {
    sync_cloud(cfg, c);
    auto& hooks = autobackup_hooks();
    if (hooks.gdrive_connected && hooks.gdrive_queue_sync && hooks.gdrive_connected(cfg)) hooks.gdrive_queue_sync(cfg);
  }
}

namespace {

// Changes only what the body carries, within one transaction: a BadInput thrown partway leaves
// before the commit, so earlier changes from the same request are not committed.
void put_settings(Core& core, H& h, Conn& c, const Json& user, const Json& body) {
  const Config& cfg = core.cfg;
  c.begin_immediate();
  if (body.contains("enabled")) set_setting(c, "auto_backup_enabled", flag_arg(body, "enabled") ? "1" : "0");
  std::string use_cloud = text_arg(body, "use_cloud");
  if (!trim(use_cloud).empty()) {
    auto root = cloud_folders().get(trim(use_cloud));
    if (!root) throw BadInput("cloud_folder_not_found");
    std::error_code ec;
    fs::create_directories(platform::fs_path(cloud_target(cfg, *root)), ec);
    if (ec) throw BadInput("cannot use that folder: " + ec.message());
    set_setting(c, "auto_backup_cloud", trim(use_cloud));
    // Clearing the folder sends local backups to the default place, from where sync_cloud copies
    // them.
    set_setting(c, "auto_backup_dir", "");
  }
  // Handled after use_cloud, so a folder given in the same request replaces the cleared one.
  if (body.contains("dir")) {
    std::string d = trim(text_arg(body, "dir"));
    if (!d.empty() && !platform::fs_path(d).is_absolute())
      throw BadInput("folder must be a full path, e.g. D:\\Odonix-backups");
    set_setting(c, "auto_backup_dir", d);
  }
  for (const auto& [key, name, hi] : {std::tuple<const char*, const char*, int64_t>{"keep", "auto_backup_keep", 365},
                                      {"interval_h", "auto_backup_interval_h", 168}}) {
    // Null and blank mean unchanged. Without this, null would be read by num as 0 and clamped to
    // 1, cutting the number of kept backups to one.
    if (!body.contains(key) || body[key].is_null()) continue;
    if (body[key].is_string() && trim(body[key].get<std::string>()).empty()) continue;
    double v = num(body[key], key);
    // The real is bounded before the cast because converting an out-of-range double to an integer
    // is undefined. A keep of 1e20 becomes 1e15 and then 365.
    int64_t n = std::clamp<int64_t>(static_cast<int64_t>(std::clamp(v, -1e15, 1e15)), 1, hi);
    set_setting(c, name, std::to_string(n));
  }
  std::string pw = text_arg(body, "password");
  // An empty password leaves the stored one in place, so clients can save other settings without
  // sending it.
  if (!pw.empty()) {
    if (cp_len(pw) < 8) throw BadInput("backup password must be at least 8 characters");
    set_setting(c, "auto_backup_pw", enc_field(cfg, pw));
  }
  audit(c, &user, "auto_backup_settings", "settings");
  c.commit();
  Json r = Json::object();
  // Checked after the commit: the 400 reply reports the missing password, but the settings stay
  // saved and are returned with it.
  if (get_setting(c, "auto_backup_enabled", "0") == "1" && get_setting(c, "auto_backup_pw", "").empty()) {
    r["error"] = "set a backup password first";
    r["auto"] = autobackup_config(cfg, c);
    return h.send_json(400, r);
  }
  r["ok"] = true;
  r["auto"] = autobackup_config(cfg, c);
  h.send_json(200, r);
}

// Shared by the stop hook and the detached thread through a shared_ptr, so it lives as long as
// either needs it. The thread works on its own copy of the configuration and needs no reference to
// Core; mu guards stopped.
struct LoopRuntime {
  Config cfg;
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
};

}  // namespace

// The handlers keep core by reference, so it must outlive the routes registered here.
void init_autobackup(Core& core) {
  // Every body under /api/backup takes the large limit.
  core.add_routes({"backup",
                   Miss::unknown,
                   {
                       {"GET", "auto", "backup.admin", BodyClass::none,
                        [&core](H& h, Conn& c, const ApiCall&) {
                          Json r = Json::object();
                          r["auto"] = autobackup_config(core.cfg, c);
                          h.send_json(200, r);
                        }},
                       {"PUT", "auto", "backup.admin", BodyClass::big,
                        [&core](H& h, Conn& c, const ApiCall& a) { put_settings(core, h, c, a.user, a.body); }},
                       {"POST", "auto", "backup.admin", BodyClass::big,
                        [&core](H& h, Conn& c, const ApiCall&) {
                          Json rec;
                          // Setup and write errors are answered with 400 and not stored, while a
                          // failed verification is saved as the last error and answered with 500.
                          try {
                            rec = autobackup_run(core.cfg, c, "manual");
                          } catch (const AutoBackupError& e) {
                            return h.send_error(400, e.what());
                          }
                          if (rec["ok"] != true) {
                            if (c.in_tx()) c.rollback();
                            set_setting(c, "auto_backup_last_error", cp_cut(rec.value("error", std::string()), 300));
                            c.commit();
                          }
                          rec["auto"] = autobackup_config(core.cfg, c);
                          h.send_json(rec["ok"] == true ? 200 : 500, rec);
                        }},
                       {"*", "auto", "backup.admin", BodyClass::big, nullptr},
                       {"*", "auto/*", kPublic, BodyClass::big, nullptr, {404, "unknown endpoint"}},
                   }});
}

// The stop hook only signals and does not wait: a tick already running continues, and the thread
// leaves at its next wait.
void start_autobackup_loop(Core& core) {
  auto rt = std::make_shared<LoopRuntime>();
  rt->cfg = core.cfg;
  core.stop_hooks.push_back([rt] {
    std::lock_guard<std::mutex> lk(rt->mu);
    rt->stopped = true;
    rt->cv.notify_all();
  });
  std::thread([rt] {
    int64_t wait = AUTO_BACKUP_FIRST_RUN_S;
    for (;;) {
      {
        // The lock covers the wait only, so a long backup does not block the stop hook. The
        // predicate handles spurious wake-ups and a stop set before the wait began.
        std::unique_lock<std::mutex> lk(rt->mu);
        rt->cv.wait_for(lk, std::chrono::seconds(wait), [&] { return rt->stopped; });
        if (rt->stopped) return;
      }
      try {
        autobackup_tick(rt->cfg);
      } catch (...) {
        log_error(rt->cfg.log_dir, new_incident_id(), "WORKER", "autobackup", std::current_exception());
      }
      wait = AUTO_BACKUP_PERIOD_S;
    }
  }).detach();
}

}  // namespace odx
