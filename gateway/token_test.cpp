// The token endpoint: zelk's own exchange client against it, and the
// checks of the form one by one.
#include "gateway/token.h"

#include <gtest/gtest.h>

#include "cli/internal/auth/token_exchange.h"
#include "cli/internal/platform/env.h"
#include "cli/internal/platform/url.h"
#include "gateway/testing.h"

namespace zelk::gateway {
namespace {

using namespace zelk::gateway::testing;

// Runs zelk's own exchange client, so these tests also check that the answers have the shape that
// client reads. The default audience is the one the refusal test lists as the only one served.
auth::TokenExchangeResult exchange(const RunningGateway& gw, const std::string& subject,
                                   const std::string& audience = "morix-token-exchange") {
  auth::TokenExchangeRequest req;
  req.BaseURL = gw.base() + "/";
  req.SubjectToken = subject;
  req.Audience = audience;
  zelk::testing::FakeEnv env;
  std::unique_ptr<platform::HttpClient> http = platform::NewHttpClient(env);
  return auth::ExchangeToken(platform::Context::Background().WithTimeout(env.Monotonic(), std::chrono::seconds(10)), *http, req);
}

// trusting starts from TestConfig and sets only the exchange policy. any sets trustAnySubject, and
// an empty audiences list accepts any non-blank audience.
Config trusting(std::vector<std::string> subjects, bool any = false, std::vector<std::string> audiences = {}) {
  Config c = TestConfig();
  c.exchange.trustedSubjects = std::move(subjects);
  c.exchange.trustAnySubject = any;
  c.exchange.audiences = std::move(audiences);
  return c;
}

TEST(GatewayToken, ATrustedSubjectTokenIsExchangedForAWorkingAccessToken) {
  RunningGateway gw(trusting({"eyJ.subject.one", "eyJ.subject.two"}));
  // The subject is padded with spaces and a newline, and is still accepted as the trusted
  // "eyJ.subject.two".
  auto r = exchange(gw, "  eyJ.subject.two\n");
  ASSERT_TRUE(r) << r.message();
  EXPECT_TRUE(r->AccessToken.starts_with("zgw_"));
  // 4 for "zgw_" plus 64 hex digits from the 32 random bytes.
  EXPECT_EQ(r->AccessToken.size(), 4u + 64u);
  // 3600 is ExchangePolicy's default lifetimeSeconds; neither TestConfig nor trusting sets it.
  EXPECT_EQ(r->ExpiresIn, 3600);
  EXPECT_EQ(r->TokenType, "Bearer");
  EXPECT_EQ(r->IssuedTokenType, "urn:ietf:params:oauth:token-type:access_token");
  // The token works as a bearer token on every service.
  EXPECT_EQ(Call(gw.port(), "GET", "/organizations/v1", "", Bearer(r->AccessToken)).status, 200);
  EXPECT_EQ(Call(gw.port(), "GET", "/v1/rollouts", "", Bearer(r->AccessToken)).status, 200);
  // Each exchange issues a token of its own.
  auto again = exchange(gw, "eyJ.subject.two");
  ASSERT_TRUE(again);
  // Each token comes from fresh random bytes, so two exchanges for the same subject give different
  // tokens.
  EXPECT_NE(again->AccessToken, r->AccessToken);
}

TEST(GatewayToken, UntrustedSubjectsAndOtherAudiencesAreRefused) {
  RunningGateway gw(trusting({"eyJ.subject.one"}, false, {"morix-token-exchange"}));
  auto untrusted = exchange(gw, "eyJ.someone.else");
  ASSERT_FALSE(untrusted);
  // The client's message carries the status and the error code. exchangeError exposes the
  // description that oauthError wrote.
  EXPECT_EQ(untrusted.message(), "token exchange failed: HTTP 400 invalid_grant");
  ASSERT_NE(untrusted.exchangeError(), nullptr);
  EXPECT_EQ(untrusted.exchangeError()->ErrorDescription, "the subject token is not trusted");
  // The subject is trusted here, so only the audience list can refuse: "elsewhere" is not in it
  // and gives invalid_target.
  auto audience = exchange(gw, "eyJ.subject.one", "elsewhere");
  ASSERT_FALSE(audience);
  EXPECT_EQ(audience.message(), "token exchange failed: HTTP 400 invalid_target");
  EXPECT_TRUE(exchange(gw, "eyJ.subject.one"));
}

TEST(GatewayToken, TrustingAnySubjectTakesAnyNonEmptyOne) {
  // With trustAnySubject and no audiences listed, any non-empty subject and any audience pass.
  RunningGateway gw(trusting({}, true));
  EXPECT_TRUE(exchange(gw, "anything-at-all", "any-audience"));
  // Without trustAnySubject and with an empty trusted list nothing can match, so every exchange is
  // refused as invalid_grant.
  RunningGateway none(trusting({}));
  auto refused = exchange(none, "anything-at-all");
  EXPECT_EQ(refused.message(), "token exchange failed: HTTP 400 invalid_grant");
}

// Fields are given as pairs rather than a map, so a name can appear twice, as the repeated-field
// case needs.
std::string form(std::vector<std::pair<std::string, std::string>> fields) { return platform::FormEncode(fields); }

TEST(GatewayToken, TheFormIsCheckedFieldByField) {
  // Trusting any subject makes the form the only thing that decides each case: a well-formed form
  // always gets 200.
  RunningGateway gw(trusting({}, true));
  const std::string grant(kGrantTokenExchange), jwt(kTypeJwt), access(kTypeAccessToken);
  struct Case {
    const char* what;
    std::string body;
    const char* contentType;
    const char* error;
  };
  // Each case fails at one check only. For example, "a broken escape" stops in formDecode because
  // hexValue('z') is -1, before any field is looked at.
  const Case cases[] = {
      {"complete",
       form({{"audience", "a"}, {"grant_type", grant}, {"requested_token_type", access}, {"subject_token", "s"},
             {"subject_token_type", jwt}}),
       "application/x-www-form-urlencoded", ""},
      {"no requested type", form({{"audience", "a"}, {"grant_type", grant}, {"subject_token", "s"},
                                  {"subject_token_type", jwt}}),
       "application/x-www-form-urlencoded; charset=utf-8", ""},
      {"an ID token", form({{"audience", "a"}, {"grant_type", grant}, {"subject_token", "s"},
                            {"subject_token_type", std::string(kTypeIdToken)}}),
       "application/x-www-form-urlencoded", ""},
      {"JSON instead of a form", R"({"grant_type":"x"})", "application/json", "invalid_request"},
      {"no grant type", form({{"audience", "a"}, {"subject_token", "s"}, {"subject_token_type", jwt}}),
       "application/x-www-form-urlencoded", "invalid_request"},
      {"another grant type",
       form({{"audience", "a"}, {"grant_type", "client_credentials"}, {"subject_token", "s"},
             {"subject_token_type", jwt}}),
       "application/x-www-form-urlencoded", "unsupported_grant_type"},
      {"no subject token", form({{"audience", "a"}, {"grant_type", grant}, {"subject_token_type", jwt}}),
       "application/x-www-form-urlencoded", "invalid_request"},
      {"empty subject token",
       form({{"audience", "a"}, {"grant_type", grant}, {"subject_token", ""}, {"subject_token_type", jwt}}),
       "application/x-www-form-urlencoded", "invalid_request"},
      {"no subject token type", form({{"audience", "a"}, {"grant_type", grant}, {"subject_token", "s"}}),
       "application/x-www-form-urlencoded", "invalid_request"},
      {"a SAML subject token",
       form({{"audience", "a"}, {"grant_type", grant}, {"subject_token", "s"},
             {"subject_token_type", "urn:ietf:params:oauth:token-type:saml2"}}),
       "application/x-www-form-urlencoded", "invalid_request"},
      {"a refresh token requested",
       form({{"audience", "a"}, {"grant_type", grant}, {"requested_token_type",
                                                         "urn:ietf:params:oauth:token-type:refresh_token"},
             {"subject_token", "s"}, {"subject_token_type", jwt}}),
       "application/x-www-form-urlencoded", "invalid_request"},
      {"no audience", form({{"grant_type", grant}, {"subject_token", "s"}, {"subject_token_type", jwt}}),
       "application/x-www-form-urlencoded", "invalid_request"},
      {"blank audience",
       form({{"audience", "  "}, {"grant_type", grant}, {"subject_token", "s"}, {"subject_token_type", jwt}}),
       "application/x-www-form-urlencoded", "invalid_request"},
      {"an actor token",
       form({{"actor_token", "x"}, {"audience", "a"}, {"grant_type", grant}, {"subject_token", "s"},
             {"subject_token_type", jwt}}),
       "application/x-www-form-urlencoded", "invalid_request"},
      {"a repeated field",
       form({{"audience", "a"}, {"audience", "b"}, {"grant_type", grant}, {"subject_token", "s"},
             {"subject_token_type", jwt}}),
       "application/x-www-form-urlencoded", "invalid_request"},
      {"a broken escape", "grant_type=%zz", "application/x-www-form-urlencoded", "invalid_request"},
  };
  for (const Case& c : cases) {
    // The empty headers replace Call's default Bearer header, so the endpoint is reached without
    // any credential.
    HttpReply r = Call(gw.port(), "POST", "/oauth2/token", c.body, {}, c.contentType);
    // no-store is expected on successes and refusals alike, since both oauthError and the success
    // path add it.
    EXPECT_EQ(r.Header("Cache-Control"), "no-store") << c.what;
    // An empty error string marks a case that must succeed.
    if (!*c.error) {
      EXPECT_EQ(r.status, 200) << c.what << ": " << r.body;
      EXPECT_FALSE(Member(r.Json(), "access_token").empty()) << c.what;
      continue;
    }
    EXPECT_EQ(r.status, 400) << c.what << ": " << r.body;
    // Only the code is compared exactly. The description need only be present, so its wording can
    // change without breaking these cases.
    EXPECT_EQ(Member(r.Json(), "error"), c.error) << c.what << ": " << r.body;
    EXPECT_FALSE(Member(r.Json(), "error_description").empty()) << c.what;
  }
}

// Found by fuzzing: the refusal of a repeated field quotes its name, which
// was written into the answer as decoded, so a name of bytes that are not
// UTF-8 made an answer that is not JSON. Each such byte now stands as
// U+FFFD, as in every error message of the gateway.
TEST(GatewayToken, ARefusalIsUtf8WhateverTheFormHolds) {
  // Calls ExchangeToken directly, with no server in between, so that the exact body bytes can be
  // compared.
  auto store = Store::Open("");
  ASSERT_TRUE(store);
  Transaction tx(**store);
  Request r;
  r.method = "POST";
  r.target = std::string(kTokenPath);
  r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  // Both pieces decode to the same name, 'a', byte 254 (hi 15, lo 14), 'b'. The second emplace
  // therefore fails, and the refusal quotes that name.
  r.body = "a%FEb=1&a%FEb=2";
  // The default policy trusts nothing, but the form check fails first, so neither the policy nor
  // the time 0 is reached.
  Answer a = ExchangeToken(r, ExchangePolicy{}, tx, 0);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "{\"error\":\"invalid_request\",\"error_description\":\"the parameter a\xef\xbf\xbd"
                    "b is repeated\"}");
}

}  // namespace
}  // namespace zelk::gateway
