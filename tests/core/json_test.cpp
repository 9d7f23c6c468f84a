/*
 * Checks both directions of the JSON code: the text that dump and fmt_real write, and what
 * parse_json accepts or refuses. The writer tests compare exact bytes, so spacing, member order
 * and number form are all fixed. The reader tests compare with the stock Json::parse where both
 * accept the input, and look at the kind of a JsonRefused where the input is broken or over a
 * limit.
 */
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
  // A whole number keeps ".0" so it still reads as a real. The exponent form starts at 1e+16 and
  // at 1e-05: 1e15 and 0.0001 are still written out in full.
  for (const auto& c : cases) EXPECT_EQ(fmt_real(c.v), c.text) << c.text;
}

TEST(JsonWriter, LayoutOrderAndNumberKinds) {
  // The names are added as z before a, so sorted output would fail the comparison.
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

// ---- the bounded reader ----------------------------------------------------

using odx::JsonLimits;
using odx::JsonRefused;
using odx::parse_json;

namespace {
// nest(2) is [[]], a text exactly two levels deep.
std::string nest(size_t n) { return std::string(n, '[') + std::string(n, ']'); }
// members(2) is {"k0":0,"k1":0}. The keys are all different, so n is also the number of members.
std::string members(size_t n, const std::string& value = "0") {
  std::string s = "{";
  for (size_t i = 0; i < n; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + value;
  return s + "}";
}
}  // namespace

// Whatever the stock reader accepts within the limits, this one reads to the
// same record, in the same member order.
TEST(JsonReader, ReadsWhatTheStockReaderReads) {
  for (const char* text : {
           R"({"b": 1, "a": [true, false, null], "c": {"z": -0.5, "y": "مرحبا \u00e9 \ud83d\ude00"}})",
           R"([1, 2.0, -3, 18446744073709551615, 1e300, "x"])", R"("just text")", "42", " \n\t{} ",
           R"({"a": 1, "b": 2, "a": 3})",  // a repeated key keeps its place and its last value
       }) {
    SCOPED_TRACE(text);
    Json ours = parse_json(text), stock = Json::parse(text);
    // Compared as text, because that also shows the order of the members.
    EXPECT_EQ(dump(ours), dump(stock));
  }
  // Repeated keys in an object wide enough to be indexed.
  std::string wide = members(40, "1");
  // Inserted just before the closing brace: one repeat hits a key in the middle, the other the
  // last key, and both change the type of the value.
  wide.insert(wide.size() - 1, R"(,"k3":"last","k39":[])");
  Json w = parse_json(wide);
  // The repeats replace values and add no members.
  EXPECT_EQ(w.size(), 40u);
  EXPECT_EQ(w["k3"], "last");
  EXPECT_EQ(w["k39"], Json::array());
  EXPECT_EQ(w.begin().key(), "k0");
  EXPECT_EQ(dump(w), dump(Json::parse(wide)));
}

TEST(JsonReader, RefusesWhatIsNotJson) {
  for (const char* text : {"", "{", "{\"a\":}", "[1,]", "{} {}", "nul", "{'a': 1}", "[1] x", "\"\\x\""}) {
    try {
      parse_json(text);
      ADD_FAILURE() << text << " accepted";
    } catch (const JsonRefused& e) {
      // The kind matters as well as the refusal: broken text must not be reported as a broken
      // limit.
      EXPECT_EQ(e.kind, JsonRefused::syntax) << text;
    }
  }
}

TEST(JsonReader, LimitsHoldExactlyAtTheirEdge) {
  // An object counts as a level like a list does, so {"a": ...} around 31 lists reaches 32 and is
  // accepted, and around 32 it is refused. In the rows marked ok the kind is only a filler and is
  // not checked.
  JsonLimits lim;  // depth 32, 10,000 members, 1,000,000 values
  struct Case {
    std::string text;
    bool ok;
    JsonRefused::Kind kind;
  } cases[] = {
      {nest(32), true, JsonRefused::syntax},
      {nest(33), false, JsonRefused::too_deep},
      {nest(100000), false, JsonRefused::too_deep},
      {"{\"a\":" + nest(31) + "}", true, JsonRefused::syntax},
      {"{\"a\":" + nest(32) + "}", false, JsonRefused::too_deep},
      {members(10000), true, JsonRefused::syntax},
      {members(10001), false, JsonRefused::too_wide},
  };
  // Lists of values: the list itself counts.
  std::string list = "[0";
  // The loop adds 999,998 zeros to the first one. With the list itself that makes 1,000,000
  // values, exactly the limit, and the extra zero in over goes one past it.
  for (int i = 1; i < 999999; ++i) list += ",0";
  list += "]";
  std::string over = list;
  over.insert(over.size() - 1, ",0");
  for (const Case& c : {cases[0], cases[1], cases[2], cases[3], cases[4], cases[5], cases[6],
                        Case{list, true, JsonRefused::syntax}, Case{over, false, JsonRefused::too_many}}) {
    // Only the start of the text is shown on failure, since some cases are megabytes long.
    SCOPED_TRACE(c.text.substr(0, 40));
    try {
      parse_json(c.text, lim);
      EXPECT_TRUE(c.ok) << "accepted";
    } catch (const JsonRefused& e) {
      EXPECT_FALSE(c.ok) << e.what();
      EXPECT_EQ(e.kind, c.kind);
    }
  }
}
