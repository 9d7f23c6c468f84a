#include "security/odoncrypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "core/text.hpp"
#include "platform/keyprotect.hpp"

namespace odx {

namespace {

using u8 = unsigned char;

// Background threads run until the process ends (there is no orderly
// shutdown), so OpenSSL must not tear itself down at exit under a thread that
// is still using it. Asked before main, ahead of any other OpenSSL use.
[[maybe_unused]] const bool kOpensslStaysUp = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

const u8* bytes_of(std::string_view s) { return reinterpret_cast<const u8*>(s.data()); }
u8* bytes_of(std::string& s) { return reinterpret_cast<u8*>(s.data()); }

[[noreturn]] void ossl_fail(const char* what) {
  throw std::runtime_error(std::string("OpenSSL: ") + what + " failed");
}

// Algorithms fetched once for the process (an implicit fetch on every call
// costs more than the work on a short field).
const EVP_CIPHER* chacha20_alg() {
  static EVP_CIPHER* alg = [] {
    EVP_CIPHER* a = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
    if (!a) ossl_fail("fetching ChaCha20");
    return a;
  }();
  return alg;
}

EVP_MAC* hmac_alg() {
  static EVP_MAC* alg = [] {
    EVP_MAC* a = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!a) ossl_fail("fetching HMAC");
    return a;
  }();
  return alg;
}

// A cipher and a MAC context, lent to one call at a time and then kept for
// the next. They live in a process-wide free list rather than per thread:
// connection threads come and go, and a thread-exit destructor is not run in
// a safe order by every C++ runtime (MinGW's frees the thread's storage
// first, which crashed the Windows server when a connection closed).
struct ThreadContexts {
  EVP_CIPHER_CTX* cipher = nullptr;
  EVP_MAC_CTX* mac = nullptr;
  ThreadContexts() {
    cipher = EVP_CIPHER_CTX_new();
    mac = EVP_MAC_CTX_new(hmac_alg());
    if (!cipher || !mac) {
      release();
      ossl_fail("allocating a context");
    }
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (EVP_EncryptInit_ex2(cipher, chacha20_alg(), nullptr, nullptr, nullptr) != 1 ||
        EVP_MAC_CTX_set_params(mac, params) != 1) {
      release();
      ossl_fail("preparing a context");
    }
  }
  ~ThreadContexts() { release(); }
  void release() {
    EVP_CIPHER_CTX_free(cipher);
    EVP_MAC_CTX_free(mac);
    cipher = nullptr;
    mac = nullptr;
  }
};

class ContextLease {
 public:
  ContextLease() {
    {
      std::lock_guard<std::mutex> lk(mu());
      if (!idle().empty()) {
        c_ = idle().back();
        idle().pop_back();
      }
    }
    if (!c_) c_ = new ThreadContexts();  // kept for the life of the process
  }
  ~ContextLease() {
    std::lock_guard<std::mutex> lk(mu());
    idle().push_back(c_);
  }
  ContextLease(const ContextLease&) = delete;
  ThreadContexts* operator->() const { return c_; }

