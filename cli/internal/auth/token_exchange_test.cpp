/*
 * Drives ExchangeToken against a RecordingHttp double that returns one canned answer and records
 * every request and context it receives. FakeHttp answers 200 with access_token "at" by default,
 * so request-side tests only inspect http.requests. The decoding and refusal tests swap in their
 * own answer instead. The cases cover the exact form and headers, endpoint joining, where the
 * subject token comes from, and input refused before sending. They also cover decoding of 2xx
 * bodies, non-2xx refusals and transport errors.
 */
#include "cli/internal/auth/token_exchange.h"
#include "cli/internal/platform/env.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/http_doubles.h"
#include "tests/support/process.h"

namespace zelk::auth {
namespace {

using platform::Context;
using platform::HttpRequest;
using platform::HttpResponse;
using H = std::vector<std::pair<std::string, std::string>>;

struct FakeHttp : testing::RecordingHttp {
  // The smallest body that decodes to a success; without access_token every request-side test
  // would fail.
  FakeHttp() : RecordingHttp(HttpResponse{200, "{\"access_token\":\"at\"}"}) {}
};

using testing::HeadersOf;

// The defaults form a valid request with no token file, so each test changes only the field it
// probes.
TokenExchangeRequest request(std::string token = "tok", std::string audience = "morix-token-exchange") {
  TokenExchangeRequest r;
  r.BaseURL = "https://api.morix.test";
  r.SubjectToken = std::move(token);
  r.Audience = std::move(audience);
  return r;
}

TEST(ExchangeToken, SendsTheFormWithTwoHeaders) {
  FakeHttp http;
  // The expected body was produced independently with Python's
  // urllib.parse.urlencode over the five fields in this order.
  const Context ctx = Context::Background().WithTimeout(platform::DefaultEnv().Monotonic(), std::chrono::seconds(30));
  // The token trims to "eyJ.a+b/c=", whose '+', '/' and '=' must be percent-encoded, while the
  // audience keeps its leading space, which the form encodes as '+'.
  auto r = ExchangeToken(ctx, http, request(" \teyJ.a+b/c=\n", " svc"));
  ASSERT_TRUE(r.ok()) << r.message();
  ASSERT_EQ(http.requests.size(), 1u);
  const HttpRequest& req = http.requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.url, "https://api.morix.test/oauth2/token");
  EXPECT_TRUE(req.has_body);
  // Fields appear in ascending name order, matching the order ExchangeToken passes to FormEncode.
  EXPECT_EQ(req.body,
            "audience=+svc"
            "&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Atoken-exchange"
            "&requested_token_type=urn%3Aietf%3Aparams%3Aoauth%3Atoken-type%3Aaccess_token"
            "&subject_token=eyJ.a%2Bb%2Fc%3D"
            "&subject_token_type=urn%3Aietf%3Aparams%3Aoauth%3Atoken-type%3Ajwt");
  // Exactly these two headers and no others are set.
  EXPECT_EQ(HeadersOf(req), (H{{"Content-Type", "application/x-www-form-urlencoded"}, {"User-Agent", "zelk-cli"}}));
  // The deadline from WithTimeout must reach the client intact, showing ctx is handed through
  // rather than replaced.
  EXPECT_EQ(http.contexts[0].deadline, ctx.deadline);
}

TEST(ExchangeToken, EndpointUrl) {
  struct Case {
    std::string base, want;
  } cases[] = {
      {"https://api.morix.test", "https://api.morix.test/oauth2/token"},
      {"https://api.morix.test/", "https://api.morix.test/oauth2/token"},
      {"https://api.morix.test///", "https://api.morix.test/oauth2/token"},
      {"http://127.0.0.1:8080/api/", "http://127.0.0.1:8080/api/oauth2/token"},
  };
  for (const auto& c : cases) {
    FakeHttp http;
    TokenExchangeRequest req = request();
    req.BaseURL = c.base;
    ASSERT_TRUE(ExchangeToken(Context::Background(), http, req).ok());
    // Any run of trailing slashes collapses to one separator, and a path in the base stays ahead
    // of /oauth2/token.
    EXPECT_EQ(http.requests.at(0).url, c.want);
  }
}

TEST(ExchangeToken, SubjectTokenFromFile) {
  testing::TempDir dir;
  // Leading spaces and a final line feed must be trimmed from the file content before use.
  testing::WriteFileOrDie(dir.file("token"), "  file-token\n");
  testing::WriteFileOrDie(dir.file("blank"), " \n\t\n");

  {  // A blank inline token falls back to the file; the line feed is dropped.
    FakeHttp http;
    TokenExchangeRequest req = request("  ");
    req.SubjectTokenFile = dir.file("token");
    ASSERT_TRUE(ExchangeToken(Context::Background(), http, req).ok());
    // The surrounding '&' pins the whole value, since subject_token sits between two other fields;
    // a match proves the trimmed value and nothing extra.
    EXPECT_NE(http.requests.at(0).body.find("&subject_token=file-token&"), std::string::npos);
  }
  {  // An inline token wins; the file is never opened.
    FakeHttp http;
    TokenExchangeRequest req = request("inline");
    // The file does not exist, so success proves it was never read.
    req.SubjectTokenFile = dir.file("missing");
    ASSERT_TRUE(ExchangeToken(Context::Background(), http, req).ok());
    EXPECT_NE(http.requests.at(0).body.find("&subject_token=inline&"), std::string::npos);
  }
}

TEST(ExchangeToken, RefusesBadInputWithoutSending) {
  testing::TempDir dir;
  testing::WriteFileOrDie(dir.file("blank"), " \n\t\n");
  // The blank file shows file content is trimmed before the emptiness check; the missing file and
  // the directory show read errors reach the caller verbatim.
  struct Case {
    std::string token, file, audience, base, want;
  } cases[] = {
      {"", "", "aud", "https://a.test", "subject token is required"},
      {" ", "", "", "https://a.test", "subject token is required"},  // checked before the audience
      {"", dir.file("blank"), "aud", "https://a.test", "subject token is required"},
      {"", dir.file("missing"), "aud", "https://a.test",
       "open " + dir.file("missing") + ": no such file or directory"},
      {"", dir.path(), "aud", "https://a.test", "read " + dir.path() + ": is a directory"},
      {"tok", "", " \t", "https://a.test", "audience is required"},
  };
  // Each case must fail as a platform::Error with no refusal and no recorded request, proving
  // validation runs before the HTTP call.
  for (const auto& c : cases) {
    FakeHttp http;
    // Aggregate order is BaseURL, SubjectToken, SubjectTokenFile, Audience, hence the reordered
    // case fields.
    TokenExchangeRequest req{c.base, c.token, c.file, c.audience};
    auto r = ExchangeToken(Context::Background(), http, req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.exchangeError(), nullptr);
    EXPECT_EQ(r.message(), c.want);
    EXPECT_TRUE(http.requests.empty());
  }
  FakeHttp http;
  // "no scheme" is rejected when the URL is set; only a non-empty message is checked because its
  // wording comes from the URL layer.
  auto r = ExchangeToken(Context::Background(), http, TokenExchangeRequest{"no scheme", "tok", "", "aud"});
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.message().empty());
  EXPECT_TRUE(http.requests.empty());
}

