#include <gtest/gtest.h>

#include "core/json.hpp"

using odx::dump;
using odx::fmt_real;
using odx::Json;
using odx::JsonAscii;

TEST(JsonWriter, RealsTakeTheirShortestRoundTripForm) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {150.0, "150.0"},  {0.1, "0.1"},        {1e-05, "1e-05"},     {1e+16, "1e+16"},
      {1e15, "1000000000000000.0"},           {0.0001, "0.0001"},   {-0.5, "-0.5"},
      {2.675, "2.675"},  {1.0 / 3, "0.3333333333333333"},          {1e22, "1e+22"},
      {123456.789, "123456.789"},             {5e-324, "5e-324"},   {-0.0, "-0.0"},
      {1.5e300, "1.5e+300"}, {12345678901234567890.0, "1.2345678901234567e+19"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt_real(c.v), c.text) << c.text;
}

TEST(JsonWriter, LayoutOrderAndNumberKinds) {
  Json o = Json::object();
  o["z"] = 1;
  o["a"] = 500.0;
  o["list"] = Json::array({1, 2.5, "x", nullptr, true});
  o["nested"] = Json::object({{"k", Json::object()}});
  o["empty"] = Json::array();
  EXPECT_EQ(dump(o),
            "{\"z\": 1, \"a\": 500.0, \"list\": [1, 2.5, \"x\", null, true], "
            "\"nested\": {\"k\": {}}, \"empty\": []}");
  // Integers parsed from a client stay integers; 500 and 500.0 differ.
  EXPECT_EQ(dump(Json::parse("[500, 500.0, -7, 18446744073709551615]")),
            "[500, 500.0, -7, 18446744073709551615]");
}

TEST(JsonWriter, TextEscapesRawAndAscii) {
  struct Case {
    std::string in;
    const char* raw;
    const char* ascii;
  } cases[] = {
      {"عيادة", "\"عيادة\"", "\"\\u0639\\u064a\\u0627\\u062f\\u0629\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\"", "\"\\ud83d\\ude00\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\"", "\"a\\\"b\\\\c\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\"", "\"\\n\\r\\t\\b\\f\""},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\"", "\"\\u0001\\u001f\\u007f\""},
      // a broken sequence never reaches a browser: it becomes U+FFFD
      {"a\xC3(b", "\"a\xEF\xBF\xBD(b\"", "\"a\\ufffd(b\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"", "\"\\ufffd\\ufffd\\ufffd\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dump(Json(c.in)), c.raw);
    EXPECT_EQ(dump(Json(c.in), JsonAscii::escaped), c.ascii);
  }
  Json ev = Json::object();
  ev["type"] = "queue";
  ev["payload"] = Json::object({{"action", "add"}, {"id", 12}});
  EXPECT_EQ(dump(ev, JsonAscii::escaped), "{\"type\": \"queue\", \"payload\": {\"action\": \"add\", \"id\": 12}}");
}
