// The built program when its surroundings fail: an output that cannot be
// written, inputs without end or larger than memory, a crypto library that
// cannot be loaded, and a crash that must not leave the secrets it held in a
// core file. Every failure ends in a status and one line that names the
// command; none ends in an abort.
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/test_server.h"

namespace zelk {
namespace {

using testing::ProcessOptions;
using testing::ProcessResult;
using testing::RecordedRequest;
using testing::Reply;
using testing::RunProcess;
using testing::TempDir;
using testing::TestServer;
using testing::WriteFileOrDie;

constexpr char kBearer[] = "ROBUST-bearer-61f0";
constexpr char kSecret[] = "ROBUST-secret-0d3b";

const std::string kStore = std::string(R"({"version": 1, "credentials": [
  {"name": "default", "kind": "human-interactive", "profile": "prod-intl",
   "created_at": "2026-01-01T00:00:00Z", "updated_at": "2026-01-01T00:00:00Z", "bearer_token": ")") +
                           kBearer + R"("},
  {"name": "svc", "kind": "service-user", "profile": "prod-intl",
   "created_at": "2026-01-01T00:00:00Z", "updated_at": "2026-01-01T00:00:00Z",
   "account_id": "acct-1", "access_key_id": "AKROBUST", "secret_access_key": ")" +
                           kSecret + R"(", "no_console_access": true}]})";

// The program with its output stream sent to a file, such as /dev/full.
ProcessResult runTo(const std::string& stdoutFile, const std::vector<std::string>& args, const std::string& home) {
  ProcessOptions opts;
  opts.env["ZELK_CLI_HOME"] = home;
  opts.stdoutFile = stdoutFile;
  return RunProcess(args, opts);
}

// The program run by the shell, so that the shell can set the stage first
// (close a stream, lower a limit, feed a pipe).
ProcessResult runInShell(const std::string& script, const std::vector<std::string>& args,
                         const std::map<std::string, std::optional<std::string>>& env = {}) {
  ProcessOptions opts;
  opts.binary = "/bin/sh";
  opts.env = env;
  std::vector<std::string> all = {"-c", script, ZELK_BINARY_PATH};
  all.insert(all.end(), args.begin(), args.end());
  return RunProcess(all, opts);
}

bool oneLine(const std::string& s) { return !s.empty() && s.find('\n') == s.size() - 1; }

