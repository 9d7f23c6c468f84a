// Recovery code form and normalisation.
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "security/accounts.hpp"

namespace odx {
namespace {

// Samples generated codes for shape and symbol spread, then checks that typed variants of a code
// reduce to one bare upper-case form.
TEST(RecoveryCodes, DisplayFormUsesOnlyTheUnambiguousAlphabet) {
  const std::regex form("^[A-HJKMNP-Z2-9]{4}-[A-HJKMNP-Z2-9]{4}-[A-HJKMNP-Z2-9]{4}$");
  std::map<char, int> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string code = gen_recovery_code();
    ASSERT_TRUE(std::regex_match(code, form)) << code;
    for (char ch : code)
      if (ch != '-') ++seen[ch];
  }
  // 24000 symbols over 31: every symbol turns up, none is starved.
  EXPECT_EQ(seen.size(), 31u);
  // An even spread gives about 774 of each symbol with a deviation near 27, so 500 lies some ten
  // deviations below and chance alone will hardly reach it.
  for (const auto& [ch, n] : seen) EXPECT_GT(n, 500) << ch;
}

TEST(RecoveryCodes, NormalisedFormIgnoresCaseBlanksAndDashes) {
  const std::pair<const char*, const char*> cases[] = {
      {"ABCD-EFGH-JKMN", "ABCDEFGHJKMN"},
      {"abcd efgh jkmn", "ABCDEFGHJKMN"},
      {"  abcd-EFGH jkmn \t", "ABCDEFGHJKMN"},
      {"a-b-c-d", "ABCD"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_code(in), out) << in;
}

}  // namespace
}  // namespace odx
