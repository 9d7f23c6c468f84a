/*
 * Encrypts backup bytes under a password into a JSON envelope, and reads such an envelope back in
 * chunks. On the way out, write_envelope derives the keys and passes the producer's bytes through
 * EncryptingSink into a side file; the finished tag and then that file's base64 go into the real
 * one. On the way in, scan_envelope locates the ciphertext, sealed_of checks the parameters and
 * derives the keys, check_tag verifies the ciphertext, and PlainSource::open gives the plaintext
 * as a stream. Reading takes three passes over the file, in that order. Writer and reader must
 * agree on the key split, the MAC input order and the starting cipher counter.
 */
#include "security/backup_file.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "core/text.hpp"
#include "platform/backupfs.hpp"
#include "platform/system.hpp"
#include "security/odoncrypto.hpp"

namespace odx {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- streaming crypto

Hmac::Hmac(std::string_view key) {
  mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  char digest[] = "SHA256";
  // A length of 0 makes OpenSSL measure the string itself, so digest must stay null-terminated.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  if (!ctx || EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) != 1)
    throw std::runtime_error("HMAC unavailable");
}

Hmac::~Hmac() {
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
}

void Hmac::update(std::string_view d) {
  if (!d.empty() && EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(d.data()), d.size()) != 1)
    throw std::runtime_error("HMAC failed");
}

std::string Hmac::final() {
  // The buffer has room to spare: HMAC-SHA256 yields 32 raw bytes, and n carries that length.
  // Callers turn them into hex for the tag.
  unsigned char out[64];
  size_t n = 0;
  if (EVP_MAC_final(ctx, out, &n, sizeof out) != 1) throw std::runtime_error("HMAC failed");
  return std::string(reinterpret_cast<char*>(out), n);
}

namespace {

// ChaCha20 XORs data with a keystream, so the same call encrypts and decrypts. The context
// remembers its position in the keystream: chunks may be cut differently on the two sides, but the
// bytes must pass in order, none skipped or repeated.
struct Chacha {
  EVP_CIPHER_CTX* ctx = nullptr;
  Chacha(std::string_view key, std::string_view nonce) {
    unsigned char iv[16] = {1, 0, 0, 0};  // block counter 1, little-endian, then the nonce
    // The 4 counter bytes and a 12-byte nonce fill the IV exactly. A longer nonce would overrun
    // it; write_envelope generates 12 bytes and sealed_of refuses another length.
    std::copy(nonce.begin(), nonce.end(), iv + 4);
    ctx = EVP_CIPHER_CTX_new();
    if (!ctx || EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr,
                                   reinterpret_cast<const unsigned char*>(key.data()), iv) != 1)
      throw std::runtime_error("ChaCha20 unavailable");
  }
  ~Chacha() { EVP_CIPHER_CTX_free(ctx); }
  Chacha(const Chacha&) = delete;
  Chacha& operator=(const Chacha&) = delete;
  void xor_in_place(std::string& d) {
    int n = 0;
    if (!d.empty() && EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(d.data()), &n,
                                        reinterpret_cast<const unsigned char*>(d.data()),
                                        static_cast<int>(d.size())) != 1)
      throw std::runtime_error("ChaCha20 failed");
  }
};

EnvelopeKeys derive(std::string_view password, std::string_view salt) {
  // One 64-byte derivation is split in two: bytes 0-31 become the MAC key and bytes 32-63 the
  // cipher key, matching the field order of EnvelopeKeys. Swapping the halves would make existing
  // files unreadable.
  std::string km = pbkdf2_sha256(password, salt, PASSWORD_ENVELOPE_ITERATIONS, 64);
  return {km.substr(0, 32), km.substr(32, 32)};
}

// Plaintext in, base64 of the ciphertext out to a file, the tag computed on
// the way.
class EncryptingSink : public ByteSink {
 public:
  EncryptingSink(const EnvelopeKeys& k, const std::string& salt, const std::string& nonce, std::ostream& out)
      : mac_(k.mac), cipher_(k.enc, nonce), out_(out) {
    // Salt and nonce go into the MAC before the ciphertext, which ties them to the tag. check_tag
    // feeds the same three in the same order.
    mac_.update(salt);
    mac_.update(nonce);
  }
  void write(std::string_view bytes) override {
    buf_.append(bytes);
    if (buf_.size() >= kChunk) flush(false);
  }
  // Call once, after the last write: it pushes out what is still buffered and closes the MAC, so
  // the sink cannot be used afterwards.
  std::string finish() {
    flush(true);
    return to_hex(mac_.final());
  }

