// The program itself, run as a child: its help, usage errors, a refused
// data file, a busy port, start-up and stop, and a restart on the same data.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include "gateway/openapi.h"
#include "gateway/testing.h"
#include "tests/support/process.h"

namespace zelk::gateway {
namespace {

using namespace zelk::gateway::testing;
using zelk::testing::ProcessOptions;
using zelk::testing::ProcessResult;
using zelk::testing::ReadFileOrDie;
using zelk::testing::RunProcess;
using zelk::testing::TempDir;
using zelk::testing::WriteFileOrDie;

ProcessResult runGateway(const std::vector<std::string>& args) {
  ProcessOptions opts;
  opts.binary = ZELK_GATEWAY_BINARY_PATH;
  return RunProcess(args, opts);
}

// zelk-gateway started in the background, its error stream in a file.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    log_ = dir_.file("stderr.log");
    args_ = std::move(args);
    args_.insert(args_.begin(), ZELK_GATEWAY_BINARY_PATH);
    // Everything the child needs is made before fork: the test process has
    // threads of its own.
    std::vector<char*> argv;
    for (auto& a : args_) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fd, 2);
      dup2(null, 0);
      dup2(null, 1);
      execv(argv[0], argv.data());
      _exit(127);
    }
    ::close(fd);
    ::close(null);
  }
  ~Child() {
    if (pid_ > 0) Stop();
  }

  // The port of the "listening on" line, or 0 when the program ended first.
  int WaitForPort() {
    const std::regex listening(R"(listening on http://127\.0\.0\.1:(\d+))");
    for (int i = 0; i < 1000; ++i) {
      std::smatch m;
      std::string text = Log();
      if (std::regex_search(text, m, listening)) return std::stoi(m[1]);
      if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -1;
        return 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
  }
  // SIGKILL: no chance to close anything.
  void Kill() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
      pid_ = -1;
    }
  }
  // SIGTERM, then the exit status.
  int Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, &status_, 0);
      pid_ = -1;
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  }
  std::string Log() const { return ReadFileOrDie(log_); }
  pid_t pid() const { return pid_; }

 private:
  TempDir dir_;
  std::vector<std::string> args_;
  std::string log_;
  pid_t pid_ = -1;
  int status_ = 0;
};

TEST(GatewayProgram, HelpAndVersion) {
  ProcessResult help = runGateway({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("zelk-gateway: ")) << help.out;
  EXPECT_NE(help.out.find("--listen HOST:PORT"), std::string::npos);
  EXPECT_EQ(help.err, "");
  ProcessResult version = runGateway({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(std::regex_match(version.out, std::regex("zelk-gateway v\\S+ \\(\\S+\\)\n"))) << version.out;
}

TEST(GatewayProgram, UsageErrorsAreStatus2AndOneLine) {
  ProcessResult r = runGateway({"--listen", "nowhere"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "zelk-gateway: --listen wants HOST:PORT, e.g. 127.0.0.1:8080 (no port)\n");
  EXPECT_EQ(r.out, "");
}

TEST(GatewayProgram, ADamagedDataFileIsRefusedAndKept) {
  TempDir dir;
  std::string data = dir.file("gw.db");
  std::string junk = "this is no database, but it is someone's file\n";
  WriteFileOrDie(data, junk);
  ProcessResult r = runGateway({"--listen", "127.0.0.1:0", "--data", data});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zelk-gateway: data file " + data +
                       " is not a zelk-gateway data file (file is not a database); it was left untouched\n");
  EXPECT_EQ(ReadFileOrDie(data), junk);
}

TEST(GatewayProgram, ABusyPortIsOneLineAndStatus1) {
  RunningGateway busy;
  ProcessResult r = runGateway({"--listen", "127.0.0.1:" + std::to_string(busy.port())});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zelk-gateway: cannot listen on 127.0.0.1:" + std::to_string(busy.port()) +
                       ": the address is already in use (is another server running there?); pass --listen "
                       "127.0.0.1:0 for any free port\n");
}

TEST(GatewayProgram, ServesLogsAndStopsOnSigterm) {
  Child gw({"--listen", "127.0.0.1:0", "--token", kToken});
  int port = gw.WaitForPort();
  ASSERT_NE(port, 0) << gw.Log();
  EXPECT_EQ(Call(port, "POST", "/organizations/v1", "{}").status, 201);
  EXPECT_EQ(Call(port, "GET", "/organizations/v1", "", Bearer("wrong")).status, 401);
  EXPECT_EQ(gw.Stop(), 0);
  std::string log = gw.Log();
  EXPECT_NE(log.find("zelk-gateway: listening on http://127.0.0.1:" + std::to_string(port) + ", state in memory\n"),
            std::string::npos)
      << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\nzelk-gateway: POST /organizations/v1 201 \d+\.\d\dms\n)")))
      << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\nzelk-gateway: GET /organizations/v1 401 )"))) << log;
  EXPECT_TRUE(log.ends_with("zelk-gateway: stopped\n")) << log;
  EXPECT_EQ(log.find(kToken), std::string::npos);
  EXPECT_EQ(log.find("no --token"), std::string::npos);
}