 private:
  static std::mutex& mu() {
    static auto* m = new std::mutex();
    return *m;
  }
  static std::vector<ThreadContexts*>& idle() {
    static auto* v = new std::vector<ThreadContexts*>();
    return *v;
  }
  ThreadContexts* c_ = nullptr;
};

// ChaCha20 of in[0..n) into out (which may be in): OpenSSL's 16-byte IV is the
// 32-bit little-endian block counter followed by the 12-byte nonce.
void chacha_into(std::string_view key, std::string_view nonce, uint32_t counter, const u8* in,
                 size_t n, u8* out) {
  if (key.size() != 32) throw std::invalid_argument("ChaCha20 key must be 32 bytes");
  if (nonce.size() != 12) throw std::invalid_argument("ChaCha20 nonce must be 12 bytes");
  if (n == 0) return;
  u8 iv[16];
  for (int i = 0; i < 4; ++i) iv[i] = static_cast<u8>(counter >> (8 * i));
  std::memcpy(iv + 4, nonce.data(), 12);
  ContextLease ctx;
  EVP_CIPHER_CTX* c = ctx->cipher;
  if (EVP_EncryptInit_ex2(c, nullptr, bytes_of(key), iv, nullptr) != 1) ossl_fail("ChaCha20 init");
  while (n > 0) {
    int chunk = n > (1u << 30) ? (1 << 30) : static_cast<int>(n);
    int outl = 0;
    if (EVP_EncryptUpdate(c, out, &outl, in, chunk) != 1 || outl != chunk) ossl_fail("ChaCha20");
    in += chunk;
    out += chunk;
    n -= static_cast<size_t>(chunk);
  }
}

// HMAC-SHA256 over the concatenation of parts, into out (32 bytes).
void hmac_into(std::string_view key, std::initializer_list<std::string_view> parts, u8* out) {
  ContextLease ctx;
  EVP_MAC_CTX* m = ctx->mac;
  if (EVP_MAC_init(m, bytes_of(key), key.size(), nullptr) != 1) ossl_fail("HMAC init");
  for (std::string_view p : parts)
    if (!p.empty() && EVP_MAC_update(m, bytes_of(p), p.size()) != 1) ossl_fail("HMAC");
  size_t outl = 0;
  if (EVP_MAC_final(m, out, &outl, 32) != 1 || outl != 32) ossl_fail("HMAC final");
}

std::string digest(const EVP_MD* md, std::string_view data) {
  std::string out(static_cast<size_t>(EVP_MD_get_size(md)), '\0');
  unsigned int outl = 0;
  if (EVP_Digest(data.data(), data.size(), bytes_of(out), &outl, md, nullptr) != 1 ||
      outl != out.size())
    ossl_fail("digest");
  return out;
}

// ---- base64 ----

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct B64Table {
  signed char v[256];
  constexpr B64Table() : v() {
    for (int i = 0; i < 256; ++i) v[i] = -1;
    for (int i = 0; i < 64; ++i) v[static_cast<u8>(kB64[i])] = static_cast<signed char>(i);
  }
};
constexpr B64Table kB64Rev;

// Nonces of the key envelope come from a per-thread buffer filled from the
// random source 4 KiB at a time: one RAND_bytes call costs about as much for
// 4 KiB as for 12 bytes, and a field is encrypted on every patient write.
// (The server never forks, so no two processes can share a buffer.) Nonces
// are public, so the buffer needs no wiping, and no destructor runs at thread
// exit (see ContextLease).
void nonce_into(u8* out) {
  struct Pool {
    u8 buf[4092];  // 341 nonces
    size_t pos = sizeof buf;
  };
  thread_local Pool pool;
  if (pool.pos + 12 > sizeof pool.buf) {
    if (RAND_bytes(pool.buf, sizeof pool.buf) != 1) throw std::runtime_error("random source failed");
    pool.pos = 0;
  }
  std::memcpy(out, pool.buf + pool.pos, 12);
  pool.pos += 12;
}

// ---- key envelope subkeys ----

// The two fixed labels of the key envelope's subkeys. They are part of the
// stored format: changing either makes every stored value unreadable.
constexpr std::string_view kEncLabel = "odonix.fk.enc.v1";
constexpr std::string_view kMacLabel = "odonix.fk.mac.v1";
static_assert(kEncLabel.size() == 16 && kMacLabel.size() == 16);

struct Subkeys {
  std::string enc, mac;
};

// Grows only; nodes of an unordered_map keep their address, so a reference
// handed out stays valid while other keys are added.
const Subkeys& subkeys_of(std::string_view key) {
  static std::shared_mutex mu;
  static auto* cache = new std::unordered_map<std::string, Subkeys>();
  std::string k(key);
  {
    std::shared_lock lk(mu);
    auto it = cache->find(k);
    if (it != cache->end()) return it->second;
  }
  Subkeys s{std::string(32, '\0'), std::string(32, '\0')};
  hmac_into(key, {kEncLabel}, bytes_of(s.enc));
  hmac_into(key, {kMacLabel}, bytes_of(s.mac));
  std::unique_lock lk(mu);
  return cache->try_emplace(std::move(k), std::move(s)).first->second;
}

// Key material of the password envelope: (MAC key, encryption key).
std::pair<std::string, std::string> password_keys(std::string_view password, std::string_view salt) {
  std::string km = pbkdf2_sha256(password, salt, PASSWORD_ENVELOPE_ITERATIONS, 64);
  std::pair<std::string, std::string> out{km.substr(0, 32), km.substr(32, 32)};
  OPENSSL_cleanse(km.data(), km.size());
  return out;
}

std::string password_tag(std::string_view mac_key, std::string_view salt, std::string_view nonce,
                         std::string_view ciphertext) {
  u8 tag[32];
  hmac_into(mac_key, {salt, nonce, ciphertext}, tag);
  return to_hex(std::string_view(reinterpret_cast<const char*>(tag), 32));
}

}  // namespace

