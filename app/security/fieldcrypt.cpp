#include "security/fieldcrypt.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "core/text.hpp"
#include "platform/files.hpp"
#include "platform/system.hpp"
#include "security/odoncrypto.hpp"

namespace fs = std::filesystem;

namespace odx {

namespace {

constexpr const char* kKeyFile = "field_key.bin";

// Columns converted from "enc1:" in the background. Constant data only: the
// conversion may still run while the process exits and statics are destroyed.
struct MigrateTable {
  const char* table;
  std::span<const char* const> columns;
};
constexpr const char* kRecordColumns[] = {"text", "instructions"};
constexpr MigrateTable ENC_MIGRATE[] = {
    {"patients", SENS_FIELDS},
    {"records", kRecordColumns},
};

// ---- the key cache ----

// One per key folder. `key` is written once, under `mu`, before `ready` is
// set; after that it is read without a lock.
struct KeyStore {
  std::mutex mu;
  std::atomic<bool> ready{false};
  std::string key;
};

struct KeyRegistry {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<KeyStore>> stores;
  std::vector<std::unique_ptr<KeyStore>> retired;  // forgotten, kept for readers still holding them
};

KeyRegistry& registry() {
  static auto* r = new KeyRegistry();  // never destroyed: workers may outlive static destruction
  return *r;
}

KeyStore& store_for(const std::string& dir) {
  KeyRegistry& r = registry();
  std::lock_guard<std::mutex> lk(r.mu);
  std::unique_ptr<KeyStore>& s = r.stores[dir];
  if (!s) s = std::make_unique<KeyStore>();
  return *s;
}

std::optional<std::string> read_whole_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) return std::nullopt;
  return data;
}

// Wraps the key for this user and writes it into the key folder.
void key_save(const Config& cfg, const std::string& key) {
  std::string wrapped = dpapi_wrap(key);  // on Windows a failure writes nothing
  platform::write_file_atomic(platform::utf8_path(platform::fs_path(key_dir(cfg)) / kKeyFile), wrapped, true);
  OPENSSL_cleanse(wrapped.data(), wrapped.size());
}

std::string load_or_create(const Config& cfg) {
  const fs::path current = platform::fs_path(cfg.key_dir) / kKeyFile;
  const fs::path older = platform::fs_path(cfg.data_dir) / kKeyFile;
  // A file whose presence cannot be told (a folder we may not search) counts
  // as present and unreadable: never a reason to make a new key.
  auto present = [](const fs::path& p) {
    std::error_code ec;
    bool yes = fs::exists(p, ec);
    if (ec) throw KeyUnavailable(MSG_KEY_UNREADABLE);
    return yes;
  };
  std::optional<fs::path> source;
  if (present(current)) source = current;
  else if (present(older)) source = older;

  if (!source) {
    std::string key = random_bytes(32);
    key_save(cfg, key);
    return key;
  }
  // A key file exists: it is used or the call fails. A new key is never made
  // while one exists, so data encrypted under it is never silently abandoned.
  std::optional<std::string> stored = read_whole_file(*source);
  std::optional<std::string> key = stored ? dpapi_unwrap(*stored) : std::nullopt;
  if (!key || key->size() != 32) throw KeyUnavailable(MSG_KEY_UNREADABLE);
  if (*source == older) {
    key_save(cfg, *key);
    std::error_code ec;
    fs::remove(older, ec);  // a copy left behind is harmless
  }
  return std::move(*key);
}

// Decryption of an encrypted value under a known key.
std::string decrypt_value(std::string_view value, const std::string& key) {
  std::string plain;
  if (value.substr(0, 5) == "enc2:") {
    plain = key_decrypt(value.substr(5), key);
  } else if (value.substr(0, 5) == "enc1:") {
    Json rec = Json::parse(value.substr(5), nullptr, false);
    if (rec.is_discarded()) throw CryptoError("malformed envelope");
    plain = decrypt_bytes(rec, to_hex(key));
  } else {
    throw CryptoError("not an encrypted value");
  }
  if (!valid_utf8(plain)) throw CryptoError("decrypted value is not UTF-8 text");
  return plain;
}

std::string encrypt_value(const std::string& text, const std::string& key) {
  return "enc2:" + key_encrypt(text, key);
}

// The final path component of a stored name ('/' and '\' both separate), or
// "" when nothing usable is left.
std::string final_component(std::string_view name) {
  // ':' too: on Windows "C:name" would leave the files folder for drive C's
  // current folder, and "name:stream" would open an alternate data stream.
  size_t cut = name.find_last_of("/\\:");
  std::string base(cut == std::string_view::npos ? name : name.substr(cut + 1));
  if (base == "." || base == "..") return "";
  return base;
}

}  // namespace