TEST(GatewayProgram, QuietStillSaysWhereItListens) {
  Child gw({"--listen", "127.0.0.1:0", "--quiet"});
  int port = gw.WaitForPort();
  ASSERT_NE(port, 0) << gw.Log();
  EXPECT_EQ(Call(port, "GET", "/organizations/v1").status, 401);
  EXPECT_EQ(gw.Stop(), 0);
  std::string log = gw.Log();
  EXPECT_EQ(log.find("GET /organizations/v1"), std::string::npos) << log;
  EXPECT_NE(log.find("no --token, --access-key or trusted subject token given"), std::string::npos) << log;
}

TEST(GatewayProgram, TheDataFileSurvivesARestartOfTheProgram) {
  TempDir dir;
  std::string data = dir.file("gw.db");
  std::string id;
  {
    Child gw({"--listen", "127.0.0.1:0", "--token", kToken, "--data", data});
    int port = gw.WaitForPort();
    ASSERT_NE(port, 0) << gw.Log();
    id = Member(Call(port, "POST", "/organizations/v1", R"({"name":"durable"})").Json(), "id");
    EXPECT_NE(gw.Log().find("state in " + data), std::string::npos);
    EXPECT_EQ(gw.Stop(), 0);
  }
  Child gw({"--listen", "127.0.0.1:0", "--token", kToken, "--data", data});
  int port = gw.WaitForPort();
  ASSERT_NE(port, 0) << gw.Log();
  HttpReply got = Call(port, "GET", "/organizations/v1/" + id);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(Member(got.Json(), "name"), "durable");
}

// Secrets read from a file stay off the command line, where every user
// of the machine could read them.
TEST(GatewayProgram, ATokenFileKeepsTheTokenOutOfTheProcessList) {
  TempDir dir;
  std::string tokens = dir.file("tokens");
  WriteFileOrDie(tokens, std::string("# the CI's token\r\n") + kToken + "\r\n");
  ::chmod(tokens.c_str(), 0600);
  Child gw({"--listen", "127.0.0.1:0", "--token-file", tokens});
  int port = gw.WaitForPort();
  ASSERT_NE(port, 0) << gw.Log();
  EXPECT_EQ(Call(port, "POST", "/organizations/v1", "{}").status, 201);
  EXPECT_EQ(Call(port, "GET", "/organizations/v1", "", Bearer("tok-other")).status, 401);
  // What ps shows: the arguments, NUL-separated.
  std::string cmdline = ReadFileOrDie("/proc/" + std::to_string(gw.pid()) + "/cmdline");
  EXPECT_NE(cmdline.find(tokens), std::string::npos);
  EXPECT_EQ(cmdline.find(kToken), std::string::npos);
  EXPECT_EQ(gw.Stop(), 0);
  std::string log = gw.Log();
  EXPECT_EQ(log.find("warning"), std::string::npos) << log;
  EXPECT_EQ(log.find("no --token"), std::string::npos) << log;
  EXPECT_EQ(log.find(kToken), std::string::npos) << log;
}

