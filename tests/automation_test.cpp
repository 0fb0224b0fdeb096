// Settings for automation jobs from the environment: ZELK_MAX_ATTEMPTS,
// ZELK_TIMEOUT, ZELK_PROFILE and ZELK_AUTH, in the program as a job runs it
// and in process with a fake environment. Each is off unless its variable is
// set: without them a command sends one request and writes what it always
// wrote.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/cmd/zelk/extensions.h"
#include "cli/extension/registry.h"
#include "cli/internal/cli/cli.h"
#include "cli/internal/config/profile.h"
#include "cli/internal/platform/http.h"
#include "tests/support/fake_env.h"
#include "tests/support/http_doubles.h"
#include "tests/support/process.h"
#include "tests/support/test_server.h"

namespace zelk {
namespace {

using testing::ProcessOptions;
using testing::ProcessResult;
using testing::RecordedRequest;
using testing::Reply;
using testing::TestServer;

// The organisation body that every successful answer carries; the process tests expect it back
// re-indented by two spaces, one field per line, ending with a newline.
constexpr char kOrg[] = R"({"id":"x","name":"Org X"})";

// 503 (Retry-After: 0, so that no test waits) `failures` times, then the
// organisation.
testing::Handler unavailableThenOrg(int failures) {
  // The counter lives behind a shared pointer so every copy of the lambda counts on the same
  // value, and it is atomic so calls made at the same time are each counted.
  auto count = std::make_shared<std::atomic<int>>(0);
  return [=](const RecordedRequest&) {
    // fetch_add returns the count from before this call: with failures = 2, calls 0 and 1 get 503
    // and call 2 gets the organisation, three requests in all; with 0 the first call already
    // succeeds.
    if (count->fetch_add(1) >= failures) return Reply{200, {{"Content-Type", "application/json"}}, kOrg};
    return Reply{503, {{"Retry-After", "0"}}, R"({"error":"busy"})"};
  };
}

// A credential file with "default" and "ci", both human bearer tokens of
// the prod-intl profile.
void writeCredentials(const testing::TempDir& home) {
  // Both credentials name the same profile and differ only in their token, so which one was chosen
  // shows only in the Authorization header.
  testing::WriteFileOrDie(home.file("credentials.json"), R"({"version": 1, "credentials": [
    {"name": "default", "kind": "human-interactive", "profile": "prod-intl",
     "created_at": "2026-01-01T00:00:00Z", "updated_at": "2026-01-01T00:00:00Z", "bearer_token": "tok-default"},
    {"name": "ci", "kind": "human-interactive", "profile": "prod-intl",
     "created_at": "2026-01-01T00:00:00Z", "updated_at": "2026-01-01T00:00:00Z", "bearer_token": "tok-ci"}
  ]})");
}

// Runs the program with a credential file of its own and none of the
// automation variables but those given.
ProcessResult runZelk(const std::vector<std::string>& args, const testing::TempDir& home,
                      std::map<std::string, std::optional<std::string>> vars = {}) {
  writeCredentials(home);
  ProcessOptions opts;
  opts.env = std::move(vars);
  // Points the program at the temporary home so it reads the credential file just written.
  opts.env["ZELK_CLI_HOME"] = home.path();
  // Each automation variable the caller did not give is set to nullopt, marking it unset, so
  // ZELK_DEBUG and the others cannot reach the run from outside.
  for (const char* name : {"ZELK_MAX_ATTEMPTS", "ZELK_TIMEOUT", "ZELK_PROFILE", "ZELK_AUTH", "ZELK_DEBUG"}) {
    if (!opts.env.count(name)) opts.env[name] = std::nullopt;
  }
  return testing::RunProcess(args, opts);
}

