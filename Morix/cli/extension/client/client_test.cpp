/*
 * Tests the Morix client against a recording HTTP double. Each test builds a Client directly or
 * through clientFromRuntime and sends one request. It then checks either what was recorded (URL,
 * method, body, headers in order, deadline) or the result and its error text. Tests that expect a
 * refusal also check that nothing was recorded, which shows the checks run before sending.
 */
#include "Morix/cli/extension/client/client.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/internal/platform/env.h"
#include "tests/support/fake_env.h"
#include "tests/support/http_doubles.h"

namespace zelk::morix::client {
namespace {

using platform::Context;
using platform::HttpRequest;
using platform::HttpResponse;

// Records every request and answers with a fixed response or error.
using FakeHttp = testing::RecordingHttp;

using testing::HeadersOf;

// The session context id is empty, so no X-Session-Context-Id header is sent. The token is
// distinctive so that JudgesAnswers can search error text for it.
Client newClient(FakeHttp& http) {
  return Client{"https://api.morix.test", "tok-secret-123", "", http};
}

// Whitespace counts as blank. The first case leaves both values missing and expects the base URL
// message, which pins the order of the two checks.
TEST(MorixClient, RefusesMissingBaseOrTokenWithoutSending) {
  struct Case {
    std::string base, token, want;
  } cases[] = {
      {" \t", "", "Morix API base URL is required"},  // the base URL is checked first
      {"", "tok", "Morix API base URL is required"},
      {"https://api.morix.test", "", "human bearer token is required"},
      {"https://api.morix.test", " \n", "human bearer token is required"},
  };
  for (const auto& c : cases) {
    FakeHttp http;
    Client cl{c.base, c.token, "ctx", http};
    auto r = cl.Request(Context::Background(), "GET", "/identity/v1/self", "");
    ASSERT_FALSE(r.ok()) << c.base << "|" << c.token;
    EXPECT_EQ(r.error().message, c.want);
    EXPECT_TRUE(http.requests.empty());
  }
}

// clientFromRuntime copies only BearerToken from the credential, so a credential holding just
// AccessKeyID and SecretAccessKey reaches the token check and is refused unsent.
TEST(MorixClient, AccessKeyCredentialWithoutBearerTokenIsRefused) {
  FakeHttp http;
  testing::FakeEnv env;
  extension::Runtime rt{.HTTP = http, .Env = env};
  rt.Profile.APIBaseURL = "https://api.morix.test";
  rt.Credential.Kind = "service-user";
  rt.Credential.AccessKeyID = "AKID";
  rt.Credential.SecretAccessKey = "very-secret";
  auto r = clientFromRuntime(rt).Request(Context::Background(), "GET", "/identity/v1/self", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "human bearer token is required");
  EXPECT_TRUE(http.requests.empty());
}

TEST(MorixClient, JoinsBaseWithoutTrailingSlashesAndPath) {
  struct Case {
    std::string base, want;
  } cases[] = {
      {"https://api.morix.test", "https://api.morix.test/identity/v1/self"},
      {"https://api.morix.test/", "https://api.morix.test/identity/v1/self"},
      {"https://api.morix.test///", "https://api.morix.test/identity/v1/self"},
      {"https://api.morix.test/gw/", "https://api.morix.test/gw/identity/v1/self"},
  };
  for (const auto& c : cases) {
    FakeHttp http;
    Client cl = newClient(http);
    cl.BaseURL = c.base;
    ASSERT_TRUE(cl.Request(Context::Background(), "GET", "/identity/v1/self", "").ok());
    ASSERT_EQ(http.requests.size(), 1u);
    EXPECT_EQ(http.requests[0].url, c.want);
  }
}

// HeadersOf compares in order. With no body and no session id only three headers appear, and " tok
// " becomes "Bearer  tok " with two spaces, so the token is not trimmed.
TEST(MorixClient, GetWithoutBodySendsOnlyTheFixedHeaders) {
  FakeHttp http;
  Client cl = newClient(http);
  cl.BearerToken = " tok ";  // sent exactly as stored
  ASSERT_TRUE(cl.Request(Context::Background(), "GET", "/identity/v1/self", "").ok());
  const HttpRequest& r = http.requests.at(0);
  EXPECT_EQ(r.method, "GET");
  EXPECT_FALSE(r.has_body);
  EXPECT_EQ(r.body, "");
  using H = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(HeadersOf(r), (H{{"Authorization", "Bearer  tok "}, {"Accept", "application/json"},
                             {"User-Agent", "zelk-cli"}}));
}

// The session header is added whenever the id is non-empty, even if it is blank, and its value is
// not trimmed. The escaped %2F in the path reaches the URL unchanged.
TEST(MorixClient, BodyAndSessionContextHeaders) {
  FakeHttp http;
  Client cl = newClient(http);
  cl.SessionContextID = " ctx-1 ";  // a length test: blanks are sent as they are
  const Context ctx = Context::Background().WithTimeout(platform::DefaultEnv().Monotonic(), std::chrono::seconds(30));
  ASSERT_TRUE(cl.Request(ctx, "PATCH", "/identity/v1/orgs/o%2F1", "{\"a\":1}").ok());
  const HttpRequest& r = http.requests.at(0);
  EXPECT_EQ(r.method, "PATCH");
  EXPECT_EQ(r.url, "https://api.morix.test/identity/v1/orgs/o%2F1");
  EXPECT_TRUE(r.has_body);
  EXPECT_EQ(r.body, "{\"a\":1}");
  using H = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(HeadersOf(r), (H{{"Authorization", "Bearer tok-secret-123"},
                             {"Accept", "application/json"},
                             {"User-Agent", "zelk-cli"},
                             {"Content-Type", "application/json"},
                             {"X-Session-Context-Id", " ctx-1 "}}));
  // The caller's deadline travels with the request; the client adds none.
  EXPECT_EQ(http.contexts.at(0).deadline, ctx.deadline);
}

// A set bytes field means success with those exact bytes, and an unset one means failure with
// error. 199 and 302 fail because only 200..299 succeed. Blank error bodies drop the ": body"
// suffix, and non-JSON "OK" passes through.
TEST(MorixClient, JudgesAnswers) {
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> bytes;  // success result, or
    std::string error;                 // the error text
  } cases[] = {
      {204, "", "", ""},
      {200, " \r\n\t", "", ""},
      {200, "\n{\"id\":\"x\"}\n", "\n{\"id\":\"x\"}\n", ""},
      {201, "[1,2]", "[1,2]", ""},
      // Whether a successful answer is JSON is judged where it is printed.
      {200, "OK", "OK", ""},
      {200, "{\"a\":1} {}", "{\"a\":1} {}", ""},
      {404, "{\"error\":\"not_found\"}\n", std::nullopt, "morix request failed: HTTP 404: {\"error\":\"not_found\"}\n"},
      {500, "", std::nullopt, "morix request failed: HTTP 500"},
      {503, "  \n", std::nullopt, "morix request failed: HTTP 503"},
      {302, "moved", std::nullopt, "morix request failed: HTTP 302: moved"},
      {199, "{}", std::nullopt, "morix request failed: HTTP 199: {}"},
  };
  for (const auto& c : cases) {
    FakeHttp http;
    http.answer = HttpResponse{c.status, c.body};
    auto r = newClient(http).Request(Context::Background(), "GET", "/identity/v1/self", "");
    if (c.bytes) {
      ASSERT_TRUE(r.ok()) << c.status << " " << r.error().message;
      EXPECT_EQ(*r, *c.bytes);
    } else {
      ASSERT_FALSE(r.ok()) << c.status;
      EXPECT_EQ(r.error().message, c.error);
      // No failure message may carry the bearer token.
      EXPECT_EQ(r.error().message.find("tok-secret-123"), std::string::npos);
    }
  }
}

// The transport message comes back verbatim, with no "morix request failed" prefix.
TEST(MorixClient, TransportErrorsPassUnchanged) {
  FakeHttp http;
  http.answer = platform::Error{"Get \"https://api.morix.test/identity/v1/self\": connection refused"};
  auto r = newClient(http).Request(Context::Background(), "GET", "/identity/v1/self", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Get \"https://api.morix.test/identity/v1/self\": connection refused");
}

// A base with no scheme fails when the URL is set. Only a non-empty message is required, and
// nothing is recorded.
TEST(MorixClient, UnparsableUrlFailsBeforeSending) {
  FakeHttp http;
  Client cl = newClient(http);
  cl.BaseURL = "api.morix.test";  // no scheme
  auto r = cl.Request(Context::Background(), "GET", "/identity/v1/self", "");
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().message.empty());
  EXPECT_TRUE(http.requests.empty());
}