 private:
  static constexpr size_t kChunk = 1 << 20;
  void flush(bool last) {
    // The last call still owes the bytes held back for a whole base64 group,
    // even when nothing new was written since the previous chunk.
    if (!buf_.empty()) {
      // Encryption comes before the MAC update because the tag covers ciphertext; the reader can
      // then verify it without decrypting.
      cipher_.xor_in_place(buf_);
      mac_.update(buf_);
      pending_ += buf_;
      buf_.clear();
    }
    // Base64 turns 3 bytes into 4 characters, so encoding whole groups keeps padding out of the
    // middle of the data. With 1048576 bytes pending, 1048575 are encoded and 1 waits for the next
    // flush; the last flush encodes the rest, padded if needed.
    size_t whole = last ? pending_.size() : pending_.size() / 3 * 3;
    std::string b = b64encode(std::string_view(pending_).substr(0, whole));
    out_.write(b.data(), static_cast<std::streamsize>(b.size()));
    if (!out_) throw std::runtime_error("cannot write the backup file");
    pending_.erase(0, whole);
  }
  Hmac mac_;
  Chacha cipher_;
  std::ostream& out_;
  std::string buf_, pending_;
};

// Buffered reading of a file with its offset.
class FileReader {
 public:
  explicit FileReader(const std::string& path) : f_(platform::fs_path(path), std::ios::binary) {
    if (!f_) throw Unreadable("cannot open " + path);
  }
  int peek() {
    if (pos_ == len_ && !fill()) return -1;
    // The cast keeps a 0xFF byte at 255, distinct from the -1 that means end of file.
    return static_cast<unsigned char>(buf_[pos_]);
  }
  int get() {
    int c = peek();
    if (c >= 0) ++pos_;
    return c;
  }
  uint64_t offset() const { return base_ + pos_; }

 private:
  bool fill() {
    // Adds the length of the buffer just used up before len_ is overwritten, which keeps offset()
    // an absolute file position. At end of file len_ becomes 0, so repeated calls leave the offset
    // unchanged.
    base_ += len_;
    pos_ = 0;
    f_.read(buf_, sizeof buf_);
    len_ = static_cast<size_t>(f_.gcount());
    return len_ > 0;
  }
  std::ifstream f_;
  char buf_[1 << 16];
  size_t pos_ = 0, len_ = 0;
  uint64_t base_ = 0;
};

// Longest text of a single value held in memory, 1 MiB. Longer ones are still scanned to their
// end, but their text is dropped.
constexpr size_t kSmallValue = 1 << 20;

class EnvelopeScanner {
 public:
  explicit EnvelopeScanner(const std::string& path) : r_(path) {}

  Envelope scan() {
    Envelope e;
    ws();
    if (r_.peek() != '{') return e;  // not an object: the plaintext reader says what it is
    e.is_object = true;
    members(e, false);
    return e;
  }

 private:
  void ws() {
    for (int c; (c = r_.peek()) == ' ' || c == '\n' || c == '\r' || c == '\t';) r_.get();
  }
  [[noreturn]] void bad() { throw Unreadable("not JSON"); }
  void expect(char ch) {
    ws();
    if (r_.get() != ch) bad();
  }

  // Reads one object, from its opening brace through its closing one. It calls itself for a
  // top-level "enc" object with in_enc set; an "enc" inside that one is treated as an ordinary
  // value, so the recursion stops at one level.
  void members(Envelope& e, bool in_enc) {
    expect('{');
    ws();
    if (r_.peek() == '}') {
      r_.get();
      return;
    }
    for (;;) {
      ws();
      std::string raw;
      Region reg;
      if (r_.peek() != '"') bad();
      scan_string(&raw, reg);
      // Parsing the quoted text resolves escapes, so a key written with them still compares equal
      // to "enc" or "data".
      Json key = parse_json(raw);
      expect(':');
      ws();
      std::string k = key.get<std::string>();
      if (!in_enc && k == "enc" && r_.peek() == '{') {
        members(e, true);
      } else if (r_.peek() == '"') {
        std::string sraw;
        Region sr;
        bool kept = scan_string(&sraw, sr);
        Json& target = in_enc ? e.enc : e.small;
        if (kept) target[k] = parse_json(sraw);
        // The region is recorded whether or not the text was kept, so a short backup is found the
        // same way as a long one. If "data" is repeated, the last one counts.
        if (k == "data") (in_enc ? e.enc_data : e.data) = sr;
      } else {
        std::string vraw;
        bool kept = scan_value(&vraw);
        if (kept) (in_enc ? e.enc : e.small)[k] = parse_json(vraw);
      }
      ws();
      int c = r_.get();
      if (c == '}') return;
      if (c != ',') bad();
    }
  }

