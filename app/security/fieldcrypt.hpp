// Field encryption and the key store: the installation's one 32-byte field key
// (kept outside the data folder, wrapped for the Windows user on Windows), the
// stored form of encrypted texts, the background conversion of the older
// form, and the at-rest format of attachment files.
//
// Stored texts:  "enc2:" + key envelope of the UTF-8 text under the field key
//                (every value written now); "enc1:" + JSON of a self-describing
//                password envelope whose password is the key as 64 hex digits
//                (read only, converted in the background). Anything else is
//                plain.
// Key file:      <key_dir>/field_key.bin: "dpapi1:" + blob on Windows, the raw
//                32 bytes elsewhere, owner-only. An older copy directly in the
//                data folder is moved there on first use.
// Attachments:   <files>/att_<32 hex>.bin holding {"enc2": "<key envelope>"};
//                {"enc1": {record}} and raw bytes are still read.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "core/core.hpp"
#include "core/db.hpp"
#include "core/json.hpp"

namespace odx {

inline constexpr const char* MSG_KEY_UNREADABLE =
    "field encryption key exists but cannot be read on this machine";

// The field key cannot be had: MSG_KEY_UNREADABLE, or the wrapping error when
// a new or moved key cannot be protected.
struct KeyUnavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr std::array<std::string_view, 2> ENC_PREFIXES = {"enc1:", "enc2:"};
// Encrypted columns of the patient file (written through enc_field).
inline constexpr std::array<const char*, 6> SENS_FIELDS = {
    "history", "allergies", "chronic", "medications", "dental_history", "notes"};

// Whether a text starts with one of ENC_PREFIXES.
bool is_encrypted(std::string_view v);

// The key folder (cfg.key_dir), created when missing.
std::string key_dir(const Config& cfg);

// The 32-byte field key: loaded (or created, or moved from the data folder)
// on first use under a lock, so exactly one key is ever written; then cached
// for the life of the process. Throws KeyUnavailable.
const std::string& field_key(const Config& cfg);

// "enc2:" + key envelope of the value as text. Null and "" come back
// unchanged; every other text is encrypted, also one that starts like an
// encrypted value (it reads back exactly as given); numbers and booleans are
// written as text first. Throws KeyUnavailable when the key cannot be had.
Json enc_field(const Config& cfg, const Json& value);
std::string enc_field(const Config& cfg, const std::string& value);

// The decrypted text of an encrypted value, "" when it cannot be decrypted
// (wrong key, damaged value, key unavailable); anything else unchanged.
Json dec_field(const Config& cfg, const Json& value);
std::string dec_field(const Config& cfg, const std::string& value);

// Decryption that throws instead of answering "": enc2 through key_decrypt,
// enc1 through decrypt_bytes with the key's hex; the result must be UTF-8.
std::string dec_strict(const Config& cfg, std::string_view value);

// The state of the field key for the system status: "unavailable" (the key
// cannot be had), "ok" / "mismatch" (the first encrypted patient history, else
// record text, does / does not decrypt), "no_encrypted_data".
std::string field_key_probe(const Config& cfg, Conn& c);

// Rewrites every "enc1:" value of the patients' SENS_FIELDS and the records'
// text and instructions as "enc2:", on its own connection; an update applies
// only while the column still holds the old value. Decryption (a full PBKDF2
// per value) runs on every core. Commits after every 50 converted values and
// at the end. Returns the number converted; 0 when the key cannot be had.
int64_t migrate_enc1_fields(const Config& cfg);

// Lets the system status report the key's state (field_key_probe).
void init_fieldcrypt(Core& core);

// ---- attachments -----------------------------------------------------------

// Largest attachment, in bytes of its plain content (15 MiB).
inline constexpr size_t MAX_ATTACHMENT = 15728640;

// {"enc2": "<key envelope of bytes>"} as written to disk.
std::string encrypt_file_blob(const Config& cfg, std::string_view bytes);
// Writes the bytes encrypted into the files folder under a new stored name
// "att_" + 32 hex + ".bin" and returns the name.
std::string store_attachment_bytes(const Config& cfg, std::string_view bytes);
// The plain bytes of a stored attachment, or nullopt when the file is missing
// or cannot be decrypted. Only the final component of the name is used, so a
// name cannot reach outside the files folder.
std::optional<std::string> read_attachment_bytes(const Config& cfg, std::string_view stored_name);

// Tests only: forgets every cached field key, as a restart of the server
// does. Must not race with other calls.
void forget_cached_field_keys();

}  // namespace odx
