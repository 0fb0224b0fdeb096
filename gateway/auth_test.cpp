// Authentication as the services check it: the known answer of the signing
// scheme, then every refusal over HTTP, with zelk's own signing client.
#include "gateway/auth.h"

#include <gtest/gtest.h>

#include <atomic>

#include "cli/extension/signedclient/signedclient.h"
#include "cli/internal/platform/env.h"
#include "cli/internal/platform/timestamp.h"
#include "cli/internal/platform/url.h"
#include "gateway/testing.h"
#include "pellomire/cli/extension/client/client.h"
#include "tarnel/cli/extension/client/client.h"
#include "tests/support/test_server.h"

namespace zelk::gateway {
namespace {

using namespace zelk::gateway::testing;

// 2024-02-29T23:59:58Z; the request and its Authorization are the scheme's
// known answer, computed independently of this code.
constexpr int64_t kLeapDay = 1709251198;
// Its scope names the known access key, the date of knownRequest's X-Zelk-Date, and the service
// tarnel, which the tarnel client's route accepts.
constexpr char kKnownAuthorization[] =
    "ZELK-HMAC-SHA256 Credential=AKZELKEXAMPLE0001/20240229/eu-west-3/tarnel/zelk4_request, "
    "SignedHeaders=host;x-zelk-content-sha256;x-zelk-date, "
    "Signature=587c708132eb6daf063550499b3dd4cdc52ed99adc9f06b87597f21b5600ea45";

// The header order is relied on: tests edit headers[0] as Host, headers[1] as X-Zelk-Date and
// headers[3] as Authorization. The content digest is computed from the body, so it always matches.
// The target has an encoded slash and an unsorted query with a repeated name, all covered by the
// known signature.
Request knownRequest() {
  Request r;
  r.method = "POST";
  r.target = "/api/v1/listings/a%2Fb?b=2&a=1&a=0";
  r.body = R"({"name":"Widget","price":42})";
  r.headers = {{"Host", "127.0.0.1:8443"},
               {"X-Zelk-Date", "20240229T235958Z"},
               {"X-Zelk-Content-Sha256", signedclient::sha256Hex(r.body).value()},
               {"Authorization", kKnownAuthorization}};
  return r;
}

// A route whose signing client is s, so Check accepts signatures only for the service that s signs
// as.
Route signedRoute(const signedclient::Settings& s) {
  Route route;
  route.method = "POST";
  route.path = "/api/v1/listings/{listing}";
  route.signing = &s;
  route.service = Service{"marketplace", "marketplaceSignature"};
  return route;
}

// The known answer's access key and clock (a minute after it was signed),
// with routes and more tokens of a test's own, and a store to check it in.
struct KnownAnswerCheck {
  // Members are initialised in declaration order, so routes exists before auth reads its signers,
  // and store exists before tx is opened on it. The clock reads kLeapDay + 60, one minute after
  // the known signing time and inside kClockSkewSeconds.
  explicit KnownAnswerCheck(RouteTable r = RouteTable::FromOperations({}), std::vector<std::string> tokens = {})
      : store(memoryStore()),
        routes(std::move(r)),
        auth(keys(std::move(tokens)), routes, [] { return kLeapDay + 60; }),
        tx(*store) {}

  // Returns nullptr when Store::Open fails.
  static std::unique_ptr<Store> memoryStore() {
    auto s = Store::Open("");
    return s ? std::move(*s) : nullptr;
  }
  // Carries only the known answer's access key and secret; any bearer tokens come from the test.
  static Keys keys(std::vector<std::string> tokens) {
    Keys k;
    k.accessKeys = {{"AKZELKEXAMPLE0001", "s3mt6r/Qbl+Qevfzya=="}};
    k.tokens = std::move(tokens);
    return k;
  }

