// Backups over real HTTP: the checks a crafted backup must pass (one case per
// refusal), export from one installation and restore into a fresh one with
// Arabic text and attachments, files that cannot be decrypted, a restore that
// fails half-way, dated exports and their merge, and the legacy import.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "core/fields.hpp"
#include "maintenance/backup.hpp"
#include "security/fieldcrypt.hpp"
#include "security/odoncrypto.hpp"
#include "support/api.hpp"
#include "support/test_server.hpp"

using namespace odx;
using odx::test::Api;
using odx::test::Reply;
using odx::test::seed_session;
using odx::test::seed_user;
using odx::test::TestServer;

namespace fs = std::filesystem;

namespace {

// Long enough for the export route, which asks for at least 6 characters.
const char* kPw = "sesame-77";

// A server with its own data folders, an owner's session and shortcuts into its database and
// backup folder. Two instances stand for two installations, each with its own key. The env map
// reaches the server's configuration, which the test of body limits uses to shrink them.
struct Clinic {
  TestServer s;
  Api api{s.port(), "127.0.0.1", {}};
  std::string tok;
  explicit Clinic(std::map<std::string, std::string> env = {}) : s(std::move(env)) {
    int64_t uid = seed_user(s.core(), "owner1", "owner");
    tok = seed_session(s.core(), uid);
  }
  Reply call(const std::string& m, const std::string& target, const std::optional<Json>& body = std::nullopt) {
    return api.call(m, target, body, tok);
  }
  Json scalar(const std::string& sql, const Params& p = {}) {
    auto c = s.core().db();
    return c->scalar(sql, p);
  }
  // The commit makes the change visible to the connections the server uses for its requests.
  void exec(const std::string& sql, const Params& p = {}) {
    auto c = s.core().db();
    c->exec(sql, p);
    c->commit();
  }
  // Row counts in the same shape as the "before" and "after" members of a restore reply, so the
  // two can be compared whole. Table names are joined into the SQL because a name cannot be bound
  // as a parameter.
  Json counts() {
    auto c = s.core().db();
    Json out = Json::object();
    for (const char* t : counted_tables()) out[t] = c->scalar(std::string("SELECT COUNT(*) FROM ") + t);
    return out;
  }
  // A folder that does not exist gives an empty list, which is also what the tests expect when no
  // safety copy was written. The order is sorted so that two listings can be compared.
  std::vector<std::string> dir(const std::string& d) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(d, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> backups() { return dir(s.core().cfg.backup_dir); }
};

// The encrypted file object of a plaintext, with the password member a
// restore upload carries.
Json seal_file(const std::string& plaintext, const std::string& pw = kPw) {
  // Salt and nonce are fresh for each file. They and the data are written as base64, while the tag
  // goes in as backup_encrypt returns it. Sealing a crafted plaintext properly lets it get past
  // decryption, so that the checks on its content are what refuse it.
  std::string salt = random_bytes(16), nonce = random_bytes(12);
  PasswordSealed ps = backup_encrypt(pw, plaintext, salt, nonce);
  return Json{{"format", BACKUP_FORMAT_ENCRYPTED}, {"version", 5},          {"salt", b64encode(salt)},
              {"nonce", b64encode(nonce)},        {"tag", ps.tag},          {"data", b64encode(ps.ciphertext)},
              {"password", pw}};
}

// A small valid plain backup.
Json base_backup() {
  // The ten tables listed here are present even when empty; expenses is added further down as one
  // that may be missing. The payment points to the treatment and both point to patient 1, so
  // breaking a single reference gives a single error. The history is plain text, as it is inside a
  // real backup's encryption.
  Json data = Json::object();
  for (const char* t : {"patients", "appointments", "treatments", "payments", "invoices", "invoice_items", "queue",
                        "teeth", "records", "attachments"})
    data[t] = Json::array();
  data["patients"] = Json::array({Json{{"id", 1}, {"name", "سلمى"}, {"history", "ربو"}}});
  data["treatments"] = Json::array({Json{{"id", 1}, {"patient_id", 1}, {"cost", 100}}});
  data["payments"] = Json::array({Json{{"id", 1}, {"patient_id", 1}, {"treatment_id", 1}, {"amount", 50}}});
  data["expenses"] = Json::array({Json{{"id", 1}, {"title", "rent"}, {"amount", 10}}});
  return Json{{"format", BACKUP_FORMAT},
              {"version", 5},
              {"exported_at", 1},
              {"counts", Json{{"patients", 1}, {"treatments", 1}, {"payments", 1}}},
              {"data", data},
              {"settings", Json{{"clinic", "عيادة النور"}}}};
}

// Each case damages one thing in a valid backup and is checked twice: directly through
// validate_backup, and over HTTP, where the same cause follows "backup rejected: ".
TEST(Backup, EveryRefusalOfACraftedBackupNamesItsCauseAndChangesNothing) {
  Clinic k;
  k.exec("INSERT INTO patients (name) VALUES ('before')");
  Json before = k.counts();
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    std::string message;  // "" = accepted
  };
  // The edits are chosen so that each reaches a different check. Declaring 10 patients for one row
  // fails the count. Unknown columns are gathered into one message and come out as bar,foo
  // although foo was added first. A patient_id of "1" prints like the number 1 but does not match
  // it, so the reference counts as broken.
  const std::vector<Case> cases = {
      {"list", [](Json& b) { b = Json::array({1}); }, "not an object"},
      {"format", [](Json& b) { b["format"] = "other"; }, "wrong format"},
      {"version", [](Json& b) { b["version"] = 4; }, "unsupported version"},
      {"no counts", [](Json& b) { b.erase("counts"); }, "missing data/counts"},
      {"data list", [](Json& b) { b["data"] = Json::array(); }, "missing data/counts"},
      {"no teeth", [](Json& b) { b["data"].erase("teeth"); }, "missing table teeth"},
      {"count", [](Json& b) { b["counts"]["patients"] = 10; }, "declared count mismatch for patients"},
      {"blank name", [](Json& b) { b["data"]["patients"][0]["name"] = "  "; }, "patient without name"},
      {"no id", [](Json& b) { b["data"]["patients"][0].erase("id"); }, "patient without id"},
      {"treatment", [](Json& b) { b["data"]["treatments"][0].erase("cost"); }, "bad treatment record"},
      {"cost", [](Json& b) { b["data"]["treatments"][0]["cost"] = "abc"; }, "treatment cost not numeric"},
      {"row", [](Json& b) { b["data"]["expenses"].push_back(7); }, "row is not an object in expenses"},
      {"column",
       [](Json& b) {
         b["data"]["expenses"][0]["foo"] = 1;
         b["data"]["expenses"][0]["bar"] = 2;
       },
       "unknown column(s) bar,foo in table expenses"},
      {"nested", [](Json& b) { b["data"]["expenses"][0]["title"] = Json::array(); },
       "column title in table expenses holds a list or an object"},
      {"reference", [](Json& b) { b["data"]["payments"][0]["treatment_id"] = 77; },
       "broken foreign key: payments.treatment_id=77 has no matching treatments row"},
      {"text id is not a number id", [](Json& b) { b["data"]["treatments"][0]["patient_id"] = "1"; },
       "broken foreign key: treatments.patient_id=1 has no matching patients row"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new copy for each case, so that edits do not add up.
    Json b = base_backup();
    tc.edit(b);
    EXPECT_EQ(validate_backup(b).message, tc.message);
    Reply r = k.call("POST", "/api/backup", seal_file(b.dump()));
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.json().value("error", ""), "backup rejected: " + tc.message);
    EXPECT_EQ(k.counts(), before);
    // A refused backup must be turned away before the safety copy is made, so the folder stays
    // empty after each case.
    EXPECT_TRUE(k.backups().empty());
  }
  // Optional tables may be missing; the base backup restores.
  Json b = base_backup();
  EXPECT_TRUE(validate_backup(b).ok);
  Reply r = k.call("POST", "/api/backup", seal_file(b.dump()));
  ASSERT_EQ(r.status, 200) << r.body;
  // The local patient inserted at the start is gone: a full restore replaces the data and does not
  // add to it.
  EXPECT_EQ(r.json()["after"]["patients"], 1);
  EXPECT_EQ(r.json()["after"]["expenses"], 1);
  EXPECT_EQ(k.scalar("SELECT value FROM settings WHERE key='clinic'"), "عيادة النور");
  // The accepted restore is the first to write a safety copy, since the refusals before it left
  // none.
  EXPECT_EQ(k.backups().size(), 1u);
  EXPECT_EQ(k.scalar("SELECT name FROM patients"), "سلمى");
}

// The raw bytes of the two attachments, kept so that downloads after a restore can be compared
// with them.
struct Seeded {
  std::string png;
  std::string pdf;
};

// A clinic with Arabic text, medical fields, records and two attachments.
Seeded seed_clinic(Clinic& a) {
  Seeded s;
  // The 8 is the length of the PNG signature. The random bytes after it differ on each run, so
  // matching content later shows that these very bytes travelled through the backup.
  s.png = std::string("\x89PNG\r\n\x1a\n", 8) + random_bytes(3000);
  s.pdf = "%PDF-1.4\n" + random_bytes(5000);
  const Config& cfg = a.s.core().cfg;
  // These rows bypass the API, so the medical fields must be encrypted here as they are at rest.
  // The name and phone stay plain.
  for (int i = 1; i <= 3; ++i)
    a.exec("INSERT INTO patients (name, phone, history, allergies, created_at) VALUES (?,?,?,?,?)",
           {"مريض رقم " + std::to_string(i), "0100000000" + std::to_string(i), enc_field(cfg, std::string("سكري نوع ") + std::to_string(i)),
            enc_field(cfg, std::string("بنسلين")), 1700000000 + i});
  a.exec("INSERT INTO records (patient_id, kind, text, instructions, med) VALUES (1, 'rx', ?, ?, 'Amoxicillin')",
         {enc_field(cfg, std::string("وصفة")), enc_field(cfg, std::string("بعد الأكل"))});
  // The first treatment in an empty table gets id 1, which the payment below refers to, so the
  // order of these two matters.
  a.exec("INSERT INTO treatments (patient_id, type, cost, date) VALUES (1, 'filling', 250.5, '2026-03-02')");
  a.exec("INSERT INTO payments (patient_id, treatment_id, amount, date) VALUES (1, 1, 100, '2026-03-02')");
  a.exec("INSERT INTO expenses (title, amount) VALUES ('إيجار', 3000)");
  a.exec("INSERT INTO teeth (patient_id, tooth, status) VALUES (2, '11', 'filled')");
  // Attachments go through the API so that the server itself stores the file and its row. The
  // picture becomes id 1 and the PDF id 2, an order the restore test relies on.
  for (const auto& [name, bytes] : {std::pair<std::string, std::string>{"صورة.png", s.png}, {"تقرير.pdf", s.pdf}}) {
    Reply r = a.call("POST", "/api/attachments", Json{{"patient_id", 1}, {"filename", name}, {"data_b64", b64encode(bytes)}});
    EXPECT_EQ(r.status, 200) << r.body;
  }
  return s;
}

// Follows one backup from export through restore on a second installation, and then takes the
// second installation's safety copy back to its earlier state.
TEST(Backup, ExportRestoresIntoAFreshInstallation) {
  Clinic a;
  Seeded seed = seed_clinic(a);
  // Short passwords are refused; the answer is the encrypted file object.
  Reply shortpw = a.call("POST", "/api/backup/export", Json{{"password", "12345"}});
  EXPECT_EQ(shortpw.status, 400);
  EXPECT_EQ(shortpw.json()["error"],
            "a backup password of at least 6 characters is required (backups are always encrypted)");
  // Json() is null, meaning there is no such setting: a refused export must not count as a backup.
  EXPECT_EQ(a.scalar("SELECT value FROM settings WHERE key='last_backup_at'"), Json());
  Reply ex = a.call("POST", "/api/backup/export", Json{{"password", "123456"}});
  ASSERT_EQ(ex.status, 200);
  Json file = ex.json();
  EXPECT_EQ(file["format"], BACKUP_FORMAT_ENCRYPTED);
  EXPECT_EQ(file["version"], 5);
  EXPECT_EQ(ex.header("x-odonix-unread-files"), "0");
  EXPECT_FALSE(a.scalar("SELECT value FROM settings WHERE key='last_backup_at'").is_null());

  // The plaintext is sealed by this installation; an edit breaks the seal.
  std::string plain = backup_decrypt("123456", *b64decode(file["data"].get<std::string>()),
                                     *b64decode(file["salt"].get<std::string>()),
                                     *b64decode(file["nonce"].get<std::string>()), file["tag"].get<std::string>());
  // The plaintext is opened here without the server, which also shows that password, salt, nonce,
  // tag and data are enough to read the file.
  Json obj = Json::parse(plain);
  EXPECT_TRUE(validate_backup(obj).ok);
  // The seal depends on the installation's configuration as well as on the content, so changing
  // one patient's name is enough to break it.
  EXPECT_TRUE(backup_seal_ok(a.s.core().cfg, obj));
  EXPECT_EQ(obj["data"]["patients"][0]["history"], "سكري نوع 1");  // plain inside the encryption
  Json edited = obj;
  edited["data"]["patients"][0]["name"] = "x";
  EXPECT_FALSE(backup_seal_ok(a.s.core().cfg, edited));

  Clinic b;
  // A row that the restore must replace, and that the safety copy must bring back at the end.
  b.exec("INSERT INTO patients (name) VALUES ('سيُستبدل')");
  Json upload = file;
  upload["password"] = "123456";
  Reply r = b.call("POST", "/api/backup", upload);
  ASSERT_EQ(r.status, 200) << r.body;
  // Compares the counts of the whole set of counted tables at once, as the restore reported them
  // and then as the database holds them.
  EXPECT_EQ(r.json()["after"], a.counts());
  EXPECT_EQ(b.counts(), a.counts());
  EXPECT_EQ(r.json()["before"]["patients"], 1);
  ASSERT_EQ(b.backups().size(), 1u);
  // rfind with position 0 tests whether the name starts with the prefix.
  EXPECT_EQ(b.backups()[0].rfind("pre-import-", 0), 0u);
  EXPECT_EQ(r.json()["pre_import_backup"], b.backups()[0]);

  // Sample rows: the same values, medical fields encrypted again at rest
  // (under the new installation's own key) and read back as they were.
  const Config& bcfg = b.s.core().cfg;
  for (int id = 1; id <= 3; ++id) {
    for (const char* col : {"name", "phone", "created_at"})
      EXPECT_EQ(b.scalar(std::string("SELECT ") + col + " FROM patients WHERE id=?", {id}),
                a.scalar(std::string("SELECT ") + col + " FROM patients WHERE id=?", {id}));
    std::string stored = b.scalar("SELECT history FROM patients WHERE id=?", {id}).get<std::string>();
    EXPECT_EQ(stored.rfind("enc2:", 0), 0u);
    EXPECT_EQ(dec_field(bcfg, stored), "سكري نوع " + std::to_string(id));
  }
  std::string rx = b.scalar("SELECT text FROM records").get<std::string>();
  EXPECT_EQ(rx.rfind("enc2:", 0), 0u);
  EXPECT_EQ(dec_field(bcfg, rx), "وصفة");
  EXPECT_EQ(b.scalar("SELECT med FROM records"), "Amoxicillin");
  EXPECT_EQ(b.scalar("SELECT cost FROM treatments"), 250.5);
  EXPECT_EQ(b.scalar("SELECT status FROM teeth WHERE patient_id=2"), "filled");
  EXPECT_EQ(b.scalar("SELECT title FROM expenses"), "إيجار");
  // The uid comes over with the row and is not generated anew.
  EXPECT_EQ(b.scalar("SELECT uid FROM patients WHERE id=2"), a.scalar("SELECT uid FROM patients WHERE id=2"));

  // Attachments: the same bytes under new stored names; no staging left.
  for (int id = 1; id <= 2; ++id) {
    std::string old_name = a.scalar("SELECT stored_name FROM attachments WHERE id=?", {id}).get<std::string>();
    std::string new_name = b.scalar("SELECT stored_name FROM attachments WHERE id=?", {id}).get<std::string>();
    // Stored names are given out afresh by the restore, so the row and the file on disk must both
    // use the new one; the download below fails if they disagree.
    EXPECT_NE(old_name, new_name);
    EXPECT_EQ(new_name.rfind("att_", 0), 0u);
    Reply d = b.call("GET", "/api/attachments/" + std::to_string(id));
    ASSERT_EQ(d.status, 200);
    EXPECT_EQ(d.body, id == 1 ? seed.png : seed.pdf);
    EXPECT_EQ(b.scalar("SELECT filename FROM attachments WHERE id=?", {id}),
              a.scalar("SELECT filename FROM attachments WHERE id=?", {id}));
  }
  for (const auto& n : b.dir(bcfg.files_dir)) EXPECT_NE(n.rfind(".restore-", 0), 0u) << n;

  // The safety copy restores the data it holds, on this installation only.
  b.exec("DELETE FROM payments");
  // The safety copy is uploaded as it lies on disk, without a password member, because the
  // installation opens it with its own key.
  std::string safety = test::read_file(bcfg.backup_dir + "/" + b.backups()[0]);
  Reply back = b.call("POST", "/api/backup", Json::parse(safety));
  ASSERT_EQ(back.status, 200) << back.body;
  // One patient, the row inserted before the import, in place of the three imported ones.
  EXPECT_EQ(back.json()["after"]["patients"], 1);
  // Another installation has a different key and must refuse the same file.
  Reply foreign = a.call("POST", "/api/backup", Json::parse(safety));
  EXPECT_EQ(foreign.status, 400);
  EXPECT_EQ(foreign.json()["error"], "pre-import backup decryption failed (different installation?)");
}

// Wrong password, missing password and damaged data all get the same message. In each case the
// refusal must come before the safety copy and before any change to the data.
TEST(Backup, AFileThatCannotBeDecryptedChangesNothingAndWritesNoSafetyCopy) {
  Clinic a;
  seed_clinic(a);
  Reply ex = a.call("POST", "/api/backup/export", Json{{"password", kPw}});
  ASSERT_EQ(ex.status, 200);
  Json good = ex.json();
  good["password"] = kPw;
  Clinic b;
  b.exec("INSERT INTO patients (name) VALUES ('باقٍ')");
  Json before = b.counts();
  const std::string msg = "decryption failed: wrong password or corrupted file";
  struct Case {
    const char* name;
    std::function<std::string()> body;
    std::string error;
  };
  // Each function copies the good file and spoils one part. The flipped byte is changed in the
  // decoded data and encoded again, so the base64 stays valid and the fault shows up in
  // decryption. Dividing by 4 and multiplying again trims the cut to whole base64 groups: a length
  // of 1010 gives 505, then 504. The half file is no longer JSON, so the body reader refuses it
  // with its own message.
  const std::vector<Case> cases = {
      {"wrong password", [&] { Json f = good; f["password"] = "sesame-78"; return f.dump(); }, msg},
      {"no password", [&] { Json f = good; f.erase("password"); return f.dump(); }, msg},
      {"flipped byte",
       [&] {
         Json f = good;
         std::string d = *b64decode(f["data"].get<std::string>());
         d[d.size() / 2] ^= 0x01;
         f["data"] = b64encode(d);
         return f.dump();
       },
       msg},
      {"flipped tag", [&] { Json f = good; std::string t = f["tag"]; t[0] = t[0] == 'a' ? 'b' : 'a'; f["tag"] = t; return f.dump(); }, msg},
      {"truncated data",
       [&] {
         Json f = good;
         std::string d = f["data"];
         f["data"] = d.substr(0, d.size() / 2 / 4 * 4);
         return f.dump();
       },
       msg},
      {"bad base64", [&] { Json f = good; f["data"] = "!!!!"; return f.dump(); }, msg},
      {"truncated file", [&] { std::string t = good.dump(); return t.substr(0, t.size() / 2); },
       "request body must be a valid JSON object"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Sends the text as it is, because the last case is not valid JSON and could not be passed as
    // a parsed value.
    Reply r = b.api.call_raw("POST", "/api/backup", tc.body(), b.tok);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.json()["error"], tc.error);
    EXPECT_EQ(b.counts(), before);
    EXPECT_TRUE(b.backups().empty());
  }
  EXPECT_EQ(b.call("GET", "/api/backup").json()["error"],
            "unencrypted backup export was removed - use POST /api/backup/export with a password");
}

// The backup passes all checks and fails during the inserts, so both the database and the files
// folder have to be put back.
TEST(Backup, AFailureHalfWayThroughTheInsertsLeavesTheDataAsItWas) {
  Clinic b;
  b.exec("INSERT INTO patients (name) VALUES ('أصلي')");
  Json before = b.counts();
  auto files_before = b.dir(b.s.core().cfg.files_dir);
  Json bk = base_backup();
  bk["data"]["attachments"] = Json::array(
      {Json{{"id", 1}, {"patient_id", 1}, {"filename", "a.png"}, {"data_b64", b64encode("first file")}}});
  // Two expenses with one id pass the checks but not the table's key; they
  // come after the attachment, whose file is staged by then.
  bk["data"]["expenses"].push_back(Json{{"id", 1}, {"title", "again"}, {"amount", 5}});
  Reply r = b.call("POST", "/api/backup", seal_file(bk.dump()));
  // A failure at this stage is a 500, unlike the 400 given for a backup refused by its checks.
  EXPECT_EQ(r.status, 500) << r.body;
  // Only the start of the message is fixed here; the reason after it may vary.
  EXPECT_EQ(r.json()["error"].get<std::string>().rfind("import failed, rolled back: ", 0), 0u) << r.body;
  EXPECT_EQ(b.counts(), before);
  EXPECT_EQ(b.scalar("SELECT name FROM patients"), "أصلي");
  EXPECT_EQ(b.dir(b.s.core().cfg.files_dir), files_before);  // staging and its file are gone
}

// One patient changed on February 28 and one on March 2, so an export of March 2 must hold just
// the second. The times are in milliseconds.
TEST(Backup, DatedExportsAndTheirMerge) {
  Clinic a;
  a.exec("INSERT INTO patients (name, history) VALUES ('قديم', '')");
  a.exec("INSERT INTO patients (name) VALUES ('جديد')");
  a.exec("UPDATE patients SET mtime=? WHERE id=1", {(int64_t)1772236800000});   // 2026-02-28 UTC
  a.exec("UPDATE patients SET mtime=? WHERE id=2", {(int64_t)1772445600000});   // 2026-03-02 10:00 UTC
  struct Case {
    Json body;
    int status;
    std::string error;
  };
  // Beyond the wrong layout, a date that does not exist, such as February 30, is refused with the
  // same message. The last case gives just an end date and is the one that succeeds.
  const std::vector<Case> cases = {
      {Json{{"password", kPw}, {"from", "2026-03-05"}, {"to", "2026-03-01"}}, 400, "the start date is after the end date"},
      {Json{{"password", kPw}, {"from", "02/03/2026"}}, 400, "dates must look like 2026-11-01"},
      {Json{{"password", kPw}, {"to", "2026-02-30"}}, 400, "dates must look like 2026-11-01"},
      {Json{{"password", kPw}, {"to", "2026-03-02"}}, 200, ""},
  };
  Json dated;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body.dump());
    Reply r = a.call("POST", "/api/backup/export", tc.body);
    EXPECT_EQ(r.status, tc.status) << r.body;
    if (tc.status != 200) {
      EXPECT_EQ(r.json()["error"], tc.error);
    } else {
      // Kept for the checks after the loop; the ASSERT there stops the test if no case delivered a
      // file.
      dated = r.json();
    }
  }
  ASSERT_TRUE(dated.is_object());
  // A dated export holds part of the data, so it must not be recorded as the last backup.
  EXPECT_TRUE(a.scalar("SELECT value FROM settings WHERE key='last_backup_at'").is_null());
  std::string plain = backup_decrypt(kPw, *b64decode(dated["data"].get<std::string>()),
                                     *b64decode(dated["salt"].get<std::string>()),
                                     *b64decode(dated["nonce"].get<std::string>()), dated["tag"].get<std::string>());
  Json obj = Json::parse(plain);
  EXPECT_EQ(obj["format"], BACKUP_FORMAT_PARTIAL);
  // The request named no start, and the export took the end date for it, so the range is one day.
  // The patient of February 28 falls outside.
  EXPECT_EQ(obj["from"], "2026-03-02");
  EXPECT_EQ(obj["counts"], Json({{"patients", 1}}));

  // A dated file is merged into the local rows, where a full backup would replace them.
  Clinic b;
  b.exec("INSERT INTO patients (name) VALUES ('محلي')");
  dated["password"] = kPw;
  Reply m = b.call("POST", "/api/backup", dated);
  ASSERT_EQ(m.status, 200) << m.body;
  EXPECT_EQ(m.json()["merged"], true);
  EXPECT_EQ(m.json()["stats"]["applied"], 1);
  EXPECT_EQ(b.scalar("SELECT COUNT(*) FROM patients"), 2);  // nothing of the local data went
  EXPECT_EQ(b.scalar("SELECT COUNT(*) FROM patients WHERE name='جديد'"), 1);
  // A merge writes a safety copy too.
  EXPECT_EQ(b.backups().size(), 1u);

  // A dated file must not bring in rows for the users table.
  Json bad = Json{{"format", BACKUP_FORMAT_PARTIAL}, {"version", 1}, {"rows", Json::array({Json{{"t", "users"}, {"uid", "x"}}})}};
  Reply rb = b.call("POST", "/api/backup", seal_file(bad.dump()));
  EXPECT_EQ(rb.status, 400);
  EXPECT_EQ(rb.json()["error"], "backup rejected: unknown table in dated backup");
  // The table is still a refused one, yet the message is now about the file: the version is
  // checked before the rows.
  bad["version"] = 2;
  EXPECT_EQ(b.call("POST", "/api/backup", seal_file(bad.dump())).json()["error"], "backup rejected: bad dated backup file");
}

