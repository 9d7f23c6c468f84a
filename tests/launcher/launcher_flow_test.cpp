// Every branch of the Launcher's start-up, run against the in-memory Windows
// of fake_platform.hpp: what it writes, starts, ends and shows, and how it exits.
#include <gtest/gtest.h>

#include "fake_platform.hpp"
#include "launcher.hpp"
#include "product.hpp"

namespace odx::launcher::test {
namespace {

// Calls run_launcher with a FakePlatform and a small test payload, then compares what the fake
// recorded: files written, programs started or ended, connections, sleeps, messages and opened
// addresses. A test first arranges the starting state, such as installed files, running servers,
// foreign listeners or environment variables, because the run goes from start to exit in one call.
// The records add up over the life of a fake, so tests that go through a table of cases build a
// new one for each case. Sleeps are counted by their length, which turns retry limits into exact
// numbers.
const std::string kUrl = "http://127.0.0.1:8765/";

class LauncherFlow : public ::testing::Test {
 protected:
  // Adds the payload as resources without installing it, so a test that does not call os.install()
  // runs as a first start.
  void SetUp() override { os.add_resources(payload); }
  // May be called again on the same fake; what the earlier run recorded is still there then.
  int run() { return run_launcher(os, payload.manifest()); }
  // Keeps the payload's order, so comparing it with os.written checks the order of writing as well
  // as the set of files.
  std::vector<std::string> installed_paths() const {
    std::vector<std::string> out;
    for (const auto& p : payload.paths) out.push_back(kInstall + "\\" + p);
    return out;
  }
  // Starts of the server (the browser may be started too).
  std::vector<FakePlatform::Start> server_starts() const {
    std::vector<FakePlatform::Start> out;
    for (const auto& s : os.starts)
      if (s.program == kServerExe) out.push_back(s);
    // Leaves out browsers, which also land in os.starts, so tests can count servers separately.
    return out;
  }

