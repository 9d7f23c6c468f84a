/*
 * Feeds raw request text to the head parser, the target splitter and the query parser and checks
 * what each returns. parse_head reports done, incomplete, bad or too_large, fills a Request and
 * says through its last argument how many bytes it used. The other two functions work on plain
 * strings and need no parsed head.
 */
#include <gtest/gtest.h>

#include "core/http_parse.hpp"

using namespace odx;

TEST(HttpParse, HeadsAndTheirOutcomes) {
  struct Case {
    std::string in;
    ParseStatus st;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", ParseStatus::done},
      {"GET / HTTP/1.1\nHost: a\n\n", ParseStatus::done},  // bare line feeds
      {"GET / HTTP/1.1\r\nHost: a\r\n", ParseStatus::incomplete},
      {"GET / HTTP/1.0\r\n\r\n", ParseStatus::done},
      {"GET /\r\n\r\n", ParseStatus::bad},                     // no version
      {"GET / HTTP/2.0\r\n\r\n", ParseStatus::bad},
      {"GET  / HTTP/1.1\r\n\r\n", ParseStatus::bad},           // empty target
      {"G(T / HTTP/1.1\r\n\r\n", ParseStatus::bad},            // not a token
      {"GET / HTTP/1.1\r\nNoColon\r\n\r\n", ParseStatus::bad},
      {"GET / HTTP/1.1\r\nA: b\r\n folded\r\n\r\n", ParseStatus::bad},
      {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", ParseStatus::bad},
      {"GET / HTTP/1.1\r\n: x\r\n\r\n", ParseStatus::bad},
      {std::string("GET / HTTP/1.1\r\nA: \0\r\n\r\n", 25), ParseStatus::bad},
      {"GET /a\x01 HTTP/1.1\r\n\r\n", ParseStatus::bad},
  };
  // Each case gets a fresh Request, so nothing left by a refused head can affect the next one.
  for (const auto& c : cases) {
    Request r;
    size_t used = 0;
    EXPECT_EQ(parse_head(c.in, r, used), c.st) << c.in;
  }
}

TEST(HttpParse, HeadersAreLowerCasedTrimmedAndKeptInOrder) {
  std::string raw =
      "POST /api/x?a=1 HTTP/1.1\r\nHost:  127.0.0.1:8765 \r\nContent-Length: 3\r\n"
      "X-Two: 1\r\nx-two: 2\r\n\r\nabcGET";
  Request r;
  size_t used = 0;
  ASSERT_EQ(parse_head(raw, r, used), ParseStatus::done);
  EXPECT_EQ(raw.substr(used), "abcGET");  // the body and a pipelined request stay unread
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/x?a=1");
  EXPECT_EQ(*r.header("host"), "127.0.0.1:8765");
  EXPECT_EQ(r.header_count("x-two"), 2u);
  // A repeated header yields its first value; header_count tells that there are more.
  EXPECT_EQ(*r.header("x-two"), "1");
  // An absent header is a null pointer, so callers must test it before reading the value.
  EXPECT_EQ(r.header("missing"), nullptr);
  EXPECT_TRUE(r.keep_alive());
}

TEST(HttpParse, LimitsAndKeepAlive) {
  std::string many = "GET / HTTP/1.1\r\n";
  // 101 headers are too many even though the head is short in bytes.
  for (int i = 0; i < 101; ++i) many += "H" + std::to_string(i) + ": v\r\n";
  many += "\r\n";
  Request r;
  size_t used;
  EXPECT_EQ(parse_head(many, r, used), ParseStatus::too_large);
  // No blank line ever ends this head, yet the answer is too_large and not incomplete, so a reader
  // stops waiting for more once kMaxHead is passed.
  std::string huge = "GET /" + std::string(kMaxHead, 'a');
  EXPECT_EQ(parse_head(huge, r, used), ParseStatus::too_large);

  struct Case {
    std::string head;
    bool keep;
  } ka[] = {{"GET / HTTP/1.1\r\n\r\n", true},
            {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", false},
            {"GET / HTTP/1.0\r\n\r\n", false},
            {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true}};
  // Version 1.1 stays open unless told to close; 1.0 closes unless it asks to stay open.
  for (const auto& c : ka) {
    Request q;
    ASSERT_EQ(parse_head(c.head, q, used), ParseStatus::done);
    EXPECT_EQ(q.keep_alive(), c.keep) << c.head;
  }
}

TEST(HttpParse, TargetsAndQueries) {
  std::string path, q;
  split_target("/api/patients?q=%D8%A3&x=1", path, q);
  EXPECT_EQ(path, "/api/patients");
  EXPECT_EQ(q, "q=%D8%A3&x=1");
  split_target("/static/%2e%2e/a", path, q);
  EXPECT_EQ(path, "/static/%2e%2e/a");  // the path is used as sent

  // A plus becomes a space and valid escapes are decoded, while the broken %zz stays as typed.
  // Names with an empty value or no equals sign are dropped, and repeated names collect their
  // values in order.
  QueryMap m = parse_query("q=%D8%A3+b&empty=&flag&x=1&x=2&bad=%zz");
  EXPECT_EQ(m["q"], std::vector<std::string>{"أ b"});
  // Asked with count because the [] operator would itself add the missing name.
  EXPECT_EQ(m.count("empty"), 0u);
  EXPECT_EQ(m.count("flag"), 0u);
  EXPECT_EQ(m["x"], (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(m["bad"], std::vector<std::string>{"%zz"});
}
