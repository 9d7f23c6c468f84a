// The readers of request members every component shares: what each one
// takes, what it gives for absent and null, and the exact text of each
// refusal, since those texts reach the client as the 400's message.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/errors.hpp"
#include "core/fields.hpp"

using namespace odx;

namespace {

// The refusal text of f, or nullopt when f accepts.
template <class F>
std::optional<std::string> refusal(F f) {
  try {
    f();
  } catch (const BadInput& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

const Json kBody = Json::parse(R"({
  "name": " Salma ", "empty": "", "nul": null, "n": 16, "r": 2.5, "yes": true,
  "list": ["a"], "obj": {"k": 1}, "day": " 2026-02-28 ", "leap": "2024-02-29",
  "feb31": "2026-02-31", "slash": "28/02/2026", "blank": "  ",
  "amount": "12.50", "neg": -3, "big": 1e12, "over": 1000000000001, "under": -1e13,
  "word": "abc", "inf": "1e999", "zero": 0
})");

// One read of a member of kBody: with out, it gives exactly that; without,
// it throws BadInput saying exactly why.
template <class T, class Read>
void expect_read(Read read, const char* key, const std::optional<T>& out, const std::string& why) {
  std::optional<T> got;
  auto refused = refusal([&] { got = read(kBody, key); });
  if (out) {
    EXPECT_EQ(refused, std::nullopt) << key;
    EXPECT_EQ(got, out) << key;
  } else {
    EXPECT_EQ(refused, why) << key;
  }
}

}  // namespace

TEST(Fields, MemberAndItsText) {
  struct Case {
    const char* key;
    Json member;
    std::string text;
  } cases[] = {
      {"name", " Salma ", " Salma "}, {"n", 16, ""},       {"nul", nullptr, ""},
      {"absent", nullptr, ""},        {"list", {"a"}, ""}, {"yes", true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(member(kBody, c.key), c.member) << c.key;
    EXPECT_EQ(member_text(kBody, c.key), c.text) << c.key;
  }
  // A body that is no object has no members (a list, a text, null).
  for (const Json& other : {Json::array({1}), Json("name"), Json()}) {
    EXPECT_TRUE(member(other, "name").is_null()) << dump(other);
    EXPECT_EQ(member_text(other, "name"), "") << dump(other);
  }
}

TEST(Fields, TextOfTakesTextAndRefusesEverythingElse) {
  struct Case {
    const char* key;
    std::optional<std::string> out;  // nullopt: refused with "<key> must be text"
  } cases[] = {
      {"name", " Salma "},   {"empty", ""},          {"nul", ""},
      {"absent", ""},        {"n", std::nullopt},    {"r", std::nullopt},
      {"yes", std::nullopt}, {"list", std::nullopt}, {"obj", std::nullopt},
  };
  for (const auto& c : cases)
    expect_read([](const Json& b, const char* k) { return text_of(b, k); }, c.key, c.out,
                std::string(c.key) + " must be text");
}

TEST(Fields, DateOfIsEmptyOrARealDay) {
  struct Case {
    const char* key;
    std::optional<std::string> out;  // the date, else the refusal below
    const char* why = "invalid date";
  } cases[] = {
      {"day", "2026-02-28"},
      {"leap", "2024-02-29"},
      {"absent", ""},
      {"nul", ""},
      {"empty", ""},
      {"blank", ""},
      {"feb31", std::nullopt},
      {"slash", std::nullopt},
      {"word", std::nullopt},
      // A member that is no text at all is refused as text_of refuses it.
      {"n", std::nullopt, "n must be text"},
      {"list", std::nullopt, "list must be text"},
  };
  for (const auto& c : cases)
    expect_read([](const Json& b, const char* k) { return date_of(b, k); }, c.key, c.out, c.why);
  // Text read by another reader goes through the same check.
  EXPECT_EQ(date_of(" 2026-12-31\xC2\xA0"), "2026-12-31");
  EXPECT_EQ(date_of(""), "");
  for (const char* bad : {"20260301", "2026-13-01", "2026-1-01", "2025-02-29"})
    EXPECT_EQ(refusal([&] { date_of(std::string(bad)); }), "invalid date") << bad;
}

TEST(Fields, NumberOfStaysWithinTheMoneyBound) {
  struct Case {
    const char* key;
    std::optional<double> out;  // the number, else the refusal below
    std::string why = "";
  } cases[] = {
      {"amount", 12.5},
      {"n", 16},
      {"neg", -3},
      {"zero", 0},
      {"big", 1e12},  // the bound itself passes
      {"absent", 7},  // absent, null and "" give the default
      {"nul", 7},
      {"empty", 7},
      {"over", std::nullopt, "over is too large"},
      {"under", std::nullopt, "under is too large"},
      {"word", std::nullopt, "word must be numeric"},
      {"inf", std::nullopt, "inf must be numeric"},
      {"blank", std::nullopt, "blank must be numeric"},
      {"yes", std::nullopt, "yes must be numeric"},
      {"list", std::nullopt, "list must be numeric"},
  };
  for (const auto& c : cases) {
    expect_read([](const Json& b, const char* k) { return number_of(b, k, 7); }, c.key, c.out, c.why);
    // With a refusal text given, both kinds of refusal say exactly it.
    expect_read([](const Json& b, const char* k) { return number_of(b, k, 7, "amount must be a number"); }, c.key,
                c.out, "amount must be a number");
  }
  EXPECT_EQ(number_of(Json::array(), "amount", 3), 3);
}
