/*
 * Pins down exact results of the text, number and calendar helpers, mostly by running small tables
 * of inputs against expected values. The text cases count code points rather than bytes, and the
 * number cases fix both how doubles are rounded and how values sent by a client are read or
 * refused. Doubles are compared for exact equality, so a result one bit off fails. The tests share
 * no data, but the test clock outlives the test that sets it, which is why that test hands the
 * real clock back before it ends.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"

using namespace odx;

TEST(TextRules, LengthsAndCutsCountCodePoints) {
  EXPECT_EQ(cp_len("abc"), 3u);
  EXPECT_EQ(cp_len("سلام"), 4u);  // 8 bytes
  // Four bytes plus one letter make two code points; counting bytes would give 5 and counting
  // UTF-16 units 3.
  EXPECT_EQ(cp_len("\xF0\x9F\x98\x80x"), 2u);
  EXPECT_EQ(cp_cut("سلام عليكم", 4), "سلام");
  EXPECT_EQ(cp_cut("ab", 10), "ab");
  // The cut falls after the fourth byte, on the boundary between the two characters, so the result
  // stays valid UTF-8.
  EXPECT_EQ(cp_cut("\xF0\x9F\x98\x80\xF0\x9F\x98\x81", 1), "\xF0\x9F\x98\x80");
  EXPECT_EQ(cp_cut("", 3), "");
}

TEST(TextRules, TrimRemovesUnicodeBlanks) {
  EXPECT_EQ(trim("  a b \t\n"), "a b");
  EXPECT_EQ(trim("\xC2\xA0" "أحمد" "\xE3\x80\x80"), "أحمد");  // U+00A0 ... U+3000
  EXPECT_EQ(trim("\xE2\x80\x8A" "x" "\xE2\x80\x80"), "x");      // U+200A, U+2000
  EXPECT_EQ(trim("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");      // zero-width space is not blank
  EXPECT_EQ(trim(" \xC2\xA0 "), "");
  // Only A to Z are lowered; the bytes of the Arabic letter pass through unchanged.
  EXPECT_EQ(ascii_lower("Dr.AHMED أ"), "dr.ahmed أ");
}

// Rounding follows the value the double really holds. 2.675 is stored slightly below the tie and
// gives 2.67, while multiplying by 100 first would land on exactly 267.5 and give 2.68. 0.125 and
// 0.375 are exact ties and go to the even digit, 0.12 and 0.38.
TEST(TextRules, RoundingIsDecimalCorrect) {
  struct Case {
    double in, out;
  } r2[] = {{0.125, 0.12}, {0.375, 0.38}, {2.675, 2.67}, {1.115, 1.11}, {1.005, 1.0}, {-0.125, -0.12},
            {10.0, 10.0},  {0.3 + 0.6, 0.9}, {1234567.891, 1234567.89}};
  for (const auto& c : r2) EXPECT_EQ(round2(c.in), c.out) << c.in;
  // What rounds to nothing is a plain zero, never "-0.0" in a reply.
  for (double tiny : {-0.001, -0.004999, -0.0, 0.004, -1e-300}) {
    EXPECT_EQ(round2(tiny), 0.0) << tiny;
    // The equality above also holds for -0.0, so the sign bit needs a check of its own.
    EXPECT_FALSE(std::signbit(round2(tiny))) << tiny;
    EXPECT_EQ(dump(Json(round2(tiny))), "0.0") << tiny;
  }
  // 0.005 is stored a little above the tie, so it rounds away from zero, unlike -0.004999 in the
  // loop.
  EXPECT_EQ(dump(Json(round2(-0.005))), "-0.01");
  EXPECT_EQ(round2(std::numeric_limits<double>::infinity()), std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(round2(std::nan(""))));
  EXPECT_EQ(round_even(2.5), 2.0);
  EXPECT_EQ(round_even(3.5), 4.0);
  EXPECT_EQ(round_even(-2.5), -2.0);
}

// Null and the empty string take the caller's default, here 7, while "0" is a real value and stays
// 0. Blanks around a number are accepted.
TEST(TextRules, NumReadsClientNumbers) {
  struct Ok {
    Json in;
    double out;
  } ok[] = {{Json(nullptr), 7}, {Json(""), 7},      {Json("12.5"), 12.5}, {Json(" 3 "), 3},
            {Json(5), 5},       {Json(2.25), 2.25}, {Json("-1e3"), -1000}, {Json("0"), 0}};
  for (const auto& c : ok) EXPECT_EQ(num(c.in, "price", 7), c.out) << dump(c.in);
  // A lone blank is refused although "" is not, true does not count as 1, and 1e999 is refused
  // because it overflows a double.
  Json bad[] = {Json("abc"), Json("nan"), Json("inf"),     Json("1e999"), Json(true),
                Json::array(), Json::object(), Json("1,5"), Json("0x10"),  Json(" ")};
  for (const auto& b : bad) {
    try {
      num(b, "price");
      ADD_FAILURE() << "accepted " << dump(b);
    } catch (const BadInput& e) {
      EXPECT_STREQ(e.what(), "price must be numeric");
    }
  }
  Json body = Json::parse(R"({"qty": "x", "amount": 4})");
  EXPECT_EQ(num_field(body, "amount"), 4);
  EXPECT_EQ(num_field(body, "missing", 1), 1);
  EXPECT_THROW(num_field(body, "qty"), BadInput);
  // Without a field name the message speaks of "value". The lambda returns a copy of the text
  // because the exception is gone once its handler ends.
  EXPECT_STREQ([] { try { num(Json("x")); } catch (const BadInput& e) { return std::string(e.what()); } return std::string(); }().c_str(),
               "value must be numeric");
}

TEST(Clock, CalendarHelpers) {
  EXPECT_TRUE(valid_date("2024-02-29"));
  EXPECT_FALSE(valid_date("2027-02-29"));
  EXPECT_FALSE(valid_date("2026-02-31"));
  EXPECT_FALSE(valid_date("2026-13-01"));
  EXPECT_FALSE(valid_date("2026-1-01"));
  // Days count from Monday as 0 to Sunday as 6.
  EXPECT_EQ(weekday(2026, 12, 14), 0);  // a Monday
  EXPECT_EQ(weekday(2026, 12, 20), 6);
  set_test_clock(1795000000);
  EXPECT_EQ(now_ts(), 1795000000);
  EXPECT_EQ(now_ms(), 1795000000000);
  // Later tests in this process need the real clock. The bound below, 1395000000, is wide so that
  // the result does not depend on the day of the run.
  set_test_clock(std::nullopt);
  EXPECT_GT(now_ts(), 1795000000 - 400000000);
}

// The check looks at characters and not at a numeric value, so 23 digits pass without overflow.
// The empty string and Arabic-Indic digits fail.
TEST(TextRules, AllDigitsAndOneOf) {
  struct Case {
    const char* in;
    bool digits;
  } cases[] = {{"0", true},   {"0123456789", true}, {"12345678901234567890123", true},
               {"", false},   {"-1", false},        {"1.0", false},
               {" 1", false}, {"١٢", false},        {"12a", false}};
  for (const auto& c : cases) EXPECT_EQ(all_digits(c.in), c.digits) << c.in;

  // Membership is an exact comparison: another case, a prefix or a trailing blank does not match.
  constexpr std::array<const char*, 3> kinds = {"cash", "card", "transfer"};
  EXPECT_TRUE(one_of(kinds, "cash"));
  EXPECT_TRUE(one_of(kinds, std::string("transfer")));
  for (const char* no : {"Cash", "", "cas", "cash "}) EXPECT_FALSE(one_of(kinds, no)) << no;
}

// The two functions part ways on null, which one shows as "null" and the other as nothing. A
// string loses its quotes at the top level but keeps them inside a list, and 150.0 keeps its ".0"
// so it stays distinct from 150.
TEST(TextRules, ValuesShownAsText) {
  struct Case {
    Json in;
    std::string shown, text;
  } cases[] = {
      {Json("سلمى"), "سلمى", "سلمى"},  {Json(""), "", ""},
      {Json(nullptr), "null", ""},     {Json(150), "150", "150"},
      {Json(150.0), "150.0", "150.0"}, {Json(1e-05), "1e-05", "1e-05"},
      {Json(true), "true", "true"},    {Json::array({1, "a"}), "[1, \"a\"]", "[1, \"a\"]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(c.in), c.shown) << dump(c.in);
    EXPECT_EQ(value_text(c.in), c.text) << dump(c.in);
  }
}