TEST(Robustness, AResultThatCannotBeWrittenIsAFailure) {
  TempDir home;
  WriteFileOrDie(home.file("credentials.json"), kStore);
  TestServer server([](const RecordedRequest& r) {
    if (r.path == "/twins/v1/t1") return Reply{200, {}, R"({"b":[],"a":{"y":2,"x":1}})"};
    return Reply{204, {}, ""};
  });
  const std::string base = "--api-base-url=" + server.Url();
  struct Case {
    std::vector<std::string> args;
    std::string path;  // the command path of the message
  } cases[] = {
      {{"version"}, "zelk version"},
      {{"profiles"}, "zelk profiles list"},
      {{"profiles", "show", "local"}, "zelk profiles show"},
      {{"auth", "modes"}, "zelk auth modes"},
      {{"auth", "status"}, "zelk auth status"},
      {{"auth", "status", "--name", "svc"}, "zelk auth status"},
      {{"auth", "logout", "--name", "absent"}, "zelk auth logout"},
      {{"auth", "login", "--name", "fresh", "--token", kBearer}, "zelk auth login"},
      {{"configure", "--name", "c", "--account-id", "a", "--access-key-id", "k", "--secret-access-key", kSecret},
       "zelk configure"},
      {{"twins", "get", "--thing", "t1", "--auth", "svc", base}, "zelk twins get"},
      {{"org", "delete", "--org", "o1", base}, "zelk org delete"},  // the ok line
      {{"licenses", "requests-create", "--body", "{}", "--auth", "svc", base}, "zelk entitlements requests-create"},
      // Help asked for is a result like any other: the root help, a group's
      // (reached by an alias too), the identity group's and a resource's,
      // and the foundation commands'.
      {{}, "zelk"},
      {{"help"}, "zelk"},
      {{"-h"}, "zelk"},
      {{"--help", "--json"}, "zelk"},
      {{"org"}, "zelk org"},
      {{"licenses", "help"}, "zelk entitlements"},
      {{"twins", "--help"}, "zelk twins"},
      {{"identity", "-h"}, "zelk identity"},
      {{"id", "credential", "help"}, "zelk identity credential"},
      {{"configure", "--help"}, "zelk configure"},
      {{"auth"}, "zelk auth"},
      {{"auth", "-h"}, "zelk auth"},
      {{"sts"}, "zelk sts"},
      {{"sts", "help"}, "zelk sts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto full = runTo("/dev/full", c.args, home.path());
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, c.path + ": write output: no space left on device\n");

    ProcessResult closed =
        runInShell("exec \"$0\" \"$@\" >&-", c.args, {{"ZELK_CLI_HOME", home.path()}});
    EXPECT_EQ(closed.status, 1);
    EXPECT_EQ(closed.err, c.path + ": write output: bad file descriptor\n");
    EXPECT_EQ((full.err + closed.err).find(kSecret), std::string::npos);
    EXPECT_EQ((full.err + closed.err).find(kBearer), std::string::npos);
  }

  // JSON results fail as the JSON writer does: status 1 and no message.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"version", "--json"}, {"profiles", "--json"}, {"auth", "status", "--json"}, {"auth", "modes", "--json"}}) {
    auto r = runTo("/dev/full", args, home.path());
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.err, "") << args[0];
  }
  // Help that follows a usage error goes to the error stream: its status
  // stays that of the usage error, whatever the output stream.
  struct Usage {
    std::vector<std::string> args;
    std::string firstLine;
  } usage[] = {
      {{"no-such-command"}, "zelk: unknown command \"no-such-command\""},
      {{"org", "no-such-verb"}, "zelk org: unknown subcommand \"no-such-verb\""},
      {{"identity", "no-such-resource"}, "zelk identity: unknown resource \"no-such-resource\""},
      {{"twins", "get", "-h"}, "Usage of zelk twins get:"},
  };
  for (const auto& u : usage) {
    auto r = runTo("/dev/full", u.args, home.path());
    EXPECT_EQ(r.status, 2) << u.firstLine;
    EXPECT_TRUE(r.err.starts_with(u.firstLine + "\n")) << r.err;
  }
}

TEST(Robustness, EndlessAndOversizedInputsAreRefused) {
  TempDir home;
  WriteFileOrDie(home.file("credentials.json"), kStore);
  TestServer server;
  const std::string base = "--api-base-url=" + server.Url();

  // A request body: 64 MiB at most, from a file or from the standard input.
  auto r = testing::RunZelk({"licenses", "requests-create", "--body-file", "/dev/zero", "--auth", "svc", base},
                            home.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "zelk entitlements requests-create: read /dev/zero: larger than the 64 MiB limit\n");

  r = runInShell("head -c 67108865 /dev/zero | \"$0\" \"$@\"",
                 {"twins", "desired", "--thing", "t1", "--body-file", "-", base}, {{"ZELK_CLI_HOME", home.path()}});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "zelk twins desired: read /dev/stdin: larger than the 64 MiB limit\n");

  EXPECT_EQ(server.RequestCount(), 0u);

  // A subject token file: 64 KiB at most; the file is read before any request.
  r = testing::RunZelk({"sts", "exchange-token", "--subject-token-file", "/dev/zero", "--audience", "a"},
                       home.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zelk sts exchange-token: read /dev/zero: larger than the 64 KiB limit\n");
}

