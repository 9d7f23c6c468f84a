// Known answers from the standards, the envelope rules, and the envelopes
// against an independent implementation made of openssl commands.
#include "security/odoncrypto.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/text.hpp"
#include "support/test_server.hpp"

namespace odx {
namespace {

// Turns pairs of hex digits into bytes. The test i + 1 < size avoids computing size - 1, which
// would wrap around for an empty string, and drops a single digit left at the end. A pair that
// does not start with a hex digit makes stoi throw.
std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

// The bytes 0, 1, 2 and so on, starting again at 0 after 255. seq(32) is the key of the RFC's
// example, and the fixed pattern makes shifted or swapped bytes visible.
std::string seq(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>(i);
  return s;
}

// The text is 114 bytes long, so encrypting it takes one full ChaCha20 block of 64 bytes and 50
// bytes of a second.
const std::string kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
    "sunscreen would be it.";

// ---- known answers ---------------------------------------------------------

TEST(ChaCha20, Rfc8439Section242StartsAtCounterOne) {
  std::string ct = chacha20_xor(seq(32), unhex("000000000000004a00000000"), kSunscreen, 1);
  EXPECT_EQ(to_hex(ct),
            "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0b"
            "f91b65c5524733ab8f593dabcd62b3571639d624e65152ab8f530c359f0861d8"
            "07ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab7793736"
            "5af90bbf74a35be6b40b8eedf2785e42874d");
  // The counter defaults to 1, and the stream is its own inverse.
  EXPECT_EQ(chacha20_xor(seq(32), unhex("000000000000004a00000000"), ct), kSunscreen);
}

TEST(ChaCha20, CounterSelectsTheBlockAndSizesAreChecked) {
  std::string key = seq(32), nonce = unhex("000000000000004a00000000");
  // Encrypting zeros gives the bare key stream, here three blocks of 64 bytes.
  std::string zeros(192, '\0');
  std::string from1 = chacha20_xor(key, nonce, zeros, 1);
  std::string from2 = chacha20_xor(key, nonce, zeros.substr(0, 128), 2);
  // The first call uses counters 1, 2 and 3, the second 2 and 3. Dropping the first 64 bytes
  // leaves the same two blocks.
  EXPECT_EQ(from1.substr(64), from2);  // block i uses counter + i
  EXPECT_EQ(chacha20_xor(key, nonce, ""), "");
  // A key of 31 bytes and, below, a nonce of 11 are refused with an exception instead of being
  // padded or read past the end.
  EXPECT_THROW(chacha20_xor(key.substr(1), nonce, "x"), std::invalid_argument);
  EXPECT_THROW(chacha20_xor(key, nonce.substr(1), "x"), std::invalid_argument);
}

TEST(Kdf, Pbkdf2HmacSha256Rfc7914Section11) {
  // One SHA-256 result is 32 bytes, so 64 bytes of output need two PBKDF2 blocks. This covers the
  // block number as well as the rounds.
  EXPECT_EQ(to_hex(pbkdf2_sha256("passwd", "salt", 1, 64)),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
  EXPECT_EQ(to_hex(pbkdf2_sha256("Password", "NaCl", 80000, 64)),
            "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
            "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d");
}

TEST(Kdf, ScryptRfc7914Section12) {
  // The numbers are N, r, p and the output length. Empty password and salt are valid input and
  // must not be refused.
  EXPECT_EQ(to_hex(scrypt("", "", 16, 1, 1, 64)),
            "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442"
            "fcd0069ded0948f8326a753a0fc81f17e8d3e0fb2e0d3628cf35e20c38d18906");
  EXPECT_EQ(to_hex(scrypt("password", "NaCl", 1024, 8, 16, 64)),
            "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b373162"
            "2eaf30d92e22a3886ff109279d9830dac727afb94a83ee6d8360cbdfa2cc0640");
  // scrypt's table takes 128 * N * r bytes: 16 MiB here, against 1 MiB in the case above.
  EXPECT_EQ(to_hex(scrypt("pleaseletmein", "SodiumChloride", 16384, 8, 1, 64, 128u << 20)),
            "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2"
            "d5432955613f0fcf62d49705242a9af9e61e85dc0d651e40dfcf017b45575887");
  EXPECT_THROW(scrypt("p", "s", 1000, 8, 1, 64), std::invalid_argument);  // N not a power of 2
}

TEST(Digest, Sha2AndHmacKnownAnswers) {
  // FIPS 180-2 "abc"; RFC 4231 test case 2.
  EXPECT_EQ(to_hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(to_hex(sha512("abc")),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
  // The key comes first and the message second. The envelope tests below recompute their tags with
  // this order.
  EXPECT_EQ(to_hex(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// All four are hex; an empty msg is the empty message. The signature is R, 32 bytes, followed by
// S, 32 bytes.
struct EdVector {
  const char *seed, *pub, *msg, *sig;
};
// RFC 8032 section 7.1, tests 1 to 3 and SHA(abc).
const EdVector kEd[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
     "d25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c"
     "387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc659"
     "4a7c15e9716ed28dc027beceea1ec40a"},
    {"833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
     "454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e030"
     "3dca179c138ac17ad9bef1177331a704"},
};

TEST(Ed25519, Rfc8032Vectors) {
  for (const EdVector& v : kEd) {
    SCOPED_TRACE(v.seed);
    std::string seed = unhex(v.seed), pub = unhex(v.pub), msg = unhex(v.msg), sig = unhex(v.sig);
    EXPECT_EQ(to_hex(ed_publickey(seed)), v.pub);
    // Ed25519 signatures are deterministic, so the result can be compared with the published one
    // byte for byte, not merely verified.
    EXPECT_EQ(to_hex(ed_sign(msg, seed, pub)), v.sig);
    EXPECT_TRUE(ed_verify(sig, msg, pub));
  }
}

TEST(Ed25519, MalformedInputIsFalseNeverAnError) {
  // The vector with the one-byte message 72. Its parts are valid, so each refusal below comes from
  // the single thing that was changed.
  const EdVector& v = kEd[1];
  std::string pub = unhex(v.pub), msg = unhex(v.msg), sig = unhex(v.sig);
  // Wrong lengths, 63 and 65 bytes for the signature and 31 for the key, give false and not an
  // exception.
  EXPECT_FALSE(ed_verify(sig.substr(0, 63), msg, pub));
  EXPECT_FALSE(ed_verify(sig + "x", msg, pub));
  EXPECT_FALSE(ed_verify(sig, msg, pub.substr(0, 31)));
  EXPECT_FALSE(ed_verify(sig, "another message", pub));
  // S = l, the group order (little-endian), is refused however R looks.
  const std::string l = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  EXPECT_FALSE(ed_verify(sig.substr(0, 32) + l, msg, pub));
  // The valid signature with S + l (the same scalar mod l, not reduced) is
  // refused too: the check is S < l, not S mod l.
  std::string s_plus_l = sig;
  // Adds l to S byte by byte, lowest byte first, as both are little-endian. The first byte is 08 +
  // ed = f5 without a carry; the second is 5a + d3 = 12d, which stores 2d and carries 1. The sum
  // stays below 2^254, so nothing is lost after byte 31.
  for (int i = 0, carry = 0; i < 32; ++i) {
    // The casts matter: where char is signed, a byte of 0x80 or more would be added as a negative
    // number.
    int sum = static_cast<unsigned char>(sig[32 + i]) + static_cast<unsigned char>(l[i]) + carry;
    s_plus_l[32 + i] = static_cast<char>(sum & 0xff);
    carry = sum >> 8;
  }
  EXPECT_FALSE(ed_verify(s_plus_l, msg, pub));
  // A public key that is not a curve point (y = 2 has no x) is refused.
  std::string not_a_point = unhex("0200000000000000000000000000000000000000000000000000000000000000");
  EXPECT_FALSE(ed_verify(sig, msg, not_a_point));
  std::string flipped = sig;
  flipped[0] ^= 1;  // R changes
  EXPECT_FALSE(ed_verify(flipped, msg, pub));
  // Signing is stricter than verifying and throws when the public key does not belong to the seed.
  // Signing one message under mismatched public keys can give the private key away.
  EXPECT_THROW(ed_sign(msg, unhex(v.seed), unhex(kEd[0].pub)), std::invalid_argument);
}

// ---- base64 ----------------------------------------------------------------

TEST(Base64, StandardWithPaddingAndStrict) {
  EXPECT_EQ(b64encode(""), "");
  EXPECT_EQ(b64encode("f"), "Zg==");
  EXPECT_EQ(b64encode("fo"), "Zm8=");
  EXPECT_EQ(b64encode("foo"), "Zm9v");
  // These two bytes produce both + and /, the characters in which the standard alphabet differs
  // from the URL form.
  EXPECT_EQ(b64encode("\xfb\xff"), "+/8=");
  // Lengths 0 to 69 cover all three padding cases many times, the empty string included.
  for (size_t n = 0; n < 70; ++n) EXPECT_EQ(b64decode(b64encode(seq(n))), seq(n));
  // In turn: too little padding, none, too much, data after the padding, a line break, the two URL
  // characters, and padding at the front and in the middle. A lenient decoder would accept several
  // of these, so that different texts would stand for the same bytes.
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zg==Zg==", "Zm9v\n", "Zm-v", "Zm_v", "=Zm9", "Z=g="})
    EXPECT_FALSE(b64decode(bad).has_value()) << bad;
}

// ---- password envelope -----------------------------------------------------

TEST(PasswordEnvelope, RoundTripAndTagIsLowerHex) {
  std::string salt = random_bytes(16), nonce = random_bytes(12);
  // The length is given because the literal contains a zero byte; without it the string would end
  // after 13 characters and lose the last two.
  const std::string plain("backup bytes \x00\x01", 15);
  PasswordSealed s = backup_encrypt("كلمة السر", plain, salt, nonce);
  // A stream cipher adds no padding, so the ciphertext is as long as the plaintext. The tag is
  // kept apart, as 64 hex characters for 32 bytes.
  EXPECT_EQ(s.ciphertext.size(), 15u);
  ASSERT_EQ(s.tag.size(), 64u);
  EXPECT_EQ(s.tag.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(backup_decrypt("كلمة السر", s.ciphertext, salt, nonce, s.tag), plain);
  try {
    backup_decrypt("wrong", s.ciphertext, salt, nonce, s.tag);
    FAIL() << "a wrong password decrypted";
  } catch (const CryptoError& e) {
    // A wrong password and damaged data give the same message, since in both cases all that is
    // known is that the tag does not match.
    EXPECT_STREQ(e.what(), "wrong password or corrupted backup");
  }
}

TEST(PasswordEnvelope, TheConstructionIsPbkdf2ThenChaChaThenHmac) {
  // The envelope recomputed from the primitives, step by step.
  std::string salt = seq(16), nonce = seq(12), plain = "abc";
  // One derivation of 64 bytes gives two keys: the first 32 bytes are for the HMAC, the last 32
  // for ChaCha20. Swapping the halves would make existing backups unreadable.
  std::string km = pbkdf2_sha256("pw", salt, 200000, 64);
  PasswordSealed s = backup_encrypt("pw", plain, salt, nonce);
  EXPECT_EQ(s.ciphertext, chacha20_xor(km.substr(32), nonce, plain, 1));
  // The tag covers the salt, the nonce and the ciphertext, in that order, so none of them can be
  // changed unnoticed.
  EXPECT_EQ(s.tag, to_hex(hmac_sha256(km.substr(0, 32), salt + nonce + s.ciphertext)));
}

TEST(PasswordEnvelope, OneFlippedBitAnywhereFailsWithTheMacMessage) {
  Json rec = encrypt_bytes("a secret of the clinic", "pw");
  EXPECT_EQ(decrypt_bytes(rec, "pw"), "a secret of the clinic");
  // Every bit of salt, nonce, tag and data. The PBKDF2 per try makes this
  // slow, so bits are sampled: every bit of the first byte, then one per byte.
  for (const char* field : {"salt", "nonce", "data"}) {
    std::string raw = *b64decode(rec[field].get<std::string>());
    for (size_t byte = 0; byte < raw.size(); ++byte) {
      // Eight tries for the first byte and one for each later byte: 23 for the salt, 19 for the
      // nonce and 29 for the 22 bytes of data, 71 key derivations in all.
      for (int bit = 0; bit < (byte == 0 ? 8 : 1); ++bit) {
        std::string changed = raw;
        // The bit moves with the byte: byte 1 has bit 1 flipped, byte 7 bit 7, byte 8 bit 0 again.
        // The sampling so reaches all bit positions.
        changed[byte] = static_cast<char>(changed[byte] ^ (1 << ((bit + byte) % 8)));
        Json bad = rec;
        bad[field] = b64encode(changed);
        try {
          std::string out = decrypt_bytes(bad, "pw");
          ADD_FAILURE() << field << " byte " << byte << " decrypted to " << out;
        } catch (const CryptoError& e) {
          EXPECT_STREQ(e.what(), "wrong password or corrupted backup");
        }
      }
    }
  }
  std::string tag = rec["tag"].get<std::string>();
  for (size_t i : {size_t(0), size_t(31), size_t(63)}) {
    Json bad = rec;
    std::string t = tag;
    // The replacement is another valid hex digit, so the tag keeps its form and fails only in the
    // comparison.
    t[i] = t[i] == '0' ? '1' : '0';
    bad["tag"] = t;
    EXPECT_THROW(decrypt_bytes(bad, "pw"), CryptoError);
  }
}

TEST(PasswordEnvelope, SelfDescribingRecordShapeAndMalformedInput) {
  Json a = encrypt_bytes("same", "pw"), b = encrypt_bytes("same", "pw");
  std::vector<std::string> keys;
  for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
  // The fields come out in the order they were put in, not sorted, which would give data, nonce,
  // salt, tag. Code that compares or parses the written text may depend on it.
  EXPECT_EQ(keys, (std::vector<std::string>{"salt", "nonce", "tag", "data"}));
  EXPECT_EQ(b64decode(a["salt"].get<std::string>())->size(), 16u);
  EXPECT_EQ(b64decode(a["nonce"].get<std::string>())->size(), 12u);
  EXPECT_NE(a, b);  // fresh salt and nonce
  Json missing = a;
  missing.erase("tag");
  // A missing field, bad base64 and a value that is not an object all end in CryptoError, so a
  // caller needs to catch one type and never sees an error of the JSON library.
  EXPECT_THROW(decrypt_bytes(missing, "pw"), CryptoError);
  Json bad64 = a;
  bad64["data"] = "not base64!";
  EXPECT_THROW(decrypt_bytes(bad64, "pw"), CryptoError);
  EXPECT_THROW(decrypt_bytes(Json::array(), "pw"), CryptoError);
}

// ---- key envelope ----------------------------------------------------------

TEST(KeyEnvelope, EmptyPlaintextIsSixtyCharacters) {
  std::string key = random_bytes(32);
  std::string env = key_encrypt("", key);
  // A nonce of 12 bytes and a tag of 32 make 44 bytes even without text. Base64 turns each started
  // group of 3 into 4 characters: 15 groups, 60 characters.
  EXPECT_EQ(env.size(), 60u);
  EXPECT_EQ(b64decode(env)->size(), 44u);
  EXPECT_EQ(key_decrypt(env, key), "");
}

TEST(KeyEnvelope, FortyThreeBytesAreTooShort) {
  std::string key = random_bytes(32);
  try {
    // One byte less than the smallest envelope. The length is checked before the parts are cut
    // out, hence a message of its own instead of the one for a failed tag.
    key_decrypt(b64encode(std::string(43, 'x')), key);
    FAIL();
  } catch (const CryptoError& e) {
    EXPECT_STREQ(e.what(), "ciphertext too short");
  }
  EXPECT_THROW(key_decrypt("%%%%", key), CryptoError);  // malformed base64
}

TEST(KeyEnvelope, LayoutIsNonceCiphertextTagUnderLabelledSubkeys) {
  std::string key = seq(32), plain = "نص عربي for the layout";
  std::string raw = *b64decode(key_encrypt(plain, key));
  // The binary form is the nonce, then the ciphertext, then the tag. Unlike the password envelope
  // it has no salt, as the key is already random, and its tag is raw bytes and not hex.
  ASSERT_EQ(raw.size(), 12 + plain.size() + 32);
  std::string nonce = raw.substr(0, 12), ct = raw.substr(12, plain.size()), tag = raw.substr(12 + plain.size());
  // Two subkeys are derived from the one key with different labels, so cipher and HMAC never share
  // a key. The labels are part of the format: changing a character makes all stored values
  // undecryptable.
  std::string enc_sub = hmac_sha256(key, "odonix.fk.enc.v1"), mac_sub = hmac_sha256(key, "odonix.fk.mac.v1");
  EXPECT_EQ(chacha20_xor(enc_sub, nonce, ct, 1), plain);
  // The tag is computed over nonce and ciphertext, so it can be checked before anything is
  // decrypted.
  EXPECT_EQ(hmac_sha256(mac_sub, nonce + ct), tag);
}

TEST(KeyEnvelope, OneFlippedBitAnywhereFailsAndReturnsNothing) {
  std::string key = random_bytes(32);
  std::string raw = *b64decode(key_encrypt("patient allergy: penicillin", key));
  // There is no PBKDF2 here, so all bits can be tried: 12 + 27 + 32 = 71 bytes, 568 flips.
  for (size_t byte = 0; byte < raw.size(); ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string changed = raw;
      changed[byte] = static_cast<char>(changed[byte] ^ (1 << bit));
      // A marker that is overwritten only if key_decrypt returns. It shows that a failed tag gives
      // the caller no partial text.
      std::string out = "untouched";
      try {
        out = key_decrypt(b64encode(changed), key);
        ADD_FAILURE() << "byte " << byte << " bit " << bit << " decrypted";
      } catch (const CryptoError& e) {
        EXPECT_STREQ(e.what(), "wrong key or corrupted data");
      }
      EXPECT_EQ(out, "untouched");
    }
  }
  EXPECT_THROW(key_decrypt(b64encode(raw), random_bytes(32)), CryptoError);  // another key
}

TEST(KeyEnvelope, TwoEncryptionsDifferAndBothDecrypt) {
  std::string key = random_bytes(32);
  std::string a = key_encrypt("same text", key), b = key_encrypt("same text", key);
  // The nonce is drawn anew for each call. A repeated nonce under the same key would repeat the
  // key stream and reveal how two texts differ.
  EXPECT_NE(a, b);
  EXPECT_EQ(key_decrypt(a, key), "same text");
  EXPECT_EQ(key_decrypt(b, key), "same text");
}

TEST(KeyEnvelope, ManyThreadsAndKeysAtOnce) {
  std::vector<std::string> keys;
  for (int i = 0; i < 4; ++i) keys.push_back(random_bytes(32));
  std::vector<std::thread> ts;
  // Atomic because all eight threads may count failures. The assertion is made after the joins, in
  // the main thread.
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Each thread changes key at every step, while others use the same keys: thread 5 starts
        // with key 1, then 2, 3, 0. State kept per key or per thread would show up as a wrong
        // text.
        const std::string& k = keys[(t + i) % keys.size()];
        std::string text(static_cast<size_t>(i), static_cast<char>('a' + t));
        // If key_decrypt throws here, the exception leaves the thread and ends the whole test
        // program, so a failed tag cannot go unnoticed.
        if (key_decrypt(key_encrypt(text, k), k) != text) ++bad;
      }
    });
  for (auto& th : ts) th.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(KeyEnvelope, LargePlaintextAcrossManyBlocks) {
  // 3 MiB and 7 bytes are 64 full slices of 49,152 bytes and a short one, ending in a partial
  // ChaCha20 block.
  std::string key = random_bytes(32), big = random_bytes(3 * 1024 * 1024 + 7);
  EXPECT_EQ(key_decrypt(key_encrypt(big, key), key), big);
}

// The envelope is written a slice of 49,152 bytes at a time: around the slice
// edges it must be the same layout, checked with the one-shot primitives.
TEST(KeyEnvelope, SlicedWriterKeepsTheLayoutAtEverySliceEdge) {
  // 49,152 is a multiple of both 3 and 64. Slices of that size end on a whole ChaCha20 block, but
  // the 12-byte nonce and 32-byte tag around the text still have to join the base64 without
  // padding in the middle.
  std::string key = random_bytes(32);
  std::string enc_sub = hmac_sha256(key, "odonix.fk.enc.v1"), mac_sub = hmac_sha256(key, "odonix.fk.mac.v1");
  // The small sizes give the three base64 remainders; the others lie just below, on and just above
  // a slice edge, and after several slices.
  for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{49151}, size_t{49152}, size_t{49153},
                   size_t{2 * 49152 + 5}, size_t{3 * 49152}}) {
    std::string plain = random_bytes(n);
    // The output already holds text, as it does for an attachment. The function must add to it and
    // leave the beginning alone.
    std::string out = "{\"enc2\": \"";
    key_encrypt_append(out, plain, key);
    ASSERT_EQ(out.substr(0, 10), "{\"enc2\": \"") << n;
    std::string env = out.substr(10);
    // Rounds up to whole groups of 3: n = 1 gives 45 bytes and 60 characters, n = 2 gives 46 bytes
    // and 64 characters.
    EXPECT_EQ(env.size(), (12 + n + 32 + 2) / 3 * 4) << n;
    std::string raw = *b64decode(env);
    ASSERT_EQ(raw.size(), 12 + n + 32) << n;
    std::string nonce = raw.substr(0, 12), ct = raw.substr(12, n), tag = raw.substr(12 + n);
    EXPECT_EQ(chacha20_xor(enc_sub, nonce, ct, 1), plain) << n;
    EXPECT_EQ(hmac_sha256(mac_sub, nonce + ct), tag) << n;
    EXPECT_EQ(key_decrypt(env, key), plain) << n;
  }
}

// ---- key wrapping ----------------------------------------------------------

TEST(Dpapi, WithoutPrefixIsARawKeyAndPrefixedBlobsDoNotOpenHere) {
  std::string key = random_bytes(32);
  // Data without the prefix is handed back unchanged and its length is not checked here.
  EXPECT_EQ(dpapi_unwrap(key), key);
  EXPECT_EQ(dpapi_unwrap("dpapi"), "dpapi");  // a short raw value, not the prefix
#ifndef _WIN32
  // Outside Windows wrapping does nothing, so the key file holds the raw key there. The prefix
  // marks a blob that this system cannot open, and the answer is then no value instead of the
  // blob's bytes.
  EXPECT_EQ(dpapi_wrap(key), key);
  EXPECT_FALSE(dpapi_unwrap("dpapi1:" + key).has_value());
#endif
}

// ---- against the openssl command line --------------------------------------

class OpensslInterop : public ::testing::Test {
 protected:
  // googletest makes a new fixture object for each test, so the tests do not see each other's
  // files.
  test::TempDir dir;
  std::string file(const char* name) { return dir.path + "/" + name; }
  // Runs the script in the given mode on the files in dir and returns its exit status, or -1 if it
  // did not exit normally. Inputs and results pass through files with fixed names, so a test has
  // to write the inputs before the call.
  int run(const char* mode) {
    std::string cmd = std::string("bash '") + ODONIX_SOURCE_DIR + "/tests/security/openssl_envelope.sh' " +
                      mode + " '" + dir.path + "' 2>'" + dir.path + "/stderr.txt'";
    int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
  // Bytes that exercise every value, several ChaCha20 blocks and a partial one.
  static std::string sample() {
    std::string s = "ملف المريض: حساسية من البنسلين\n";
    // 7 and 256 have no common factor, so the first 256 steps already produce all byte values,
    // zero included. The 700 bytes fill more than ten blocks.
    for (int i = 0; i < 700; ++i) s += static_cast<char>(i * 7);
    return s;
  }
};

TEST_F(OpensslInterop, OurPasswordEnvelopeOpensWithOpensslCommands) {
  const std::string password = "سر النسخة الاحتياطية 2026";
  std::string salt = random_bytes(16), nonce = random_bytes(12);
  PasswordSealed s = backup_encrypt(password, sample(), salt, nonce);
  test::write_file(file("password"), password);
  // Salt and nonce are handed over as hex, the password and the ciphertext as raw bytes. The tag
  // is already hex in our envelope.
  test::write_file(file("salt.hex"), to_hex(salt));
  test::write_file(file("nonce.hex"), to_hex(nonce));
  test::write_file(file("tag.hex"), s.tag);
  test::write_file(file("ciphertext.bin"), s.ciphertext);
  ASSERT_EQ(run("decrypt"), 0) << test::read_file(file("stderr.txt"));
  EXPECT_EQ(test::read_file(file("plain.bin")), sample());

  // The script checks the tag: one flipped bit and it refuses.
  std::string bad = s.ciphertext;
  // Flips one bit of byte 100. The other files stay as they were, so the refusal can only come
  // from the ciphertext.
  bad[100] ^= 4;
  test::write_file(file("ciphertext.bin"), bad);
  EXPECT_EQ(run("decrypt"), 3);
}

TEST_F(OpensslInterop, OpensslPasswordEnvelopeOpensWithOurCode) {
  // A password with letters outside ASCII and a colon: both sides must use its UTF-8 bytes
  // unchanged, or the derived keys differ.
  const std::string password = "كلمة-سر:Ω";
  test::write_file(file("password"), password);
  test::write_file(file("plain.bin"), sample());
  ASSERT_EQ(run("encrypt"), 0) << test::read_file(file("stderr.txt"));
  // The tag goes in as the text it is, while salt and nonce are turned back into bytes first.
  EXPECT_EQ(backup_decrypt(password, test::read_file(file("ciphertext.bin")),
                           unhex(test::read_file(file("salt.hex"))), unhex(test::read_file(file("nonce.hex"))),
                           test::read_file(file("tag.hex"))),
            sample());
  // The same envelope in its self-describing form, with the parts in base64, so the script also
  // confirms the format that decrypt_bytes reads.
  Json rec = Json::parse(test::read_file(file("record.json")));
  EXPECT_EQ(decrypt_bytes(rec, password), sample());
  EXPECT_THROW(decrypt_bytes(rec, "another password"), CryptoError);
}

TEST_F(OpensslInterop, KeyEnvelopeBothWays) {
  std::string key = random_bytes(32);
  test::write_file(file("key.hex"), to_hex(key));
  test::write_file(file("envelope.txt"), key_encrypt(sample(), key));
  ASSERT_EQ(run("key-decrypt"), 0) << test::read_file(file("stderr.txt"));
  EXPECT_EQ(test::read_file(file("plain.bin")), sample());

  // The smallest envelope, all nonce and tag. plain.bin still holds the sample from the run
  // before, so an empty file afterwards shows that the script really wrote its result.
  test::write_file(file("envelope.txt"), key_encrypt("", key));
  ASSERT_EQ(run("key-decrypt"), 0) << test::read_file(file("stderr.txt"));
  EXPECT_EQ(test::read_file(file("plain.bin")), "");

  // The other direction: the script makes the envelope with the same key.hex, and our code must
  // accept its tag and layout.
  test::write_file(file("plain.bin"), sample());
  ASSERT_EQ(run("key-encrypt"), 0) << test::read_file(file("stderr.txt"));
  EXPECT_EQ(key_decrypt(test::read_file(file("envelope.txt")), key), sample());
}

}  // namespace
}  // namespace odx