TEST(GatewayProgram, SecretFilesAndVariablesAtStart) {
  TempDir dir;
  std::string open = dir.file("open-tokens"), keys = dir.file("keys");
  WriteFileOrDie(open, std::string(kToken) + "\n");
  ::chmod(open.c_str(), 0644);
  WriteFileOrDie(keys, "AK1:fine\nhidden-secret-without-colon\n");
  ::chmod(keys.c_str(), 0600);

  // A file others may read is used, with a warning.
  Child gw({"--listen", "127.0.0.1:0", "--token-file", open, "--quiet"});
  int port = gw.WaitForPort();
  ASSERT_NE(port, 0) << gw.Log();
  EXPECT_EQ(Call(port, "GET", "/organizations/v1").status, 200);
  EXPECT_EQ(gw.Stop(), 0);
  EXPECT_NE(gw.Log().find("zelk-gateway: warning: --token-file " + open +
                          " is readable by other users (mode 0644); chmod 600 it to keep its secrets\n"),
            std::string::npos)
      << gw.Log();

  // Refusals are usage errors: one line, the file named, the secret not.
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string err;
  };
  const Case cases[] = {
      {{"--token-file", dir.file("missing")}, {}, "--token-file: open " + dir.file("missing") + ": no such file or directory"},
      {{"--access-key-file", keys}, {}, "--access-key-file " + keys + ": line 2 wants ID:SECRET, both non-empty"},
      {{}, {{"ZELK_GATEWAY_ACCESS_KEYS", "hidden-secret"}}, "ZELK_GATEWAY_ACCESS_KEYS: entry 1 wants ID:SECRET, both non-empty"},
  };
  for (const Case& c : cases) {
    ProcessOptions opts;
    opts.binary = ZELK_GATEWAY_BINARY_PATH;
    opts.env = c.env;
    std::vector<std::string> args = {"--listen", "127.0.0.1:0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessResult r = RunProcess(args, opts);
    EXPECT_EQ(r.status, 2) << c.err;
    EXPECT_EQ(r.err, "zelk-gateway: " + c.err + "\n");
    EXPECT_EQ(r.err.find("hidden"), std::string::npos);
  }
}

TEST(GatewayProgram, OpenApiPrintsTheDocumentItServes) {
  ProcessResult r = runGateway({"--openapi"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, OpenApiDocument(RouteTable::FromCatalog()));
  EXPECT_EQ(runGateway({"--openapi"}).out, r.out);
}

// What was answered was written: a gateway killed without warning (while
// readers hold connections of their own) loses no record it confirmed.
TEST(GatewayProgram, ConfirmedWritesSurviveSigkill) {
  TempDir dir;
  std::string data = dir.file("gw.db");
  std::vector<std::string> ids;
  {
    Child gw({"--listen", "127.0.0.1:0", "--token", kToken, "--data", data});
    int port = gw.WaitForPort();
    ASSERT_NE(port, 0) << gw.Log();
    for (int i = 0; i < 20; ++i) {
      HttpReply made = Call(port, "POST", "/organizations/v1", "{\"n\":" + std::to_string(i) + "}");
      ASSERT_EQ(made.status, 201) << made.body;
      ids.push_back(Member(made.Json(), "id"));
      EXPECT_EQ(Call(port, "GET", "/organizations/v1/" + ids.back()).status, 200);
    }
    gw.Kill();
  }
  Child gw({"--listen", "127.0.0.1:0", "--token", kToken, "--data", data});
  int port = gw.WaitForPort();
  ASSERT_NE(port, 0) << gw.Log();
  HttpReply list = Call(port, "GET", "/organizations/v1");
  ASSERT_EQ(list.status, 200);
  boost::json::array all = list.Json().at("items").as_array();
  ASSERT_EQ(all.size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(Member(all[i], "id"), ids[i]);
}

}  // namespace
}  // namespace zelk::gateway
