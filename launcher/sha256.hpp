// Streaming SHA-256 (FIPS 180-4) for the Launcher. It is its own code, not
// OpenSSL's, so the Launcher stays one self-contained executable on every
// platform. The block function uses the SHA extensions where the processor
// has them and portable code elsewhere.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace odx::launcher {

using Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256() { reset(); }
  void reset();
  void update(const void* data, std::size_t size);
  Digest finish();  // the object is reset afterwards

 private:
  std::uint32_t state_[8];
  std::uint8_t block_[64];
  std::size_t used_;      // bytes waiting in block_
  std::uint64_t length_;  // bytes fed so far
};

// Lower-case hexadecimal, high nibble first, 64 characters.
std::string digest_hex(const Digest& d);
std::string sha256_hex(const void* data, std::size_t size);

// Which block function runs. Tests and benchmarks compare both; production
// code never calls set_sha256_portable.
bool sha256_hardware_available();
bool sha256_uses_hardware();
void set_sha256_portable(bool portable);

}  // namespace odx::launcher
