// Automatic backups over real HTTP and through the loop's own pass: the
// settings and their limits, a run that prunes only its own files, a file the
// disk alters between writing and verifying, and the cloud folders of a home
// folder with the verified copy into them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/clock.hpp"
#include "maintenance/autobackup.hpp"
#include "maintenance/backup.hpp"
#include "security/fieldcrypt.hpp"
#include "support/api.hpp"
#include "support/test_server.hpp"

using namespace odx;
using odx::test::Api;
using odx::test::Reply;
using odx::test::seed_session;
using odx::test::seed_user;
using odx::test::TempDir;
using odx::test::TestServer;

namespace fs = std::filesystem;

namespace {

// A running server with an owner's session and one patient, whose medical history is encrypted as
// it would be at rest. The server is declared before the client because members are built in that
// order and the client needs its port.
struct Clinic {
  TestServer s;
  Api api{s.port(), "127.0.0.1", {}};
  std::string tok;
  Clinic() {
    tok = seed_session(s.core(), seed_user(s.core(), "owner1", "owner"));
    auto c = s.core().db();
    // This one row is what the run's record later reports as one patient in its counts.
    c->exec("INSERT INTO patients (name, history) VALUES ('ليلى', ?)", {enc_field(s.core().cfg, std::string("ربو"))});
    c->commit();
  }
  Reply call(const std::string& m, const std::string& target, const std::optional<Json>& body = std::nullopt) {
    return api.call(m, target, body, tok);
  }
  // Reads the settings table directly rather than through the API. A missing key and an empty
  // value both come back as "", so an expected "" in the tests covers either.
  std::string setting(const std::string& k) {
    auto c = s.core().db();
    Json v = c->scalar("SELECT value FROM settings WHERE key=?", {k});
    return v.is_string() ? v.get<std::string>() : "";
  }
};

// The error_code overload turns a missing folder into an empty list instead of an exception.
// Sorting is needed because directory order is unspecified.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Sets an environment variable for one scope.
struct EnvScope {
  std::string name;
  std::optional<std::string> old;
  EnvScope(const char* n, const std::string& v) : name(n) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned. A
    // variable that was not set leaves old empty, and the destructor then removes it instead of
    // leaving it defined as an empty string.
    if (const char* o = std::getenv(n)) old = o;
    setenv(n, v.c_str(), 1);
  }
  ~EnvScope() {
    if (old) setenv(name.c_str(), old->c_str(), 1);
    else unsetenv(name.c_str());
  }
};

