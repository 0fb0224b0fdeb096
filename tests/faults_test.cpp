// Transport faults through the real HTTP layer: servers that refuse the
// connection, reset it in the middle of the body, send less than their
// Content-Length, cut a chunked body short, close without a word, or never
// finish. Whatever happens, a command ends with status 1, exactly one line
// on the error stream naming the command, the request and the reason, and
// nothing on the output stream; a silent server holds a command no longer
// than its deadline.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <vector>

#include "Morix/cli/extension/groups.h"
#include "Morix/cli/extension/helpers.h"
#include "cli/extension/ops/ops.h"
#include "cli/internal/cli/cli.h"
#include "cli/internal/config/profile.h"
#include "pellomire/cli/extension/groups.h"
#include "pellomire/cli/extension/helpers.h"
#include "tarnel/cli/extension/groups.h"
#include "tarnel/cli/extension/helpers.h"
#include "tests/support/fake_env.h"
#include "tests/support/fault_helpers.h"
#include "tests/support/http_doubles.h"
#include "tests/support/process.h"
#include "tests/support/test_server.h"

namespace zelk {

namespace {

using testing::RawReply;
using testing::RawServer;
using testing::RefusingPort;

constexpr char kStore[] = R"({
  "version": 1,
  "credentials": [
    {"name": "default", "kind": "human-interactive", "profile": "prod-intl",
     "created_at": "2026-01-01T00:00:00Z", "updated_at": "2026-01-01T00:00:00Z",
     "bearer_token": "faults-bearer-3c1d"},
    {"name": "svc", "kind": "service-user", "profile": "prod-intl",
     "created_at": "2026-01-01T00:00:00Z", "updated_at": "2026-01-01T00:00:00Z",
     "account_id": "acct-1", "access_key_id": "AKFAULTS", "secret_access_key": "faults-secret-8e2a",
     "no_console_access": true}
  ]
})";

// One command of each extension: its words, its command path and the
// request it sends (as a transport error names it).
struct Command {
  std::vector<std::string> words;
  std::string commandPath;
  std::string op;    // the method as a transport error writes it
  std::string path;  // the request's path
};

const std::vector<Command>& commands() {
  static const std::vector<Command> list = {
      {{"org", "get", "--org", "o1"}, "zelk org get", "Get", "/organizations/v1/o1"},
      {{"licenses", "requests-create", "--body", "{\"seats\":3}", "--auth", "svc"},
       "zelk entitlements requests-create", "Post", "/v1/entitlements/requests"},
      {{"twins", "get", "--thing", "t1", "--auth=svc"}, "zelk twins get", "Get", "/twins/v1/t1"},
  };
  return list;
}

// A fault and the reason the error line gives for it.
struct Fault {
  std::string name;
  std::function<RawReply()> reply;  // nullptr: nothing listens on the port
  std::vector<std::string> reasons;  // one of these ends the line
  // Another reason the Windows program may give: WinHTTP reports some
  // faults alike.
  std::string windowsReason;
  // Why the case tells nothing under Wine, whose WinHTTP differs there from
  // Windows' own; empty when it applies.
  std::string notUnderWine;
};

// Wine's WinHTTP ignores the bound on an answer's head (Windows' own stops
// at the bound the program sets) and spends the whole deadline on a huge one.
const char kWineHeadBound[] =
    "Wine's WinHTTP ignores the bound set on answer heads and reads a huge head until the deadline";

// The program's bound on an answer's head, and libcurl's own, lower ones.
constexpr char kHeadBound[] = "answer headers too large (more than 1 MiB)";
constexpr char kLibcurlHeadBound[] =
    "answer headers too large for libcurl (at most 100 KiB a line and 300 KiB in all)";

