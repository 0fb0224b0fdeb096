// The gateway's own paths over HTTP: health without credentials, reset
// with any credential a service accepts, and what reset leaves.
#include "gateway/control.h"

#include <gtest/gtest.h>

#include "gateway/testing.h"
#include "gateway/token.h"
#include "pellomire/cli/extension/client/client.h"

namespace zelk::gateway {
namespace {

using namespace zelk::gateway::testing;

// Every case is sent without credentials. The query on the second target shows that routing
// ignores it.
TEST(GatewayControl, HealthNeedsNoCredentials) {
  RunningGateway gw;
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
    const char* allow;
  };
  // An empty allow expects no Allow header; a null body skips the body check where the body is an
  // error document.
  const Case cases[] = {
      {"GET", "/_gateway/health", 200, R"({"status":"ok"})", ""},
      {"GET", "/_gateway/health?wait=1", 200, R"({"status":"ok"})", ""},
      {"HEAD", "/_gateway/health", 200, "", ""},
      {"POST", "/_gateway/health", 405, nullptr, "GET, HEAD, OPTIONS"},
      {"OPTIONS", "/_gateway/health", 204, "", "GET, HEAD, OPTIONS"},
      {"GET", "/_gateway/reset", 405, nullptr, "OPTIONS, POST"},
      {"DELETE", "/_gateway/reset", 405, nullptr, "OPTIONS, POST"},
      {"OPTIONS", "/_gateway/reset", 204, "", "OPTIONS, POST"},
      {"OPTIONS", "/openapi.json", 204, "", "GET, HEAD, OPTIONS"},
      {"GET", "/_gateway/", 404, nullptr, ""},
      {"GET", "/_gateway/nothing", 404, nullptr, ""},
  };
  for (const Case& c : cases) {
    HttpReply r = Call(gw.port(), c.method, c.target, "", {});
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    if (c.body) {
      EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    }
    if (c.status == 404) {
      EXPECT_EQ(r.ErrorCode(), "unknown_route") << c.target;
    }
    if (c.status == 405) {
      EXPECT_EQ(r.ErrorCode(), "method_not_allowed") << c.target;
    }
    // Checked on every case, so 200 and 404 answers must carry no Allow header at all.
    EXPECT_EQ(r.Header("Allow"), c.allow) << c.method << " " << c.target;
  }
}

TEST(GatewayControl, ResetTakesAnyCredentialAServiceAccepts) {
  RunningGateway gw;
  struct Case {
    const char* what;
    httplib::Headers headers;
    int status;
  };
  // Bearer() with no argument sends the token the test gateway accepts. A Basic scheme fails like
  // no credential, with the same challenge.
  const Case cases[] = {
      {"no credentials", {}, 401},
      {"an unknown token", Bearer("nobody"), 401},
      {"a malformed authorization", {{"Authorization", "Basic eDp5"}}, 401},
      {"the token", Bearer(), 204},
  };
  for (const Case& c : cases) {
    HttpReply r = Call(gw.port(), "POST", "/_gateway/reset", "", c.headers);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (c.status == 401) {
      EXPECT_EQ(r.ErrorCode(), "unauthorized") << c.what;
      EXPECT_EQ(r.Header("WWW-Authenticate"), ChallengeAny()) << c.what;
    }
    if (c.status == 204) {
      EXPECT_EQ(r.body, "") << c.what;
    }
  }
  // Signatures of either signed service, as zelk makes them; not one for
  // a service the gateway does not have.
  struct Signed {
    const char* what;
    Signer signer;
    int status;
  };
  // A default Signer signs as the marketplace. device uses the device-platform client's settings,
  // elsewhere names a service the gateway lacks, and unknownKey uses an access key it does not
  // know.
  Signer device;
  device.settings = &pellomire::client::kSettings;
  Signer elsewhere;
  elsewhere.service = "elsewhere";
  Signer unknownKey;
  unknownKey.keyId = "AKNOBODY";
  // Signed resets expect 200 where the bearer reset above expects 204. Credentials the gateway
  // refuses here are 403, not 401.
  const Signed signatures[] = {
      {"a marketplace signature", Signer(), 200},
      {"a device-platform signature", device, 200},
      {"a signature for another service", elsewhere, 403},
      {"an unknown access key", unknownKey, 403},
  };
  for (const Signed& c : signatures) {
    auto [status, text] = SendSigned(gw, c.signer, "POST", "/_gateway/reset");
    EXPECT_EQ(status, c.status) << c.what << ": " << text;
  }
  // Sends the foreign-service signature again so the 403 text can be checked for naming the wrong
  // service.
  auto [status, text] = SendSigned(gw, elsewhere, "POST", "/_gateway/reset");
  EXPECT_NE(text.find("the credential scope names the service elsewhere; the services sign as "), std::string::npos)
      << text;
}

TEST(GatewayControl, ResetEmptiesRecordsAndKeptAnswersNotIssuedTokens) {
  Config config = TestConfig();
  // Lets the token endpoint exchange subject-1's token, so the test can check that an issued token
  // survives the reset.
  config.exchange.trustedSubjects = {"subject-1"};
  RunningGateway gw(config);
  int port = gw.port();
  ASSERT_EQ(Call(port, "POST", "/organizations/v1", R"({"id":"acme"})").status, 201);
  ASSERT_EQ(Call(port, "PUT", "/organizations/v1/acme2", "{}").status, 201);
  // A marketplace create with an idempotency key (bearer tokens work there too).
  httplib::Headers keyed = Bearer();
  // With key k1, a repeat of this create would replay the kept answer until the reset drops it.
  keyed.emplace("Idempotency-Key", "k1");
  HttpReply first = Call(port, "POST", "/v1/entitlements/requests", R"({"sku":"a"})", keyed);
  ASSERT_EQ(first.status, 201) << first.body;
  std::string form = "grant_type=" + std::string(kGrantTokenExchange) +
                     "&subject_token=subject-1&subject_token_type=" + std::string(kTypeJwt) + "&audience=any";
  // A token-exchange form posted without credentials; the reply's access_token is used below.
  HttpReply issued = Call(port, "POST", std::string(kTokenPath), form, {}, "application/x-www-form-urlencoded");
  ASSERT_EQ(issued.status, 200) << issued.body;
  std::string token = Member(issued.Json(), "access_token");

  // Authenticated with the issued token, so such tokens count as a credential for reset.
  ASSERT_EQ(Call(port, "POST", "/_gateway/reset", "", Bearer(token)).status, 204);

  EXPECT_EQ(Call(port, "GET", "/organizations/v1").body, R"({"items":[]})");
  EXPECT_EQ(Call(port, "GET", "/organizations/v1/acme2").status, 404);
  // The key answers afresh: a new record, not the first answer again.
  HttpReply again = Call(port, "POST", "/v1/entitlements/requests", R"({"sku":"a"})", keyed);
  EXPECT_EQ(again.status, 201);
  EXPECT_EQ(again.Header("Idempotent-Replayed"), "");
  EXPECT_NE(Member(again.Json(), "id"), Member(first.Json(), "id"));
  // The issued token still works.
  EXPECT_EQ(Call(port, "GET", "/organizations/v1", "", Bearer(token)).status, 200);
}

// No operation of the tables lives where the gateway's own paths are.
TEST(GatewayControl, NoRouteUsesTheGatewaysOwnPaths) {
  // Builds the routes from the same catalogue the gateway serves. None may fall under the control
  // prefix, on openapi.json, or on the token path.
  RouteTable table = RouteTable::FromCatalog();
  for (const Route& r : table.routes()) {
    EXPECT_FALSE(r.path.starts_with("/_gateway")) << r.path;
    EXPECT_FALSE(IsControlPath(r.path)) << r.path;
    EXPECT_NE(r.path, kTokenPath);
  }
}

}  // namespace
}  // namespace zelk::gateway