  std::unique_ptr<Store> store;
  RouteTable routes;
  Authenticator auth;
  Transaction tx;
};

TEST(GatewayAuth, TheKnownAnswerOfTheSchemeIsAccepted) {
  KnownAnswerCheck k;
  Authenticator& auth = k.auth;
  Transaction& tx = k.tx;
  // The tarnel client's route, whose service matches the scope of the known answer.
  Route route = signedRoute(tarnel::client::kSettings);
  AuthOutcome ok = auth.Check(knownRequest(), route, tx);
  EXPECT_TRUE(ok.ok) << ok.reason;
  EXPECT_EQ(ok.principal, "access-key:AKZELKEXAMPLE0001");

  // One byte changed anywhere the signature covers is refused.
  struct Change {
    const char* what;
    std::function<void(Request&)> apply;
  };
  // Each change keeps every earlier check passing, so only the HMAC comparison can refuse. The new
  // date is one second later on the same day and inside the window. The new host keeps a port
  // other than 80, so no second candidate is tried.
  const Change changes[] = {
      {"method", [](Request& r) { r.method = "PUT"; }},
      {"path", [](Request& r) { r.target = "/api/v1/listings/a%2Fc?b=2&a=1&a=0"; }},
      {"query", [](Request& r) { r.target = "/api/v1/listings/a%2Fb?b=2&a=1&a=1"; }},
      {"host", [](Request& r) { r.headers[0].second = "127.0.0.1:8444"; }},
      {"date", [](Request& r) { r.headers[1].second = "20240229T235959Z"; }},
  };
  for (const Change& c : changes) {
    // A fresh known request for each change keeps the edits from piling up.
    Request r = knownRequest();
    c.apply(r);
    AuthOutcome o = auth.Check(r, route, tx);
    EXPECT_FALSE(o.ok) << c.what;
    EXPECT_EQ(o.fault, Fault::kForbidden) << c.what;
    EXPECT_EQ(o.reason, "the signature does not match the request") << c.what;
  }
  // The device platform signs as another service.
  Route device = signedRoute(pellomire::client::kSettings);
  AuthOutcome other = auth.Check(knownRequest(), device, tx);
  EXPECT_FALSE(other.ok);
  EXPECT_EQ(other.reason, "the credential scope names the service tarnel; this service signs as drovanect");
}

// A request through a proxy has its target in absolute form, whose
// authority stands for the Host header: it is the host the client signed.
TEST(GatewayAuth, ATargetInAbsoluteFormIsSignedForItsAuthority) {
  struct Target {
    const char* target;
    const char* path;
    const char* query;
    const char* authority;
  };
  // Origin-form keeps no authority. Absolute form yields its authority, with the scheme matched
  // case-insensitively and "/" for an empty path. "http:/a" has no "//" and is taken whole as a
  // path.
  const Target targets[] = {
      {"/a/b?x=1", "/a/b", "x=1", ""},
      {"http://127.0.0.1:8443/a/b?x=1", "/a/b", "x=1", "127.0.0.1:8443"},
      {"HTTPS://h/a", "/a", "", "h"},
      {"http://h", "/", "", "h"},
      {"http://h?x", "/", "x", "h"},
      {"http:/a", "http:/a", "", ""},
  };
  for (const Target& t : targets) {
    Request r;
    r.target = t.target;
    EXPECT_EQ(r.RawPath(), t.path) << t.target;
    EXPECT_EQ(r.RawQuery(), t.query) << t.target;
    EXPECT_EQ(r.TargetAuthority(), t.authority) << t.target;
  }

  KnownAnswerCheck k;
  Authenticator& auth = k.auth;
  Transaction& tx = k.tx;
  Route route = signedRoute(tarnel::client::kSettings);
  // The Host header gets an unrelated value. The absolute-form authority is what the gateway signs
  // against, so the known signature still holds.
  Request proxied = knownRequest();
  proxied.target = "http://127.0.0.1:8443" + proxied.target;
  proxied.headers[0].second = "upstream.invalid:9";
  AuthOutcome ok = auth.Check(proxied, route, tx);
  EXPECT_TRUE(ok.ok) << ok.reason;
  // Changing only the authority's port now breaks the signature, which shows that the authority,
  // not Host, was signed.
  proxied.target.replace(0, std::string("http://127.0.0.1:8443").size(), "http://127.0.0.1:8444");
  EXPECT_EQ(auth.Check(proxied, route, tx).reason, "the signature does not match the request");
}

// The gateway's own reset takes what any service takes: a signature for
// the service its scope names, among the signed ones.
TEST(GatewayAuth, AnyServicesCredential) {
  // FromCatalog gives signed routes for both clients, and tok-any is accepted as a start-up token.
  KnownAnswerCheck k(RouteTable::FromCatalog(), {"tok-any"});
  Authenticator& auth = k.auth;
  Transaction& tx = k.tx;
  EXPECT_TRUE(auth.CheckAny(knownRequest(), tx).ok);
  Request bearer;
  bearer.headers = {{"Authorization", "Bearer tok-any"}};
  EXPECT_TRUE(auth.CheckAny(bearer, tx).ok);
  Request other = knownRequest();
  // Replaces the 8-character "/tarnel/" so the scope names a service no client signs as. The
  // refusal lists the services in the order of the catalog's signing clients.
  other.headers[3].second.replace(other.headers[3].second.find("/tarnel/"), 8, "/nowhere/");
  AuthOutcome refused = auth.CheckAny(other, tx);
  EXPECT_EQ(refused.fault, Fault::kForbidden);
  EXPECT_EQ(refused.reason, "the credential scope names the service nowhere; the services sign as drovanect or tarnel");
  // An empty request has no Authorization, and CheckAny has signers, so the 401 wording offers
  // both schemes.
  AuthOutcome none = auth.CheckAny(Request(), tx);
  EXPECT_EQ(none.fault, Fault::kUnauthorized);
  EXPECT_EQ(none.reason, "no credentials: sign the request with ZELK-HMAC-SHA256 or send a bearer token");
}

TEST(GatewayAuth, SigningTimes) {
  // kLeapDay is the Unix time of this timestamp, and the epoch itself parses to 0.
  EXPECT_EQ(ParseSigningTime("20240229T235958Z"), kLeapDay);
  EXPECT_EQ(ParseSigningTime("19700101T000000Z"), 0);
  // The bad inputs, in order: empty, one character short, month 13, a non-digit in the day, a
  // space in place of 'T', hour 24, and one character too many.
  for (const char* bad : {"", "20240229T235958", "20241329T000000Z", "2024022xT000000Z", "20240229 235958Z",
                          "20240229T245958Z", "20240229T235958ZZ"}) {
    EXPECT_EQ(ParseSigningTime(bad), std::nullopt) << bad;
  }
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  // Unequal lengths return false before any byte is compared.
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
}

// ---------------------------------------------------------------------------
// Over HTTP, with zelk's signing client

TEST(GatewayAuth, SignedRequestsFromZelksClientAreAccepted) {
  RunningGateway gw;
  // Signer{} signs with its defaults, which the gateway accepts both for a POST with a body and
  // for a GET with an unsorted query.
  EXPECT_EQ(SendSigned(gw, Signer{}, "POST", "/v1/rollouts", R"({"wave":1})").first, 200);
  EXPECT_EQ(SendSigned(gw, Signer{}, "GET", "/v1/rollouts?b=2&a=1").first, 200);
  Signer device;
  device.settings = &pellomire::client::kSettings;
  EXPECT_EQ(SendSigned(gw, device, "GET", "/registry/v1/models/m%2F1").first, 404);  // authenticated, absent
  // The device client is also accepted for a signed PUT with a body.
  EXPECT_EQ(SendSigned(gw, device, "PUT", "/rules/v1/r1", R"({"on":true})").first, 200);
  // Within the clock window, on either side.
  Signer early, late;
  // Four minutes either way stays inside the 300-second window.
  early.clockOffset = -240;
  late.clockOffset = 240;
  EXPECT_EQ(SendSigned(gw, early, "GET", "/v1/rollouts").first, 200);
  EXPECT_EQ(SendSigned(gw, late, "GET", "/v1/rollouts").first, 200);
}

TEST(GatewayAuth, SignaturesThatDoNotHoldAreRefusedWithAReason) {
  RunningGateway gw;
  struct Case {
    const char* what;
    Signer signer;
    int status;
    const char* reason;
  };
  // Each signer differs from the default in a single field, so each case reaches a single refusal.
  Signer unknownKey, wrongSecret, ahead, behind, wrongService, deviceAsMarketplace;
  unknownKey.keyId = "AKNOBODY";
  wrongSecret.secret = "not-the-secret";
  // Ten minutes either way is outside the 300-second window.
  ahead.clockOffset = 600;
  behind.clockOffset = -600;
  wrongService.service = "drovanect";
  deviceAsMarketplace.settings = &pellomire::client::kSettings;
  deviceAsMarketplace.service = "tarnel";
  const Case cases[] = {
      {"unknown key", unknownKey, 403, "unknown access key AKNOBODY"},
      {"wrong secret", wrongSecret, 403, "the signature does not match the request"},
      {"clock ahead", ahead, 403, "is more than 5 minutes from the gateway's time"},
      {"clock behind", behind, 403, "is more than 5 minutes from the gateway's time"},
      {"wrong service", wrongService, 403, "names the service drovanect; this service signs as tarnel"},
  };
  // Every case must be a 403 with the "forbidden" code, and no reply may contain the secret.
  for (const Case& c : cases) {
    auto [status, message] = SendSigned(gw, c.signer, "GET", "/v1/rollouts");
    EXPECT_EQ(status, c.status) << c.what << ": " << message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << c.what << ": " << message;
    EXPECT_NE(message.find("\"forbidden\""), std::string::npos) << c.what << ": " << message;
    EXPECT_EQ(message.find(kSecret), std::string::npos);
  }
  // The device client signing as tarnel on a device route is refused, and the reason names
  // drovanect as that route's service.
  auto [status, message] = SendSigned(gw, deviceAsMarketplace, "GET", "/registry/v1/models");
  EXPECT_EQ(status, 403) << message;
  EXPECT_NE(message.find("this service signs as drovanect"), std::string::npos) << message;
}

// The Authorization header a client would send for this request.
std::string authorization(const std::string& method, const std::string& target, const std::string& host,
                          const std::string& body, int64_t when, std::string_view service = "tarnel") {
  // Builds the header from the same signing-client functions but independently of Signer, at a
  // chosen time, so cases can pair a valid Authorization with missing or altered headers.
  platform::Timestamp t;
  t.unixSeconds = when;
  auto st = signedclient::formatSigningTime(t);
  // Parsing host plus target splits the raw path and query the same way the gateway does.
  auto url = platform::ParseUrl("http://" + host + target);
  std::string canonical = signedclient::canonicalRequest(method, url->path, url->rawQuery, host, st.timestamp,
                                                         signedclient::sha256Hex(body).value());
  // The region only enters the key and the scope; the gateway requires no more of it than being
  // non-empty.
  auto key = signedclient::deriveSigningKey(kSecret, st.date, "ap-northeast-1", service).value();
  return "ZELK-HMAC-SHA256 Credential=" + std::string(kAccessKey) + "/" + st.date + "/ap-northeast-1/" +
         std::string(service) + "/zelk4_request, SignedHeaders=host;x-zelk-content-sha256;x-zelk-date, Signature=" +
         platform::HexLower(signedclient::hmacSum(key, canonical).value());
}

TEST(GatewayAuth, HeadersThatAreMissingMalformedOrDoNotMatch) {
  RunningGateway gw;
  // The signed host must be the address the HTTP client sends as Host.
  std::string host = "127.0.0.1:" + std::to_string(gw.port());
  // Signed with the real clock, so the date falls inside the gateway's window.
  int64_t now = platform::DefaultEnv().Now().unixSeconds;
  std::string body = R"({"wave":1})";
  std::string good = authorization("POST", "/v1/rollouts", host, body, now);
  auto t = platform::Timestamp{};
  t.unixSeconds = now;
  std::string date = signedclient::formatSigningTime(t).timestamp;
  std::string digest = signedclient::sha256Hex(body).value();
  struct Case {
    const char* what;
    httplib::Headers headers;
    std::string body;
    int status;
    const char* code;
    const char* reason;
  };
  // Each case POSTs to the signed rollouts route with exactly these headers and body. "as signed"
  // is the control case and must get 201.
  const Case cases[] = {
      {"as signed", {{"Authorization", good}, {"X-Zelk-Date", date}, {"X-Zelk-Content-Sha256", digest}}, body, 201,
       "", ""},
      {"no authorization", {}, body, 401, "unauthorized", "no credentials"},
      {"empty bearer", {{"Authorization", "Bearer "}}, body, 401, "unauthorized", ""},
      {"unknown bearer", {{"Authorization", "Bearer nope"}}, body, 401, "unauthorized", "unknown bearer token"},
      {"other scheme", {{"Authorization", "Basic dXNlcjpwdw=="}}, body, 401, "unauthorized",
       "unsupported authorization scheme"},
      {"malformed", {{"Authorization", "ZELK-HMAC-SHA256 Credential=AK"}}, body, 401, "unauthorized",
       "malformed ZELK-HMAC-SHA256 authorization"},
      {"short credential",
       {{"Authorization", "ZELK-HMAC-SHA256 Credential=AK/x, SignedHeaders=host, Signature=00"}},
       body, 401, "unauthorized", "Credential must be"},
      {"no date", {{"Authorization", good}, {"X-Zelk-Content-Sha256", digest}}, body, 401, "unauthorized",
       "needs X-Zelk-Date"},
      {"bad date", {{"Authorization", good}, {"X-Zelk-Date", "yesterday"}, {"X-Zelk-Content-Sha256", digest}}, body,
       401, "unauthorized", "X-Zelk-Date must be"},
      {"no digest", {{"Authorization", good}, {"X-Zelk-Date", date}}, body, 401, "unauthorized",
       "needs X-Zelk-Content-Sha256"},
      {"another body", {{"Authorization", good}, {"X-Zelk-Date", date}, {"X-Zelk-Content-Sha256", digest}},
       R"({"wave":2})", 403, "forbidden", "X-Zelk-Content-Sha256 does not match the body"},
      {"digest of the other body",
       {{"Authorization", good},
        {"X-Zelk-Date", date},
        {"X-Zelk-Content-Sha256", signedclient::sha256Hex(R"({"wave":2})").value()}},
       R"({"wave":2})", 403, "forbidden", "the signature does not match"},
      {"other signed headers",
       {{"Authorization", std::string(good).replace(good.find("host;"), 5, "date;")},
        {"X-Zelk-Date", date},
        {"X-Zelk-Content-Sha256", digest}},
       body, 403, "forbidden", "SignedHeaders must be"},
  };
  for (const Case& c : cases) {
    HttpReply r = Call(gw.port(), "POST", "/v1/rollouts", c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_EQ(r.ErrorCode(), c.code) << c.what;
    // An empty reason skips the message check, so "empty bearer" checks only its status and code.
    if (*c.reason) {
      EXPECT_NE(r.body.find(c.reason), std::string::npos) << c.what << ": " << r.body;
    }
    // Every 401 here comes from a signed route, so its challenge offers both schemes.
    if (c.status == 401) {
      EXPECT_EQ(r.Header("WWW-Authenticate"), "ZELK-HMAC-SHA256 realm=\"zelk-gateway\", Bearer realm=\"zelk-gateway\"")
          << c.what;
    }
  }
}

TEST(GatewayAuth, TheIdentityServiceTakesBearerTokensOnly) {
  RunningGateway gw;
  std::string host = "127.0.0.1:" + std::to_string(gw.port());
  int64_t now = platform::DefaultEnv().Now().unixSeconds;
  platform::Timestamp t;
  t.unixSeconds = now;
  // A correct signature for the identity service still gets a 401, because that route has no
  // signing client.
  HttpReply r = Call(gw.port(), "GET", "/organizations/v1", "",
                     {{"Authorization", authorization("GET", "/organizations/v1", host, "", now)},
                      {"X-Zelk-Date", signedclient::formatSigningTime(t).timestamp},
                      {"X-Zelk-Content-Sha256", signedclient::sha256Hex("").value()}});
  EXPECT_EQ(r.status, 401);
  EXPECT_NE(r.body.find("the identity service accepts bearer tokens only"), std::string::npos) << r.body;
  // The identity route's challenge offers Bearer only.
  EXPECT_EQ(r.Header("WWW-Authenticate"), "Bearer realm=\"zelk-gateway\"");
  // Empty headers mean no credentials at all, while the call with its default headers is accepted.
  EXPECT_EQ(Call(gw.port(), "GET", "/organizations/v1", "", {}).status, 401);
  EXPECT_EQ(Call(gw.port(), "GET", "/organizations/v1").status, 200);
  // A bearer token works on the signed services too.
  EXPECT_EQ(Call(gw.port(), "GET", "/v1/rollouts").status, 200);
  EXPECT_EQ(Call(gw.port(), "GET", "/registry/v1/models").status, 200);
}

TEST(GatewayAuth, TheScopeVariablesNameTheServices) {
  // Set before RunningGateway starts, because ScopeServices reads the environment once at start.
  // The device client's variable is unset.
  zelk::testing::ScopedEnv tarnel("ZELK_TARNEL_SCOPE", "market-x");
  zelk::testing::ScopedEnv pellomire("ZELK_PELLOMIRE_SCOPE", std::nullopt);
  RunningGateway gw;  // reads the variables now
  Signer custom, fallback, device;
  custom.service = "market-x";
  device.settings = &pellomire::client::kSettings;
  EXPECT_EQ(SendSigned(gw, custom, "GET", "/v1/rollouts").first, 200);
  // fallback signs as tarnel, the marketplace default, which the variable has replaced, so it is
  // refused.
  EXPECT_EQ(SendSigned(gw, fallback, "GET", "/v1/rollouts").first, 403);  // signs as "tarnel"
  // With its variable unset, the device client keeps its default service.
  EXPECT_EQ(SendSigned(gw, device, "GET", "/registry/v1/models").first, 200);
}

TEST(GatewayAuth, IssuedTokensExpire) {
  // The gateway reads time through config.clock, and an atomic lets the test move that time while
  // the server thread reads it.
  std::atomic<int64_t> now{platform::DefaultEnv().Now().unixSeconds};
  Config config = TestConfig();
  config.exchange.trustAnySubject = true;
  config.clock = [&now] { return now.load(); };
  RunningGateway gw(config);
  // A token-exchange grant. Its access_token is not a start-up token, so bearer checks its expiry
  // through the transaction.
  HttpReply t = Call(gw.port(), "POST", "/oauth2/token",
                     "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Atoken-exchange&subject_token=s"
                     "&subject_token_type=urn%3Aietf%3Aparams%3Aoauth%3Atoken-type%3Ajwt&audience=a",
                     {}, "application/x-www-form-urlencoded");
  std::string token = Member(t.Json(), "access_token");
  ASSERT_FALSE(token.empty()) << t.body;
  EXPECT_EQ(Call(gw.port(), "GET", "/organizations/v1", "", Bearer(token)).status, 200);
  // 3599 seconds later the token still works, on a signed route as well.
  now += 3599;
  EXPECT_EQ(Call(gw.port(), "GET", "/v1/rollouts", "", Bearer(token)).status, 200);
  // One more second reaches the expiry, and bearer refuses once the expiry is no longer after now.
  now += 1;
  HttpReply expired = Call(gw.port(), "GET", "/organizations/v1", "", Bearer(token));
  EXPECT_EQ(expired.status, 401);
  EXPECT_NE(expired.body.find("the bearer token has expired"), std::string::npos) << expired.body;
}

}  // namespace
}  // namespace zelk::gateway