// ---- general primitives ------------------------------------------------------

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  if (n > static_cast<size_t>(INT_MAX) || RAND_bytes(bytes_of(out), static_cast<int>(n)) != 1)
    throw std::runtime_error("random source failed");
  return out;
}

bool ct_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string sha256(std::string_view data) { return digest(EVP_sha256(), data); }
std::string sha512(std::string_view data) { return digest(EVP_sha512(), data); }

std::string hmac_sha256(std::string_view key, std::string_view data) {
  std::string out(32, '\0');
  hmac_into(key, {data}, bytes_of(out));
  return out;
}

std::string pbkdf2_sha256(std::string_view password, std::string_view salt, int iterations,
                          size_t length) {
  if (iterations < 1 || length > static_cast<size_t>(INT_MAX) ||
      password.size() > static_cast<size_t>(INT_MAX) || salt.size() > static_cast<size_t>(INT_MAX))
    throw std::invalid_argument("PBKDF2 parameters out of range");
  std::string out(length, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), bytes_of(salt),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(),
                        static_cast<int>(length), bytes_of(out)) != 1)
    ossl_fail("PBKDF2");
  return out;
}

std::string scrypt(std::string_view password, std::string_view salt, uint64_t N, uint64_t r,
                   uint64_t p, size_t length, uint64_t maxmem) {
  std::string out(length, '\0');
  if (EVP_PBE_scrypt(password.data(), password.size(), bytes_of(salt), salt.size(), N, r, p,
                     maxmem, bytes_of(out), length) != 1)
    throw std::invalid_argument("scrypt parameters refused");
  return out;
}

// Base64 of s[0..n) written at d (4 characters per started group of 3
// bytes, padded); returns the end of what was written.
char* b64_into(const u8* s, size_t n, char* d) {
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t(s[i]) << 16) | (uint32_t(s[i + 1]) << 8) | s[i + 2];
    *d++ = kB64[v >> 18];
    *d++ = kB64[(v >> 12) & 63];
    *d++ = kB64[(v >> 6) & 63];
    *d++ = kB64[v & 63];
  }
  if (n - i == 1) {
    uint32_t v = uint32_t(s[i]) << 16;
    *d++ = kB64[v >> 18];
    *d++ = kB64[(v >> 12) & 63];
    *d++ = '=';
    *d++ = '=';
  } else if (n - i == 2) {
    uint32_t v = (uint32_t(s[i]) << 16) | (uint32_t(s[i + 1]) << 8);
    *d++ = kB64[v >> 18];
    *d++ = kB64[(v >> 12) & 63];
    *d++ = kB64[(v >> 6) & 63];
    *d++ = '=';
  }
  return d;
}

std::string b64encode(std::string_view in) {
  std::string out;
  out.resize((in.size() + 2) / 3 * 4);
  b64_into(bytes_of(in), in.size(), out.data());
  return out;
}

std::optional<std::string> b64decode(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  if (!in.empty() && in.back() == '=') pad = (in.size() >= 2 && in[in.size() - 2] == '=') ? 2 : 1;
  std::string out;
  out.resize(in.size() / 4 * 3 - pad);
  u8* d = bytes_of(out);
  const u8* s = bytes_of(in);
  size_t groups = in.size() / 4;
  for (size_t g = 0; g < groups; ++g) {
    const u8* q = s + 4 * g;
    bool last = g + 1 == groups;
    int c[4];
    for (int k = 0; k < 4; ++k) {
      if (last && k >= 4 - static_cast<int>(pad)) {
        c[k] = 0;  // padding, checked above to sit only at the end
        continue;
      }
      c[k] = kB64Rev.v[q[k]];
      if (c[k] < 0) return std::nullopt;
    }
    uint32_t v = (uint32_t(c[0]) << 18) | (uint32_t(c[1]) << 12) | (uint32_t(c[2]) << 6) | c[3];
    size_t take = last ? 3 - pad : 3;
    if (take > 0) *d++ = static_cast<u8>(v >> 16);
    if (take > 1) *d++ = static_cast<u8>(v >> 8);
    if (take > 2) *d++ = static_cast<u8>(v);
  }
  return out;
}

// ---- ChaCha20 --------------------------------------------------------------

std::string chacha20_xor(std::string_view key, std::string_view nonce, std::string_view data,
                         uint32_t counter) {
  std::string out(data.size(), '\0');
  chacha_into(key, nonce, counter, bytes_of(data), data.size(), bytes_of(out));
  return out;
}

// ---- password envelope -----------------------------------------------------