TEST(AutomationE2E, AJobRidesOutTwoUnavailableAnswers) {
  testing::TempDir home;
  TestServer server(unavailableThenOrg(2));
  // Four attempts cover the two 503 answers: the third request gets the organisation, nothing is
  // written to stderr, and the exit status is 0.
  ProcessResult r = runZelk({"org", "get", "--org", "x", "--api-base-url", server.Url()}, home,
                            {{"ZELK_MAX_ATTEMPTS", "4"}, {"ZELK_PROFILE", "local"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "{\n  \"id\": \"x\",\n  \"name\": \"Org X\"\n}\n");
  EXPECT_EQ(server.RequestCount(), 3u);
}

TEST(AutomationE2E, WithoutTheVariablesOneRequestAndTheSameStreams) {
  testing::TempDir home;
  const std::vector<std::string> args = {"org", "get", "--org", "x"};
  // Always unavailable: one request unset; the same report after every
  // attempt when the attempts run out.
  TestServer down(unavailableThenOrg(1000));
  std::vector<std::string> downArgs = args;
  downArgs.insert(downArgs.end(), {"--api-base-url", down.Url()});
  ProcessResult once = runZelk(downArgs, home);
  EXPECT_EQ(once.status, 1);
  EXPECT_EQ(once.out, "");
  EXPECT_TRUE(once.err.starts_with("zelk org get: ")) << once.err;
  EXPECT_EQ(down.RequestCount(), 1u);
  // RequestCount is cumulative on this server: one request from the previous run plus four
  // attempts here makes five, and the streams still match the single-attempt run byte for byte.
  ProcessResult four = runZelk(downArgs, home, {{"ZELK_MAX_ATTEMPTS", "4"}});
  EXPECT_EQ(four.status, once.status);
  EXPECT_EQ(four.out, once.out);
  EXPECT_EQ(four.err, once.err);
  EXPECT_EQ(down.RequestCount(), 5u);

  // Answering at once: byte for byte the same, one request each.
  TestServer up(unavailableThenOrg(0));
  std::vector<std::string> upArgs = args;
  upArgs.insert(upArgs.end(), {"--api-base-url", up.Url()});
  ProcessResult plain = runZelk(upArgs, home);
  // One request per run, two in all: when the first answer succeeds, the variables change neither
  // the request count nor the output.
  ProcessResult set = runZelk(upArgs, home, {{"ZELK_MAX_ATTEMPTS", "4"}, {"ZELK_TIMEOUT", "2m"}});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(set.status, plain.status);
  EXPECT_EQ(set.out, plain.out);
  EXPECT_EQ(set.err, plain.err);
  EXPECT_EQ(up.RequestCount(), 2u);
}

TEST(AutomationE2E, ABadValueIsAUsageErrorBeforeAnythingIsSent) {
  testing::TempDir home;
  TestServer server(unavailableThenOrg(0));
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> vars;
    std::string err;
  };
  // Each case is rejected with status 2, an empty stdout and exactly this stderr; org get errors
  // start with "zelk:", while sts errors start with the full command name.
  const std::vector<Case> cases = {
      {{"org", "get", "--org", "x", "--api-base-url", server.Url()},
       {{"ZELK_TIMEOUT", "soon"}},
       "zelk: invalid ZELK_TIMEOUT \"soon\": want a duration such as 90s, 2m or 1m30s, at most 1h\n"},
      {{"org", "get", "--org", "x", "--api-base-url", server.Url()},
       {{"ZELK_MAX_ATTEMPTS", "11"}},
       "zelk: invalid ZELK_MAX_ATTEMPTS \"11\": want a whole number from 1 to 10\n"},
      {{"sts", "exchange-token", "--subject-token", "jwt", "--audience", "a"},
       {{"ZELK_TIMEOUT", "2h"}},
       "zelk sts exchange-token: invalid ZELK_TIMEOUT \"2h\": want a duration such as 90s, 2m or 1m30s, at most "
       "1h\n"},
      {{"org", "get", "--org", "x", "--api-base-url", server.Url()},
       {{"ZELK_PROFILE", "staging"}},
       "zelk: unknown profile \"staging\"\n"},
      {{"sts", "exchange-token", "--subject-token", "jwt", "--audience", "a"},
       {{"ZELK_PROFILE", "staging"}},
       "zelk sts exchange-token: unknown profile \"staging\"\n"},
      {{"org", "get", "--org", "x", "--api-base-url", server.Url()},
       {{"ZELK_AUTH", "nosuch"}},
       "zelk: credential \"nosuch\" not found; configure it with `zelk auth login` or `zelk configure`\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    ProcessResult r = runZelk(c.args, home, c.vars);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // The shared server counts zero requests after all six cases, so every check happens before
  // anything is sent.
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST(AutomationE2E, TheTimeoutReplacesTheDeadline) {
  testing::TempDir home;
  testing::RawServer silent(testing::NeverAnswer());
  // The silent server never answers, so only the 300 ms timeout ends the request; status 1 marks a
  // failed request, unlike the 2 of a bad value.
  ProcessResult r = runZelk({"org", "get", "--org", "x", "--api-base-url", silent.Url()}, home,
                            {{"ZELK_TIMEOUT", "300ms"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "zelk org get: Get \"" + silent.Url("/organizations/v1/x") +
                       "\": request timed out after 300 ms\n");
}

// In process: ZELK_PROFILE and ZELK_AUTH stand for the flags.
class DefaultsFromTheEnvironment : public ::testing::Test {
 protected:
  // The fake environment starts with only ZELK_CLI_HOME, so a test sees an automation variable
  // only if it sets one itself.
  void SetUp() override {
    writeCredentials(home_);
    env_.vars = {{"ZELK_CLI_HOME", home_.path()}};
    extension::RegisterAll(registry_);
  }

  // Clears both writers first so out_ and err_ hold only this run's output; each call builds a new
  // factory over the same environment and HTTP chain.
  int Run(const std::vector<std::string>& args) {
    out_.clear();
    err_.clear();
    return registry_.Run(args, cli::NewFactory(out_, err_, env_, http_, noInput_));
  }

  // Members are initialised in declaration order, so the servers and client_ must stay above the
  // Redirecting members that are built from them.
  TestServer local_{unavailableThenOrg(0)};
  TestServer prod_{unavailableThenOrg(0)};
  testing::TempDir home_;
  testing::FakeEnv env_;
  std::unique_ptr<platform::HttpClient> client_ = platform::NewHttpClient(env_);
  // Each Redirecting is given a profile's base URL and a test server's URL, and http_ is chained
  // through toProd_ to client_; the per-server counts in the tests show which profile a request
  // went to. Both profile lookups are dereferenced, so both profiles must exist.
  testing::Redirecting toProd_{config::LookupProfile("prod-intl")->APIBaseURL, prod_.Url(), *client_};
  testing::Redirecting http_{config::LookupProfile("local")->APIBaseURL, local_.Url(), toProd_};
  extension::Registry registry_ = extension::NewRegistry();
  platform::StringWriter out_, err_;
  platform::StringReader noInput_{""};
};

TEST_F(DefaultsFromTheEnvironment, AFlagWinsAndBlankCountsAsUnset) {
  struct Case {
    std::optional<std::string> profile, auth;
    std::vector<std::string> flags;
    std::string wantServer;  // "local" or "prod"
    std::string wantToken;
  };
  // With nothing set, the default credential goes to prod. Flags override both variables.
  // --profile= and --auth= are blank and so fall back to the variables. Whitespace-only values
  // count as unset. A ZELK_AUTH naming no credential does no harm once --auth names one.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, {}, "prod", "tok-default"},
      {"local", std::nullopt, {}, "local", "tok-default"},
      {"local", "ci", {}, "local", "tok-ci"},
      {"local", "ci", {"--profile", "prod-intl", "--auth", "default"}, "prod", "tok-default"},
      {"local", "ci", {"--profile=", "--auth="}, "local", "tok-ci"},
      {"  ", "\t", {}, "prod", "tok-default"},
      {" local\t", " ci ", {}, "local", "tok-ci"},  // trimmed, as sts trims ZELK_PROFILE
      {std::nullopt, "nosuch", {"--auth", "ci"}, "prod", "tok-ci"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile.value_or("-") + " " + c.auth.value_or("-") + " " + ::testing::PrintToString(c.flags));
    // Both variables are cleared before each case so one case's settings never carry into the
    // next.
    env_.vars.erase("ZELK_PROFILE");
    env_.vars.erase("ZELK_AUTH");
    if (c.profile) env_.vars["ZELK_PROFILE"] = *c.profile;
    if (c.auth) env_.vars["ZELK_AUTH"] = *c.auth;
    // The servers live across cases, so counts are compared as differences from these snapshots.
    const size_t localBefore = local_.RequestCount(), prodBefore = prod_.RequestCount();
    std::vector<std::string> args = {"org", "get", "--org", "x"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    ASSERT_EQ(Run(args), 0) << err_.str();
    TestServer& used = c.wantServer == "local" ? local_ : prod_;
    EXPECT_EQ(local_.RequestCount() - localBefore, c.wantServer == "local" ? 1u : 0u);
    EXPECT_EQ(prod_.RequestCount() - prodBefore, c.wantServer == "prod" ? 1u : 0u);
    EXPECT_EQ(*used.LastRequest().Header("Authorization"), "Bearer " + c.wantToken);
  }
}

// sts follows ZELK_PROFILE to local_ and ignores ZELK_AUTH; a --profile flag then sends the second
// exchange to prod_, leaving local_ at one request.
TEST_F(DefaultsFromTheEnvironment, TheTokenExchangeTakesTheProfileOnly) {
  env_.vars["ZELK_PROFILE"] = "local";
  env_.vars["ZELK_AUTH"] = "nosuch";  // sts reads no credential
  const std::vector<std::string> exchange = {"sts", "exchange-token", "--subject-token", "jwt", "--audience", "a"};
  local_.SetHandler([](const RecordedRequest&) { return Reply{200, {}, R"({"access_token":"at-1"})"}; });
  ASSERT_EQ(Run(exchange), 0) << err_.str();
  EXPECT_EQ(out_.str(), "at-1\n");
  EXPECT_EQ(local_.LastRequest().path, "/oauth2/token");
  std::vector<std::string> withFlag = exchange;
  withFlag.insert(withFlag.end(), {"--profile", "prod-intl"});
  prod_.SetHandler([](const RecordedRequest&) { return Reply{200, {}, R"({"access_token":"at-2"})"}; });
  ASSERT_EQ(Run(withFlag), 0) << err_.str();
  EXPECT_EQ(out_.str(), "at-2\n");
  EXPECT_EQ(local_.RequestCount(), 1u);
}

// With both variables naming nothing that exists, login and status still succeed, and the new
// credential records the prod-intl profile rather than the variable's value.
TEST_F(DefaultsFromTheEnvironment, CommandsThatWriteCredentialsIgnoreThem) {
  env_.vars["ZELK_PROFILE"] = "nosuch";
  env_.vars["ZELK_AUTH"] = "nosuch";
  ASSERT_EQ(Run({"auth", "login", "--name", "fresh", "--token", "tok-fresh"}), 0) << err_.str();
  ASSERT_EQ(Run({"auth", "status", "--name", "fresh", "--json"}), 0) << err_.str();
  EXPECT_NE(out_.str().find("\"profile\": \"prod-intl\""), std::string::npos) << out_.str();
}

// Three attempts are allowed, yet the 503 answer means the request was sent, so the exchange is
// made only once and fails with status 1.
TEST_F(DefaultsFromTheEnvironment, TheTokenExchangeIsTriedAgainOnlyWhenNothingWasSent) {
  env_.vars["ZELK_PROFILE"] = "local";
  env_.vars["ZELK_MAX_ATTEMPTS"] = "3";
  local_.SetHandler([](const RecordedRequest&) { return Reply{503, {{"Retry-After", "0"}}, ""}; });
  EXPECT_EQ(Run({"sts", "exchange-token", "--subject-token", "jwt", "--audience", "a"}), 1);
  EXPECT_EQ(err_.str(), "zelk sts exchange-token: token exchange failed: HTTP 503\n");
  EXPECT_EQ(local_.RequestCount(), 1u);
}

}  // namespace
}  // namespace zelk
