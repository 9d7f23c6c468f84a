// Field encryption against the raw OpenSSL calls underneath it, and the
// background conversion of "enc1:" values. Results: bench/README.md.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/config.hpp"
#include "core/schema.hpp"
#include "core/text.hpp"
#include "security/fieldcrypt.hpp"
#include "security/odoncrypto.hpp"

namespace fs = std::filesystem;
using namespace odx;

namespace {

// 100 Arabic letters: exactly 200 bytes of UTF-8.
std::string arabic_200() {
  const std::string words = "المريضة تعاني من حساسية البنسلين وربو مزمن";
  std::string out;
  size_t letters = 0;
  for (size_t i = 0; letters < 100; i = (i + 2) % words.size()) {
    if (static_cast<unsigned char>(words[i]) < 0x80) {  // skip the blanks
      --i;
      continue;
    }
    out += words.substr(i, 2);
    ++letters;
  }
  if (out.size() != 200) throw std::logic_error("sample is not 200 bytes");
  return out;
}

// A scratch installation in a temporary folder.
struct Scratch {
  std::string root;
  Config cfg;
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "odonix-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    root = tmpl;
    const std::string data = root + "/data";
    cfg = load_config(root + "/app", [&data](const char* n) -> const char* {
      return std::string(n) == "ODONIX_DATA" ? data.c_str() : nullptr;
    });
    prepare_data_dirs(cfg);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// ---- the raw OpenSSL calls -------------------------------------------------

// ChaCha20 over the 200 bytes and HMAC-SHA256 over nonce and ciphertext, with
// algorithms fetched once and contexts reused: the work that the key envelope
// cannot avoid, without random nonce, base64, subkey cache or allocation.
struct Raw {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_CIPHER_CTX* cctx = EVP_CIPHER_CTX_new();
  EVP_MAC_CTX* mctx = EVP_MAC_CTX_new(mac);
  std::string key = random_bytes(32), mac_key = random_bytes(32);
  unsigned char iv[16] = {1};
  Raw() {
    char digest[] = "SHA256";
    OSSL_PARAM p[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                      OSSL_PARAM_construct_end()};
    EVP_MAC_CTX_set_params(mctx, p);
    EVP_EncryptInit_ex2(cctx, cipher, nullptr, nullptr, nullptr);
  }
  ~Raw() {
    EVP_CIPHER_CTX_free(cctx);
    EVP_MAC_CTX_free(mctx);
    EVP_CIPHER_free(cipher);
    EVP_MAC_free(mac);
  }
  const unsigned char* k(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }
  void chacha(const unsigned char* in, size_t n, unsigned char* out) {
    int outl = 0;
    EVP_EncryptInit_ex2(cctx, nullptr, k(key), iv, nullptr);
    EVP_EncryptUpdate(cctx, out, &outl, in, static_cast<int>(n));
  }
  void hmac(const unsigned char* in, size_t n, unsigned char* tag) {
    size_t tl = 0;
    EVP_MAC_init(mctx, k(mac_key), 32, nullptr);
    EVP_MAC_update(mctx, in, n);
    EVP_MAC_final(mctx, tag, &tl, 32);
  }
  // env = nonce(12) | ciphertext(n) | tag(32)
  void seal(const unsigned char* plain, size_t n, unsigned char* env) {
    chacha(plain, n, env + 12);
    hmac(env, 12 + n, env + 12 + n);
  }
  bool open(const unsigned char* env, size_t n, unsigned char* plain) {
    unsigned char tag[32];
    hmac(env, 12 + n, tag);
    if (CRYPTO_memcmp(tag, env + 12 + n, 32) != 0) return false;
    chacha(env + 12, n, plain);
    return true;
  }
};

unsigned char* u(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

void BM_RawChaChaHmac_OnePass(benchmark::State& state) {
  Raw raw;
  std::string text = arabic_200(), env(12 + text.size() + 32, '\0');
  for (auto _ : state) {
    raw.seal(u(text), text.size(), u(env));
    benchmark::DoNotOptimize(env.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawChaChaHmac_OnePass)->Threads(1)->Threads(2)->UseRealTime();

// What enc_field + dec_field cannot avoid: the pass above when encrypting,
// and the MAC check and decryption when reading back.
void BM_RawChaChaHmac_RoundTrip(benchmark::State& state) {
  Raw raw;
  std::string text = arabic_200(), env(12 + text.size() + 32, '\0'), back(text.size(), '\0');
  for (auto _ : state) {
    raw.seal(u(text), text.size(), u(env));
    if (!raw.open(u(env), text.size(), u(back))) state.SkipWithError("tag mismatch");
    benchmark::DoNotOptimize(back.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawChaChaHmac_RoundTrip)->Threads(1)->Threads(2)->UseRealTime();

// ---- the server's functions ------------------------------------------------

void BM_EncDecField(benchmark::State& state) {
  static Scratch* s = new Scratch();  // one key for every thread of the run
  std::string text = arabic_200();
  if (dec_field(s->cfg, enc_field(s->cfg, text)) != text) state.SkipWithError("round trip failed");
  for (auto _ : state) {
    std::string stored = enc_field(s->cfg, text);
    std::string back = dec_field(s->cfg, stored);
    benchmark::DoNotOptimize(back.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncDecField)->Threads(1)->Threads(2)->UseRealTime();

void BM_EncField(benchmark::State& state) {
  static Scratch* s = new Scratch();
  std::string text = arabic_200();
  for (auto _ : state) {
    std::string stored = enc_field(s->cfg, text);
    benchmark::DoNotOptimize(stored.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncField);

void BM_DecField(benchmark::State& state) {
  static Scratch* s = new Scratch();
  std::string stored = enc_field(s->cfg, arabic_200());
  for (auto _ : state) {
    std::string back = dec_field(s->cfg, stored);
    benchmark::DoNotOptimize(back.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecField);

// ---- background conversion -------------------------------------------------

// range(0) "enc1:" values in the records table, converted by one call of
// migrate_enc1_fields (every core). Each value costs a full PBKDF2 of 200000
// iterations when decrypted, distinct or not (nothing is cached), so the
// set-up writes 16 distinct envelopes and repeats them.
void BM_MigrateEnc1(benchmark::State& state) {
  const int64_t n = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    Scratch s;
    {
      Conn c(s.cfg.db_path);
      init_core_schema(c);
      std::string hex_key = to_hex(field_key(s.cfg));
      std::vector<std::string> values;
      for (int i = 0; i < 16; ++i)
        values.push_back("enc1:" + dump(encrypt_bytes("ملاحظة رقم " + std::to_string(i), hex_key)));
      for (int64_t i = 0; i < n; ++i)
        c.exec("INSERT INTO records(kind, text) VALUES('note', ?)", {values[static_cast<size_t>(i % 16)]});
      c.commit();
    }
    state.ResumeTiming();
    int64_t done = migrate_enc1_fields(s.cfg);
    state.PauseTiming();
    if (done != n) state.SkipWithError("not every value was converted");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["threads_used"] = static_cast<double>(std::max(1u, std::thread::hardware_concurrency()));
}
BENCHMARK(BM_MigrateEnc1)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(1)
    ->MeasureProcessCPUTime()  // CPU of every thread: about twice the wall time when both cores work
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
