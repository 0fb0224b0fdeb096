// The program itself, run as a child: its help, usage errors, a refused
// data file, a busy port, start-up and stop (also while clients hang on),
// a restart on the same data, and its peak memory under attack.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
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

// zelk-gateway started in the background; with softNofile, under that
// soft limit of descriptors (set by a shell that then becomes the program).
class Child {
 public:
  explicit Child(const std::vector<std::string>& args, rlim_t softNofile = 0)
      : child_(withLimit(args, softNofile), options(softNofile)) {}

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
  // SIGKILL: no chance to close anything.
  void Kill() {
    child_.Kill();
    child_.Wait();
  }
  // SIGTERM, then the exit status.
  int Stop() {
    child_.Signal(SIGTERM);
    return child_.Wait().status;
  }
  void Signal(int sig) { child_.Signal(sig); }
  // The exit status once the program has ended, waiting at most `within`;
  // nothing when it still runs then.
  std::optional<int> WaitForExit(std::chrono::milliseconds within) {
    if (!child_.WaitForEnd(within)) return std::nullopt;
    return child_.Wait().status;
  }
  // The program's soft limit of descriptors (0 when unknown).
  rlim_t SoftNofile() const {
    std::ifstream limits("/proc/" + std::to_string(pid()) + "/limits");
    std::string line;
    while (std::getline(limits, line)) {
      if (line.starts_with("Max open files")) return std::stoull(line.substr(std::string("Max open files").size()));
    }
    return 0;
  }
  // The largest resident memory the program has had so far, in KiB.
  long PeakKiB() const {
    std::ifstream status("/proc/" + std::to_string(pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    }
    return -1;
  }
  std::string Log() const { return child_.Err(); }
  long pid() const { return child_.Pid(); }

 private:
  static std::vector<std::string> withLimit(const std::vector<std::string>& args, rlim_t softNofile) {
    if (softNofile == 0) return args;
    std::vector<std::string> shell = {"-c", "ulimit -Sn " + std::to_string(softNofile) + " && exec \"$0\" \"$@\"",
                                      ZELK_GATEWAY_BINARY_PATH};
    shell.insert(shell.end(), args.begin(), args.end());
    return shell;
  }
  static ProcessOptions options(rlim_t softNofile) {
    ProcessOptions opts;
    opts.binary = softNofile == 0 ? ZELK_GATEWAY_BINARY_PATH : "/bin/sh";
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
  EXPECT_EQ(r.out, OpenApiDocument(RouteTable::FromCatalog(), ScopeServices{}));
  EXPECT_EQ(runGateway({"--openapi"}).out, r.out);
  // The scope services are those of the program's environment.
  ProcessOptions opts;
  opts.binary = ZELK_GATEWAY_BINARY_PATH;
  opts.env["ZELK_TARNEL_SCOPE"] = "market-x";
  ScopeServices scopes;
  scopes.Set("ZELK_TARNEL_SCOPE", "market-x");
  const std::string scoped = RunProcess({"--openapi"}, opts).out;
  EXPECT_EQ(scoped, OpenApiDocument(RouteTable::FromCatalog(), scopes));
  EXPECT_NE(scoped, r.out);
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

// Records loaded from a seed at start, the state written out in the same
// format, and a refused seed: one line naming the path, status 1.
TEST(GatewayProgram, SeedAndExport) {
  TempDir dir;
  std::string data = dir.file("gw.db"), seed = dir.file("seed.json");
  WriteFileOrDie(seed, R"({"/organizations/v1/basic": {"name": "basic"}})");
  {
    Child gw({"--listen", "127.0.0.1:0", "--token", kToken, "--data", data, "--seed", seed});
    int port = gw.WaitForPort();
    ASSERT_NE(port, 0) << gw.Log();
    EXPECT_EQ(Member(Call(port, "GET", "/organizations/v1/basic").Json(), "name"), "basic");
    EXPECT_EQ(Call(port, "PUT", "/organizations/v1/basic", R"({"name":"changed"})").status, 200);
    EXPECT_EQ(gw.Stop(), 0);
    EXPECT_NE(gw.Log().find("zelk-gateway: seed " + seed + ": 1 records loaded, 0 left as they were\n"),
              std::string::npos)
        << gw.Log();
  }
  // The data file's state (the seed does not overwrite the changed record).
  ProcessResult exported = runGateway({"--export", "--data", data, "--seed", seed});
  EXPECT_EQ(exported.status, 0) << exported.err;
  EXPECT_EQ(exported.err, "");
  EXPECT_TRUE(exported.out.starts_with("{\n  \"/organizations/v1/basic\": {\"id\":\"basic\",\"name\":\"changed\","))
      << exported.out;
  EXPECT_EQ(runGateway({"--export", "--data", data}).out, exported.out);
  // Seeded into a gateway without a data file, it exports the same.
  WriteFileOrDie(seed, exported.out);
  EXPECT_EQ(runGateway({"--export", "--seed", seed}).out, exported.out);

  ProcessResult missing = runGateway({"--export", "--data", dir.file("none.db")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "zelk-gateway: data file " + dir.file("none.db") + " does not exist: there is nothing to export\n");
  WriteFileOrDie(seed, R"({"/nowhere/v1/x": {"secret": "s3cret"}})");
  ProcessResult refused = runGateway({"--listen", "127.0.0.1:0", "--seed", seed});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "zelk-gateway: seed file " + seed + ": no operation keeps a record at \"/nowhere/v1/x\"\n");
}

// Every connection is a descriptor: the program raises its soft limit to
// the hard one at start.
TEST(GatewayProgram, RaisesItsDescriptorLimitToTheHardOne) {
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  if (mine.rlim_max == RLIM_INFINITY || mine.rlim_max <= 256) GTEST_SKIP() << "no hard limit above 256 here";
  Child gw({"--listen", "127.0.0.1:0", "--quiet"}, 256);
  ASSERT_NE(gw.WaitForPort(), 0) << gw.Log();
  EXPECT_EQ(gw.SoftNofile(), mine.rlim_max);
}

// SIGTERM closes the clients still sending, however slowly, and the
// program ends at once with status 0; answers in the making would get two
// seconds.
TEST(GatewayProgram, SigtermWhileClientsSendSlowlyEndsTheProgram) {
  Child gw({"--listen", "127.0.0.1:0", "--token", kToken});
  int port = gw.WaitForPort();
  ASSERT_NE(port, 0) << gw.Log();
  RawClient inHead(port);
  inHead.Send("POST /organizations/v1 HTTP/1.1\r\nHost: h\r\nContent-Len");
  RawClient inBody(port);
  inBody.Send("POST /organizations/v1 HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\n{\"a\":");
  RawClient idle(port);
  // Served after them: they were taken in.
  EXPECT_EQ(Call(port, "GET", "/organizations/v1").status, 200);
  gw.Signal(SIGTERM);
  std::optional<int> status = gw.WaitForExit(std::chrono::seconds(5));
  ASSERT_TRUE(status.has_value()) << "still running 5 s after SIGTERM\n" << gw.Log();
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(gw.Log().ends_with("zelk-gateway: stopped\n")) << gw.Log();
  EXPECT_EQ(inHead.ReadToEnd(), "");
  EXPECT_EQ(inBody.ReadToEnd(), "");
}

// The program's peak resident memory under each attack stays near what it
// needs at rest: bounded by the limits (a 16 MiB body, a 64 KiB head), not
// by what the client sends. The figures are printed for the record. An
// instrumented build (sanitizers) keeps freed blocks in quarantine, so there
// the bound is not checked.
TEST(GatewayProgram, PeakMemoryUnderAttackIsBoundedByTheLimits) {
  struct Attack {
    const char* what;
    std::string head;
    std::string repeat;  // sent again and again after the head, up to `total` bytes
    size_t total;
    int status;
  };
  const std::string auth = "Authorization: Bearer " + std::string(kToken) + "\r\n";
  const size_t mib = 1024 * 1024;
  const std::vector<Attack> attacks = {
      {"a 100 MB chunked body",
       "POST /organizations/v1 HTTP/1.1\r\nHost: h\r\n" + auth + "Transfer-Encoding: chunked\r\n\r\n",
       "10000\r\n" + std::string(0x10000, '{') + "\r\n", 100 * mib, 413},
      {"a 300 MB body without credentials",
       "POST /organizations/v1 HTTP/1.1\r\nHost: h\r\nContent-Length: 314572800\r\n\r\n", std::string(mib, 'x'),
       300 * mib, 413},
      {"a 400 KB gzip body",
       "POST /organizations/v1 HTTP/1.1\r\nHost: h\r\n" + auth +
           "Content-Type: application/json\r\nContent-Encoding: gzip\r\nContent-Length: 409600\r\n\r\n",
       std::string(4096, '\x1f'), 400 * 1024, 415},
      {"50,000 header lines (200 MB)", "GET /organizations/v1 HTTP/1.1\r\nHost: h\r\n",
       "X-Flood: " + std::string(4000, 'v') + "\r\n", 50000 * 4011, 431},
      {"a 16 MiB body that is no JSON (the largest one read)",
       "POST /organizations/v1 HTTP/1.1\r\nHost: h\r\n" + auth +
           "Content-Type: application/json\r\nContent-Length: 16777216\r\n\r\n",
       std::string(mib, 'x'), 16 * mib, 400},
  };
  for (const Attack& a : attacks) {
    Child gw({"--listen", "127.0.0.1:0", "--token", kToken, "--quiet"});
    int port = gw.WaitForPort();
    ASSERT_NE(port, 0) << gw.Log();
    ASSERT_EQ(Call(port, "POST", "/organizations/v1", R"({"name":"at rest"})").status, 201);
    long rest = gw.PeakKiB();
    RawClient client(port);
    std::thread sender([&] {
      if (!client.Send(a.head)) return;
      for (size_t sent = 0; sent < a.total && client.Send(a.repeat); sent += a.repeat.size()) {
      }
      client.ShutdownWrite();
    });
    std::string raw = client.ReadUntil("\r\n\r\n");
    sender.join();
    EXPECT_EQ(RawStatus(raw), a.status) << a.what << "\n" << raw;
    // The gateway still serves.
    EXPECT_EQ(Call(port, "GET", "/organizations/v1").status, 200) << a.what;
    long peak = gw.PeakKiB();
    std::cout << "[ MEMORY   ] " << a.what << ": peak " << peak / 1024 << " MiB (" << rest / 1024 << " MiB at rest)"
              << std::endl;
#if !defined(ZELK_SANITIZED)
    EXPECT_LT(peak - rest, static_cast<long>(2 * kMaxBodyBytes / 1024))
        << a.what << ": peak " << peak << " KiB, at rest " << rest << " KiB";
#endif
    EXPECT_EQ(gw.Stop(), 0);
  }
}

}  // namespace
}  // namespace zelk::gateway
