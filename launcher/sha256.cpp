/*
 * Computes SHA-256 over data that arrives in pieces of any size. Sha256 collects bytes in block_
 * until 64 are present and passes whole blocks to the function behind g_blocks, which updates the
 * eight state words. That pointer is shared by all hashers and selects either the portable loop or
 * the SHA instructions; both take and leave the state in the same a-to-h order, so they are
 * interchangeable between blocks. finish adds the padding and length, emits the digest and resets
 * the object for the next message.
 */
#include "sha256.hpp"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#define ODX_SHA_X86 1
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace odx::launcher {
namespace {

constexpr std::uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr std::uint32_t H0[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// n must lie between 1 and 31, since shifting a 32-bit value by 32 is undefined.
inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Each byte is widened before shifting, because a byte promoted to int could overflow when shifted
// by 24.
inline std::uint32_t load_be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
         std::uint32_t(p[3]);
}

void blocks_portable(std::uint32_t* state, const std::uint8_t* data, std::size_t count) {
  std::uint32_t w[64];
  for (; count > 0; --count, data += 64) {
    for (int t = 0; t < 16; ++t) w[t] = load_be32(data + 4 * t);
    // Word t depends on words 16, 15, 7 and 2 places back, so the schedule must be filled in
    // rising order.
    for (int t = 16; t < 64; ++t) {
      std::uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
      std::uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 64; ++t) {
      std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[t] + w[t];
      std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

#ifdef ODX_SHA_X86
// The SHA extensions keep the working variables as two vectors, ABEF and
// CDGH; each sha256rnds2 does two rounds, and msg1/msg2 extend the message
// schedule four words at a time.
__attribute__((target("sha,sse4.1,ssse3"))) void blocks_shani(std::uint32_t* state,
                                                            const std::uint8_t* data,
                                                            std::size_t count) {
  // Reverses the bytes within each 32-bit word, since the message is big-endian and x86 loads
  // little-endian.
  const __m128i byteswap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);

  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  __m128i badc = _mm_shuffle_epi32(dcba, 0xB1);
  __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  // Read from the high lane down, badc holds c,d,a,b and efgh holds e,f,g,h. Joining the low half
  // of the first to the high half of the second gives a,b,e,f; the blend below takes the other
  // halves for c,d,g,h.
  __m128i abef = _mm_alignr_epi8(badc, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, badc, 0xF0);

  for (; count > 0; --count, data += 64) {
    const __m128i abef_in = abef, cdgh_in = cdgh;
    __m128i w[4];
    for (int i = 0; i < 4; ++i)
      w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), byteswap);

    for (int g = 0; g < 16; ++g) {
      if (g >= 4) {
        // words 4g..4g+3 from w[g-4], w[g-3], w[g-2], w[g-1] (ring of four)
        __m128i older = _mm_sha256msg1_epu32(w[g & 3], w[(g + 1) & 3]);
        // Adds the words seven places back, which straddle two vectors: for g = 4, making words 16
        // to 19, the shift picks words 9 to 12.
        older = _mm_add_epi32(older, _mm_alignr_epi8(w[(g + 3) & 3], w[(g + 2) & 3], 4));
        w[g & 3] = _mm_sha256msg2_epu32(older, w[(g + 3) & 3]);
      }
      __m128i wk = _mm_add_epi32(w[g & 3], _mm_loadu_si128(reinterpret_cast<const __m128i*>(K + 4 * g)));
      // The instruction returns the new ABEF, while the old ABEF becomes the new CDGH. The two
      // variables therefore swap roles here, and the second call swaps them back.
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
      // The round instruction reads only the low two words, so the upper two are moved down for
      // rounds three and four of the group.
      abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0E));
    }
    abef = _mm_add_epi32(abef, abef_in);
    cdgh = _mm_add_epi32(cdgh, cdgh_in);
  }

  // Undoes the initial shuffle, so that state again holds a to d and then e to h.
  __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

bool cpu_has_sha() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  // Both flags are saved now because the next query overwrites c.
  const bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19);
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return ssse3 && sse41 && (b & (1u << 29));
}
#endif

