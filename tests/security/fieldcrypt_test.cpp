// The field key store, encrypted fields, the background conversion of the
// older form, and attachment files.
#include "security/fieldcrypt.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>
#include <vector>

#include "core/schema.hpp"
#include "core/text.hpp"
#include "security/odoncrypto.hpp"
#include "support/test_server.hpp"

namespace fs = std::filesystem;

namespace odx {
namespace {

// A data folder in a temporary folder; the key folder beside it unless given.
struct Install {
  // The default data and key folders both lie inside this folder, so the paths in cfg belong to
  // this Install and must not be used after it is gone.
  test::TempDir dir;
  Config cfg;
  explicit Install(std::map<std::string, std::string> env = {}) {
    // try_emplace adds the data folder just when the test did not pass its own ODONIX_DATA, so a
    // caller's value is never overwritten.
    env.try_emplace("ODONIX_DATA", dir.path + "/data");
    // Stands in for getenv: the pointer to the value, or nullptr for a name that is not set. The
    // pointer leads into env, which ends with the constructor.
    cfg = load_config(dir.path + "/app", [&env](const char* n) -> const char* {
      auto it = env.find(n);
      return it == env.end() ? nullptr : it->second.c_str();
    });
    prepare_data_dirs(cfg);
    forget_cached_field_keys();  // every test starts like a fresh process
  }
  // The key cache is process-wide and outlives the Install, so it is emptied here as well; a later
  // test would otherwise start with this folder's key.
  ~Install() { forget_cached_field_keys(); }
  std::string key_file() const { return cfg.key_dir + "/field_key.bin"; }
  // Opens a new connection on the same database file at each call and makes sure the tables exist.
  std::unique_ptr<Conn> db() {
    auto c = std::make_unique<Conn>(cfg.db_path);
    init_core_schema(*c);
    return c;
  }
};

// Passes only for KeyUnavailable with exactly this message. ADD_FAILURE records a failure without
// throwing, so a key that is returned is reported too, and an exception of another type escapes
// and fails the calling test.
void expect_key_unreadable(const Config& cfg) {
  try {
    field_key(cfg);
    ADD_FAILURE() << "the key was read";
  } catch (const KeyUnavailable& e) {
    EXPECT_STREQ(e.what(), "field encryption key exists but cannot be read on this machine");
  }
}

// ---- where the key lives ---------------------------------------------------

TEST(KeyStore, KeyFolderIsBesideTheDataFolderUnlessTheEnvironmentSaysOtherwise) {
  // Builds a Config from the given map alone, so variables set on the machine running the tests
  // cannot change the result.
  auto cfg_for = [](std::map<std::string, std::string> env) {
    return load_config("/opt/odonix/app", [&env](const char* n) -> const char* {
      auto it = env.find(n);
      return it == env.end() ? nullptr : it->second.c_str();
    });
  };
  EXPECT_EQ(cfg_for({}).key_dir, "/opt/odonix/app/keys");
  // The key folder takes the place of the last part of the data path: /srv/clinic/data gives
  // /srv/clinic/keys.
  EXPECT_EQ(cfg_for({{"ODONIX_DATA", "/srv/clinic/data"}}).key_dir, "/srv/clinic/keys");
  // A trailing slash must not count as an empty last part, or the keys would end up inside the
  // data folder, at /srv/clinic/data/keys.
  EXPECT_EQ(cfg_for({{"ODONIX_DATA", "/srv/clinic/data/"}}).key_dir, "/srv/clinic/keys");
  EXPECT_EQ(cfg_for({{"ODONIX_DATA", "/srv/clinic/data"}, {"ODONIX_KEY_DIR", "/vault/k"}}).key_dir, "/vault/k");
  // A variable that is set but empty counts as not set.
  EXPECT_EQ(cfg_for({{"ODONIX_DATA", "/srv/clinic/data"}, {"ODONIX_KEY_DIR", ""}}).key_dir, "/srv/clinic/keys");
}

TEST(KeyStore, FreshInstallCreatesOneOwnerOnlyKeyUnderConcurrentFirstUse) {
  Install in;
  // Preparing the data folders leaves the key folder out, so the threads below race to create the
  // folder as well as the key.
  ASSERT_FALSE(fs::exists(in.cfg.key_dir));
  constexpr int kThreads = 24;
  std::vector<std::string> got(kThreads);
  // Holds the threads back until all 24 have arrived, so that their first calls overlap. Without
  // it the first thread could finish and the rest would merely read its key.
  std::barrier start(kThreads);
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i)
    ts.emplace_back([&, i] {
      start.arrive_and_wait();
      // Each thread writes its own element of a vector that no longer grows, so no lock is needed;
      // the joins below make the results visible to the test.
      got[i] = field_key(in.cfg);
    });
  for (auto& t : ts) t.join();
  ASSERT_EQ(got[0].size(), 32u);
  for (const std::string& k : got) EXPECT_EQ(k, got[0]);
  // Exactly that key is on disk (raw on this system), owner-only, and the
  // temporary file is gone.
  EXPECT_EQ(test::read_file(in.key_file()), got[0]);
  struct stat st {};
  ASSERT_EQ(stat(in.key_file().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(in.key_file() + ".tmp"));
  // A restart reads the same key.
  forget_cached_field_keys();
  EXPECT_EQ(field_key(in.cfg), got[0]);
}

// Four contents that give no key here: a wrapped key that does not open on this system, 31 bytes,
// 33 bytes and an empty file. A raw key must be exactly 32 bytes long, and a present file is never
// taken as a missing one, since a new key would make the existing data unreadable.
TEST(KeyStore, PresentButUnreadableKeyFailsAndIsNeverReplaced) {
  for (const std::string& content :
       {std::string("dpapi1:") + std::string(200, 'b'), std::string(31, 'k'), std::string(33, 'k'),
        std::string()}) {
    Install in;
    test::write_file(in.key_file(), content);
    expect_key_unreadable(in.cfg);
    expect_key_unreadable(in.cfg);  // nothing cached: it fails again
    // Writing fails loudly, because the alternative would be to store the text unencrypted.
    // Reading, below, gives an empty text instead.
    EXPECT_THROW(enc_field(in.cfg, std::string("secret")), KeyUnavailable);
    // Sixty A's are valid base64 for 45 bytes, enough for the 12-byte nonce, one byte of text and
    // the 32-byte tag. The value is well formed, and dec_field still answers with empty text
    // instead of letting the missing key throw.
    EXPECT_EQ(dec_field(in.cfg, std::string("enc2:") + std::string(60, 'A')), "");
    EXPECT_EQ(dec_field(in.cfg, std::string("plain stays")), "plain stays");
    EXPECT_FALSE(read_attachment_bytes(in.cfg, "att_x.bin").has_value());
    EXPECT_THROW(store_attachment_bytes(in.cfg, "bytes"), KeyUnavailable);
    auto c = in.db();
    // The tables are empty, yet the answer is not "no_encrypted_data": an unreadable key is
    // reported first.
    EXPECT_EQ(field_key_probe(in.cfg, *c), "unavailable");
    // The conversion does not let the key error out; it reports that nothing was converted.
    EXPECT_EQ(migrate_enc1_fields(in.cfg), 0);
    EXPECT_EQ(test::read_file(in.key_file()), content);  // never replaced
    EXPECT_EQ(fs::directory_iterator(in.cfg.key_dir)->path().filename(), "field_key.bin");
  }
}

TEST(KeyStore, AKeyFileThatCannotEvenBeExaminedIsNeverReplaced) {
  Install in;
  // The link needs its folder, which Install does not create.
  fs::create_directories(in.cfg.key_dir);
  fs::create_symlink("field_key.bin", in.key_file());  // a loop: stat fails with ELOOP
  expect_key_unreadable(in.cfg);
  // is_symlink looks at the link itself and does not follow it, so it works on the loop, where a
  // check of the target would fail.
  EXPECT_TRUE(fs::is_symlink(in.key_file()));
  EXPECT_FALSE(fs::exists(in.key_file() + ".tmp"));
}

TEST(KeyStore, KeyInTheOlderLocationIsMovedToTheKeyFolder) {
  test::TempDir keys;  // an empty folder named by the environment
  Install in({{"ODONIX_KEY_DIR", keys.path}});
  std::string old_key = random_bytes(32);
  // The data folder is the older place for the key. The file is written before the first call of
  // field_key, so that call has to find it there.
  test::write_file(in.cfg.data_dir + "/field_key.bin", old_key);
  EXPECT_EQ(field_key(in.cfg), old_key);
  EXPECT_EQ(test::read_file(keys.path + "/field_key.bin"), old_key);
  // The key is moved, not copied: no second copy stays beside the data it protects.
  EXPECT_FALSE(fs::exists(in.cfg.data_dir + "/field_key.bin"));
  forget_cached_field_keys();
  EXPECT_EQ(field_key(in.cfg), old_key);  // the next start reads the moved key
}

TEST(KeyStore, KeyFolderWinsOverAnOlderCopy) {
  Install in;
  std::string current = random_bytes(32), older = random_bytes(32);
  test::write_file(in.key_file(), current);
  test::write_file(in.cfg.data_dir + "/field_key.bin", older);
  // The older copy is looked at only when the key folder has no key. Preferring it would bring
  // back a key that the current data was not written with.
  EXPECT_EQ(field_key(in.cfg), current);
  EXPECT_EQ(test::read_file(in.cfg.data_dir + "/field_key.bin"), older);  // left alone
}

TEST(KeyStore, ProbeSaysMismatchAfterTheKeyIsLostWhileEncryptedRowsExist) {
  Install in;
  auto c = in.db();
  EXPECT_EQ(field_key_probe(in.cfg, *c), "no_encrypted_data");
  c->exec("INSERT INTO patients(name, history) VALUES(?, ?)", {"Mona", enc_field(in.cfg, std::string("asthma"))});
  c->commit();
  // "ok" means that a stored encrypted value was found and decrypts under the current key.
  EXPECT_EQ(field_key_probe(in.cfg, *c), "ok");
  std::string old_key = field_key(in.cfg);

  // Removing the file is not enough, since the key is still cached in memory; the cache has to be
  // emptied before the loss shows.
  fs::remove(in.key_file());
  forget_cached_field_keys();  // the server restarts
  EXPECT_EQ(field_key_probe(in.cfg, *c), "mismatch");
  // A missing file leads to a new key, unlike a file that is present but unreadable. The probe is
  // what tells that the existing rows belong to another key.
  EXPECT_NE(field_key(in.cfg), old_key);  // a new key was made and saved
  EXPECT_EQ(test::read_file(in.key_file()), field_key(in.cfg));
  Json hist = c->scalar("SELECT history FROM patients");
  EXPECT_EQ(dec_field(in.cfg, hist), "");  // never shown encrypted
}

TEST(KeyStore, ProbeFallsBackToRecordTextAndSkipsLookAlikes) {
  Install in;
  auto c = in.db();
  // LIKE 'enc_:%' is case-insensitive, the prefix check is not.
  c->exec("INSERT INTO patients(name, history) VALUES('A', 'ENC2:shouting, not encrypted')");
  // The patient row matches the LIKE pattern but is plain text. The "ok" below can therefore come
  // only from this record, after the probe has passed over the look-alike.
  c->exec("INSERT INTO records(kind, text) VALUES('note', ?)", {enc_field(in.cfg, std::string("x-ray"))});
  c->commit();
  EXPECT_EQ(field_key_probe(in.cfg, *c), "ok");
  // AAAA is valid base64 but stands for 3 bytes, fewer than the 44 an envelope needs, so it cannot
  // decrypt.
  c->exec("UPDATE records SET text = 'enc2:AAAA'");
  c->commit();
  EXPECT_EQ(field_key_probe(in.cfg, *c), "mismatch");
  c->exec_script("DROP TABLE records");
  EXPECT_EQ(field_key_probe(in.cfg, *c), "no_encrypted_data");  // a failing query is no value
}

// ---- encrypted fields ------------------------------------------------------

TEST(FieldCrypt, EncFieldLeavesEmptyValuesAlone) {
  Install in;
  // Null and empty text come back unchanged and keep their types, so an empty column stays empty
  // and can be told from a filled one without the key.
  EXPECT_EQ(enc_field(in.cfg, Json(nullptr)), Json(nullptr));
  EXPECT_EQ(enc_field(in.cfg, Json("")), Json(""));
  EXPECT_FALSE(fs::exists(in.key_file()));  // none of these needed the key
}

// Text typed to look like a stored value is still the user's text.
TEST(FieldCrypt, TextThatLooksEncryptedIsEncryptedAndReadsBackAsTyped) {
  Install in;
  // If enc_field passed over values that already carry a prefix, these would be stored as typed,
  // and dec_field would later take them for damaged data and show nothing.
  for (const std::string& typed : std::vector<std::string>{"enc2:whatever", "enc1:{}", "enc2:", "enc1:" + std::string(40, 'A')}) {
    std::string stored = enc_field(in.cfg, typed);
    EXPECT_NE(stored, typed);
    EXPECT_EQ(stored.substr(0, 5), "enc2:");
    EXPECT_EQ(dec_field(in.cfg, stored), typed);
  }
}

TEST(FieldCrypt, SameTextTwiceGivesTwoValuesThatBothDecrypt) {
  Install in;
  const std::string text = "حساسية من البنسلين، ربو مزمن";
  std::string a = enc_field(in.cfg, text), b = enc_field(in.cfg, text);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.substr(0, 5), "enc2:");
  // The stored form is the 5-character prefix followed by the base64 envelope, made with the raw
  // 32-byte key.
  EXPECT_EQ(key_decrypt(a.substr(5), field_key(in.cfg)), text);
  EXPECT_EQ(dec_field(in.cfg, a), text);
  EXPECT_EQ(dec_field(in.cfg, Json(b)), Json(text));
  // A number is encrypted as its text, so 42 comes back as the string "42" and not as a number.
  EXPECT_EQ(dec_field(in.cfg, enc_field(in.cfg, Json(42))), Json("42"));
}

TEST(FieldCrypt, DecFieldAnswersPlainTextAsItIsAndDamageAsEmpty) {
  Install in;
  EXPECT_EQ(dec_field(in.cfg, std::string("plain note")), "plain note");
  // Values that are not strings cannot carry the prefix and are returned as they are, with their
  // type.
  EXPECT_EQ(dec_field(in.cfg, Json(7)), Json(7));
  EXPECT_EQ(dec_field(in.cfg, Json(nullptr)), Json(nullptr));
  EXPECT_EQ(dec_field(in.cfg, std::string("enc2:garbage")), "");
  EXPECT_EQ(dec_field(in.cfg, std::string("enc1:{not json")), "");
  // dec_strict throws where dec_field gives empty text, so its caller can tell damage from a value
  // that really is empty.
  EXPECT_THROW(dec_strict(in.cfg, "enc2:garbage"), CryptoError);
  // A value that decrypts to bytes that are not UTF-8 is not text.
  std::string not_utf8 = "enc2:" + key_encrypt("\xff\xfe", field_key(in.cfg));
  // The envelope was made with the right key and its tag matches, so it is the UTF-8 check alone
  // that refuses it.
  EXPECT_EQ(dec_field(in.cfg, not_utf8), "");
  EXPECT_THROW(dec_strict(in.cfg, not_utf8), CryptoError);
}

TEST(FieldCrypt, OlderEnc1ValuesAreRead) {
  Install in;
  // The older form uses the key's 64 hex characters as the password of the password envelope, not
  // the 32 raw bytes.
  std::string hex_key = to_hex(field_key(in.cfg));
  std::string v = "enc1:" + dump(encrypt_bytes("قديم", hex_key));
  EXPECT_EQ(dec_field(in.cfg, v), "قديم");
}

// ---- background conversion -------------------------------------------------

std::string enc1(const Config& cfg, const std::string& text) {
  // Makes a value in the older form with this installation's key. Each call runs PBKDF2 and is
  // slow, so tests with many rows should reuse one value.
  return "enc1:" + dump(encrypt_bytes(text, to_hex(field_key(cfg))));
}

TEST(Migration, RewritesEnc1AsEnc2AndLeavesTheRestAlone) {
  Install in;
  auto c = in.db();
  const std::string fresh = enc_field(in.cfg, std::string("already new"));
  c->exec("INSERT INTO patients(id, name, history, allergies, notes, phone) VALUES(1, 'A', ?, ?, ?, ?)",
          {enc1(in.cfg, "سكري"), enc1(in.cfg, "penicillin"), "plain note", enc1(in.cfg, "phone is not listed")});
  c->exec("INSERT INTO patients(id, name, chronic, medications, dental_history) VALUES(2, 'B', ?, ?, ?)",
          {enc1(in.cfg, "ضغط"), fresh, "enc1:{damaged"});
  c->exec("INSERT INTO records(id, kind, text, instructions, med) VALUES(1, 'rx', ?, ?, ?)",
          {enc1(in.cfg, "amoxicillin course"), enc1(in.cfg, ""), enc1(in.cfg, "med stays")});
  // The conversion gets only the configuration and works on its own connection, so it can see
  // these rows only after the commit.
  c->commit();

  // Five values count: history, allergies, chronic, text and the empty instructions. The plain
  // note, the value already in the new form, the damaged one and the two unlisted columns do not.
  EXPECT_EQ(migrate_enc1_fields(in.cfg), 5);
  Json p1 = *c->one("SELECT * FROM patients WHERE id = 1");
  Json p2 = *c->one("SELECT * FROM patients WHERE id = 2");
  Json r1 = *c->one("SELECT * FROM records WHERE id = 1");
  for (const Json* v : {&p1["history"], &p1["allergies"], &p2["chronic"], &r1["text"]})
    EXPECT_EQ(v->get<std::string>().substr(0, 5), "enc2:") << *v;
  EXPECT_EQ(dec_field(in.cfg, p1["history"]), "سكري");
  EXPECT_EQ(dec_field(in.cfg, p1["allergies"]), "penicillin");
  EXPECT_EQ(dec_field(in.cfg, p2["chronic"]), "ضغط");
  EXPECT_EQ(dec_field(in.cfg, r1["text"]), "amoxicillin course");
  // The old value decrypts to an empty text, and enc_field leaves that alone, so the column ends
  // up empty without a prefix.
  EXPECT_EQ(r1["instructions"], "");  // an empty text stays empty
  EXPECT_EQ(p1["notes"], "plain note");
  EXPECT_EQ(p2["medications"], fresh);
  EXPECT_EQ(p2["dental_history"], "enc1:{damaged");  // undecryptable: skipped
  EXPECT_EQ(p1["phone"].get<std::string>().substr(0, 5), "enc1:");  // not a listed column
  EXPECT_EQ(r1["med"].get<std::string>().substr(0, 5), "enc1:");
  EXPECT_EQ(migrate_enc1_fields(in.cfg), 0);  // harmless to repeat
}

TEST(Migration, ManyRowsAcrossBatchesOnEveryCore) {
  Install in;
  auto c = in.db();
  constexpr int kRows = 105;  // more than one batch of 100
  // One enc1 value copied to every row keeps the set-up cheap; each row is
  // still decrypted (one PBKDF2 each) during the conversion.
  std::string v = "enc1:" + dump(encrypt_bytes("note", to_hex(field_key(in.cfg))));
  for (int i = 1; i <= kRows; ++i)
    c->exec("INSERT INTO records(id, kind, text) VALUES(?, 'note', ?)", {i, v});
  c->commit();
  // All 105 rows count, the full batch of 100 and the 5 left over.
  EXPECT_EQ(migrate_enc1_fields(in.cfg), kRows);
  EXPECT_EQ(c->scalar("SELECT COUNT(*) FROM records WHERE text LIKE 'enc2:%'"), kRows);
  // The last row belongs to the second batch, so its text shows that a short final batch is
  // written correctly.
  EXPECT_EQ(dec_field(in.cfg, c->scalar("SELECT text FROM records WHERE id = ?", {kRows})), "note");
}

TEST(Migration, TheServerConvertsInTheBackgroundAtStart) {
  test::TempDir keys;
  // The server is built but not yet started, which leaves time to put an older value into its
  // database.
  test::TestServer srv({{"ODONIX_KEY_DIR", keys.path}}, false);
  const Config& cfg = srv.core().cfg;
  forget_cached_field_keys();
  {
    // The block closes this connection before the server starts, so the row is committed and no
    // set-up connection is left open.
    auto c = std::make_unique<Conn>(cfg.db_path);
    init_core_schema(*c);
    c->exec("INSERT INTO patients(name, history) VALUES('A', ?)", {enc1(cfg, "from the old version")});
    c->commit();
  }
  srv.start();
  auto lease = srv.core().db();
  Json v;
  // Polls for up to 300 times 50 ms, about 15 seconds, since the conversion runs beside the server
  // and has no fixed end.
  for (int i = 0; i < 300; ++i) {
    v = lease->scalar("SELECT history FROM patients");
    if (v.get<std::string>().rfind("enc2:", 0) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // This holds before and after the conversion, as both forms are readable; the prefix check on
  // the next line is what shows that the value was rewritten.
  EXPECT_EQ(dec_field(cfg, v), "from the old version");
  EXPECT_EQ(v.get<std::string>().substr(0, 5), "enc2:");
  EXPECT_TRUE(fs::exists(keys.path + "/field_key.bin"));
  // There is no Install in this test to empty the cache at the end.
  forget_cached_field_keys();
}

// ---- attachments -----------------------------------------------------------

TEST(Attachments, StoredEncryptedUnderANewNameAndReadBack) {
  Install in;
  // Random bytes are almost surely not valid UTF-8, so this also shows that attachments, unlike
  // fields, are not checked for being text.
  std::string bytes = random_bytes(5000) + "\x89PNG";
  std::string name = store_attachment_bytes(in.cfg, bytes);
  EXPECT_TRUE(std::regex_match(name, std::regex("att_[0-9a-f]{32}\\.bin")));
  std::string disk = test::read_file(in.cfg.files_dir + "/" + name);
  Json blob = Json::parse(disk);
  ASSERT_TRUE(blob.is_object());
  ASSERT_EQ(blob.size(), 1u);
  EXPECT_EQ(disk, dump(blob));  // exactly the writer's form: {"enc2": "..."}
  EXPECT_EQ(key_decrypt(blob["enc2"].get<std::string>(), field_key(in.cfg)), bytes);
  EXPECT_EQ(read_attachment_bytes(in.cfg, name), bytes);
  // The name does not depend on the contents: storing the same bytes again makes a second file and
  // does not touch the first.
  EXPECT_NE(store_attachment_bytes(in.cfg, bytes), name);
  // An empty file still gets an envelope, whereas enc_field leaves an empty text alone.
  EXPECT_TRUE(encrypt_file_blob(in.cfg, "").rfind("{\"enc2\": \"", 0) == 0);
}

TEST(Attachments, OlderContentsAreStillRead) {
  Install in;
  std::string hex_key = to_hex(field_key(in.cfg));
  Json old = Json::object();
  // Under "enc1" the value is a whole password envelope, an object with salt, nonce, tag and data;
  // under "enc2" it is a single string.
  old["enc1"] = encrypt_bytes("old scan", hex_key);
  test::write_file(in.cfg.files_dir + "/att_old.bin", dump(old));
  EXPECT_EQ(read_attachment_bytes(in.cfg, "att_old.bin"), "old scan");
  // A raw file from an installation that never encrypted attachments.
  test::write_file(in.cfg.files_dir + "/att_raw.bin", "\x89PNG raw");
  EXPECT_EQ(read_attachment_bytes(in.cfg, "att_raw.bin"), "\x89PNG raw");
  test::write_file(in.cfg.files_dir + "/att_json.bin", "{\"other\": 1}");
  // Being JSON is not enough to count as encrypted. Without one of the two keys, the file is the
  // user's own and is returned byte for byte.
  EXPECT_EQ(read_attachment_bytes(in.cfg, "att_json.bin"), "{\"other\": 1}");
}

TEST(Attachments, MissingOrUndecryptableFilesReadAsNothing) {
  Install in;
  EXPECT_FALSE(read_attachment_bytes(in.cfg, "att_missing.bin").has_value());
  // The marker is there but the 3 decoded bytes are too short for an envelope. The result is
  // nothing, not the raw file contents.
  test::write_file(in.cfg.files_dir + "/att_bad.bin", "{\"enc2\": \"AAAA\"}");
  EXPECT_FALSE(read_attachment_bytes(in.cfg, "att_bad.bin").has_value());
  test::write_file(in.cfg.files_dir + "/att_bad1.bin", "{\"enc1\": {\"salt\": \"x\"}}");
  EXPECT_FALSE(read_attachment_bytes(in.cfg, "att_bad1.bin").has_value());
  // A well-formed envelope under a different key, so it passes the length check and fails at the
  // tag.
  std::string other_key = "{\"enc2\": \"" + key_encrypt("x", random_bytes(32)) + "\"}";
  test::write_file(in.cfg.files_dir + "/att_other.bin", other_key);
  EXPECT_FALSE(read_attachment_bytes(in.cfg, "att_other.bin").has_value());
}

TEST(Attachments, StoredNamesCannotLeaveTheFilesFolder) {
  Install in;
  // Two files with the same name and different contents: the answer tells which folder was read.
  test::write_file(in.cfg.data_dir + "/clinic-secret.txt", "outside");
  test::write_file(in.cfg.files_dir + "/clinic-secret.txt", "inside");
  // Only the last part of the name is used, looked up in the files folder, so the leading dots
  // have no effect.
  EXPECT_EQ(read_attachment_bytes(in.cfg, "../clinic-secret.txt"), "inside");
  EXPECT_EQ(read_attachment_bytes(in.cfg, "/etc/../" + in.cfg.data_dir + "/clinic-secret.txt"), "inside");
  // A backslash separates parts here too, although this system allows it inside a file name.
  EXPECT_EQ(read_attachment_bytes(in.cfg, "..\\clinic-secret.txt"), "inside");
  EXPECT_FALSE(read_attachment_bytes(in.cfg, "..").has_value());
  EXPECT_FALSE(read_attachment_bytes(in.cfg, "../").has_value());
  EXPECT_FALSE(read_attachment_bytes(in.cfg, "").has_value());
  // With the inner file gone the same name must give nothing; it must not fall back to the file
  // outside.
  fs::remove(in.cfg.files_dir + "/clinic-secret.txt");
  EXPECT_FALSE(read_attachment_bytes(in.cfg, "../clinic-secret.txt").has_value());
}

}  // namespace
}  // namespace odx
