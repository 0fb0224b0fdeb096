// sts exchange-token end to end: in process through the real HTTP layer
// against loopback servers, and as the built program.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cli/internal/cli/cli.h"
#include "cli/internal/config/profile.h"
#include "tests/support/golden.h"
#include "tests/support/http_doubles.h"
#include "tests/support/process.h"
#include "tests/support/test_server.h"

namespace zelk::cli {

namespace {

using testing::RecordedRequest;
using testing::Reply;
using testing::TestServer;

constexpr char kSubject[] = "eyJhbGciOiJSUzI1NiJ9.subject-secret.sig";

using testing::Redirecting;

TEST(STSE2E, ExchangesAtTheProfilesGateway) {
  TestServer server([](const RecordedRequest&) {
    return Reply{200,
                 {{"Content-Type", "application/json"}},
                 R"({"access_token":"platform-at","issued_token_type":"urn:ietf:params:oauth:token-type:access_token",)"
                 R"("token_type":"Bearer","expires_in":900})"};
  });
  Redirecting http(config::LookupProfile("local")->APIBaseURL, server.Url());
  platform::StringWriter out, err;
  int status = runSTS({"exchange-token", "--profile", "local", "--subject-token", kSubject, "--audience",
                       "morix-token-exchange"},
                      out, err, false, http, testing::EmptyEnv());
  EXPECT_EQ(status, 0) << err.str();
  EXPECT_EQ(out.str(), "platform-at\n");
  EXPECT_EQ(err.str(), "");

  RecordedRequest got = server.LastRequest();
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/oauth2/token");
  EXPECT_EQ(got.WireHeaderNames(), (std::vector<std::string>{"content-length", "content-type", "host", "user-agent"}));
  EXPECT_EQ(*got.Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(*got.Header("User-Agent"), "zelk-cli");
  EXPECT_EQ(got.body,
            "audience=morix-token-exchange"
            "&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Atoken-exchange"
            "&requested_token_type=urn%3Aietf%3Aparams%3Aoauth%3Atoken-type%3Aaccess_token"
            "&subject_token=" + std::string(kSubject) +
            "&subject_token_type=urn%3Aietf%3Aparams%3Aoauth%3Atoken-type%3Ajwt");

  platform::StringWriter jsonOut, jsonErr;
  ASSERT_EQ(runSTS({"exchange-token", "--profile", "local", "--subject-token", kSubject, "--audience", "a"}, jsonOut,
                   jsonErr, true, http, testing::EmptyEnv()),
            0);
  EXPECT_EQ(jsonOut.str(),
            "{\n  \"access_token\": \"platform-at\",\n"
            "  \"issued_token_type\": \"urn:ietf:params:oauth:token-type:access_token\",\n"
            "  \"token_type\": \"Bearer\",\n  \"expires_in\": 900\n}\n");
}

// Token answers are read by the one JSON test of the program: an escape of
// half a surrogate pair, even in a member nobody reads, is JSON; an answer
// that is no JSON is reported with its place, never its text.
TEST(STSE2E, AnswersJudgedByOneJsonTest) {
  struct Case {
    int status;
    std::string body;
    int want;
    std::string out, err;
  } cases[] = {
      {400, R"({"error":"invalid_grant","error_description":"bad \ud83d token"})", 1, "",
       "zelk sts exchange-token: token exchange failed: HTTP 400 invalid_grant\n"},
      {200, R"({"access_token":"platform-at","note":"\udc00"})", 0, "platform-at\n", ""},
      {200, "{\"access_token\":\"platform-at\"\n\"token_type\":\"Bearer\"}", 1, "",
       "zelk sts exchange-token: syntax error at line 2, column 1 (expected ',' or '}')\n"},
      {200, "{\"access_token\":\"platform-", 1, "",
       "zelk sts exchange-token: incomplete JSON at line 1, column 27 (expected '\"' to end the string)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    TestServer server([&c](const RecordedRequest&) { return Reply{c.status, {}, c.body}; });
    Redirecting http(config::LookupProfile("local")->APIBaseURL, server.Url());
    platform::StringWriter out, err;
    EXPECT_EQ(runSTS({"exchange-token", "--profile", "local", "--subject-token", kSubject, "--audience", "a"}, out,
                     err, false, http, testing::EmptyEnv()),
              c.want);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
  }
}

TEST(STSE2E, RefusalAndDeadline) {
  TestServer server([](const RecordedRequest&) {
    return Reply{400, {}, R"({"error":"invalid_grant","error_description":"subject token expired"})"};
  });
  Redirecting http(config::LookupProfile("local")->APIBaseURL, server.Url());
  platform::StringWriter out, err;
  EXPECT_EQ(runSTS({"exchange-token", "--profile", "local", "--subject-token", kSubject, "--audience", "a"}, out, err,
                   false, http, testing::EmptyEnv()),
            1);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "zelk sts exchange-token: token exchange failed: HTTP 400 invalid_grant\n");

  testing::RawServer silent(testing::NeverAnswer());
  Redirecting slow(config::LookupProfile("local")->APIBaseURL, silent.Url());
  platform::StringWriter lateOut, lateErr;
  EXPECT_EQ(runSTSWithTimeout({"exchange-token", "--profile", "local", "--subject-token", kSubject, "--audience", "a"},
                              lateOut, lateErr, false, slow, testing::EmptyEnv(), std::chrono::milliseconds(300)),
            1);
  EXPECT_EQ(lateOut.str(), "");
  EXPECT_EQ(lateErr.str().rfind("zelk sts exchange-token: Post \"" + silent.Url("/oauth2/token") + "\": ", 0), 0u)
      << lateErr.str();
  EXPECT_NE(lateErr.str().find("timed out"), std::string::npos) << lateErr.str();
  EXPECT_EQ(lateErr.str().find(kSubject), std::string::npos);
}

// The built program. Requests for the production gateway go through a
// loopback proxy that never answers, so nothing leaves the machine and the
// program's own 30-second deadline ends the exchange.
TEST(STSE2E, ProgramGivesUpAfterThirtySeconds) {
  testing::RawServer proxy(testing::NeverAnswer());
  testing::ProcessOptions opts;
  opts.env["HTTPS_PROXY"] = "http://127.0.0.1:" + std::to_string(proxy.port());
  opts.env["NO_PROXY"] = std::nullopt;
  opts.env["no_proxy"] = std::nullopt;
  const auto started = std::chrono::steady_clock::now();
  auto r = testing::RunProcess({"sts", "exchange-token", "--subject-token", kSubject, "--audience", "a"}, opts);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "");
  const std::string prefix =
      "zelk sts exchange-token: Post \"" + config::LookupProfile("prod-intl")->APIBaseURL + "/oauth2/token\": ";
  EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
  EXPECT_NE(r.err.find("30 s"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(kSubject), std::string::npos);
  // Wine's WinHTTP writes the request's own headers, its Content-Length
  // too, into the tunnel request: the proxy waits for a body that never
  // comes and counts no request.
  if (!testing::ProgramRunsUnderWine()) {
    EXPECT_GE(proxy.RequestCount(), 1u);
  }
  // Not a timing assertion on the program, only a guard that the request
  // was really held up by the deadline rather than refused at once.
  EXPECT_GE(took, std::chrono::seconds(29));
}

TEST(STSE2E, ProgramUsageAndInputErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"sts", "--json"}, 0, testing::GoldenText("cli/internal/cli/testdata/sts_help.txt"), ""},
      {{"sts", "exchange"}, 2, "", "zelk sts: unknown subcommand \"exchange\"\n"},
      {{"sts", "exchange-token", "--profile", "staging", "--subject-token", kSubject}, 2, "",
       "zelk sts exchange-token: unknown profile \"staging\"\n"},
      {{"sts", "exchange-token", "--audience", "morix-token-exchange"}, 1, "",
       "zelk sts exchange-token: subject token is required\n"},
      {{"sts", "exchange-token", "--subject-token", kSubject, "--output", "json"}, 1, "",
       "zelk sts exchange-token: audience is required\n"},
  };
  for (const auto& c : cases) {
    auto r = testing::RunProcess(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[1];
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace zelk::cli