// The cases run in order against one server, so settings carry over from case to case. The 7
// stored by the third case is what the later refusals of keep must leave in place.
TEST(AutoBackup, SettingsAreClampedAndCheckedWithoutSavingARefusal) {
  Clinic k;
  struct Case {
    Json body;
    int status;
    std::string error;
    std::map<std::string, std::string> stored;
  };
  // Numbers out of range are pulled to the nearest limit: keep to 1 to 365, interval_h to 1 to
  // 168. Passwords are measured in characters, since the Arabic one has 7 characters but 13 bytes
  // and is refused. The keep of 9 sent along with it must not be stored either. After the refused
  // enable the setting still reads 1, and the final GET relies on that because no later case sends
  // enabled.
  const std::vector<Case> cases = {
      {Json{{"keep", 0}}, 200, "", {{"auto_backup_keep", "1"}}},
      {Json{{"keep", 1000}}, 200, "", {{"auto_backup_keep", "365"}}},
      {Json{{"keep", "7"}, {"interval_h", 200}}, 200, "", {{"auto_backup_keep", "7"}, {"auto_backup_interval_h", "168"}}},
      {Json{{"interval_h", -5}}, 200, "", {{"auto_backup_interval_h", "1"}}},
      {Json{{"keep", ""}}, 200, "", {{"auto_backup_keep", "7"}}},
      {Json{{"keep", "many"}}, 400, "keep must be numeric", {{"auto_backup_keep", "7"}}},
      {Json{{"password", "1234567"}}, 400, "backup password must be at least 8 characters", {{"auto_backup_pw", ""}}},
      {Json{{"password", "كلمة سر"}, {"keep", 9}}, 400, "backup password must be at least 8 characters",
       {{"auto_backup_keep", "7"}}},
      {Json{{"dir", "backups"}}, 400, "folder must be a full path, e.g. D:\\Odonix-backups", {{"auto_backup_dir", ""}}},
      {Json{{"use_cloud", "dropbox"}}, 400, "cloud_folder_not_found", {{"auto_backup_cloud", ""}}},
      {Json{{"enabled", true}}, 400, "set a backup password first", {{"auto_backup_enabled", "1"}}},
      {Json{{"password", "12345678"}}, 200, "", {}},
  };
  // Points HOME at a path that does not exist, so the request for a cloud folder is refused
  // whatever the machine running the test has in its real home.
  EnvScope home("HOME", TempDir().path + "-none");
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body.dump());
    Reply r = k.call("PUT", "/api/backup/auto", tc.body);
    EXPECT_EQ(r.status, tc.status) << r.body;
    if (!tc.error.empty()) {
      EXPECT_EQ(r.json()["error"], tc.error);
    }
    for (const auto& [key, v] : tc.stored) EXPECT_EQ(k.setting(key), v) << key;
  }
  std::string pw = k.setting("auto_backup_pw");
  // The password is encrypted at rest; decrypting it with the server's own configuration must give
  // back what was sent.
  EXPECT_EQ(pw.rfind("enc2:", 0), 0u);
  EXPECT_EQ(dec_field(k.s.core().cfg, pw), "12345678");
  Json a = k.call("GET", "/api/backup/auto").json()["auto"];
  EXPECT_EQ(a["has_password"], true);
  EXPECT_EQ(a["enabled"], true);
  EXPECT_EQ(a["keep"], 7);
  // Still the 1 that the interval of -5 was clamped to, as later cases do not touch it.
  EXPECT_EQ(a["interval_h"], 1);
  // The reply may say that a password exists but must not contain it.
  EXPECT_EQ(a.dump().find("12345678"), std::string::npos);
  EXPECT_EQ(k.call("DELETE", "/api/backup/auto").status, 405);
}

TEST(AutoBackup, ARunKeepsTheNewestFilesAndLeavesOthersAlone) {
  Clinic k;
  TempDir out;
  EXPECT_EQ(k.call("POST", "/api/backup/auto").json()["error"], "set a backup password first");
  ASSERT_EQ(k.call("PUT", "/api/backup/auto", Json{{"password", "long-enough"}, {"dir", out.path}, {"keep", 3}}).status, 200);
  // The planted names are dated 2020, so the file of the new run sorts after them. With keep at 3,
  // that file and the copies of the 4th and 5th remain, and the first three go. notes.txt lacks
  // the name pattern and must survive.
  for (int i = 1; i <= 5; ++i)
    test::write_file(out.path + "/odonix-auto-2020010" + std::to_string(i) + "-000000-abcdef.enc.json", "old");
  test::write_file(out.path + "/notes.txt", "mine");
  Reply r = k.call("POST", "/api/backup/auto");
  ASSERT_EQ(r.status, 200) << r.body;
  Json rec = r.json();
  EXPECT_EQ(rec["ok"], true);
  EXPECT_EQ(rec["dir"], out.path);
  EXPECT_EQ(rec["counts"]["patients"], 1);
  std::string file = rec["file"];
  EXPECT_EQ(names_in(out.path),
            (std::vector<std::string>{"notes.txt", "odonix-auto-20200104-000000-abcdef.enc.json",
                                      "odonix-auto-20200105-000000-abcdef.enc.json", file}));
  EXPECT_EQ(k.setting("auto_backup_last_file"), file);
  EXPECT_EQ(k.setting("auto_backup_last_error"), "");
  EXPECT_EQ(rec["auto"]["last_check"]["file"], file);
  // The kept file is a backup that decrypts with the password and restores.
  Json check = verify_file(out.path + "/" + file, "long-enough", nullptr);
  EXPECT_EQ(check["ok"], true);
  // The password differs in the case of its last letter only. The failure comes back as an error
  // member, not as an exception.
  EXPECT_EQ(verify_file(out.path + "/" + file, "long-enougH", nullptr)["error"],
            "cannot decrypt (wrong password or damaged file)");
  // The file on disk holds no password, so the upload adds it, and the ordinary restore route then
  // takes an automatic backup like an exported one.
  Json upload = Json::parse(test::read_file(out.path + "/" + file));
  upload["password"] = "long-enough";
  Reply restored = k.call("POST", "/api/backup", upload);
  EXPECT_EQ(restored.status, 200) << restored.body;
}