using BlockFn = void (*)(std::uint32_t*, const std::uint8_t*, std::size_t);

BlockFn pick_blocks() {
#ifdef ODX_SHA_X86
  if (cpu_has_sha()) return blocks_shani;
#endif
  return blocks_portable;
}

BlockFn g_blocks = pick_blocks();

}  // namespace

bool sha256_hardware_available() {
#ifdef ODX_SHA_X86
  return cpu_has_sha();
#else
  return false;
#endif
}

// Reports the current choice, not the processor's ability: after set_sha256_portable(true) this is
// false even where the hardware is available.
bool sha256_uses_hardware() { return g_blocks != blocks_portable; }

// The pointer is a plain global without a lock, so switch it only while no other thread is
// hashing.
void set_sha256_portable(bool portable) { g_blocks = portable ? blocks_portable : pick_blocks(); }

void Sha256::reset() {
  std::memcpy(state_, H0, sizeof state_);
  used_ = 0;
  length_ = 0;
}

void Sha256::update(const void* data, std::size_t size) {
  auto p = static_cast<const std::uint8_t*>(data);
  length_ += size;
  if (used_ > 0) {
    // With 60 bytes waiting and 100 arriving, 4 complete the block, 64 are hashed straight from
    // the input and 32 are stored.
    std::size_t take = std::min(size, sizeof block_ - used_);
    std::memcpy(block_ + used_, p, take);
    used_ += take;
    p += take;
    size -= take;
    // Still short of a full block: the input is used up and nothing may be compressed yet.
    if (used_ < sizeof block_) return;
    g_blocks(state_, block_, 1);
    used_ = 0;
  }
  if (size >= 64) {
    g_blocks(state_, p, size / 64);
    p += size & ~std::size_t(63);
    size &= 63;
  }
  std::memcpy(block_ + used_, p, size);
  used_ += size;
}

Digest Sha256::finish() {
  // Taken first, because the length field counts message bits without the padding.
  const std::uint64_t bits = length_ * 8;
  // There is always room for this byte, since update never leaves a full block behind.
  block_[used_++] = 0x80;
  // The length needs the last 8 bytes. A 55-byte tail plus the marker makes 56 and fits; a 56-byte
  // tail makes 57 and needs an extra block.
  if (used_ > 56) {
    std::memset(block_ + used_, 0, 64 - used_);
    g_blocks(state_, block_, 1);
    used_ = 0;
  }
  std::memset(block_ + used_, 0, 56 - used_);
  for (int i = 0; i < 8; ++i) block_[56 + i] = std::uint8_t(bits >> (56 - 8 * i));
  g_blocks(state_, block_, 1);

  Digest out;
  for (int i = 0; i < 8; ++i) {
    out[4 * i] = std::uint8_t(state_[i] >> 24);
    out[4 * i + 1] = std::uint8_t(state_[i] >> 16);
    out[4 * i + 2] = std::uint8_t(state_[i] >> 8);
    out[4 * i + 3] = std::uint8_t(state_[i]);
  }
  reset();
  return out;
}

// Writes lowercase digits, high half first, so 0xa5 becomes "a5". Callers compare the text
// exactly, so manifest digests must be lowercase too.
std::string digest_hex(const Digest& d) {
  static const char digits[] = "0123456789abcdef";
  std::string s(64, '0');
  for (std::size_t i = 0; i < d.size(); ++i) {
    s[2 * i] = digits[d[i] >> 4];
    s[2 * i + 1] = digits[d[i] & 15];
  }
  return s;
}

std::string sha256_hex(const void* data, std::size_t size) {
  Sha256 h;
  h.update(data, size);
  return digest_hex(h.finish());
}

}  // namespace odx::launcher