// Region, Kind and SessionToken are set but must not matter. HTTP is compared by address, which
// shows that the same client object is shared.
TEST(MorixClient, ClientFromRuntimeCopiesFourValues) {
  FakeHttp http;
  testing::FakeEnv env;
  extension::Runtime rt{.HTTP = http, .Env = env};
  rt.Profile.APIBaseURL = "https://gw.test";
  rt.Profile.Region = "eu-west-1";
  rt.Credential.Kind = "workload-identity";
  rt.Credential.BearerToken = "bt";
  rt.Credential.SessionContextID = "sc";
  rt.Credential.SessionToken = "st";
  Client c = clientFromRuntime(rt);
  EXPECT_EQ(c.BaseURL, "https://gw.test");
  EXPECT_EQ(c.BearerToken, "bt");
  EXPECT_EQ(c.SessionContextID, "sc");
  EXPECT_EQ(&c.HTTP, &http);
}

// The body "teapot\n" keeps its newline, while a blank " " body drops the suffix.
TEST(MorixClient, APIErrorText) {
  EXPECT_EQ((APIError{418, "teapot\n"}.Error()), "morix request failed: HTTP 418: teapot\n");
  EXPECT_EQ((APIError{418, " "}.Error()), "morix request failed: HTTP 418");
}

}  // namespace
}  // namespace zelk::morix::client