TEST(ExchangeToken, DecodesSuccessfulAnswers) {
  // Cases show member names matched regardless of case (ACCESS_TOKEN, Expires_In) and a null
  // member leaving its field untouched. They also show the later of two duplicates winning and
  // unknown members being skipped even when their numbers fit no integer.
  struct Case {
    int status;
    std::string body;
    std::optional<TokenExchangeResponse> want;
    std::string error;  // "" : any decoding error, not a TokenExchangeError
  } cases[] = {
      {200, R"({"access_token":"at","expires_in":3600})", TokenExchangeResponse{"at", "", "", 3600, ""}, ""},
      {200,
       R"({"access_token":"at","issued_token_type":"urn:ietf:params:oauth:token-type:access_token",)"
       R"("token_type":"Bearer","expires_in":60,"scope":"a b","extra":{"x":[1]}})",
       TokenExchangeResponse{"at", "urn:ietf:params:oauth:token-type:access_token", "Bearer", 60, "a b"}, ""},
      {201, R"({"ACCESS_TOKEN":"at","Expires_In":5,"token_type":null})", TokenExchangeResponse{"at", "", "", 5, ""},
       ""},
      // Members in document order: the later of two that name one field wins.
      {200, R"({"access_token":"first","Access_Token":"later"})", TokenExchangeResponse{"later", "", "", 0, ""}, ""},
      {200, R"({"access_token":"at","ACCESS_TOKEN":null,"scope":"s","Scope":null})",
       TokenExchangeResponse{"at", "", "", 0, "s"}, ""},
      {200, R"({"access_token":7,"Access_Token":"at"})", std::nullopt,
       "cannot decode token exchange response: access_token: expected a string"},
      // An exponent of any size is JSON; this one is no integer.
      {200, R"({"access_token":"at","expires_in":1e2147483648})", std::nullopt,
       "cannot decode token exchange response: expires_in: expected an integer"},
      {200, R"({"access_token":"at","note":[0e4294967296, -1e-2147483648]})", TokenExchangeResponse{"at", "", "", 0, ""},
       ""},
      {200, "{}", std::nullopt, "token exchange response did not include access_token"},
      {200, R"({"access_token":""})", std::nullopt, "token exchange response did not include access_token"},
      {200, "null", std::nullopt, "token exchange response did not include access_token"},
      // Well-formed JSON: an escape of half a surrogate pair reads as U+FFFD.
      {200, R"({"access_token":"at","note":"x\ud83d"})", TokenExchangeResponse{"at", "", "", 0, ""}, ""},
      {200, R"({"access_token":"a\udc00"})", TokenExchangeResponse{"a\xEF\xBF\xBD", "", "", 0, ""}, ""},
      // No JSON: the place and what was expected, never the text.
      {200, "<html>hello</html>", std::nullopt, "syntax error at line 1, column 1 (expected a value)"},
      {204, "", std::nullopt, "incomplete JSON at line 1, column 1 (expected a value)"},
      {200, R"({"access_token":"secret-at" "x"})", std::nullopt,
       "syntax error at line 1, column 29 (expected ',' or '}')"},
      {200, "[]", std::nullopt, ""},
      {200, R"({"access_token":"at","expires_in":"3600"})", std::nullopt, ""},
      {200, R"({"access_token":"at","expires_in":1.5})", std::nullopt, ""},
      {200, R"({"access_token":7})", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    FakeHttp http;
    // Replaces the default answer with this case's status and body.
    http.answer = HttpResponse{c.status, c.body};
    auto r = ExchangeToken(Context::Background(), http, request());
    // A wanted response means success with all five fields equal.
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.body << ": " << r.message();
      EXPECT_EQ(r->AccessToken, c.want->AccessToken);
      EXPECT_EQ(r->IssuedTokenType, c.want->IssuedTokenType);
      EXPECT_EQ(r->TokenType, c.want->TokenType);
      EXPECT_EQ(r->ExpiresIn, c.want->ExpiresIn);
      EXPECT_EQ(r->Scope, c.want->Scope);
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.body;
    // Decoding failures, even on a 2xx, must not be reported as refusals.
    EXPECT_EQ(r.exchangeError(), nullptr) << c.body;
    // An empty expected error accepts any non-empty message, for cases whose wording belongs to
    // the decoder.
    if (c.error.empty()) {
      EXPECT_FALSE(r.message().empty()) << c.body;
    } else {
      EXPECT_EQ(r.message(), c.error);
    }
  }
}

TEST(ExchangeToken, RefusalsBecomeTokenExchangeErrors) {
  // Cases show a JSON answer stored verbatim, status_code ignored while a "body" member replaces
  // the stored body, a wrong-typed "error" leaving the code empty while the description still
  // decodes, and a non-JSON answer kept as the body.
  struct Case {
    int status;
    std::string body;
    std::string message, code, description, storedBody;
  } cases[] = {
      {400, R"({"error":"invalid_grant","error_description":"token expired"})",
       "token exchange failed: HTTP 400 invalid_grant", "invalid_grant", "token expired",
       R"({"error":"invalid_grant","error_description":"token expired"})"},
      {500, "upstream down\n", "token exchange failed: HTTP 500", "", "", "upstream down\n"},
      {401, R"({"status_code":200,"error":"invalid_client","body":"from json"})",
       "token exchange failed: HTTP 401 invalid_client", "invalid_client", "", "from json"},
      {403, R"({"error":42,"error_description":"d"})", "token exchange failed: HTTP 403", "", "d",
       R"({"error":42,"error_description":"d"})"},
      {302, "", "token exchange failed: HTTP 302", "", "", ""},
      // An escape of half a surrogate pair in a member nobody reads keeps the
      // answer JSON, and its error code with it.
      {400, R"({"error":"invalid_grant","hint":"\ud83d"})", "token exchange failed: HTTP 400 invalid_grant",
       "invalid_grant", "", R"({"error":"invalid_grant","hint":"\ud83d"})"},
  };
  for (const auto& c : cases) {
    FakeHttp http;
    http.answer = HttpResponse{c.status, c.body};
    auto r = ExchangeToken(Context::Background(), http, request());
    ASSERT_FALSE(r.ok());
    const TokenExchangeError* e = r.exchangeError();
    ASSERT_NE(e, nullptr) << c.body;
    EXPECT_EQ(r.message(), c.message);
    // message() and Error() must agree for a refusal.
    EXPECT_EQ(e->Error(), c.message);
    // Always the HTTP status, even when the answer's JSON names 200.
    EXPECT_EQ(e->StatusCode, c.status);
    EXPECT_EQ(e->ErrorCode, c.code);
    EXPECT_EQ(e->ErrorDescription, c.description);
    EXPECT_EQ(e->Body, c.storedBody);
  }
}

TEST(ExchangeToken, TransportErrorPassesUnchanged) {
  FakeHttp http;
  // The double answers with a failure instead of a response, standing in for a refused connection.
  http.answer = platform::Error{"Post \"https://api.morix.test/oauth2/token\": connection refused"};
  auto r = ExchangeToken(Context::Background(), http, request());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.exchangeError(), nullptr);
  // The transport message comes back verbatim, neither wrapped nor turned into a refusal.
  EXPECT_EQ(r.message(), "Post \"https://api.morix.test/oauth2/token\": connection refused");
}

}  // namespace
}  // namespace zelk::auth