// A dated export is written in one piece; its text over the encryption chunk
// must still reach the file whole, whatever its length leaves over base64's
// groups of three.
TEST(Backup, ADatedExportOverOneChunkDecryptsAtEveryLength) {
  Clinic a;
  a.exec("INSERT INTO patients (name) VALUES ('طويل')");
  // Each round makes the address one byte longer, so the three rounds cover the three possible
  // remainders when the length is divided by 3. At 1048576 + 4097 bytes the address alone exceeds
  // one mebibyte.
  for (int extra = 0; extra < 3; ++extra) {
    SCOPED_TRACE(extra);
    // The time is set along with the address so that the row stays within the exported day; adding
    // 0 to 2 milliseconds does not move it out.
    a.exec("UPDATE patients SET address=?, mtime=? WHERE id=1",
           {std::string((1 << 20) + 4097 + extra, 'x'), (int64_t)1772445600000 + extra});  // 2026-03-02
    Reply r = a.call("POST", "/api/backup/export", Json{{"password", kPw}, {"to", "2026-03-02"}});
    // The reply is over a megabyte, so a failure prints just its first 200 characters.
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
    Json f = r.json();
    std::string plain = backup_decrypt(kPw, *b64decode(f["data"].get<std::string>()),
                                       *b64decode(f["salt"].get<std::string>()),
                                       *b64decode(f["nonce"].get<std::string>()), f["tag"].get<std::string>());
    // Reaching this line already needs an intact tag and parseable JSON; the count then shows that
    // the long row was in the export.
    EXPECT_EQ(Json::parse(plain)["counts"], Json({{"patients", 1}}));
  }
}