bool is_encrypted(std::string_view v) {
  std::string_view head = v.substr(0, 5);
  return std::find(ENC_PREFIXES.begin(), ENC_PREFIXES.end(), head) != ENC_PREFIXES.end();
}

std::string key_dir(const Config& cfg) {
  std::error_code ec;
  fs::create_directories(platform::fs_path(cfg.key_dir), ec);
  return cfg.key_dir;
}

const std::string& field_key(const Config& cfg) {
  KeyStore& ks = store_for(cfg.key_dir);
  if (ks.ready.load(std::memory_order_acquire)) return ks.key;
  std::lock_guard<std::mutex> lk(ks.mu);
  if (!ks.ready.load(std::memory_order_relaxed)) {
    try {
      ks.key = load_or_create(cfg);
    } catch (const KeyUnavailable&) {
      throw;
    } catch (const std::exception& e) {
      // The wrapping error and write failures: nothing is cached, the next
      // call tries again.
      throw KeyUnavailable(e.what());
    }
    ks.ready.store(true, std::memory_order_release);
  }
  return ks.key;
}

std::string enc_field(const Config& cfg, const std::string& value) {
  // Text from a client is encrypted whatever it starts with: text typed as
  // "enc2:..." must read back as typed, never pass for a stored value.
  if (value.empty()) return value;
  return encrypt_value(value, field_key(cfg));
}

Json enc_field(const Config& cfg, const Json& value) {
  if (value.is_null()) return value;
  if (value.is_string()) return enc_field(cfg, value.get_ref<const std::string&>());
  return enc_field(cfg, show(value));
}

std::string dec_field(const Config& cfg, const std::string& value) {
  if (!is_encrypted(value)) return value;
  try {
    return dec_strict(cfg, value);
  } catch (...) {
    return "";
  }
}

Json dec_field(const Config& cfg, const Json& value) {
  if (!value.is_string()) return value;
  return dec_field(cfg, value.get_ref<const std::string&>());
}

std::string dec_strict(const Config& cfg, std::string_view value) {
  return decrypt_value(value, field_key(cfg));
}

std::string field_key_probe(const Config& cfg, Conn& c) {
  try {
    field_key(cfg);
  } catch (...) {
    return "unavailable";
  }
  static const char* const kProbes[][2] = {{"patients", "history"}, {"records", "text"}};
  for (const auto& probe : kProbes) {
    Json v;
    try {
      std::string col = quote_ident(probe[1]);
      v = c.scalar("SELECT " + col + " FROM " + quote_ident(probe[0]) + " WHERE " + col +
                   " LIKE 'enc_:%' LIMIT 1");
    } catch (...) {
      continue;  // a failing query counts as no value
    }
    if (!v.is_string() || !is_encrypted(v.get_ref<const std::string&>())) continue;
    try {
      dec_strict(cfg, v.get_ref<const std::string&>());
      return "ok";
    } catch (...) {
      return "mismatch";
    }
  }
  return "no_encrypted_data";
}

void init_fieldcrypt(Core& core) {
  core.field_key_state = [&core](Conn& c) { return field_key_probe(core.cfg, c); };
}