  TestPayload payload = standard_payload();
  FakePlatform os;
};

TEST_F(LauncherFlow, FirstStartUnpacksEverythingStartsTheServerHiddenAndOpensTheAddress) {
  EXPECT_EQ(run(), 0);

  // Every file, in manifest order (the release description last), with its bytes.
  EXPECT_EQ(os.written, installed_paths());
  for (std::size_t i = 0; i < payload.paths.size(); ++i)
    EXPECT_EQ(os.files[installed_paths()[i]], payload.bytes[i]) << payload.paths[i];
  EXPECT_TRUE(os.written_executable(kServerExe));
  EXPECT_FALSE(os.written_executable(kInstall + "\\app\\static\\app.js"));
  EXPECT_TRUE(os.terminated.empty());

  ASSERT_EQ(os.starts.size(), 1u);
  const auto& s = os.starts[0];
  EXPECT_EQ(s.program, kServerExe);
  EXPECT_TRUE(s.args.empty());
  EXPECT_EQ(s.working_dir, kInstall + "\\app");
  EXPECT_TRUE(s.hidden);
  EXPECT_EQ(s.port_env, "8765");
  EXPECT_EQ(s.launcher_env, kSelf);

  // The server refuses two connections while it starts, then answers; the
  // Launcher confirms once more before opening the address.
  EXPECT_EQ(os.slept(250), 2u);
  // A refused connection carries no request, so the two here are the first probe that got through
  // and the confirmation after it.
  EXPECT_EQ(os.identity_requests(8765), 2);
  for (const auto& r : os.requests) EXPECT_EQ(r, "GET /api/health HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  for (unsigned t : os.timeouts) EXPECT_EQ(t, 1500u);

  EXPECT_EQ(os.defaults_opened, std::vector<std::string>{kUrl});
  // The profile folder is created even when, as here, no browser candidate starts and the default
  // handler opens the address.
  EXPECT_TRUE(os.dirs.count(kInstall + "\\browser-profile"));
  EXPECT_EQ(os.lock_name, "MARVEK_Odonix_Launcher_v5.6");
  EXPECT_TRUE(os.messages.empty());
  EXPECT_EQ(os.net_starts, 1);
  // Must match net_starts; the failing and the verify-only runs check the same count.
  EXPECT_EQ(os.net_stops, 1);
}

TEST_F(LauncherFlow, WarmStartOpensTheWindowAfterOneProbeAndStartsNothing) {
  os.install(payload);
  // With intact files and a server of the right version, the run has nothing to repair, end or
  // start.
  const auto pid = os.run_server(kServerExe, 8765);

  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(os.written.empty());
  EXPECT_TRUE(os.starts.empty());
  EXPECT_TRUE(os.terminated.empty());
  EXPECT_TRUE(os.process(pid)->alive);
  // One connection both finds the server and identifies it; the second confirmation belongs to a
  // server that was just started.
  EXPECT_EQ(os.connects[8765], 1);
  EXPECT_EQ(os.identity_requests(8765), 1);
  EXPECT_TRUE(os.sleeps.empty());
  EXPECT_EQ(os.defaults_opened, std::vector<std::string>{kUrl});
}

TEST_F(LauncherFlow, SecondInstanceOnlyOpensTheWindow) {
  struct Case {
    // Whether our server answers on the launch port, and whether it answers on the one after it.
    bool ours_on_port, ours_on_next;
    std::string url;
  } cases[] = {
      {true, false, kUrl},
      {false, true, "http://127.0.0.1:8766/"},
      {false, false, kUrl},  // the first Launcher is still unpacking
      {true, true, kUrl},
  };
  for (const auto& c : cases) {
    FakePlatform os2;
    os2.add_resources(payload);
    // The run is told that another Launcher holds the lock, so it may neither write nor start
    // anything, whatever the ports say.
    os2.lock = InstanceLock::already_held;
    if (c.ours_on_port) os2.run_server(kServerExe, 8765);
    if (c.ours_on_next) os2.run_server(kServerExe, 8766);

    EXPECT_EQ(run_launcher(os2, payload.manifest()), 0) << c.url;
    // The launch port wins when both answer, and it is also the fallback when neither does: the
    // address is opened without a server behind it yet.
    EXPECT_EQ(os2.defaults_opened, std::vector<std::string>{c.url});
    EXPECT_TRUE(os2.written.empty());
    EXPECT_TRUE(os2.starts.empty());
    EXPECT_TRUE(os2.terminated.empty());
    EXPECT_TRUE(os2.messages.empty());
  }
}

TEST_F(LauncherFlow, PortComesFromTheEnvironmentOnlyInsideTheAcceptedRange) {
  // The accepted range is 1025 to 64999; anything outside falls back to 8765. Leading blanks, a
  // plus sign and trailing text are tolerated, so "2000abc" gives 2000, while "abc" has no number
  // to read.
  const std::pair<const char*, int> cases[] = {
      {"", 8765},          {"1024", 8765},      {"1025", 1025},           {"64999", 64999},
      {"65000", 8765},     {"abc", 8765},       {"  2000", 2000},         {"2000abc", 2000},
      {"+3000", 3000},     {"-2000", 8765},     {"000000000002000", 2000},  // 15 characters
      {"0000000000002000", 8765},                                           // 16: counts as absent
  };
  // An empty string in the table stands for a variable that is not set and is passed as nullopt.
  for (const auto& [value, port] : cases)
    EXPECT_EQ(choose_port(*value ? std::optional<std::string>(value) : std::nullopt), port) << '"' << value << '"';

  // Follows one value through a whole run: the server's environment and the opened address must
  // carry the same port.
  os.env["ODONIX_LAUNCH_PORT"] = "1025";
  EXPECT_EQ(run(), 0);
  ASSERT_EQ(server_starts().size(), 1u);
  EXPECT_EQ(server_starts()[0].port_env, "1025");
  EXPECT_EQ(os.defaults_opened, std::vector<std::string>{"http://127.0.0.1:1025/"});
}

TEST_F(LauncherFlow, PortTakenByAForeignProgramMovesTheServerToTheNextPort) {
  os.install(payload);
  // A valid HTTP reply is not enough; without the expected health text the listener counts as
  // foreign and the server goes to 8765 + 1 = 8766.
  os.listeners[8765] = {"HTTP/1.1 200 OK\r\n\r\nsomething else", 0, 0, 0};

  EXPECT_EQ(run(), 0);
  ASSERT_EQ(server_starts().size(), 1u);
  EXPECT_EQ(server_starts()[0].port_env, "8766");
  EXPECT_EQ(os.defaults_opened, std::vector<std::string>{"http://127.0.0.1:8766/"});
  EXPECT_TRUE(os.listeners.count(8765));  // left alone
}

TEST_F(LauncherFlow, ForeignProgramOnThePortAndOurServerOnTheNextUsesThatServer) {
  os.install(payload);
  // An empty reply identifies nobody, so this port is passed over just like one with a wrong
  // reply.
  os.listeners[8765] = {"", 0, 0, 0};
  os.run_server(kServerExe, 8766);

  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(os.starts.empty());
  EXPECT_EQ(os.defaults_opened, std::vector<std::string>{"http://127.0.0.1:8766/"});
}

TEST_F(LauncherFlow, ServerOfAnotherVersionIsEndedAndReplaced) {
  // An update: the new Launcher carries other files than the old server's.
  os.install(payload);
  // One differing file is what makes this run a repair, in which the old server has to go before
  // the files are written.
  os.files[kInstall + "\\app\\static\\app.js"] = "console.log('old release');\n";
  const auto old_pid = os.run_server(kServerExe, 8765, health_reply("5.5"));

  EXPECT_EQ(run(), 0);
  EXPECT_EQ(os.terminated, std::vector<std::uint64_t>{old_pid});
  // One wait of up to 5 seconds for the old process to end, since a running program could still
  // hold its files and its port.
  EXPECT_EQ(os.waits, std::vector<unsigned>{5000});
  EXPECT_EQ(os.written, std::vector<std::string>{kInstall + "\\app\\static\\app.js"});
  ASSERT_EQ(server_starts().size(), 1u);
  // The ended server has given up 8765, so the new one takes the launch port and not 8766.
  EXPECT_EQ(server_starts()[0].port_env, "8765");
  EXPECT_EQ(os.defaults_opened, std::vector<std::string>{kUrl});
}

TEST_F(LauncherFlow, OtherVersionFromElsewhereOnThePortIsTreatedAsForeign) {
  os.install(payload);
  // Gives the same 5.5 reply as the server in the previous test, but its image lies outside the
  // install folder. The path decides that it is left running, and the port it keeps pushes ours to
  // 8766.
  const auto other = os.run_server("D:\\Portable\\MARVEK Odonix\\app\\odonix-server.exe", 8765, health_reply("5.5"));

  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(os.process(other)->alive);
  ASSERT_EQ(server_starts().size(), 1u);
  EXPECT_EQ(server_starts()[0].port_env, "8766");
}

TEST_F(LauncherFlow, VerifyOnlyPreparesTheFilesAndStartsNothing) {
  // Intact: nothing to do at all.
  os.install(payload);
  os.env["ODONIX_VERIFY_ONLY"] = "1";
  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(os.written.empty());
  EXPECT_TRUE(os.starts.empty());
  // Not even a probe is sent, so a verify-only run does not depend on what is listening.
  EXPECT_TRUE(os.connects.empty());
  EXPECT_TRUE(os.defaults_opened.empty());
  EXPECT_EQ(os.net_stops, 1);

  // Damaged: repaired, still nothing started.
  os.files[kInstall + "\\app\\static\\index.html"] += " ";
  EXPECT_EQ(run(), 0);
  // The list holds just this file because the first run wrote nothing; otherwise its writes would
  // show up here too.
  EXPECT_EQ(os.written, std::vector<std::string>{kInstall + "\\app\\static\\index.html"});
  EXPECT_TRUE(os.starts.empty());
  EXPECT_TRUE(os.defaults_opened.empty());
}

TEST_F(LauncherFlow, NoBrowserDoesEverythingButOpenAWindow) {
  os.env["ODONIX_NO_BROWSER"] = "1";
  // A browser that could be started is put in place, so that its absence from os.starts is due to
  // the variable and not to a lack of candidates.
  os.install_browser("C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe");
  os.candidates = {"C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe"};

  EXPECT_EQ(run(), 0);
  EXPECT_EQ(server_starts().size(), 1u);
  // Together with the line above: the one start there is belongs to the server.
  EXPECT_EQ(os.starts.size(), 1u);
  EXPECT_TRUE(os.defaults_opened.empty());
  EXPECT_FALSE(os.dirs.count(kInstall + "\\browser-profile"));
}

TEST_F(LauncherFlow, BrowserIsTheFirstCandidateThatStartsElseTheDefaultHandler) {
  const std::string edge = "C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe";
  const std::string chrome = "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe";
  // Compared as a whole later, so the order of the arguments counts as well. The separate profile
  // folder lies in the install folder.
  const std::vector<std::string> args = {
      "--app=http://127.0.0.1:8765/",
      "--user-data-dir=" + kInstall + "\\browser-profile",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-translate",
      "--disable-features=Translate,TranslateUI,msEdgeTranslate,msTranslateIcon"};
  struct Case {
    std::vector<std::string> installed;
    std::string expected;  // empty: the default handler
  } cases[] = {{{edge, chrome}, edge}, {{chrome}, chrome}, {{}, ""}};

  for (const auto& c : cases) {
    FakePlatform os2;
    // With files intact and the server already running, any start recorded below must be a
    // browser.
    os2.install(payload);
    os2.run_server(kServerExe, 8765);
    os2.candidates = {edge, chrome};
    // The candidates are paths to try, and this makes one of them startable. In the second case
    // edge is tried and fails, then chrome starts.
    for (const auto& b : c.installed) os2.install_browser(b);

    EXPECT_EQ(run_launcher(os2, payload.manifest()), 0);
    if (c.expected.empty()) {
      EXPECT_TRUE(os2.starts.empty());
      EXPECT_EQ(os2.defaults_opened, std::vector<std::string>{kUrl});
    } else {
      ASSERT_EQ(os2.starts.size(), 1u) << c.expected;
      EXPECT_EQ(os2.starts[0].program, c.expected);
      EXPECT_EQ(os2.starts[0].args, args);
      EXPECT_FALSE(os2.starts[0].hidden);
      EXPECT_TRUE(os2.defaults_opened.empty());
    }
  }
}

TEST_F(LauncherFlow, ServerStartIsTriedTwentyTimes) {
  // The 20th attempt succeeds. Each failure before it is followed by a 500 ms pause, which makes
  // 19 pauses.
  os.start_failures = 19;
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(server_starts().size(), 1u);
  EXPECT_EQ(os.slept(500), 19u);

  FakePlatform never;
  never.add_resources(payload);
  never.start_failures = 20;
  EXPECT_EQ(run_launcher(never, payload.manifest()), 1);
  EXPECT_EQ(never.messages, std::vector<std::string>{"MARVEK Odonix failed to start its local server."});
  // There is no pause after the last failure, so 20 failed attempts also give 19 pauses, 9.5
  // seconds in all.
  EXPECT_EQ(never.slept(500), 19u);
  EXPECT_TRUE(never.defaults_opened.empty());
  // The network is shut down on the failing path too, not just after a successful start.
  EXPECT_EQ(never.net_stops, 1);
}

TEST_F(LauncherFlow, ServerThatNeverConfirmsItsIdentityEndsWithAMessage) {
  const std::string message =
      "MARVEK Odonix local server did not respond with the expected identity. Please try again.";
  struct Case {
    const char* name;
    bool listens;
    // Covers three ways to miss the identity: no listener, a reply with another version, and a
    // connection without a reply. All three must use up the same number of probes.
    std::string reply;
  } cases[] = {{"silent", false, ""}, {"wrong version", true, health_reply("5.5")}, {"mute", true, ""}};
  for (const auto& c : cases) {
    FakePlatform os2;
    os2.add_resources(payload);
    os2.server_listens = c.listens;
    os2.server_reply = c.reply;
    os2.server_answers_after = 0;

    EXPECT_EQ(run_launcher(os2, payload.manifest()), 1) << c.name;
    EXPECT_EQ(os2.messages, std::vector<std::string>{message}) << c.name;
    // 60 pauses of 250 ms make 15 seconds of waiting, not counting the time the connections
    // themselves take.
    EXPECT_EQ(os2.slept(250), 60u) << c.name;
    EXPECT_EQ(os2.connects[8765], 1 + 1 + 60 + 1) << c.name;  // steps 7 and 8, 60 probes, the last look
    EXPECT_TRUE(os2.defaults_opened.empty()) << c.name;
  }
}

TEST_F(LauncherFlow, MissingLocalAppDataEndsAtOnce) {
  os.env.erase("LOCALAPPDATA");
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(os.messages, std::vector<std::string>{"MARVEK Odonix could not locate the local app data folder."});
  EXPECT_TRUE(os.written.empty());
  EXPECT_TRUE(os.starts.empty());
  // The folder is looked up before the network is started, so this early exit has nothing to shut
  // down.
  EXPECT_EQ(os.net_starts, 0);
}

}  // namespace
}  // namespace odx::launcher::test
