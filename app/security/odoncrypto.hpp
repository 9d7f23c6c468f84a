// Cryptographic building blocks of the server, all on OpenSSL 3 libcrypto:
// ChaCha20, three encrypt-then-MAC envelopes over ChaCha20 and HMAC-SHA256,
// Ed25519, the key derivations (PBKDF2-HMAC-SHA256, scrypt), SHA-2, the random
// source, and the wrapping of a key for the operating-system user.
//
// Byte strings are std::string (any bytes); texts are UTF-8. The envelope
// formats live in databases and backup files and are fixed byte for byte:
//
//   password envelope  PBKDF2-HMAC-SHA256(password, salt, 200000, 64):
//                      MAC key = bytes 0..31, encryption key = bytes 32..63;
//                      ciphertext = ChaCha20(enc key, nonce, counter 1);
//                      tag = hex(HMAC-SHA256(MAC key, salt | nonce | ciphertext))
//   self-describing    the password envelope as a record {salt, nonce, tag,
//                      data}: salt, nonce and data in standard base64
//   key envelope       base64(nonce(12) | ciphertext | HMAC-SHA256(mac subkey,
//                      nonce | ciphertext)(32)) with subkeys HMAC-SHA256(key,
//                      label) for two fixed 16-byte labels
//   wrapped key        "dpapi1:" + the blob of the Windows Data Protection API;
//                      without the prefix, a raw key
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace odx {

// A failed decryption or protection; what() is one of the messages below
// (or "malformed base64" / "malformed envelope" for unreadable input).
struct CryptoError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr const char* MSG_BACKUP_MAC = "wrong password or corrupted backup";
inline constexpr const char* MSG_KEY_MAC = "wrong key or corrupted data";
inline constexpr const char* MSG_TOO_SHORT = "ciphertext too short";
inline constexpr const char* MSG_DPAPI_WRAP = "Windows could not protect the encryption key";

inline constexpr int PASSWORD_ENVELOPE_ITERATIONS = 200000;
inline constexpr const char* DPAPI_PREFIX = "dpapi1:";

// ---- general primitives ----------------------------------------------------

// n bytes from the operating system's cryptographic random source.
std::string random_bytes(size_t n);
// Constant-time equality (lengths are not secret).
bool ct_equal(std::string_view a, std::string_view b);
std::string sha256(std::string_view data);
std::string sha512(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);
// PBKDF2-HMAC-SHA256 of the password's bytes.
std::string pbkdf2_sha256(std::string_view password, std::string_view salt, int iterations,
                          size_t length);
// scrypt (RFC 7914); maxmem 0 takes OpenSSL's default limit. Throws
// std::invalid_argument for parameters scrypt refuses (N not a power of 2,
// memory above maxmem).
std::string scrypt(std::string_view password, std::string_view salt, uint64_t N, uint64_t r,
                   uint64_t p, size_t length, uint64_t maxmem = 0);

// Standard base64 with padding; decoding refuses anything else (characters
// outside the alphabet, wrong padding, a length not a multiple of 4).
std::string b64encode(std::string_view bytes);
std::optional<std::string> b64decode(std::string_view text);

// ---- ChaCha20 --------------------------------------------------------------

// data XOR the ChaCha20 keystream of RFC 8439 (key 32 bytes, nonce 12 bytes,
// block i uses counter + i). Throws std::invalid_argument on wrong sizes.
std::string chacha20_xor(std::string_view key, std::string_view nonce, std::string_view data,
                         uint32_t counter = 1);

// ---- password envelope -----------------------------------------------------

struct PasswordSealed {
  std::string ciphertext;  // same length as the plaintext
  std::string tag;         // 64 lower-case hex digits
};

PasswordSealed backup_encrypt(std::string_view password, std::string_view plaintext,
                              std::string_view salt, std::string_view nonce);
// The plaintext; CryptoError MSG_BACKUP_MAC when the tag does not match
// (checked in constant time before anything is decrypted).
std::string backup_decrypt(std::string_view password, std::string_view ciphertext,
                           std::string_view salt, std::string_view nonce, std::string_view tag_hex);

// The self-describing record {"salt", "nonce", "tag", "data"} with a fresh
// random 16-byte salt and 12-byte nonce.
Json encrypt_bytes(std::string_view plaintext, std::string_view password);
// Fails like backup_decrypt, and on missing fields or malformed base64.
std::string decrypt_bytes(const Json& record, std::string_view password);

// ---- key envelope ----------------------------------------------------------

// The base64 text of nonce | ciphertext | tag under a 32-byte key; the
// subkeys are derived once per key and cached for the life of the process.
std::string key_encrypt(std::string_view plaintext, std::string_view key);
// The same envelope appended to out, produced a slice at a time (no second
// full-size buffer for large files).
void key_encrypt_append(std::string& out, std::string_view plaintext, std::string_view key);
// The plaintext; CryptoError MSG_TOO_SHORT below 44 decoded bytes, MSG_KEY_MAC
// when the tag does not match, "malformed base64" for text that is not base64.
std::string key_decrypt(std::string_view envelope, std::string_view key);

// ---- Ed25519 (RFC 8032, pure, no context) ----------------------------------

// Whether sig is a valid signature of message under the public key. Never
// throws: wrong sizes, points that do not decode, S >= l and every internal
// error give false.
bool ed_verify(std::string_view sig, std::string_view message, std::string_view public_key) noexcept;
// The public key of a 32-byte seed.
std::string ed_publickey(std::string_view seed);
// The deterministic signature (64 bytes). public_key must be the seed's own;
// anything else throws std::invalid_argument.
std::string ed_sign(std::string_view message, std::string_view seed, std::string_view public_key);

// ---- key wrapping for the operating-system user ----------------------------

// Windows: "dpapi1:" + the protected blob, or CryptoError MSG_DPAPI_WRAP (the
// key is never returned unprotected there). Elsewhere: the key unchanged.
std::string dpapi_wrap(std::string_view key);
// A value without the prefix is returned unchanged (a raw key). With it: the
// key, or nullopt when the blob cannot be opened here (always on systems
// without the protection service).
std::optional<std::string> dpapi_unwrap(std::string_view stored);

}  // namespace odx
