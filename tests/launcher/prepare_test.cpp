// Preparing the install folder: the quick check, ending this folder's stale
// server, verified unpacking with its six failure stages and the report, and
// the removal of obsolete files.
#include <gtest/gtest.h>

#include <functional>

#include "fake_platform.hpp"
#include "launcher.hpp"
#include "prepare.hpp"

namespace odx::launcher::test {
namespace {

// The fake platform's sets and maps use the full path, while the manifest and the report use the
// path relative to the install folder, so the tests need both forms of this name.
const std::string kIndex = kInstall + "\\app\\static\\index.html";
const std::string kReportPath = kInstall + "\\launcher-error.txt";

// Puts the expected text together from its own literals instead of calling report_text, so a
// change in the launcher's wording makes the comparisons fail.
std::string report(const std::string& path, int stage, unsigned long error) {
  return "MARVEK Odonix failed to prepare or verify its files.\r\n\r\nFile: " + path + "\r\nStage: " +
         std::to_string(stage) + "  Error: " + std::to_string(error) +
         "\r\n\r\nPlease report this message, or temporarily allow MARVEK Odonix in your antivirus and try again.";
}

TEST(Prepare, ReportTextIsExact) {
  EXPECT_EQ(report_text({"app\\static\\index.html", 4, 5}),
            "MARVEK Odonix failed to prepare or verify its files.\r\n\r\nFile: app\\static\\index.html\r\n"
            "Stage: 4  Error: 5\r\n\r\nPlease report this message, or temporarily allow MARVEK Odonix in your "
            "antivirus and try again.");
}

// Each case starts from intact resources, breaks one thing and runs the whole launcher. Stages 1
// to 3 concern the embedded resource, so no write or retry happens. Stages 4 to 6 concern the file
// on disk and are retried.
TEST(Prepare, EachFailureStageEndsWithTheReport) {
  const TestPayload payload = standard_payload();
  // Must be the id under which add_resources stores index.html: four cases break the resource by
  // this number and then expect that file's path in the report.
  const std::uint64_t index_id = 1002;
  struct Case {
    const char* name;
    // Runs after add_resources, because some cases erase or change an entry that must already be
    // there.
    std::function<void(FakePlatform&)> break_it;
    int stage;
    long long error;     // -1: whatever the system said
    // Counted from os.written, which is not the same as tries: the locked target is also retried,
    // yet it logs 0 writes.
    int writes;          // attempts at writing index.html
    // Waits of 500 between tries. Three tries have two gaps, hence 2 for stages 4 to 6.
    unsigned retry_sleeps;
  } cases[] = {
      {"resource missing", [&](FakePlatform& os) { os.resources.erase(index_id); }, 1, kErrResourceNotFound, 0, 0},
      {"resource not loadable", [&](FakePlatform& os) { os.unloadable_resources.insert(index_id); }, 2,
       kErrAccessDenied, 0, 0},
      {"resource without data", [&](FakePlatform& os) { os.dataless_resources.insert(index_id); }, 2, -1, 0, 0},
      {"Launcher damaged", [&](FakePlatform& os) { os.resources[index_id][5] ^= 1; }, 3, 0, 0, 0},
      {"target read-only", [&](FakePlatform& os) { os.locked_files.insert(kIndex); }, 4, kErrAccessDenied, 0, 2},
      {"disk full", [&](FakePlatform& os) { os.short_writes.insert(kIndex); }, 5, kErrDiskFull, 3, 2},
      {"written bytes differ", [&](FakePlatform& os) { os.corrupting_disk.insert(kIndex); }, 6, 0, 3, 2},
  };
  for (const auto& c : cases) {
    // A fresh platform for each case keeps messages, writes and sleeps of one case out of the
    // counts of the next.
    FakePlatform os;
    os.add_resources(payload);
    c.break_it(os);

    // The manifest comes from the untouched payload, so the bit flipped in os.resources no longer
    // matches it and shows up as stage 3.
    EXPECT_EQ(run_launcher(os, payload.manifest()), 1) << c.name;
    ASSERT_EQ(os.messages.size(), 1u) << c.name;
    const std::string& text = os.messages[0];
    if (c.error >= 0) {
      EXPECT_EQ(text, report("app\\static\\index.html", c.stage, static_cast<unsigned long>(c.error))) << c.name;
    } else {
      // The system's error number isn't fixed for this case, so both texts are cut before "Error:"
      // and the 0 passed here is not compared.
      const std::string head = report("app\\static\\index.html", c.stage, 0);
      EXPECT_EQ(text.substr(0, text.find("Error:")), head.substr(0, head.find("Error:"))) << c.name;
    }
    // The message box and the report file must carry the same text.
    EXPECT_EQ(os.files[kReportPath], text) << c.name;
    EXPECT_EQ(std::count(os.written.begin(), os.written.end(), kIndex), c.writes) << c.name;
    EXPECT_EQ(os.slept(500), c.retry_sleeps) << c.name;
    // Nothing after the failing file is written, and nothing is started.
    EXPECT_FALSE(os.files.count(kInstall + "\\app\\release-info.json")) << c.name;
    EXPECT_TRUE(os.starts.empty()) << c.name;
    EXPECT_TRUE(os.defaults_opened.empty()) << c.name;
    EXPECT_EQ(os.net_stops, 1) << c.name;
  }
}

// The prefix has 11 characters, so the full path is 11 + 300 + 3 = 314 long. The cut at 259 keeps
// the prefix and 248 of the x's.
TEST(Prepare, ReportNamesAtMost259CharactersOfThePath) {
  const std::string long_path = "app\\static\\" + std::string(300, 'x') + ".js";
  TestPayload payload{{long_path, "x"}, {"app\\release-info.json", "{}"}};
  FakePlatform os;  // no resources at all: the first entry fails at once
  const PrepareResult r = prepare_install(os, payload.manifest(), kInstall, 8765);
  ASSERT_EQ(r.status, Prepared::failed);
  EXPECT_EQ(r.failure.path, long_path.substr(0, 259));
  EXPECT_EQ(r.failure.stage, 1);
}

TEST(Prepare, ReportFileReplacesAnOlderOneAndAFailureToWriteItIsIgnored) {
  const TestPayload payload = standard_payload();
  FakePlatform os;
  os.add_resources(payload);
  // Far longer than the new report, so writing over the old file without truncating it would leave
  // a tail of o's and fail the comparison.
  os.put_file(kReportPath, std::string(5000, 'o'));
  os.locked_files.insert(kIndex);
  EXPECT_EQ(run_launcher(os, payload.manifest()), 1);
  EXPECT_EQ(os.files[kReportPath], report("app\\static\\index.html", 4, kErrAccessDenied));

  FakePlatform locked;
  locked.add_resources(payload);
  // With the report file locked too, the message and the exit code must be the same as when it
  // could be written.
  locked.locked_files = {kIndex, kReportPath};
  EXPECT_EQ(run_launcher(locked, payload.manifest()), 1);
  EXPECT_EQ(locked.messages, std::vector<std::string>{report("app\\static\\index.html", 4, kErrAccessDenied)});
}

TEST(Prepare, ParentFoldersAreCreatedForNestedFiles) {
  TestPayload payload{{"app\\static\\img\\teeth\\molar.svg", "<svg/>"}, {"app\\release-info.json", "{}"}};
  FakePlatform os;
  os.add_resources(payload);
  const PrepareResult r = prepare_install(os, payload.manifest(), kInstall, 8765);
  ASSERT_EQ(r.status, Prepared::ready);
  EXPECT_EQ(os.files[kInstall + "\\app\\static\\img\\teeth\\molar.svg"], "<svg/>");
  EXPECT_TRUE(os.dirs.count(kInstall + "\\app\\static\\img"));
  // Nothing was installed before, so both manifest entries count as rewritten.
  EXPECT_EQ(r.rewritten, 2);
}

TEST(Prepare, OnlyThisFoldersServerIsEndedWhenAFileDiffers) {
  const TestPayload payload = standard_payload();
  FakePlatform os;
  os.add_resources(payload);
  os.install(payload);
  // The size stays the same, so only a check of the content can notice this change.
  os.files[kInstall + "\\app\\static\\app.js"][0] ^= 1;  // one changed byte

  const auto ours = os.run_server(kServerExe, 8765);
  os.listeners[8765].linger = 2;  // the port outlives the process for a moment
  // The same image written another way: Windows paths ignore case.
  const auto ours_again = os.run_server("c:\\users\\NOUR\\appdata\\local\\marvek odonix\\APP\\ODONIX-SERVER.EXE", 9100);
  // Shares the folder name and the tail of the path with our server, so only a comparison of the
  // full path tells them apart.
  const auto elsewhere = os.run_server("D:\\Tools\\MARVEK Odonix\\app\\odonix-server.exe", 9200);
  const auto other_user = os.run_server(kServerExe, 9300);
  // run_server has just appended this process, so back() is the right one. Starting another server
  // in between would protect the wrong process.
  os.processes.back().protected_ = true;
  os.processes.push_back({7000, "notepad.exe", kServerExe});  // right image, wrong name: never looked at

  const PrepareResult r = prepare_install(os, payload.manifest(), kInstall, 8765);
  EXPECT_EQ(r.status, Prepared::ready);
  EXPECT_EQ(r.terminated, 2);
  // The order follows the process list, and the two spellings of our path are both recognised.
  EXPECT_EQ(os.terminated, (std::vector<std::uint64_t>{ours, ours_again}));
  EXPECT_TRUE(os.process(elsewhere)->alive);
  EXPECT_TRUE(os.process(other_user)->alive);
  EXPECT_TRUE(os.process(7000)->alive);
  // One wait of 5000 for each ended process, none for those left alone.
  EXPECT_EQ(os.waits, (std::vector<unsigned>{5000, 5000}));
  // Waited once while the old server still answered, and stopped when the port fell silent.
  EXPECT_EQ(os.slept(250), 1u);
  // Only the changed file is written.
  EXPECT_EQ(os.written, std::vector<std::string>{kInstall + "\\app\\static\\app.js"});
  EXPECT_EQ(os.files[kInstall + "\\app\\static\\app.js"], payload.bytes[1]);
}

TEST(Prepare, IntactFolderIsOnlyReadAndNoProcessIsLookedAt) {
  const TestPayload payload = standard_payload();
  FakePlatform os;
  os.add_resources(payload);
  os.install(payload);
  // This server would qualify for ending by path and port. It survives because the quick check
  // finds no difference and the search isn't started.
  const auto pid = os.run_server(kServerExe, 8765);
  const PrepareResult r = prepare_install(os, payload.manifest(), kInstall, 8765);
  EXPECT_EQ(r.status, Prepared::ready);
  EXPECT_EQ(r.terminated, 0);
  EXPECT_TRUE(os.written.empty());
  EXPECT_TRUE(os.process(pid)->alive);
  EXPECT_TRUE(os.connects.empty());
}

TEST(Prepare, WithoutAProcessListFilesAreStillRepaired) {
  const TestPayload payload = standard_payload();
  FakePlatform os;
  os.add_resources(payload);
  os.install(payload);
  os.files.erase(kIndex);
  // Without a list there is nothing to end, and that alone must not turn the repair into a
  // failure.
  os.snapshot_fails = true;
  const PrepareResult r = prepare_install(os, payload.manifest(), kInstall, 8765);
  EXPECT_EQ(r.status, Prepared::ready);
  EXPECT_EQ(r.terminated, 0);
  EXPECT_EQ(os.written, std::vector<std::string>{kIndex});
}

TEST(Prepare, ObsoleteSourcesBesideCompiledModulesAreRemoved) {
  TestPayload payload{{"app\\server.pyc", "compiled"}, {"app\\static\\app.js", "js"}, {"app\\release-info.json", "{}"}};
  const std::string source = kInstall + "\\app\\server.py";
  // Dropping the last letter turns server.pyc into server.py, the file to remove. The same step
  // turns app.js into app.j, which must stay.
  const std::string unrelated = kInstall + "\\app\\static\\app.j";  // no rule for .js

  FakePlatform os;
  os.add_resources(payload);
  os.install(payload);
  os.put_file(source, "print('old')");
  os.put_file(unrelated, "keep");
  EXPECT_EQ(prepare_install(os, payload.manifest(), kInstall, 8765).status, Prepared::ready);
  EXPECT_EQ(os.deleted, std::vector<std::string>{source});
  EXPECT_TRUE(os.files.count(unrelated));

  FakePlatform locked;
  locked.add_resources(payload);
  locked.install(payload);
  locked.put_file(source, "print('old')");
  locked.locked_files.insert(source);
  // A source that can't be deleted stops the launch with a message of its own instead of the
  // staged report, and the server is not started beside the leftover.
  EXPECT_EQ(run_launcher(locked, payload.manifest()), 1);
  EXPECT_EQ(locked.messages,
            std::vector<std::string>{"Cannot remove an obsolete application module. Close Odonix and retry."});
  EXPECT_TRUE(locked.starts.empty());
  EXPECT_EQ(locked.net_stops, 1);
}

}  // namespace
}  // namespace odx::launcher::test
