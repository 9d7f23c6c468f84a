// Password schemes: the derivations against published vectors, what a stored
// row verifies to, and which rows ask for an upgrade.
#include <gtest/gtest.h>

#include <cstring>

#include "core/text.hpp"
#include "security/access.hpp"

namespace odx {
namespace {

// Covers password handling from raw key derivation up to the verdict on a stored row. The rows are
// Json objects handed to pw_verify, which answers with ok and needs_upgrade. Valid rows are mostly
// made at run time by hash_pw, scrypt_hex and pw_new, so each hashing function and the verifier
// must agree on encoding, while fixed vectors tie the results to outside values. Other tests cover
// malformed rows, the minimum length and the token hash. The tests share no changing state, so
// their order does not matter.
TEST(Passwords, DerivationsMatchPublishedVectors) {
  // RFC 7914, sections 11 and 12.
  EXPECT_EQ(to_hex(pbkdf2_sha256("passwd", "salt", 1, 64)),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
  // 64 bytes of output are two SHA-256 blocks of 32, so this checks the block counter as well as
  // the 80000 rounds.
  EXPECT_EQ(to_hex(pbkdf2_sha256("Password", "NaCl", 80000, 64)),
            "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
            "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d");
  EXPECT_EQ(to_hex(scrypt_raw("", "", 16, 1, 1, 64)),
            "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442"
            "fcd0069ded0948f8326a753a0fc81f17e8d3e0fb2e0d3628cf35e20c38d18906");
  // N=1024 with r=8 fills 128 * 1024 * 8 bytes, 1 MiB, and p=16 adds the parallel lanes that the
  // p=1 vector above leaves out.
  EXPECT_EQ(to_hex(scrypt_raw("password", "NaCl", 1024, 8, 16, 64)),
            "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b373162"
            "2eaf30d92e22a3886ff109279d9830dac727afb94a83ee6d8360cbdfa2cc0640");
}

// The reference library's own Argon2id example: "password" with salt
// "somesalt" at t=2, m=65536, p=1 (older parameters than ours).
const char kRefArgon[] =
    "$argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc";

TEST(Passwords, StoredRowsVerifyAndOldOnesAskForAnUpgrade) {
  auto [pb_hash, pb_salt] = hash_pw("open sesame");
  std::string sc_salt = "000102030405060708090a0b0c0d0e0f";
  std::string sc_hash = scrypt_hex("open sesame", sc_salt);
  PwTriple fresh = pw_new("open sesame");
  struct Case {
    const char* name;
    Json row;
    const char* password;
    bool ok, upgrade;
  };
  // The wrong passwords differ by one capital or one trailing space, so trimming or case folding
  // before the hash would show up here. The reference hash has t=2 and p=1 where new hashes have
  // t=3 and p=2, which is why it verifies but asks for an upgrade.
  const Case cases[] = {
      {"current argon2id", {{"pw_algo", "argon2id"}, {"pw_hash", fresh.hash}, {"pw_salt", ""}},
       "open sesame", true, false},
      {"argon2id wrong password", {{"pw_algo", "argon2id"}, {"pw_hash", fresh.hash}}, "open", false,
       false},
      {"argon2id older parameters", {{"pw_algo", "argon2id"}, {"pw_hash", kRefArgon}}, "password",
       true, true},
      {"scrypt", {{"pw_algo", "scrypt"}, {"pw_hash", sc_hash}, {"pw_salt", sc_salt}}, "open sesame",
       true, true},
      {"scrypt wrong password", {{"pw_algo", "scrypt"}, {"pw_hash", sc_hash}, {"pw_salt", sc_salt}},
       "open sesamE", false, true},
      {"pbkdf2", {{"pw_algo", "pbkdf2"}, {"pw_hash", pb_hash}, {"pw_salt", pb_salt}}, "open sesame",
       true, true},
      {"empty algorithm means pbkdf2", {{"pw_algo", ""}, {"pw_hash", pb_hash}, {"pw_salt", pb_salt}},
       "open sesame", true, true},
      {"missing algorithm means pbkdf2", {{"pw_hash", pb_hash}, {"pw_salt", pb_salt}}, "open sesame",
       true, true},
      {"pbkdf2 wrong password", {{"pw_algo", "pbkdf2"}, {"pw_hash", pb_hash}, {"pw_salt", pb_salt}},
       "open sesame ", false, true},
  };
  for (const Case& c : cases) {
    PwCheck r = pw_verify(c.password, c.row);
    EXPECT_EQ(r.ok, c.ok) << c.name;
    // The flag is compared only after a match, so the upgrade value in the wrong-password cases
    // has no effect.
    if (c.ok) {
      EXPECT_EQ(r.needs_upgrade, c.upgrade) << c.name;
    }
  }
  EXPECT_EQ(fresh.algo, "argon2id");
  // The Argon2id string carries its own salt and parameters, so the separate salt stays empty.
  EXPECT_EQ(fresh.salt, "");
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test.
  EXPECT_EQ(fresh.hash.rfind("$argon2id$v=19$m=65536,t=3,p=2$", 0), 0u) << fresh.hash;
}

TEST(Passwords, UnreadableRowsVerifyAsFalseWithoutThrowing) {
  // The salts fail in different ways: letters outside hex, an odd number of digits, and nothing at
  // all. The last row names an algorithm that must be refused, not treated as PBKDF2 like a
  // missing one.
  const Json rows[] = {
      {{"pw_algo", "pbkdf2"}, {"pw_hash", "00"}, {"pw_salt", "not hex"}},
      {{"pw_algo", "pbkdf2"}, {"pw_hash", "00"}, {"pw_salt", "abc"}},
      {{"pw_algo", "pbkdf2"}, {"pw_hash", "00"}, {"pw_salt", ""}},
      {{"pw_algo", "scrypt"}, {"pw_hash", "00"}, {"pw_salt", "zz"}},
      {{"pw_algo", "argon2id"}, {"pw_hash", "$argon2id$garbage"}},
      {{"pw_algo", "argon2id"}, {"pw_hash", ""}},
      {{"pw_algo", "argon2id"}, {"pw_hash", nullptr}},
      // A planted row asking for 4 GiB per check is refused before any work.
      {{"pw_algo", "argon2id"},
       {"pw_hash", "$argon2id$v=19$m=4194304,t=3,p=2$c29tZXNhbHQ$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc"}},
      {{"pw_algo", "md5"}, {"pw_hash", "x"}, {"pw_salt", "00"}},
  };
  for (const Json& row : rows) {
    PwCheck r;
    EXPECT_NO_THROW(r = pw_verify("anything", row)) << dump(row);
    EXPECT_FALSE(r.ok) << dump(row);
  }
}

TEST(Passwords, PolicyCountsCharactersNotBytes) {
  const char* msg = "password must be at least 6 characters";
  EXPECT_EQ(pw_policy_error(""), msg);
  EXPECT_EQ(pw_policy_error("12345"), msg);
  // A byte count would see 8 and accept this; counting UTF-8 characters gives 4, below the minimum
  // of 6.
  EXPECT_EQ(pw_policy_error("\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85"), msg);  // 4 letters, 8 bytes
  EXPECT_EQ(pw_policy_error("123456"), "");
  EXPECT_EQ(pw_policy_error("\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85\xd8\xa7\xd9\x84"), "");  // 6 letters
}

TEST(Passwords, TokenHashIsLabelledSha256) {
  std::string h = tok_hash("abc");
  EXPECT_EQ(h.size(), 64u);
  EXPECT_NE(h, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");  // bare SHA-256
  EXPECT_EQ(h, tok_hash("abc"));
  EXPECT_NE(h, tok_hash("abd"));
  // An empty token must not turn into an ordinary 64-digit digest.
  EXPECT_EQ(tok_hash(""), "");
}

}  // namespace
}  // namespace odx