  // A string at the reader; returns whether its text (quotes included) was
  // kept in raw (only when short). reg spans its content.
  bool scan_string(std::string* raw, Region& reg) {
    // The caller has already peeked at the quote, so it is consumed unchecked.
    r_.get();  // opening quote
    reg.begin = r_.offset();
    bool keep = true;
    raw->assign(1, '"');
    for (;;) {
      int c = r_.get();
      if (c < 0) bad();
      if (c == '"') break;
      if (keep) raw->push_back(static_cast<char>(c));
      if (c == '\\') {
        // Takes the escaped character together with its backslash; otherwise the quote in \" would
        // end the string early.
        int d = r_.get();
        if (d < 0) bad();
        if (keep) raw->push_back(static_cast<char>(d));
      }
      if (keep && raw->size() > kSmallValue) {
        keep = false;
        raw->clear();
      }
    }
    // The reader now stands just past the closing quote, hence the 1. For "abc" with its opening
    // quote at offset 10, begin is 11 and end is 14, so end - begin is the content length.
    reg.end = r_.offset() - 1;
    if (keep) raw->push_back('"');
    return keep;
  }

  // Any value; kept in raw while short.
  bool scan_value(std::string* raw) {
    raw->clear();
    bool keep = true;
    int depth = 0;
    for (;;) {
      int c = r_.peek();
      if (c < 0) bad();
      if (c == '"') {
        std::string s;
        Region reg;
        // Strings are consumed whole so that brackets and commas inside quotes don't affect the
        // depth.
        bool k = scan_string(&s, reg);
        if (keep && k) raw->append(s);
        else keep = false;
      } else {
        // A delimiter at depth 0 belongs to the enclosing object and is left for members to read.
        // In [1,{"a":2}], the depth runs 1, 2, 1, 0; the inner comma is passed at depth 1 and the
        // final one stops the scan.
        if (depth == 0 && (c == ',' || c == '}' || c == ']')) break;
        r_.get();
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') {
          if (--depth < 0) bad();
        }
        if (keep) raw->push_back(static_cast<char>(c));
      }
      if (keep && raw->size() > kSmallValue) {
        keep = false;
        raw->clear();
      }
      if (depth == 0 && r_.peek() >= 0) {
        int n = r_.peek();
        if (n == ',' || n == '}' || n == ']') break;
      }
    }
    return keep;
  }

  FileReader r_;
};

// Reads the base64 ciphertext of a region in chunks. Backslashes (JSON
// escapes such as "\/") are dropped: base64 never holds one.
class CipherReader {
 public:
  CipherReader(const std::string& path, Region reg) : f_(platform::fs_path(path), std::ios::binary), left_(reg.end - reg.begin) {
    if (!f_) throw Unreadable("cannot open");
    f_.seekg(static_cast<std::streamoff>(reg.begin));
  }
  // The next ciphertext bytes; false at the end.
  bool next(std::string& out) {
    out.clear();
    // Loops because a round can decode to nothing, for instance when fewer than 4 characters have
    // been gathered. PlainBuf reads the first byte of out after a true result, so it must not be
    // empty.
    while (out.empty()) {
      if (left_ == 0) {
        if (!pending_.empty()) throw Unreadable("bad base64");
        return false;
      }
      size_t n = static_cast<size_t>(std::min<uint64_t>(left_, raw_.size()));
      f_.read(raw_.data(), static_cast<std::streamsize>(n));
      if (static_cast<size_t>(f_.gcount()) != n) throw Unreadable("truncated");
      left_ -= n;
      for (size_t i = 0; i < n; ++i)
        if (raw_[i] != '\\') pending_.push_back(raw_[i]);
      // Characters are decoded in groups of 4 and the remainder is carried over. If one backslash
      // is dropped from a full 1048576-character read, 1048572 are decoded and 3 wait. The last
      // round takes everything and must come out even.
      size_t whole = left_ == 0 ? pending_.size() : pending_.size() / 4 * 4;
      if (left_ == 0 && whole % 4) throw Unreadable("bad base64");
      auto d = b64decode(std::string_view(pending_).substr(0, whole));
      if (!d) throw Unreadable("bad base64");
      pending_.erase(0, whole);
      out = std::move(*d);
    }
    return true;
  }

 private:
  std::ifstream f_;
  uint64_t left_;
  std::string raw_ = std::string(1 << 20, '\0');
  std::string pending_;
};

// The plaintext of a checked region as a stream.
class PlainBuf : public std::streambuf {
 public:
  // Decrypts without looking at the tag, so check_tag has to succeed on the same Sealed first.
  explicit PlainBuf(const Sealed& s) : r_(s.path, s.region), cipher_(s.keys.enc, s.nonce) {}

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (!r_.next(buf_)) return traits_type::eof();
    cipher_.xor_in_place(buf_);
    // next() replaces the contents of buf_, so the get area must be set again after each refill.
    setg(buf_.data(), buf_.data(), buf_.data() + buf_.size());
    return traits_type::to_int_type(*gptr());
  }

 private:
  CipherReader r_;
  Chacha cipher_;
  std::string buf_;
};