// Pins the clock so that the time of the retry can be worked out to the second.
TEST(AutoBackup, AFileAlteredBeforeVerificationIsDroppedAndRetriedInAnHour) {
  Clinic k;
  TempDir out;
  ASSERT_EQ(k.call("PUT", "/api/backup/auto", Json{{"password", "long-enough"}, {"dir", out.path}, {"enabled", true},
                                                  {"interval_h", 168}})
                .status,
            200);
  const int64_t t = 1772445600;
  set_test_clock(t);
  // Runs after the file is written and before it is verified. One base64 letter is swapped for
  // another, which keeps the file well formed, so the decryption itself has to notice the change.
  autobackup_hooks().after_write = [](const std::string& path) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    char ch;
    f.seekg(300);  // inside the base64 data
    f.get(ch);
    // get has moved the position on by one, and a file stream needs a seek between reading and
    // writing.
    f.seekp(300);
    f.put(ch == 'A' ? 'B' : 'A');
  };
  autobackup_tick(k.s.core().cfg);
  // The hook outlives this run; left in place it would damage the retry below as well.
  autobackup_hooks().after_write = nullptr;
  EXPECT_TRUE(names_in(out.path).empty());  // no ".part" left, no final file
  EXPECT_EQ(k.setting("auto_backup_last_error"),
            "backup verification failed: cannot decrypt (wrong password or damaged file)");
  // A failed run is recorded as if it had happened almost a full interval ago. Here that is
  // 1772445600 - 604800 + 3600 = 1771844400, and adding the interval of 604800 makes the next run
  // due at t + 3600.
  EXPECT_EQ(k.setting("auto_backup_last_at"), std::to_string(t - 168 * 3600 + 3600));
  EXPECT_EQ(k.setting("auto_backup_last_file"), "");
  // Not due again within the hour; due after it, and then it works.
  set_test_clock(t + 3599);
  autobackup_tick(k.s.core().cfg);
  EXPECT_TRUE(names_in(out.path).empty());
  set_test_clock(t + 3600);
  autobackup_tick(k.s.core().cfg);
  EXPECT_EQ(names_in(out.path).size(), 1u);
  EXPECT_EQ(k.setting("auto_backup_last_error"), "");
  // A success stores the actual time, so the next run is a whole interval away.
  EXPECT_EQ(k.setting("auto_backup_last_at"), std::to_string(t + 3600));
  set_test_clock(std::nullopt);
}

