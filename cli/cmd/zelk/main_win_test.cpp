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

// zelk.exe started with `output` as its standard output (nullptr: without
// one) and ZELK_CLI_HOME set to home; its status and its error stream.
std::pair<int, std::string> runWithOutput(HANDLE output, const std::vector<std::string>& args,
                                          const std::string& home) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE errRead = nullptr, errWrite = nullptr;
  if (!::CreatePipe(&errRead, &errWrite, &sa, 0)) return {-1, "CreatePipe failed"};
  ::SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
  std::wstring cmd = testing::QuoteArgument(platform::win32::Widen(ZELK_BINARY_PATH));
  for (const std::string& a : args) cmd += L" " + testing::QuoteArgument(platform::win32::Widen(a));
  const auto saved = platform::win32::GetEnv("ZELK_CLI_HOME");
  ::SetEnvironmentVariableW(L"ZELK_CLI_HOME", platform::win32::Widen(home).c_str());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nullptr;
  si.hStdOutput = output;
  si.hStdError = errWrite;
  PROCESS_INFORMATION pi{};
  const bool started = ::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                        nullptr, &si, &pi);
  ::SetEnvironmentVariableW(L"ZELK_CLI_HOME", saved ? platform::win32::Widen(*saved).c_str() : nullptr);
  ::CloseHandle(errWrite);
  if (!started) {
    ::CloseHandle(errRead);
    return {-1, "cannot start zelk.exe"};
  }
  std::string err;
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(errRead, buf, sizeof buf, &n, nullptr) && n > 0) err.append(buf, n);
  ::CloseHandle(errRead);
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD status = 0;
  ::GetExitCodeProcess(pi.hProcess, &status);
  ::CloseHandle(pi.hProcess);
  ::CloseHandle(pi.hThread);
  return {static_cast<int>(status), err};
}

TEST(WindowsProgramTest, AResultThatCannotBeWrittenIsAFailureInThePosixWords) {
  TempDir home;
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"version"}, "zelk version"},
      {{"profiles"}, "zelk profiles list"},
      {{"auth", "login", "--name", "fresh", "--token", "t0k"}, "zelk auth login"},
  };
  for (const auto& [args, path] : cases) {
    SCOPED_TRACE(path);
    // A pipe whose reader is gone.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE read = nullptr, write = nullptr;
    ASSERT_TRUE(::CreatePipe(&read, &write, &sa, 0));
    ::CloseHandle(read);
    auto [status, err] = runWithOutput(write, args, home.path());
    ::CloseHandle(write);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err, path + ": write output: broken pipe\n");
  }
  if (platform::win32::RunningUnderWine()) {
    GTEST_SKIP() << "the broken pipe was checked; a process started without an output stream gets a character "
                    "device of Wine's own, which takes every write, so that case can be checked on Windows only";
  }
  for (const auto& [args, path] : cases) {
    SCOPED_TRACE(path);
    // No output stream at all.
    auto [status, err] = runWithOutput(nullptr, args, home.path());
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err, path + ": write output: bad file descriptor\n");
  }
}

}  // namespace
}  // namespace zelk