PasswordSealed backup_encrypt(std::string_view password, std::string_view plaintext,
                              std::string_view salt, std::string_view nonce) {
  auto [mac_key, enc_key] = password_keys(password, salt);
  PasswordSealed out;
  out.ciphertext = chacha20_xor(enc_key, nonce, plaintext, 1);
  out.tag = password_tag(mac_key, salt, nonce, out.ciphertext);
  OPENSSL_cleanse(enc_key.data(), enc_key.size());
  OPENSSL_cleanse(mac_key.data(), mac_key.size());
  return out;
}

std::string backup_decrypt(std::string_view password, std::string_view ciphertext,
                           std::string_view salt, std::string_view nonce, std::string_view tag_hex) {
  auto [mac_key, enc_key] = password_keys(password, salt);
  bool good = ct_equal(password_tag(mac_key, salt, nonce, ciphertext), tag_hex);
  OPENSSL_cleanse(mac_key.data(), mac_key.size());
  if (!good || nonce.size() != 12) {
    OPENSSL_cleanse(enc_key.data(), enc_key.size());
    throw CryptoError(MSG_BACKUP_MAC);
  }
  std::string plain = chacha20_xor(enc_key, nonce, ciphertext, 1);
  OPENSSL_cleanse(enc_key.data(), enc_key.size());
  return plain;
}

Json encrypt_bytes(std::string_view plaintext, std::string_view password) {
  std::string salt = random_bytes(16), nonce = random_bytes(12);
  PasswordSealed s = backup_encrypt(password, plaintext, salt, nonce);
  Json rec = Json::object();
  rec["salt"] = b64encode(salt);
  rec["nonce"] = b64encode(nonce);
  rec["tag"] = std::move(s.tag);
  rec["data"] = b64encode(s.ciphertext);
  return rec;
}

std::string decrypt_bytes(const Json& record, std::string_view password) {
  auto field = [&](const char* name) -> const std::string& {
    if (!record.is_object()) throw CryptoError("malformed envelope");
    auto it = record.find(name);
    if (it == record.end() || !it->is_string()) throw CryptoError("malformed envelope");
    return it->get_ref<const std::string&>();
  };
  auto decoded = [&](const char* name) {
    std::optional<std::string> b = b64decode(field(name));
    if (!b) throw CryptoError("malformed base64");
    return std::move(*b);
  };
  std::string data = decoded("data"), salt = decoded("salt"), nonce = decoded("nonce");
  return backup_decrypt(password, data, salt, nonce, field("tag"));
}

// ---- key envelope ----------------------------------------------------------

void key_encrypt_append(std::string& out, std::string_view plaintext, std::string_view key) {
  if (key.size() != 32) throw std::invalid_argument("key must be 32 bytes");
  const Subkeys& sk = subkeys_of(key);
  const size_t n = plaintext.size();
  // Encrypted, authenticated and encoded a slice at a time, straight into
  // out: a large file never exists a second time as raw ciphertext.
  u8 nonce[12];
  nonce_into(nonce);
  u8 iv[16] = {1, 0, 0, 0};  // block counter 1, little-endian
  std::memcpy(iv + 4, nonce, 12);
  ContextLease ctx;
  EVP_CIPHER_CTX* c = ctx->cipher;
  EVP_MAC_CTX* m = ctx->mac;
  if (EVP_EncryptInit_ex2(c, nullptr, bytes_of(sk.enc), iv, nullptr) != 1) ossl_fail("ChaCha20 init");
  if (EVP_MAC_init(m, bytes_of(sk.mac), sk.mac.size(), nullptr) != 1) ossl_fail("HMAC init");
  if (EVP_MAC_update(m, nonce, 12) != 1) ossl_fail("HMAC");
  size_t at = out.size();
  out.resize(at + (12 + n + 32 + 2) / 3 * 4);
  char* d = b64_into(nonce, 12, out.data() + at);
  constexpr size_t kSlice = 3 * 16384;  // whole base64 groups
  u8 buf[kSlice + 32];
  for (size_t off = 0;;) {
    size_t len = std::min(kSlice, n - off);
    int outl = 0;
    if (len > 0 && (EVP_EncryptUpdate(c, buf, &outl, bytes_of(plaintext) + off, static_cast<int>(len)) != 1 ||
                    static_cast<size_t>(outl) != len))
      ossl_fail("ChaCha20");
    if (len > 0 && EVP_MAC_update(m, buf, len) != 1) ossl_fail("HMAC");
    off += len;
    if (off == n) {
      size_t tl = 0;
      if (EVP_MAC_final(m, buf + len, &tl, 32) != 1 || tl != 32) ossl_fail("HMAC final");
      d = b64_into(buf, len + 32, d);
      break;
    }
    d = b64_into(buf, len, d);
  }
  OPENSSL_cleanse(buf, sizeof buf);
  out.resize(static_cast<size_t>(d - out.data()));
}