TEST(Robustness, RunningOutOfMemoryEndsInOneLineNotAnAbort) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#endif
#endif
  TempDir home;
  WriteFileOrDie(home.file("credentials.json"), kStore);
  // Address space for the program but not for a body read up to its limit.
  auto r = runInShell("ulimit -v 80000 && exec \"$0\" \"$@\"",
                      {"twins", "desired", "--thing", "t1", "--body-file", "/dev/zero", "--api-base-url", "http://127.0.0.1:9"},
                      {{"ZELK_CLI_HOME", home.path()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "zelk: out of memory\n");
}

TEST(Robustness, ACryptoLibraryThatCannotBeLoadedIsTheCommandsFailure) {
  TempDir home;
  WriteFileOrDie(home.file("credentials.json"), kStore);
  // A file of the library's name that the loader finds first and cannot load.
  std::filesystem::create_directory(home.file("lib"));
  WriteFileOrDie(home.file("lib/libcrypto.so.3"), "");
  TestServer server;
  const std::string base = "--api-base-url=" + server.Url();
  struct Case {
    std::vector<std::string> args;
    std::string path;
  } cases[] = {
      {{"twins", "get", "--thing", "t1", "--auth", "svc", base}, "zelk twins get"},
      {{"licenses", "requests-create", "--body", "{}", "--auth", "svc", base}, "zelk entitlements requests-create"},
  };
  for (const auto& c : cases) {
    ProcessOptions opts;
    opts.env["ZELK_CLI_HOME"] = home.path();
    opts.env["LD_LIBRARY_PATH"] = home.file("lib");
    auto r = RunProcess(c.args, opts);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(c.path + ": cannot load libcrypto.so.3: ")) << r.err;
    EXPECT_TRUE(oneLine(r.err)) << r.err;
  }
  EXPECT_EQ(server.RequestCount(), 0u) << "an unsigned request went out";
}

// More bytes than a pipe holds (64 KiB by default, at most 1 MiB unless
// raised by a privileged process), fewer than a body may have.
constexpr size_t kMoreThanAPipeHolds = (1 << 20) + 1;

// The limits of a running program, as /proc shows them.
std::string coreLimitOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("Max core file size")) return line;
  }
  return "";
}

TEST(Robustness, CoreDumpsAreSwitchedOffAtStartUp) {
  TempDir home;
  // Start the program with core dumps allowed, or the test proves nothing.
  struct rlimit before;
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &before), 0);
  struct rlimit allowed = {RLIM_INFINITY, RLIM_INFINITY};
  if (::setrlimit(RLIMIT_CORE, &allowed) != 0) {
    allowed = {before.rlim_max, before.rlim_max};
    if (before.rlim_max == 0 || ::setrlimit(RLIMIT_CORE, &allowed) != 0) {
      GTEST_SKIP() << "core dumps cannot be allowed here";
    }
  }
  // A program that reads its body from its standard input, and waits there
  // for the end of it long enough to be looked at.
  ProcessOptions opts;
  opts.binary = ZELK_BINARY_PATH;
  opts.env["ZELK_CLI_HOME"] = home.path();
  std::optional<testing::Child> zelk;
  try {
    zelk.emplace(std::vector<std::string>{"twins", "desired", "--thing", "t1", "--body-file", "-", "--api-base-url",
                                          "http://127.0.0.1:9"},
                 opts);
  } catch (const std::exception& e) {
    ::setrlimit(RLIMIT_CORE, &before);
    FAIL() << e.what();
  }
  ::setrlimit(RLIMIT_CORE, &before);
  const pid_t pid = static_cast<pid_t>(zelk->Pid());

  // More than a pipe holds: the write ends only once the program has read
  // from its input, that is once its start-up is behind it. The input stays
  // open, so the program is still there, reading, when it is looked at.
  ASSERT_TRUE(zelk->Write(std::string(kMoreThanAPipeHolds, 'x'))) << "the program did not read its input\n"
                                                                   << zelk->Wait().err;
  const std::string line = coreLimitOf(pid);
  zelk->Wait();
  std::istringstream fields(line.substr(std::string("Max core file size").size()));
  std::string soft, hard;
  fields >> soft >> hard;
  EXPECT_EQ(soft, "0") << line;
  EXPECT_EQ(hard, "0") << line;
}

}  // namespace
}  // namespace zelk