const std::vector<Fault>& faults() {
  static const std::vector<Fault> list = {
      {"refused", nullptr, {"connection refused"}, "", ""},
      // A reset may overtake the bytes before it; either way the answer is lost.
      {"reset mid-body", testing::ResetMidBody,
       {"connection lost while reading the answer", "unexpected end of answer body"},
       "",
       ""},
      {"short body", testing::ShortBody, {"unexpected end of answer body"}, "", ""},
      {"cut chunked body", testing::CutChunkedBody,
       {"unexpected end of answer body", "connection lost while reading the answer"},
       "",
       "Wine's WinHTTP ends a chunked body cut short as if it were whole"},
      // WinHTTP reports an answer that never came as one it could not read.
      {"closed without answer", testing::CloseWithoutAnswer, {"server closed the connection without answering"},
       "malformed HTTP answer",
       ""},
      {"headers without end",
       [] {
         std::string head = "HTTP/1.1 200 OK\r\n";
         for (int i = 0; head.size() < (4u << 20); ++i) head += "X-Filler-" + std::to_string(i) + ": abcdefgh\r\n";
         return RawReply{head + "Content-Length: 2\r\n\r\n{}", false};
       },
       {kLibcurlHeadBound},
       kHeadBound,
       kWineHeadBound},
      {"one huge header line",
       [] { return RawReply{"HTTP/1.1 200 OK\r\nX-Huge: " + std::string(32u << 20, 'h') + "\r\n\r\n", false}; },
       {kLibcurlHeadBound},
       kHeadBound,
       kWineHeadBound},
      {"two lengths",
       [] { return RawReply{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 9\r\n\r\n{}       ", false}; },
       {"malformed HTTP answer: conflicting Content-Length values"},
       "",
       ""},
  };
  return list;
}

// The line "<command path>: <Op> \"<url>\": <reason>\n" with one of the reasons.
void expectOneLine(const std::string& err, const std::string& prefix, const std::vector<std::string>& reasons) {
  ASSERT_TRUE(err.starts_with(prefix)) << err;
  ASSERT_TRUE(err.ends_with("\n")) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
  const std::string reason = err.substr(prefix.size(), err.size() - prefix.size() - 1);
  EXPECT_NE(std::find(reasons.begin(), reasons.end(), reason), reasons.end()) << err;
}

TEST(FaultsE2E, TierCommandsReportEachTransportFaultOnOneLine) {
  testing::TempDir home;
  testing::WriteFileOrDie(home.file("credentials.json"), kStore);
  for (const Fault& fault : faults()) {
    if (testing::ProgramRunsUnderWine() && !fault.notUnderWine.empty()) {
      std::cout << "[ SKIPPED  ] the case \"" << fault.name << "\" under Wine: " << fault.notUnderWine << "\n";
      continue;
    }
    std::vector<std::string> reasons = fault.reasons;
    if (testing::ProgramIsWindows() && !fault.windowsReason.empty()) reasons.push_back(fault.windowsReason);
    std::unique_ptr<RawServer> server;
    std::unique_ptr<RefusingPort> refusing;
    std::string base;
    if (fault.reply) {
      server = std::make_unique<RawServer>(fault.reply());
      base = server->Url();
    } else {
      refusing = std::make_unique<RefusingPort>();
      base = refusing->Url();
    }
    for (const Command& c : commands()) {
      SCOPED_TRACE(fault.name + ": " + c.commandPath);
      std::vector<std::string> args = c.words;
      args.push_back("--api-base-url=" + base);
      auto r = testing::RunZelk(args, home.path());
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      expectOneLine(r.err, c.commandPath + ": " + c.op + " \"" + base + c.path + "\": ", reasons);
    }
    if (server) {
      EXPECT_EQ(server->RequestCount(), commands().size()) << fault.name;
    }
  }
}

using testing::Redirecting;

TEST(FaultsE2E, TokenExchangeReportsEachTransportFaultOnOneLine) {
  const std::string gateway = config::LookupProfile("local")->APIBaseURL;
  const cli::Args args = {"exchange-token", "--profile", "local", "--subject-token", "faults-subject-jwt",
                          "--audience", "morix-token-exchange"};
  for (const Fault& fault : faults()) {
    SCOPED_TRACE(fault.name);
    std::unique_ptr<RawServer> server;
    std::unique_ptr<RefusingPort> refusing;
    std::string base;
    if (fault.reply) {
      server = std::make_unique<RawServer>(fault.reply());
      base = server->Url();
    } else {
      refusing = std::make_unique<RefusingPort>();
      base = refusing->Url();
    }
    Redirecting http(gateway, base);
    platform::StringWriter out, err;
    EXPECT_EQ(cli::runSTS(args, out, err, false, http, testing::EmptyEnv()), 1);
    EXPECT_EQ(out.str(), "");
    expectOneLine(err.str(), "zelk sts exchange-token: Post \"" + base + "/oauth2/token\": ", fault.reasons);
  }
}

TEST(FaultsE2E, TokenExchangeThroughTheProgramWhenTheProxyRefuses) {
  RefusingPort proxy;
  testing::ProcessOptions opts;
  opts.env["HTTPS_PROXY"] = proxy.Url();
  opts.env["NO_PROXY"] = std::nullopt;
  opts.env["no_proxy"] = std::nullopt;
  auto r = testing::RunProcess({"sts", "exchange-token", "--subject-token", "faults-subject-jwt", "--audience", "a"},
                               opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  expectOneLine(r.err,
                "zelk sts exchange-token: Post \"" + config::LookupProfile("prod-intl")->APIBaseURL +
                    "/oauth2/token\": ",
                {"cannot connect to proxy \"" + proxy.Url() + "\": connection refused"});
}

// The deadline, driven in process with a short one: the engine of each
// extension with its real settings and client, and the token exchange.
struct Group {
  const ops::Settings* settings;
  std::string groupPath;
  ops::OpList ops;
  ops::Args words;
  std::string op, path;
};

ops::OpList tableOf(ops::GroupList tables, std::string_view name) {
  const std::optional<ops::GroupTable> g = ops::FindGroup(tables, name);
  if (!g) ADD_FAILURE() << "no group " << name;
  return g ? g->ops : ops::OpList{};
}

TEST(FaultsE2E, DeadlineEndsSilentAndStalledAnswers) {
  const std::vector<Group> groups = {
      {&morix::EngineSettings(), "zelk org", tableOf(morix::FlatGroups(), "org"), {"get", "--org", "o1"}, "Get",
       "/organizations/v1/o1"},
      {&tarnel::EngineSettings(), "zelk entitlements", tableOf(tarnel::Groups(), "entitlements"),
       {"requests-create", "--body", "{}"}, "Post", "/v1/entitlements/requests"},
      {&pellomire::EngineSettings(), "zelk twins", tableOf(pellomire::Groups(), "twins"), {"get", "--thing", "t1"},
       "Get", "/twins/v1/t1"},
  };
  // Silent after the request; silent after the head and part of the body.
  const std::vector<std::pair<std::string, RawReply>> stalls = {
      {"never answers", testing::NeverAnswer()},
      {"stalls mid-body",
       RawReply{"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"a\":", true}},
  };
  constexpr auto kDeadline = std::chrono::milliseconds(300);
  for (const auto& [stall, reply] : stalls) {
    RawServer server(reply);
    for (const Group& g : groups) {
      SCOPED_TRACE(stall + ": " + g.groupPath);
      testing::FakeEnv env;
      std::unique_ptr<platform::HttpClient> client = platform::NewHttpClient(env);
      extension::Runtime rt{.HTTP = *client, .Env = env};
      rt.Profile.APIBaseURL = server.Url();
      rt.Credential.Kind = "human-interactive";
      rt.Credential.BearerToken = "faults-bearer-3c1d";
      platform::StringReader noInput("");
      ops::Engine engine{g.settings, &noInput, kDeadline};
      platform::StringWriter out, err;
      EXPECT_EQ(ops::dispatchOps(engine, platform::Context::Background(), g.groupPath, g.ops, g.words, rt, out, err),
                1);
      EXPECT_EQ(out.str(), "");
      expectOneLine(err.str(), g.groupPath + " " + g.words[0] + ": " + g.op + " \"" + server.Url(g.path) + "\": ",
                    {"request timed out after 300 ms"});
    }
    Redirecting http(config::LookupProfile("local")->APIBaseURL, server.Url());
    platform::StringWriter out, err;
    EXPECT_EQ(cli::runSTSWithTimeout({"exchange-token", "--profile", "local", "--subject-token", "jwt", "--audience",
                                      "a"},
                                     out, err, false, http, testing::EmptyEnv(), kDeadline),
              1);
    EXPECT_EQ(out.str(), "");
    expectOneLine(err.str(), "zelk sts exchange-token: Post \"" + server.Url("/oauth2/token") + "\": ",
                  {"request timed out after 300 ms"});
  }
}

}  // namespace
}  // namespace zelk
