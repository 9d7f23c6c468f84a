/*
 * Writes real files through platform::write_file_atomic inside a temporary folder and reads the
 * results back from disk. After a successful write the tests expect the new content at the target
 * and nothing at the same path with .tmp appended. A third argument of true must also leave the
 * target with mode 0600.
 */
#include "platform/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/test_server.hpp"

namespace odx {
namespace {

// The mask drops the file type bits; a failed stat gives 0, which cannot pass for 0600.
mode_t mode_of(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(WriteFileAtomic, ReplacesTheWholeContentAndLeavesNoTemporaryFile) {
  test::TempDir dir;
  const std::string p = dir.path + "/f.bin";
  // The explicit length of 7 keeps the zero byte and the x after it.
  platform::write_file_atomic(p, std::string("first\0x", 7), false);
  EXPECT_EQ(test::read_file(p), std::string("first\0x", 7));
  platform::write_file_atomic(p, "second", false);
  EXPECT_EQ(test::read_file(p), "second");
  platform::write_file_atomic(p, "", false);
  EXPECT_EQ(test::read_file(p), "");
  EXPECT_FALSE(std::filesystem::exists(p + ".tmp"));
}

TEST(WriteFileAtomic, OwnerOnlyEvenOverALeftoverTemporaryFile) {
  test::TempDir dir;
  const std::string p = dir.path + "/key.bin";
  test::write_file(p + ".tmp", "left from a crash");
  chmod((p + ".tmp").c_str(), 0666);
  platform::write_file_atomic(p, "secret", true);
  EXPECT_EQ(test::read_file(p), "secret");
  EXPECT_EQ(mode_of(p), 0600u);
  EXPECT_FALSE(std::filesystem::exists(p + ".tmp"));
}

TEST(WriteFileAtomic, AFailureNamesThePathAndLeavesNothing) {
  test::TempDir dir;
  const std::string p = dir.path + "/missing-folder/f.bin";
  try {
    platform::write_file_atomic(p, "x", true);
    FAIL() << "wrote into a missing folder";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(p), std::string::npos) << e.what();
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path + "/missing-folder"));
}

}  // namespace
}  // namespace odx