TEST(Backup, LegacyImportMapsItsValuesAndSkipsOrphans) {
  Clinic k;
  // The patient ids 7 and 8 link rows within the file. The second appointment names patient 99,
  // who is not in it, and so must be skipped. Treatments carry their payment as a "paid" amount,
  // and costs may be text or empty.
  Json legacy = {
      {"patients", Json::array({Json{{"id", 7}, {"name", "أحمد"}, {"phone", "010"}, {"age", 30}, {"gender", "ذكر"},
                                     {"history", "ضغط"}, {"teeth", Json{{"16", "filled"}}}},
                                Json{{"id", 8}, {"name", "منى"}, {"gender", "أنثى"}}})},
      {"appointments", Json::array({Json{{"patientId", 7}, {"date", "2026-03-01"}, {"time", "10:00"}, {"status", "تم"}},
                                    Json{{"patientId", 99}, {"date", "2026-03-01"}, {"status", "قادم"}}})},
      {"treatments", Json::array({Json{{"patientId", 8}, {"type", "حشو عصب"}, {"cost", ""}, {"paid", 50}, {"date", "2026-03-01"}},
                                  Json{{"patientId", 7}, {"type", "جديد"}, {"cost", "120"}}})},
      {"settings", Json{{"clinic", "عيادة قديمة"}, {"doctor", ""}}}};
  Reply r = k.call("POST", "/api/migrate/legacy", legacy);
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = r.json();
  EXPECT_EQ(j["verified"], true);
  EXPECT_EQ(j["ok"], true);
  // One of the two appointments is dropped as an orphan, and the paid amount of 50 becomes a
  // payment row of its own. The source counts below still report both appointments.
  EXPECT_EQ(j["added"], Json({{"patients", 2}, {"appointments", 1}, {"treatments", 2}, {"payments", 1}}));
  EXPECT_EQ(j["source_counts"]["appointments"], 2);
  EXPECT_EQ(j["note"], "source file was NOT deleted");
  EXPECT_EQ(j["pre_migration_backup"].get<std::string>().rfind("pre-migration-", 0), 0u);
  EXPECT_EQ(k.scalar("SELECT gender FROM patients WHERE name='أحمد'"), "m");
  EXPECT_EQ(k.scalar("SELECT gender FROM patients WHERE name='منى'"), "f");
  EXPECT_EQ(dec_field(k.s.core().cfg, k.scalar("SELECT history FROM patients WHERE name='أحمد'").get<std::string>()), "ضغط");
  EXPECT_EQ(k.scalar("SELECT history FROM patients WHERE name='أحمد'").get<std::string>().rfind("enc2:", 0), 0u);
  EXPECT_EQ(k.scalar("SELECT status FROM appointments"), "done");
  // Joining the columns as text shows the stored type as well: the empty cost became the number
  // 0.0. The Arabic type name was mapped to its internal one.
  EXPECT_EQ(k.scalar("SELECT type || ':' || cost FROM treatments ORDER BY id LIMIT 1"), "filling_root:0.0");
  // A type without a mapping is kept as it was written.
  EXPECT_EQ(k.scalar("SELECT type FROM treatments ORDER BY id DESC LIMIT 1"), "جديد");
  EXPECT_EQ(k.scalar("SELECT amount || ':' || method FROM payments"), "50.0:cash");
  EXPECT_EQ(k.scalar("SELECT status FROM teeth WHERE tooth='16'"), "filled");
  EXPECT_EQ(k.scalar("SELECT value FROM settings WHERE key='clinic'"), "عيادة قديمة");

  // The first file lacks the treatments list altogether. The second has both lists, but its
  // patient has a name and no id.
  for (const auto& [body, err] : std::vector<std::pair<Json, std::string>>{
           {Json{{"patients", Json::array()}}, "legacy file rejected: missing patients/treatments arrays"},
           {Json{{"patients", Json::array({Json{{"name", "x"}}})}, {"treatments", Json::array()}},
            "legacy file rejected: bad patient record"}}) {
    Reply bad = k.call("POST", "/api/migrate/legacy", body);
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.json()["error"], err);
  }
}

