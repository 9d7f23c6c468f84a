// The Linux side of the Launcher's operating-system layer, where it decides
// something of its own: the install folder base, the per-user lock, file
// permissions, what counts as a process image, and starting programs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "platform_posix.hpp"

namespace odx::launcher {
namespace {

namespace fs = std::filesystem;

// Sets variables for one test and puts the old values back afterwards.
class ScopedEnv {
 public:
  void set(const char* name, const char* value) {
    // Only the first call for a name saves its value, so a loop that sets the same variable many
    // times still restores the one from before the test.
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      // Copied into a string, because the pointer from getenv may become invalid with the next
      // setenv. An absent variable is kept as nullopt, apart from an empty one.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // Running in the destructor, this also happens when an assertion ends the test early.
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class PosixPlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/odonix-posix-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(tmp, ec);
  }
  std::string tmp;
  PosixPlatform os{{}};
  ScopedEnv env;
};

TEST_F(PosixPlatformTest, InstallBaseIsLocalAppDataThenXdgDataHomeThenHome) {
  struct Case {
    // A null pointer means the variable is unset for that case, while "" sets it to an empty
    // value.
    const char *local, *xdg, *home, *expected;
  } cases[] = {
      {"/l", "/x", "/h", "/l"},
      {nullptr, "/x", "/h", "/x"},
      {"", "/x", "/h", "/x"},  // empty counts as absent
      {nullptr, nullptr, "/h", "/h/.local/share"},
  };
  for (const auto& c : cases) {
    env.set("LOCALAPPDATA", c.local);
    env.set("XDG_DATA_HOME", c.xdg);
    env.set("HOME", c.home);
    // The first two variables are used as they are; HOME alone gets "/.local/share" appended, so
    // "/h" becomes "/h/.local/share".
    EXPECT_EQ(os.app_data_base(), std::optional<std::string>(c.expected));
  }
}

TEST_F(PosixPlatformTest, InstanceLockIsHeldPerUserUntilReleased) {
  env.set("XDG_RUNTIME_DIR", tmp.c_str());
  // Both objects live in one process. Record locks from fcntl would not conflict there, so the
  // refusal below needs a lock tied to the open file, as flock gives.
  PosixPlatform first{{}}, second{{}};
  EXPECT_EQ(first.acquire_instance_lock("Odonix_Test_Lock"), InstanceLock::acquired);
  EXPECT_TRUE(fs::exists(tmp + "/Odonix_Test_Lock.lock"));
  EXPECT_EQ(second.acquire_instance_lock("Odonix_Test_Lock"), InstanceLock::already_held);
  // The name is part of the lock: a refusal for one name does not keep the same object from taking
  // another.
  EXPECT_EQ(second.acquire_instance_lock("Odonix_Other_Lock"), InstanceLock::acquired);
}

TEST_F(PosixPlatformTest, ServerProgramIsWrittenExecutableAndDataIsNot) {
  const std::string prog = tmp + "/odonix-server", page = tmp + "/index.html";
  ::close(::open(prog.c_str(), O_WRONLY | O_CREAT, 0644));  // an older copy without the permission
  // The program already exists with mode 0644, and open applies its mode just to files it creates,
  // so the permission has to be added to the existing file.
  for (auto [path, executable] : {std::pair{prog, true}, std::pair{page, false}}) {
    Handle f = os.create_write(path, executable);
    ASSERT_NE(f, kNoHandle);
    EXPECT_EQ(os.write(f, "abc", 3), 3);
    EXPECT_TRUE(os.flush(f));
    os.close(f);
    // Without any execute bit this check fails for root as well, so the data file is judged
    // correctly whoever runs the test.
    EXPECT_EQ(::access(path.c_str(), X_OK) == 0, executable) << path;
  }
  // A folder in the file's place cannot be written; the reason is kept.
  fs::create_directory(tmp + "/folder");
  EXPECT_EQ(os.create_write(tmp + "/folder", false), kNoHandle);
  EXPECT_EQ(os.last_error(), static_cast<std::uint32_t>(EISDIR));
}

TEST_F(PosixPlatformTest, ProcessListShowsImagesOfThisUsersProcesses) {
  std::vector<ProcessEntry> processes;
  ASSERT_TRUE(os.list_processes(processes));
  const std::string self = os.self_path();
  const std::string self_name = self.substr(self.rfind('/') + 1);
  // Without this flag a list that lacks the test's own process would pass, as the loop would check
  // nothing.
  bool found = false;
  for (const auto& p : processes) {
    if (p.pid != static_cast<std::uint64_t>(::getpid())) continue;
    found = true;
    EXPECT_EQ(p.name, self_name);
    Handle h = os.open_process(p.pid);
    ASSERT_NE(h, kNoHandle);
    EXPECT_EQ(os.process_image(h), std::optional<std::string>(self));
    // A timeout of 0 makes this a mere look at the state; false means the process has not ended.
    EXPECT_FALSE(os.wait_process(h, 0));  // still running
    os.close_process(h);
  }
  EXPECT_TRUE(found);
}

TEST_F(PosixPlatformTest, StartingAMissingProgramFailsWithItsReason) {
  EXPECT_FALSE(os.start_process(tmp + "/no-such-program", {}, tmp, true));
  EXPECT_EQ(os.last_error(), static_cast<std::uint32_t>(ENOENT));
  // The program exists this time, so ENOENT can come only from the missing working folder.
  EXPECT_FALSE(os.start_process("/bin/true", {}, tmp + "/no-such-folder", true));
  EXPECT_EQ(os.last_error(), static_cast<std::uint32_t>(ENOENT));
}

TEST_F(PosixPlatformTest, StartedProgramRunsInItsFolderWithTheEnvironment) {
  os.set_env("ODONIX_TEST_MARK", "from-launcher");
  const std::string script = tmp + "/probe.sh";
  {
    Handle f = os.create_write(script, true);
    // The mark shows the environment, pwd the working folder, and $1 the argument. An argument
    // split at its blank would leave just "arg" in the output.
    const std::string text = "#!/bin/sh\necho \"$ODONIX_TEST_MARK $(pwd) $1\" > " + tmp + "/seen.txt\n";
    os.write(f, text.data(), text.size());
    os.close(f);
  }
  ASSERT_TRUE(os.start_process(script, {"arg one"}, tmp, true));
  const std::string seen = tmp + "/seen.txt";
  // The shell creates the file empty before echo fills it, so existence alone is not enough. The
  // wait ends after about 5 seconds.
  for (int i = 0; i < 500 && (!fs::exists(seen) || fs::file_size(seen) == 0); ++i) os.sleep_ms(10);
  std::string text;
  {
    Handle f = os.open_read(seen);
    ASSERT_NE(f, kNoHandle);
    char buf[512];
    long long n = os.read(f, buf, sizeof buf);
    // A failed read returns a negative count; it becomes an empty text, which the comparison below
    // rejects.
    text.assign(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    os.close(f);
  }
  // canonical() resolves links in the temporary path, as the shell's pwd may report the physical
  // folder.
  EXPECT_EQ(text, "from-launcher " + fs::canonical(tmp).string() + " arg one\n");
  ::unsetenv("ODONIX_TEST_MARK");
}

TEST_F(PosixPlatformTest, WithoutADesktopNoBrowserIsTriedAndTheAddressIsPrinted) {
  env.set("DISPLAY", nullptr);
  env.set("WAYLAND_DISPLAY", nullptr);
  EXPECT_TRUE(os.browser_candidates().empty());
  ::testing::internal::CaptureStdout();
  os.open_default("http://127.0.0.1:8765/");
  // The whole captured output is compared, so any other text on stdout would fail the test as
  // well.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "MARVEK Odonix is running at http://127.0.0.1:8765/\n");
}

}  // namespace
}  // namespace odx::launcher