std::string key_encrypt(std::string_view plaintext, std::string_view key) {
  std::string out;
  key_encrypt_append(out, plaintext, key);
  return out;
}

std::string key_decrypt(std::string_view envelope, std::string_view key) {
  if (key.size() != 32) throw std::invalid_argument("key must be 32 bytes");
  std::optional<std::string> raw = b64decode(envelope);
  if (!raw) throw CryptoError("malformed base64");
  if (raw->size() < 44) throw CryptoError(MSG_TOO_SHORT);
  const Subkeys& sk = subkeys_of(key);
  const size_t n = raw->size() - 44;
  u8 tag[32];
  hmac_into(sk.mac, {std::string_view(raw->data(), 12 + n)}, tag);
  if (CRYPTO_memcmp(tag, raw->data() + 12 + n, 32) != 0) throw CryptoError(MSG_KEY_MAC);
  // Decrypt in place: the plaintext moves to the front of the buffer.
  u8* p = bytes_of(*raw);
  chacha_into(sk.enc, std::string_view(raw->data(), 12), 1, p + 12, n, p + 12);
  raw->erase(0, 12);
  raw->resize(n);
  return std::move(*raw);
}

// ---- Ed25519 ---------------------------------------------------------------

bool ed_verify(std::string_view sig, std::string_view message, std::string_view public_key) noexcept {
  if (sig.size() != 64 || public_key.size() != 32) return false;
  // OpenSSL rejects a public key or R that does not decode and S >= l, and
  // checks the cofactorless equation by comparing the encoding of R.
  EVP_PKEY* pk = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes_of(public_key), 32);
  if (!pk) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = md && EVP_DigestVerifyInit_ex(md, nullptr, nullptr, nullptr, nullptr, pk, nullptr) == 1 &&
            EVP_DigestVerify(md, bytes_of(sig), 64, bytes_of(message), message.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pk);
  return ok;
}

namespace {
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

PkeyPtr ed_private(std::string_view seed) {
  if (seed.size() != 32) throw std::invalid_argument("Ed25519 seed must be 32 bytes");
  PkeyPtr pk(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes_of(seed), 32));
  if (!pk) ossl_fail("Ed25519 key");
  return pk;
}
}  // namespace

std::string ed_publickey(std::string_view seed) {
  PkeyPtr pk = ed_private(seed);
  std::string out(32, '\0');
  size_t len = 32;
  if (EVP_PKEY_get_raw_public_key(pk.get(), bytes_of(out), &len) != 1 || len != 32)
    ossl_fail("Ed25519 public key");
  return out;
}

std::string ed_sign(std::string_view message, std::string_view seed, std::string_view public_key) {
  PkeyPtr pk = ed_private(seed);
  std::string own(32, '\0');
  size_t len = 32;
  if (EVP_PKEY_get_raw_public_key(pk.get(), bytes_of(own), &len) != 1) ossl_fail("Ed25519 public key");
  if (!ct_equal(own, public_key)) throw std::invalid_argument("public key does not belong to the seed");
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string sig(64, '\0');
  size_t siglen = 64;
  if (!md || EVP_DigestSignInit_ex(md.get(), nullptr, nullptr, nullptr, nullptr, pk.get(), nullptr) != 1 ||
      EVP_DigestSign(md.get(), bytes_of(sig), &siglen, bytes_of(message), message.size()) != 1 ||
      siglen != 64)
    ossl_fail("Ed25519 signing");
  return sig;
}

// ---- key wrapping ----------------------------------------------------------

std::string dpapi_wrap(std::string_view key) {
  if (!platform::user_protection_available()) return std::string(key);
  std::optional<std::string> blob = platform::protect_for_user(key);
  if (!blob) throw CryptoError(MSG_DPAPI_WRAP);
  return DPAPI_PREFIX + *blob;
}

std::optional<std::string> dpapi_unwrap(std::string_view stored) {
  const std::string_view prefix = DPAPI_PREFIX;
  if (stored.substr(0, prefix.size()) != prefix) return std::string(stored);
  if (!platform::user_protection_available()) return std::nullopt;
  return platform::unprotect_for_user(stored.substr(prefix.size()));
}

}  // namespace odx
