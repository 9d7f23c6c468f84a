// The password envelope of backup files: the plaintext a producer writes is
// encrypted with ChaCha20 under a key stretched from the password, carried
// as base64 beside its salt, nonce and HMAC tag, and read back a chunk at a
// time once the tag over the whole ciphertext has been checked. What the
// plaintext holds is the business of its producer and reader.
#pragma once
#include <openssl/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace odx {

inline constexpr const char* BACKUP_FORMAT_ENCRYPTED = "marvek-odonix-backup-encrypted";
inline constexpr const char* BACKUP_FORMAT_PREIMPORT = "marvek-odonix-preimport-encrypted";
inline constexpr int BACKUP_VERSION = 5;

// Receives the bytes of a backup as they are produced.
struct ByteSink {
  virtual ~ByteSink() = default;
  virtual void write(std::string_view bytes) = 0;
};

// HMAC-SHA256 over data given piece by piece.
struct Hmac {
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* ctx = nullptr;
  explicit Hmac(std::string_view key);
  ~Hmac();
  Hmac(const Hmac&) = delete;
  Hmac& operator=(const Hmac&) = delete;
  void update(std::string_view d);
  std::string final();
};

// The MAC and cipher keys of an envelope, stretched from its password.
struct EnvelopeKeys {
  std::string mac, enc;
};

// Writes {"format": ..., salt, nonce, tag, "data": base64} (or the pre-import
// form {"format": ..., "enc": {...}}) to path, the plaintext coming from
// produce. The ciphertext goes to a side file first because the tag precedes
// the data. The file is flushed to disk when durable.
void write_envelope(const std::string& path, const std::string& password, bool preimport,
                    const std::function<void(ByteSink&)>& produce, bool durable);

// A file that is not an envelope, a malformed one, or one whose tag does not
// match.
struct Unreadable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The outer object of an uploaded or stored backup, read without holding its
// big members: small members are parsed, a long "data" string is kept as the
// place where it lies in the file.
struct Region {
  uint64_t begin = 0, end = 0;
};
struct Envelope {
  bool is_object = false;
  Json small = Json::object();          // top-level members of modest size
  Json enc = Json::object();            // members of "enc" (pre-import form)
  std::optional<Region> data, enc_data;  // the base64 ciphertext
};
// Reads the outer object of the file at path; is_object is false when the
// file holds something else.
Envelope scan_envelope(const std::string& path);

// The parameters of an encrypted region.
struct Sealed {
  std::string path;
  Region region;
  std::string salt, nonce, tag;
  EnvelopeKeys keys;
};
// The sealed region of an envelope, keys derived; Unreadable when a member
// is missing or malformed.
Sealed sealed_of(const std::string& path, const Json& members, const std::optional<Region>& region,
                 const std::string& password);
// Checks the tag over the whole ciphertext before anything is decrypted.
void check_tag(const Sealed& s);

// Where the plaintext of an uploaded or stored file comes from.
struct PlainSource {
  std::string path;              // the file itself when not sealed
  std::optional<Sealed> sealed;  // else its encrypted region
  std::unique_ptr<std::streambuf> open() const;
};

}  // namespace odx
