/*
 * Checks UTF-8 validation at its edges: U+10FFFF passes, while the next code point, a surrogate,
 * an overlong form and broken sequences fail.
 */
#include <gtest/gtest.h>

#include "core/json.hpp"

namespace odx {
namespace {

TEST(ValidUtf8, AcceptsWellFormedTextOnly) {
  for (const char* ok : {"", "plain", "حساسية", "€", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf"})
    EXPECT_TRUE(valid_utf8(ok)) << ok;
  for (const char* bad : {"\xff", "\xc0\xaf" /* overlong */, "\xed\xa0\x80" /* surrogate */,
                          "\xf4\x90\x80\x80" /* above U+10FFFF */, "\xd8" /* cut short */, "a\x80"})
    EXPECT_FALSE(valid_utf8(bad)) << bad;
}

}  // namespace
}  // namespace odx