TEST(AutoBackup, CloudFoldersOfAHomeFolderAndTheVerifiedCopy) {
  TempDir home;
  EnvScope h("HOME", home.path);
  // The variable is set but names a folder that does not exist, which must count as no OneDrive.
  // The plain OneDrive variable is cleared so that a value from the machine running the test has
  // no influence.
  EnvScope od("OneDriveConsumer", home.path + "/missing");
  unsetenv("OneDrive");
  struct Case {
    std::vector<std::string> dirs;
    std::string gdrive;  // relative to home; "" = none
  };
  // The English "My Drive" wins over the Arabic name when both exist. "Shared drives" and
  // "Computers" are not taken as the personal folder, so with nothing else there the result is
  // "Google Drive" itself. A "My Drive" directly under home also counts.
  const std::vector<Case> cases = {
      {{}, ""},
      {{"Google Drive/My Drive", "Google Drive/ملفاتي"}, "Google Drive/My Drive"},
      {{"Google Drive/ملفاتي"}, "Google Drive/ملفاتي"},
      {{"Google Drive/Shared drives", "Google Drive/Computers"}, "Google Drive"},
      {{"My Drive"}, "My Drive"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.gdrive);
    // Both roots are cleared first because folders left by the previous case would change the
    // answer. remove_all accepts a path that is not there.
    fs::remove_all(home.path + "/Google Drive");
    fs::remove_all(home.path + "/My Drive");
    for (const auto& d : tc.dirs) fs::create_directories(home.path + "/" + d);
    CloudFolders cf = cloud_folders();
    EXPECT_EQ(cf.gdrive.value_or(""), tc.gdrive.empty() ? "" : home.path + "/" + tc.gdrive);
  }
  EXPECT_FALSE(cloud_folders().dropbox);
  EXPECT_FALSE(cloud_folders().onedrive);
  fs::create_directories(home.path + "/Dropbox");
  // The folder made a line earlier is found at once, so the lookup reads the disk anew on this
  // call.
  EXPECT_EQ(cloud_folders().dropbox.value_or(""), home.path + "/Dropbox");

  Clinic k;
  Json a = k.call("GET", "/api/backup/auto").json()["auto"];
  // Google Drive is present because the last case left "My Drive" in the home folder.
  EXPECT_EQ(a["cloud"], Json({{"gdrive", true}, {"onedrive", false}, {"dropbox", true}}));
  Reply put = k.call("PUT", "/api/backup/auto", Json{{"use_cloud", "dropbox"}, {"password", "long-enough"}});
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.json()["auto"]["cloud_sync"], "dropbox");
  EXPECT_EQ(put.json()["auto"]["cloud_in_use"], "dropbox");
  set_test_clock(1772445600);
  Reply run = k.call("POST", "/api/backup/auto");
  ASSERT_EQ(run.status, 200) << run.body;
  std::string file = run.json()["file"];
  fs::path target;
  // Searches below the backup folder at any depth, so the test does not depend on how subfolders
  // are named.
  for (const auto& e : fs::recursive_directory_iterator(home.path + "/Dropbox/MARVEK Odonix Backups"))
    if (e.path().filename() == file) target = e.path();
  ASSERT_FALSE(target.empty());
  EXPECT_EQ(test::read_file(target.string()), test::read_file(run.json()["dir"].get<std::string>() + "/" + file));
  EXPECT_EQ(k.setting("auto_backup_cloud_at"), "1772445600");
  EXPECT_EQ(k.setting("auto_backup_cloud_error"), "");
  // An identical file already there is not copied again.
  set_test_clock(1772449200);
  {
    // The inner scope gives the connection back before setting() asks for one.
    auto c = k.s.core().db();
    sync_cloud(k.s.core().cfg, *c);
  }
  // The clock is now 3600 seconds further on, so a second copy would have stored 1772449200 here.
  EXPECT_EQ(k.setting("auto_backup_cloud_at"), "1772445600");
  // A vanished cloud folder leaves the local backups alone and says so.
  fs::remove_all(home.path + "/Dropbox");
  {
    auto c = k.s.core().db();
    sync_cloud(k.s.core().cfg, *c);
  }
  EXPECT_EQ(k.setting("auto_backup_cloud_error"), "Google Drive folder unavailable; local backups are safe and waiting");
  set_test_clock(std::nullopt);
}

}  // namespace
