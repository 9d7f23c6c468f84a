// The Launcher's own SHA-256 against published test vectors, in both block
// functions (the processor's SHA extensions and the portable code).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sha256.hpp"

namespace odx::launcher {
namespace {

// Two digits become one byte, so "29cc" gives 0x29 and 0xcc. A single digit left over at the end
// is ignored, and text that isn't hex makes std::stoi throw.
std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// The parameter is true for the portable code and false for the processor's extensions. The chosen
// function is a global setting, so each test sets it before it starts and puts the default back
// afterwards.
class Sha256Test : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!GetParam() && !sha256_hardware_available()) GTEST_SKIP() << "no SHA extensions on this processor";
    set_sha256_portable(GetParam());
    // Confirms that the switch took effect. Otherwise both runs could exercise the same function
    // and still pass.
    ASSERT_EQ(sha256_uses_hardware(), !GetParam());
  }
  void TearDown() override { set_sha256_portable(false); }
};

struct Vector {
  const char* name;
  // A std::string carries its own length, so messages may hold zero bytes and may be empty.
  std::string message;
  const char* digest;
};

TEST_P(Sha256Test, PublishedVectors) {
  const Vector vectors[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 55 bytes: the length still fits beside the 0x80 byte in one block
      {"55 bytes", unhex("29cc5d2d691f693507618f41a67aa51fec45a72ad997ac6e577e180d12c612e289c23963664992cc0afec57a6dd48a9425d25ef1c4147a"),
       "0eb47df776929a6b94fc2f15587c452e1935d5a3bd893e3a1c9f57f905144db1"},
      // 56 bytes: the padding spills into a second block
      {"56 bytes", unhex("e9fa78185cd399f8361b7a6403c1a4d331089dc2177d0c4c362c1dfbbe1327de54d78ddb12b6e247cfbd50b4a13b3a0aa17520daee9bc3ee"),
       "bdfb333cdd617c7ca3dc2530b9f66c1285418d0b48916ff22ca7b53563c68c31"},
      {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      // 64 bytes: one whole block, then a block of padding alone
      {"64 bytes", unhex("3a56b8a02f5e2ce3c8af2576d861ab4c58162b34af2dd5aa313842f3e5b05a698be87513dd40c078169be3b5b113e0ce73eb3e42abc468e2b91450e2cdd55731"),
       "54fbc8ab4b2b242dfce7b34e318ebbeab12aba9a5a7f94ea02fadcd1969d18e0"},
      {"896 bits", "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {"million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& v : vectors) {
    EXPECT_EQ(sha256_hex(v.message.data(), v.message.size()), v.digest) << v.name;

    // Streamed in uneven pieces, across and onto block borders.
    Sha256 h;
    // Used in turn: 1 + 63 ends exactly on the first 64-byte border, 64 adds a whole block, 65
    // runs one byte past the next border, and 8192 passes many blocks in one call.
    const std::size_t pieces[] = {1, 63, 64, 65, 7, 8192, 3};
    std::size_t at = 0;
    // The empty message makes no update call, which also covers finish on an untouched object.
    for (std::size_t i = 0; at < v.message.size(); ++i) {
      std::size_t n = std::min(pieces[i % std::size(pieces)], v.message.size() - at);
      h.update(v.message.data() + at, n);
      at += n;
    }
    EXPECT_EQ(digest_hex(h.finish()), v.digest) << v.name << ", streamed";
  }
}

TEST_P(Sha256Test, FinishStartsOver) {
  Sha256 h;
  h.update("stale", 5);
  // The digest is dropped on purpose. What counts is that "stale" leaves no trace in the next one.
  h.finish();
  h.update("abc", 3);
  EXPECT_EQ(digest_hex(h.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

INSTANTIATE_TEST_SUITE_P(BlockFunctions, Sha256Test, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Portable" : "Hardware"; });

// Lengths 0 to 300 reach past four whole blocks and meet each padding position in between. The
// portable result serves as the reference for the hardware one.
TEST(Sha256BlockFunctions, AgreeOnEveryLengthAndOffset) {
  if (!sha256_hardware_available()) GTEST_SKIP() << "no SHA extensions on this processor";
  // A fixed seed gives the same bytes on each run, so a reported size and offset can be
  // reproduced.
  std::mt19937 rng(20261104);
  std::vector<unsigned char> data(4096 + 64);
  for (auto& b : data) b = static_cast<unsigned char>(rng());
  for (std::size_t size = 0; size <= 300; ++size) {
    for (std::size_t offset : {std::size_t(0), std::size_t(1), std::size_t(13)}) {  // unaligned input too
      set_sha256_portable(true);
      const std::string portable = sha256_hex(data.data() + offset, size);
      // Switching back before the assertion leaves the default in place even when the assertion
      // ends the test.
      set_sha256_portable(false);
      ASSERT_EQ(sha256_hex(data.data() + offset, size), portable) << "size " << size << " offset " << offset;
    }
  }
  // 4096 bytes are 64 whole blocks in one call, a longer run than the loop above reaches.
  set_sha256_portable(true);
  const std::string portable = sha256_hex(data.data(), 4096);
  set_sha256_portable(false);
  EXPECT_EQ(sha256_hex(data.data(), 4096), portable);
}

}  // namespace
}  // namespace odx::launcher