int64_t migrate_enc1_fields(const Config& cfg) {
  std::string key;
  try {
    key = field_key(cfg);
  } catch (...) {
    return 0;
  }
  Conn c(cfg.db_path);
  const size_t workers = std::max(1u, std::thread::hardware_concurrency());
  // Rows are read in batches; each batch is decrypted on every core, then
  // written on this connection. No write transaction is open while the
  // PBKDF2 work runs, so request threads are never kept waiting by it.
  constexpr int kBatch = 100;
  int64_t converted = 0;
  for (const MigrateTable& t : ENC_MIGRATE) {
    std::vector<std::string> have = c.columns(t.table);
    for (const char* col : t.columns) {
      if (std::find(have.begin(), have.end(), col) == have.end()) continue;
      const std::string qc = quote_ident(col), qt = quote_ident(t.table);
      const std::string select = "SELECT id, " + qc + " AS v FROM " + qt + " WHERE " + qc +
                                 " LIKE 'enc1:%' AND id > ? ORDER BY id LIMIT " +
                                 std::to_string(kBatch);
      const std::string update = "UPDATE " + qt + " SET " + qc + " = ? WHERE id = ? AND " + qc + " = ?";
      int64_t last_id = INT64_MIN;
      for (;;) {
        Json rows = c.query(select, {last_id});
        if (rows.empty()) break;
        last_id = rows.back()["id"].get<int64_t>();
        std::vector<std::optional<std::string>> plain(rows.size());
        std::atomic<size_t> next{0};
        auto work = [&] {
          for (size_t i; (i = next.fetch_add(1)) < rows.size();) {
            const Json& v = rows[i]["v"];
            if (!v.is_string()) continue;
            try {
              plain[i] = decrypt_value(v.get_ref<const std::string&>(), key);
            } catch (...) {
              // an undecryptable value stays as it is
            }
          }
        };
        std::vector<std::thread> pool;
        for (size_t w = 1; w < std::min(workers, rows.size()); ++w) pool.emplace_back(work);
        work();
        for (std::thread& th : pool) th.join();

        for (size_t i = 0; i < rows.size(); ++i) {
          if (!plain[i]) continue;
          const std::string& plain_text = *plain[i];
          std::string fresh = plain_text.empty() ? plain_text : encrypt_value(plain_text, key);
          if (c.exec(update, {fresh, rows[i]["id"], rows[i]["v"]}) > 0 && ++converted % 50 == 0)
            c.commit();
        }
        c.commit();
      }
    }
  }
  c.commit();
  return converted;
}

// ---- attachments -------------------------------------------------------------

namespace {
constexpr std::string_view kBlobHead = "{\"enc2\": \"", kBlobTail = "\"}";
}  // namespace

std::string encrypt_file_blob(const Config& cfg, std::string_view bytes) {
  // Base64 needs no JSON escaping: this is exactly the writer's {"enc2": "..."},
  // built in one buffer of its final size.
  std::string out;
  out.reserve(kBlobHead.size() + (bytes.size() + 44 + 2) / 3 * 4 + kBlobTail.size());
  out += kBlobHead;
  key_encrypt_append(out, bytes, field_key(cfg));
  out += kBlobTail;
  return out;
}

std::string store_attachment_bytes(const Config& cfg, std::string_view bytes) {
  std::string name = "att_" + random_hex(16) + ".bin";
  std::string blob = encrypt_file_blob(cfg, bytes);
  std::error_code ec;
  fs::create_directories(platform::fs_path(cfg.files_dir), ec);
  platform::write_file_atomic(platform::utf8_path(platform::fs_path(cfg.files_dir) / name), blob, false);
  return name;
}

std::optional<std::string> read_attachment_bytes(const Config& cfg, std::string_view stored_name) {
  std::string base = final_component(stored_name);
  if (base.empty()) return std::nullopt;
  fs::path p = platform::fs_path(cfg.files_dir) / base;
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  std::optional<std::string> data = read_whole_file(p);
  if (!data) return std::nullopt;
  // The form this system writes is read without a JSON parse: the envelope
  // is the base64 text between the fixed head and tail.
  std::string_view whole(*data);
  if (whole.size() > kBlobHead.size() + kBlobTail.size() && whole.substr(0, kBlobHead.size()) == kBlobHead &&
      whole.substr(whole.size() - kBlobTail.size()) == kBlobTail) {
    std::string_view env = whole.substr(kBlobHead.size(), whole.size() - kBlobHead.size() - kBlobTail.size());
    if (env.find_first_of("\"\\") == std::string_view::npos) {
      try {
        return key_decrypt(env, field_key(cfg));
      } catch (...) {
        return std::nullopt;  // wrong key, damaged blob, key unavailable
      }
    }
  }
  // Only an object can be an encrypted blob; raw files rarely start with '{'.
  size_t first = data->find_first_not_of(" \t\r\n");
  if (first == std::string::npos || (*data)[first] != '{') return data;
  Json obj = Json::parse(*data, nullptr, false);
  if (obj.is_discarded() || !obj.is_object()) return data;
  try {
    auto enc2 = obj.find("enc2");
    if (enc2 != obj.end()) return key_decrypt(enc2->get<std::string>(), field_key(cfg));
    auto enc1 = obj.find("enc1");
    if (enc1 != obj.end()) return decrypt_bytes(*enc1, to_hex(field_key(cfg)));
  } catch (...) {
    return std::nullopt;  // wrong key, damaged blob, key unavailable
  }
  return data;
}

void forget_cached_field_keys() {
  KeyRegistry& r = registry();
  std::lock_guard<std::mutex> lk(r.mu);
  for (auto& kv : r.stores) r.retired.push_back(std::move(kv.second));
  r.stores.clear();
}

}  // namespace odx
