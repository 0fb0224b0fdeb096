// The program itself, run as a child: its help, usage errors, a refused
// data file, a busy port, start-up and stop, and a restart on the same data.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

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

// zelk-gateway started in the background.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args) : child_(args, options()) {}

  // The port of the "listening on" line, or 0 when the program ended first.
  int WaitForPort() {
    const std::regex listening(R"(listening on http://127\.0\.0\.1:(\d+))");
    std::smatch m;
    std::string log;
    if (!child_.WaitForOutput([&](const std::string&, const std::string& err) {
          log = err;
          return std::regex_search(log, m, listening);
        })) {
      return 0;
    }
    return std::stoi(m[1]);
  }
  // SIGTERM, then the exit status.
  int Stop() {
    child_.Signal(SIGTERM);
    return child_.Wait().status;
  }
  std::string Log() const { return child_.Err(); }

 private:
  static ProcessOptions options() {
    ProcessOptions opts;
    opts.binary = ZELK_GATEWAY_BINARY_PATH;
    opts.deadline = std::chrono::minutes(5);
    return opts;
  }
  zelk::testing::Child child_;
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

}  // namespace
}  // namespace zelk::gateway