// Returns the decoded member, or nullopt if it is absent, not a string, not base64 or not want
// bytes long; a want of 0 accepts any length.
std::optional<std::string> b64_member(const Json& o, const char* k, size_t want) {
  if (!o.contains(k) || !o[k].is_string()) return std::nullopt;
  auto d = b64decode(o[k].get<std::string>());
  if (!d || (want && d->size() != want)) return std::nullopt;
  return d;
}

}  // namespace

// ---------------------------------------------------------------- writing a file

void write_envelope(const std::string& path, const std::string& password, bool preimport,
                    const std::function<void(ByteSink&)>& produce, bool durable) {
  const std::string side = path + ".ct";
  // Fresh for every file: a repeated key and nonce pair would produce the same keystream twice.
  std::string salt = random_bytes(16), nonce = random_bytes(12);
  EnvelopeKeys keys = derive(password, salt);
  std::string tag;
  try {
    {
      std::ofstream ct(platform::fs_path(side), std::ios::binary | std::ios::trunc);
      if (!ct) throw std::runtime_error("cannot create " + side);
      EncryptingSink sink(keys, salt, nonce, ct);
      produce(sink);
      tag = sink.finish();
      // Closing flushes the stream's buffer, so a late write error shows up in the check that
      // follows.
      ct.close();
      if (!ct) throw std::runtime_error("cannot write " + side);
    }
    std::ofstream out(platform::fs_path(path), std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot create " + path);
    std::string head;
    if (preimport)
      head = std::string("{\"format\": \"") + BACKUP_FORMAT_PREIMPORT + "\", \"enc\": {";
    else
      head = std::string("{\"format\": \"") + BACKUP_FORMAT_ENCRYPTED + "\", \"version\": " +
             std::to_string(BACKUP_VERSION) + ", ";
    // Base64 and hex contain nothing that JSON must escape, so the text is joined directly.
    head += "\"salt\": \"" + b64encode(salt) + "\", \"nonce\": \"" + b64encode(nonce) + "\", \"tag\": \"" + tag +
            "\", \"data\": \"";
    out << head;
    {
      std::ifstream in(platform::fs_path(side), std::ios::binary);
      std::string buf(1 << 20, '\0');
      while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        out.write(buf.data(), in.gcount());
      }
    }
    out << (preimport ? "\"}}" : "\"}");
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path);
  } catch (...) {
    // Both streams were closed by unwinding before this point, which Windows needs for the
    // removal. The error_code overloads do not throw, so the original exception is the one that
    // reaches the caller. An earlier file at path does not survive a failure.
    std::error_code ec;
    fs::remove(platform::fs_path(side), ec);
    fs::remove(platform::fs_path(path), ec);
    throw;
  }
  std::error_code ec;
  fs::remove(platform::fs_path(side), ec);
  if (durable) platform::flush_file(path);
}

// ---------------------------------------------------------------- reading a file

Envelope scan_envelope(const std::string& path) { return EnvelopeScanner(path).scan(); }

// members and region must come from the same level of the Envelope: small with data, or enc with
// enc_data. A wrong password is not noticed here but in check_tag.
Sealed sealed_of(const std::string& path, const Json& members, const std::optional<Region>& region,
                 const std::string& password) {
  auto salt = b64_member(members, "salt", 16);
  auto nonce = b64_member(members, "nonce", 12);
  if (!salt || !nonce || !region || !members.contains("tag") || !members["tag"].is_string())
    throw Unreadable("malformed envelope");
  Sealed s{path, *region, *salt, *nonce, members["tag"].get<std::string>(), {}};
  // The costly key derivation runs after the members have passed their checks, so a malformed file
  // fails quickly.
  s.keys = derive(password, s.salt);
  return s;
}

void check_tag(const Sealed& s) {
  Hmac mac(s.keys.mac);
  mac.update(s.salt);
  mac.update(s.nonce);
  CipherReader r(s.path, s.region);
  std::string chunk;
  while (r.next(chunk)) mac.update(chunk);
  // A wrong password derives another MAC key, so it ends in the same error as damaged data.
  if (!ct_equal(to_hex(mac.final()), s.tag)) throw Unreadable(MSG_BACKUP_MAC);
}

// Each call starts again from the first plaintext byte with its own file handle and cipher state.
// The returned buffer belongs to the caller and keeps no reference to this object.
std::unique_ptr<std::streambuf> PlainSource::open() const {
  if (sealed) return std::make_unique<PlainBuf>(*sealed);
  auto fb = std::make_unique<std::filebuf>();
  if (!fb->open(platform::fs_path(path), std::ios::in | std::ios::binary)) throw Unreadable("cannot open");
  return fb;
}

}  // namespace odx