TEST(Backup, ARestoreIsNotBoundByTheBodyLimits) {
  // Limits far below the backup's size: the restore still takes it whole.
  Clinic k({{"ODONIX_MAX_BODY", "2048"}, {"ODONIX_MAX_BODY_BIG", "16384"}});
  k.exec("INSERT INTO patients (name) VALUES ('صور كثيرة')");
  // The original bytes, in insertion order, for the comparison at the end.
  std::vector<std::string> files;
  for (int i = 0; i < 3; ++i) {
    files.push_back(random_bytes(20000));
    // Writes the file straight into the store and keeps the name it returns in the row, without
    // using the upload route.
    k.exec("INSERT INTO attachments (patient_id, filename, mime, size, stored_name) VALUES (1, 'x.png', 'image/png', 20000, ?)",
           {store_attachment_bytes(k.s.core().cfg, files.back())});
  }
  Reply ex = k.call("POST", "/api/backup/export", Json{{"password", kPw}});
  ASSERT_EQ(ex.status, 200);
  Json upload = ex.json();
  upload["password"] = kPw;
  // Makes sure the test means something: three files of 20000 bytes take about 80000 characters in
  // base64 alone, well over the 65536 demanded here.
  ASSERT_GT(upload.dump().size(), 16384u * 4);
  // The same body sent to another route gets 413, which shows that the small limits were really
  // applied to this server.
  EXPECT_EQ(k.call("POST", "/api/migrate/legacy", upload).status, 413);  // the limit is in force elsewhere
  Reply r = k.call("POST", "/api/backup", upload);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["after"]["attachments"], 3);
  // The ids run from 1 in insertion order and the restore keeps them, so id 1 belongs to the first
  // element.
  for (int id = 1; id <= 3; ++id) EXPECT_EQ(k.call("GET", "/api/attachments/" + std::to_string(id)).body, files[id - 1]);
}

// A receptionist with a valid session is known but not allowed and gets 403, while a request
// without a token gets 401. The password in the body is long enough for an export, so the refusal
// cannot be put down to it.
TEST(Backup, OnlyBackupAdministratorsReachTheRoutes) {
  Clinic k;
  int64_t rid = seed_user(k.s.core(), "rec", "receptionist");
  std::string t = seed_session(k.s.core(), rid);
  for (const auto& [m, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/backup/export"}, {"POST", "/api/backup"}, {"POST", "/api/migrate/legacy"}}) {
    Reply r = k.api.call(m, path, Json{{"password", kPw}}, t);
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(k.api.call(m, path, Json{{"password", kPw}}).status, 401) << path;
  }
}

}  // namespace
