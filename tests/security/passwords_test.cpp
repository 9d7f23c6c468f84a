// Password schemes: what a stored row verifies to, and which rows ask for an
// upgrade (the derivations themselves are checked with the crypto primitives).
#include <gtest/gtest.h>

#include <cstring>

#include "core/text.hpp"
#include "security/access.hpp"

namespace odx {
namespace {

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
    if (c.ok) {
      EXPECT_EQ(r.needs_upgrade, c.upgrade) << c.name;
    }
  }
  EXPECT_EQ(fresh.algo, "argon2id");
  EXPECT_EQ(fresh.salt, "");
  EXPECT_EQ(fresh.hash.rfind("$argon2id$v=19$m=65536,t=3,p=2$", 0), 0u) << fresh.hash;
}

TEST(Passwords, UnreadableRowsVerifyAsFalseWithoutThrowing) {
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
  EXPECT_EQ(tok_hash(""), "");
}

}  // namespace
}  // namespace odx
