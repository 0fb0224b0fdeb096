// zelk.exe as Windows starts it: arguments in UTF-16, the standard streams
// in binary mode, the credential file under %APPDATA%\zelk or
// ZELK_CLI_HOME with the owner-only access list.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "cli/internal/platform/text.h"
#include "cli/internal/platform/win32.h"
#include "tests/support/process.h"

namespace zelk {
namespace {

using testing::ProcessOptions;
using testing::RunProcess;
using testing::RunZelk;
using testing::TempDir;

bool exists(const std::string& path) { return std::filesystem::exists(platform::win32::Widen(path)); }

// Wine keeps no access lists on the Linux file system (it derives them from
// the mode bits): under Wine the lists cannot be read back.
void expectOwnerOnly(const std::string& path) {
  if (platform::win32::RunningUnderWine()) return;
  auto r = platform::win32::IsOwnerOnly(path);
  ASSERT_TRUE(r) << r.error().message;
  if (!*r) {
    auto text = platform::win32::SecurityText(path);
    ADD_FAILURE() << path << " is not owner-only: " << (text ? *text : text.error().message);
  }
}

TEST(WindowsProgramTest, ArgumentsArriveUnchangedWhateverTheirCharacters) {
  TempDir home;
  const std::vector<std::string> tricky = {
      "plain",       "two words",         "",          "\"",          "\\",          "trailing\\",
      "a\\\\\"b",    "\\\\server\\share", "tab\there", "caf\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x94\x91 key"};
  for (const std::string& arg : tricky) {
    auto r = RunZelk({arg}, home.path());
    EXPECT_EQ(r.status, 2) << arg;
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "zelk: unknown command " + platform::Quote(arg)) << arg;
  }
}

TEST(WindowsProgramTest, OutputIsTheProgramsBytesWithoutLineEndTranslation) {
  TempDir home;
  auto r = RunZelk({}, home.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
  // The root help's dash is UTF-8 on a pipe.
  EXPECT_NE(r.out.find("\xe2\x80\x94"), std::string::npos);
}

TEST(WindowsProgramTest, CredentialsLiveUnderAppDataWithTheOwnerOnlyList) {
  TempDir tmp;
  // APPDATA with a letter outside ASCII: read in UTF-16, used in UTF-8.
  const std::string appData = tmp.file("Roaming-J\xc3\xb6rg");
  ASSERT_TRUE(std::filesystem::create_directory(platform::win32::Widen(appData)));
  ProcessOptions opts;
  opts.env["APPDATA"] = appData;
  opts.env["ZELK_CLI_HOME"] = std::nullopt;
  auto r = RunProcess({"auth", "login", "--token", "t0k"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string dir = appData + "/zelk";
  EXPECT_TRUE(exists(dir + "/credentials.json"));
  expectOwnerOnly(dir);
  expectOwnerOnly(dir + "/credentials.json");
  r = RunProcess({"auth", "status"}, opts);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, 7), "default");

  // ZELK_CLI_HOME, when set and not empty, wins.
  opts.env["ZELK_CLI_HOME"] = tmp.file("home");
  r = RunProcess({"auth", "login", "--token", "t0k"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(exists(tmp.file("home/credentials.json")));
  expectOwnerOnly(tmp.file("home"));
  if (platform::win32::RunningUnderWine()) {
    GTEST_SKIP() << "the rest was checked; access lists cannot be read back under Wine, which keeps none on the "
                    "Linux file system";
  }
}

TEST(WindowsProgramTest, NoAppDataMeansNoStore) {
  for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ProcessOptions opts;
    opts.env["APPDATA"] = value;
    opts.env["ZELK_CLI_HOME"] = std::nullopt;
    auto r = RunProcess({"auth", "status"}, opts);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zelk auth: %AppData% is not defined\n");
  }
}

// zelk.exe started with an output stream that cannot be written (stdoutTo)
// and ZELK_CLI_HOME set to home.
testing::ProcessResult runWithOutput(testing::Stdout stdoutTo, const std::vector<std::string>& args,
                                     const std::string& home) {
  ProcessOptions opts;
  opts.env["ZELK_CLI_HOME"] = home;
  opts.stdoutTo = stdoutTo;
  return RunProcess(args, opts);
}

TEST(WindowsProgramTest, AResultThatCannotBeWrittenIsAFailureInThePosixWords) {
  TempDir home;
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"version"}, "zelk version"},
      {{"profiles"}, "zelk profiles list"},
      {{"auth", "login", "--name", "fresh", "--token", "t0k"}, "zelk auth login"},
      {{"help"}, "zelk"},
      {{"twins", "-h"}, "zelk twins"},
      {{"sts"}, "zelk sts"},
  };
  for (const auto& [args, path] : cases) {
    SCOPED_TRACE(path);
    // A pipe whose reader is gone.
    auto r = runWithOutput(testing::Stdout::kBrokenPipe, args, home.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, path + ": write output: broken pipe\n");
  }
  if (platform::win32::RunningUnderWine()) {
    GTEST_SKIP() << "the broken pipe was checked; a process started without an output stream gets a character "
                    "device of Wine's own, which takes every write, so that case can be checked on Windows only";
  }
  for (const auto& [args, path] : cases) {
    SCOPED_TRACE(path);
    // No output stream at all.
    auto r = runWithOutput(testing::Stdout::kAbsent, args, home.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, path + ": write output: bad file descriptor\n");
  }
}

}  // namespace
}  // namespace zelk
