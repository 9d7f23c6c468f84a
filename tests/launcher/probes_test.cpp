// The identity probe: exactly one request, a bounded reply, and the product
// name and this release's version in it.
#include <gtest/gtest.h>

#include "fake_platform.hpp"
#include "probes.hpp"

namespace odx::launcher::test {
namespace {

TEST(IdentityProbe, AcceptsOnlyThisProductAndVersionWithinTheFirst2047Bytes) {
  const std::string name = "\"app\": \"MARVEK Odonix\", ";
  const std::string version = "\"version\": \"5.6\"";
  // The version text has 16 bytes, so before = 2031 makes it end at byte 2047 and before = 2032 at
  // byte 2048, where its closing quote is out of reach. The argument must be at least name.size(),
  // or the subtraction wraps around.
  auto padded = [&](std::size_t before) {  // the version text ends after before + its length bytes
    return name + std::string(before - name.size(), ' ') + version;
  };
  struct Case {
    const char* what;
    std::string reply;
    bool accepted;
  } cases[] = {
      {"the server's reply", health_reply(), true},
      {"another version", health_reply("5.5"), false},
      {"a longer version", health_reply("5.60"), false},
      {"no space after the colon", "{\"app\": \"MARVEK Odonix\", \"version\":\"5.6\"}", false},
      {"another product", "{\"app\": \"Other\", \"version\": \"5.6\"}", false},
      {"nothing at all", "", false},
      {"version ends at byte 2047", padded(2047 - version.size()), true},
      {"version ends at byte 2048", padded(2048 - version.size()), false},
      {"long reply, texts early", health_reply() + std::string(5000, 'x'), true},
  };
  for (const auto& c : cases) {
    FakePlatform os;
    os.listeners[8765] = {c.reply, 0, 0, 0};
    EXPECT_EQ(identity_probe(os, 8765), c.accepted) << c.what;
    // The platform is new for each case, so one entry means one request for this probe, accepted
    // or not.
    ASSERT_EQ(os.requests.size(), 1u);
    EXPECT_EQ(os.requests[0], "GET /api/health HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(os.requests[0].size(), 45u);
    // A single timeout of 1500 is set for each probe.
    EXPECT_EQ(os.timeouts, std::vector<unsigned>{1500});
  }
}

TEST(IdentityProbe, NobodyListeningIsNoAnswerAndNoRequest) {
  FakePlatform os;
  EXPECT_FALSE(identity_probe(os, 8765));
  EXPECT_FALSE(port_probe(os, 8765));
  EXPECT_TRUE(os.requests.empty());

  // An empty reply is enough for the port probe, since it asks whether a connection can be made.
  // The identity probe would reject the same listener.
  os.listeners[8765] = {"", 0, 0, 0};
  EXPECT_TRUE(port_probe(os, 8765));
  EXPECT_TRUE(os.requests.empty());  // the port probe only connects
}

}  // namespace
}  // namespace odx::launcher::test
