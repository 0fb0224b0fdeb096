// The request clients of the identity, marketplace and device-platform
// extensions against loopback servers, through the real HTTP layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Morix/cli/extension/client/client.h"
#include "pellomire/cli/extension/client/client.h"
#include "cli/internal/platform/env.h"
#include "cli/internal/platform/text.h"
#include "tarnel/cli/extension/client/client.h"
#include "tests/support/fake_env.h"
#include "tests/support/process.h"
#include "tests/support/signature_check.h"
#include "tests/support/test_server.h"

namespace zelk {
namespace {

using platform::Context;
using testing::RawServer;
using testing::RecordedRequest;
using testing::Reply;
using testing::TestServer;

// Marker values: the tests search requests and error messages for them to prove that neither the
// token nor the secret ever leaks.
constexpr char kBearer[] = "bearer-4f1d-secret";
constexpr char kSecret[] = "sk/9Zq+secret==";

// Searches the request target, the body and every header name and value; the method is not
// searched, so a match in any of these three places makes it return true.
bool anywhere(const RecordedRequest& r, std::string_view needle) {
  if (r.target.find(needle) != std::string::npos || r.body.find(needle) != std::string::npos) return true;
  return std::any_of(r.headers.begin(), r.headers.end(), [&](const auto& h) {
    return h.first.find(needle) != std::string::npos || h.second.find(needle) != std::string::npos;
  });
}

// The HTTP client of these tests: over an Env of no variables (no proxy),
// never destroyed, like the program's own.
platform::HttpClient& plainHttp() {
  // Static because the HTTP client is built over it and must not be destroyed before it.
  static testing::FakeEnv env;
  // Released from its owner and never deleted, so the client outlives every test that holds the
  // reference, whatever order statics are destroyed in.
  static platform::HttpClient* http = platform::NewHttpClient(env).release();
  return *http;
}

// ---------------------------------------------------------------------------
// Identity service

TEST(ClientsE2E, MorixRequestOnTheWire) {
  // The body, trailing newline included, is what the client must hand back unchanged as its
  // result.
  TestServer server([](const RecordedRequest&) { return Reply{200, {}, "{\"id\":\"o-1\"}\n"}; });
  // Built from the base URL, the bearer token, the session context id and the shared HTTP client,
  // as the header assertions below show.
  morix::client::Client c{server.Url("/"), kBearer, "ctx-7", plainHttp()};
  // The escaped slash in the path must reach the server still escaped, not decoded into a second
  // path segment.
  auto r = c.Request(Context::Background().WithTimeout(platform::DefaultEnv().Monotonic(), std::chrono::seconds(30)), "POST", "/identity/v1/orgs/a%2Fb",
                     "{\"name\":\"x\"}");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, "{\"id\":\"o-1\"}\n");
  RecordedRequest got = server.LastRequest();
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/identity/v1/orgs/a%2Fb");
  EXPECT_EQ(got.body, "{\"name\":\"x\"}");
  // Exactly these header names go out and no others: a POST with a body adds content-length and
  // content-type, and a non-empty context id adds its own header.
  EXPECT_EQ(got.WireHeaderNames(), (std::vector<std::string>{"accept", "authorization", "content-length", "content-type",
                                                            "host", "user-agent", "x-session-context-id"}));
  EXPECT_EQ(*got.Header("Authorization"), std::string("Bearer ") + kBearer);
  EXPECT_EQ(*got.Header("Accept"), "application/json");
  EXPECT_EQ(*got.Header("User-Agent"), "zelk-cli");
  EXPECT_EQ(*got.Header("Content-Type"), "application/json");
  EXPECT_EQ(*got.Header("X-Session-Context-Id"), "ctx-7");
}

// An empty context id and an empty body: neither the context header nor content-length and
// content-type are sent, and a 204 with no body yields an empty string rather than an error.
TEST(ClientsE2E, MorixGetSendsNoBodyHeaders) {
  TestServer server([](const RecordedRequest&) { return Reply{204, {}, ""}; });
  morix::client::Client c{server.Url(), kBearer, "", plainHttp()};
  auto r = c.Request(Context::Background(), "GET", "/identity/v1/self", "");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, "");
  EXPECT_EQ(server.LastRequest().WireHeaderNames(),
            (std::vector<std::string>{"accept", "authorization", "host", "user-agent"}));
}

// A session context id made of blanks is a value: the header goes out
// (blanks around a header value are not part of it, so it arrives empty).
TEST(ClientsE2E, MorixSendsASessionContextIdOfBlanks) {
  // Blank and tab-only ids are non-empty strings, so each must still produce the header.
  for (const char* id : {" ", "   ", "\t"}) {
    // A raw server keeps the exact request bytes, which the capitalisation check below needs.
    RawServer server(testing::RawAnswer(200, "{}"));
    morix::client::Client c{server.Url(), kBearer, id, plainHttp()};
    auto r = c.Request(Context::Background(), "GET", "/identity/v1/self", "");
    ASSERT_TRUE(r.ok()) << r.error().message;
    RecordedRequest got = server.LastRequest();
    // Exactly one such header: not dropped for being blank, and not repeated.
    EXPECT_EQ(got.HeaderCount("X-Session-Context-Id"), 1u) << got.raw;
    // The header name is sent with this exact capitalisation at the start of its own line.
    EXPECT_NE(got.raw.find("\r\nX-Session-Context-Id:"), std::string::npos) << got.raw;
  }
}

TEST(ClientsE2E, MorixErrorsNeverCarryTheToken) {
  TestServer server([](const RecordedRequest& r) {
    // Only /text succeeds; every other path gets a 404 with a JSON body.
    if (r.path == "/text") return Reply{200, {}, "OK"};
    return Reply{404, {{"Content-Type", "application/json"}}, "{\"error\":\"not_found\"}"};
  });
  morix::client::Client c{server.Url(), kBearer, "", plainHttp()};
  auto notFound = c.Request(Context::Background(), "GET", "/missing", "");
  ASSERT_FALSE(notFound.ok());
  // A failure status gives "morix request failed: HTTP <code>: <body>", with the response body
  // copied in but nothing of the request's headers.
  EXPECT_EQ(notFound.error().message, "morix request failed: HTTP 404: {\"error\":\"not_found\"}");
  auto text = c.Request(Context::Background(), "GET", "/text", "");  // judged where it is printed
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "OK");

  // A server that accepts the connection and never replies, so only the 300 ms deadline ends the
  // request.
  RawServer silent(testing::NeverAnswer());
  morix::client::Client slow{silent.Url(), kBearer, "", plainHttp()};
  auto late = slow.Request(Context::Background().WithTimeout(platform::DefaultEnv().Monotonic(), std::chrono::milliseconds(300)), "GET", "/x", "");
  ASSERT_FALSE(late.ok());
  // rfind at position 0 is a prefix test: the timeout message starts with the method and the
  // quoted URL, then names the timeout.
  EXPECT_EQ(late.error().message.rfind("Get \"" + silent.Url("/x") + "\": ", 0), 0u) << late.error().message;
  EXPECT_NE(late.error().message.find("timed out"), std::string::npos) << late.error().message;
  // A token pasted with a line break is refused before anything is sent,
  // and the message does not repeat it.
  const size_t before = server.RequestCount();
  // A CR LF inside the token would begin a second header line if it were written out as is.
  morix::client::Client pasted{server.Url(), std::string(kBearer) + "\r\nX-Injected: 1", "", plainHttp()};
  auto refused = pasted.Request(Context::Background(), "GET", "/identity/v1/self", "");
  ASSERT_FALSE(refused.ok());
  // The count is unchanged, so the refusal happened before any request reached the server.
  EXPECT_EQ(server.RequestCount(), before);
  // All three failure kinds, an HTTP status, a timeout and a refused header value, are checked for
  // the token.
  for (const auto* msg :
       {&notFound.error().message, &late.error().message, &refused.error().message}) {
    EXPECT_EQ(msg->find(kBearer), std::string::npos) << *msg;
  }
}

// ---------------------------------------------------------------------------
// Signed requests. The server checks the signature the way a verifying
// service does, from what arrived on the wire, with OpenSSL's own HMAC.

extension::Runtime serviceUserRuntime(const std::string& base, testing::FakeEnv& env) {
  // Fields not set here keep their defaults; the clients read the profile and the credential to
  // choose how to authenticate.
  extension::Runtime rt{.HTTP = plainHttp(), .Env = env};
  rt.Profile.APIBaseURL = base;
  rt.Profile.Region = "ap-northeast-1";
  // The service-user kind makes the clients sign with the access key pair; the bearer token set
  // alongside is there to prove it is not sent.
  rt.Credential.Kind = "service-user";
  rt.Credential.AccessKeyID = "AKE2E";
  rt.Credential.SecretAccessKey = kSecret;
  rt.Credential.BearerToken = kBearer;
  return rt;
}

TEST(ClientsE2E, SignedMarketplaceRequestVerifiesOnTheServer) {
  testing::FakeEnv env;  // ZELK_TARNEL_SCOPE unset
  // Starts non-empty so that a request that never reaches the server cannot pass as verified.
  std::string verdict = "no request";
  TestServer server([&](const RecordedRequest& r) {
    verdict = testing::VerifySignature(r, kSecret);
    // An empty verdict means the signature checked out; otherwise the server answers 403 with the
    // verdict as body, which the failing assertion prints.
    return Reply{verdict.empty() ? 201 : 403, {}, verdict.empty() ? "{\"ok\":true}" : verdict};
  });
  // The base URL carries a path prefix, which must stay in front of the request path, as the
  // target check shows.
  auto c = tarnel::client::clientFromRuntime(serviceUserRuntime(server.Url("/api/"), env));
  signedclient::HeaderMap extra{{"Idempotency-Key", "idem-42"}};
  auto r = c.Request(Context::Background().WithTimeout(platform::DefaultEnv().Monotonic(), std::chrono::seconds(30)), "POST",
                     "/v1/offers/a%2Fb?z=1&a=2&a=1", "{\"price\":3}", &extra);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(verdict, "");
  EXPECT_EQ(*r, "{\"ok\":true}");

  RecordedRequest got = server.LastRequest();
  EXPECT_EQ(got.target, "/api/v1/offers/a%2Fb?z=1&a=2&a=1");
  // Signing adds the content hash and date headers, and the extra Idempotency-Key passed in is
  // sent as well.
  EXPECT_EQ(got.WireHeaderNames(),
            (std::vector<std::string>{"accept", "authorization", "content-length", "content-type", "host",
                                      "idempotency-key", "user-agent", "x-zelk-content-sha256", "x-zelk-date"}));
  // The credential field starts at offset 17 of the header value, right after the fixed scheme
  // text, and begins with the access key id.
  EXPECT_EQ(got.Header("Authorization")->find("Credential=AKE2E/"), 17u);
  // The credential scope holds the profile's region and, with the scope variable unset, the
  // service name tarnel.
  EXPECT_NE(got.Header("Authorization")->find("/ap-northeast-1/tarnel/zelk4_request, "), std::string::npos);
  EXPECT_EQ(*got.Header("User-Agent"), "zelk-tarnel-cli");
  // Header names travel in canonical capitalisation.
  std::vector<std::string> names;
  for (const auto& h : got.headers) names.push_back(h.first);
  EXPECT_NE(std::find(names.begin(), names.end(), "X-Zelk-Date"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "X-Zelk-Content-Sha256"), names.end());
  // Neither the secret nor the stored bearer token leaves the machine.
  EXPECT_FALSE(anywhere(got, kSecret));
  EXPECT_FALSE(anywhere(got, kBearer));
}

TEST(ClientsE2E, SignedDevicePlatformGetAndRefusal) {
  testing::FakeEnv env;
  // This variable replaces the service part of the credential scope: the Authorization check below
  // expects fleet where the marketplace test found tarnel.
  env.vars["ZELK_PELLOMIRE_SCOPE"] = "fleet";
  std::string verdict = "no request";
  TestServer server([&](const RecordedRequest& r) {
    verdict = testing::VerifySignature(r, kSecret);
    // Every request is refused, so this test takes the error path while the signature is still
    // checked.
    return Reply{403, {}, ""};
  });
  auto c = pellomire::client::clientFromRuntime(serviceUserRuntime(server.Url(), env));
  auto r = c.Request(Context::Background(), "GET", "/devices/d%20e", "");
  ASSERT_FALSE(r.ok());
  // A 403 with an empty body gives the message without a trailing ": body" part.
  EXPECT_EQ(r.error().message, "pellomire request failed: HTTP 403");
  EXPECT_EQ(verdict, "");
  RecordedRequest got = server.LastRequest();
  // A GET with no body still carries the content hash header, but neither content-length nor
  // content-type.
  EXPECT_EQ(got.WireHeaderNames(), (std::vector<std::string>{"accept", "authorization", "host", "user-agent",
                                                            "x-zelk-content-sha256", "x-zelk-date"}));
  EXPECT_NE(got.Header("Authorization")->find("/ap-northeast-1/fleet/zelk4_request, "), std::string::npos);
  EXPECT_FALSE(anywhere(got, kSecret));
}

TEST(ClientsE2E, SignedClientBearerAndNoAuthorisation) {
  TestServer server([](const RecordedRequest& r) {
    // The reply depends only on whether an Authorization header arrived.
    return r.Header("Authorization") ? Reply{200, {}, "plain text"} : Reply{401, {}, "{\"error\":\"unauthorized\"}"};
  });
  testing::FakeEnv env;
  extension::Runtime rt{.HTTP = plainHttp(), .Env = env};
  rt.Profile.APIBaseURL = server.Url();
  // A human-interactive credential sends its bearer token as is, with no signing headers.
  rt.Credential.Kind = "human-interactive";
  rt.Credential.BearerToken = kBearer;
  auto human = tarnel::client::clientFromRuntime(rt).Request(Context::Background(), "GET", "/v1/items", "");
  ASSERT_TRUE(human.ok()) << human.error().message;
  EXPECT_EQ(*human, "plain text");
  RecordedRequest got = server.LastRequest();
  EXPECT_EQ(*got.Header("Authorization"), std::string("Bearer ") + kBearer);
  EXPECT_EQ(got.Header("X-Zelk-Date"), nullptr);

  // A workload-identity credential with no token: the request still goes out, without
  // Authorization, and the server's 401 becomes the error.
  rt.Credential.Kind = "workload-identity";
  rt.Credential.BearerToken.clear();
  auto none = tarnel::client::clientFromRuntime(rt).Request(Context::Background(), "GET", "/v1/items", "");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "tarnel request failed: HTTP 401: {\"error\":\"unauthorized\"}");
  EXPECT_EQ(server.LastRequest().Header("Authorization"), nullptr);
}

// The query of a signed request is signed exactly as written. Bytes a
// request cannot carry as written would go out escaped, so that the service
// would verify another text than the one signed: such a URL is refused
// before anything is sent. Written percent-encoded, the same query is sent
// as written and verifies; bearer requests are not signed and go out
// escaped.
TEST(ClientsE2E, SignedQueryIsSentAsSignedOrRefused) {
  testing::FakeEnv env;  // ZELK_PELLOMIRE_SCOPE unset
  std::string verdict = "no request";
  TestServer server([&](const RecordedRequest& r) {
    verdict = testing::VerifySignature(r, kSecret);
    return Reply{verdict.empty() ? 200 : 403, {}, verdict.empty() ? "{\"ok\":true}" : verdict};
  });
  struct Case {
    std::string raw;      // the byte or character as written
    std::string escaped;  // percent-encoded
  };
  // Each raw form must be refused in a signed query; the last case is a non-ASCII byte sequence
  // paired with its percent-encoded bytes.
  const Case cases[] = {
      {" ", "%20"},   {"\"", "%22"}, {"<", "%3C"},  {">", "%3E"},  {"\\", "%5C"},  {"^", "%5E"},
      {"`", "%60"},   {"{", "%7B"},  {"|", "%7C"},  {"}", "%7D"},  {"\xC3\xA9", "%C3%A9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.escaped);
    // The character goes into the query of the base URL, not into the request path.
    const std::string base = server.Url("/api?tag=a" + c.raw + "b&z=1");
    const size_t before = server.RequestCount();
    auto signedRequest = pellomire::client::clientFromRuntime(serviceUserRuntime(base, env));
    auto refused = signedRequest.Request(Context::Background(), "GET", "/devices/d1", "");
    // On failure the output says whether the request was sent and whether it verified.
    ASSERT_FALSE(refused.ok()) << "sent and " << (verdict.empty() ? "verified" : verdict);
    // The message quotes the full URL, the raw character and the escaped form to write instead.
    EXPECT_EQ(refused.error().message, "cannot sign " + platform::Quote(base + "/devices/d1") + ": its query holds " +
                                           platform::Quote(c.raw) + ", which a request cannot carry as written; write it as " +
                                           c.escaped);
    EXPECT_EQ(server.RequestCount(), before);

    auto encoded =
        pellomire::client::clientFromRuntime(serviceUserRuntime(server.Url("/api?tag=a" + c.escaped + "b&z=1"), env));
    auto sent = encoded.Request(Context::Background(), "GET", "/devices/d1", "");
    ASSERT_TRUE(sent.ok()) << sent.error().message;
    EXPECT_EQ(verdict, "");
    // The query arrives byte for byte as written in the base URL, followed by the request path.
    EXPECT_EQ(server.LastRequest().query, "tag=a" + c.escaped + "b&z=1/devices/d1");

    // A bearer copy of the same runtime: nothing is signed, so the raw character is accepted and
    // escaped on the way out.
    extension::Runtime bearer = serviceUserRuntime(base, env);
    bearer.Credential.Kind = "human-interactive";
    // A separate server, so the request count of the signing server is not disturbed.
    TestServer plain([](const RecordedRequest&) { return Reply{200, {}, "{}"}; });
    bearer.Profile.APIBaseURL = plain.Url("/api?tag=a" + c.raw + "b");
    auto unsignedRequest = pellomire::client::clientFromRuntime(bearer).Request(Context::Background(), "GET", "/d", "");
    ASSERT_TRUE(unsignedRequest.ok()) << unsignedRequest.error().message;
    EXPECT_EQ(plain.LastRequest().query, "tag=a" + c.escaped + "b/d");
  }
  // Everything a request carries as written is signed as written.
  for (const std::string query : {"b=2&a=1&a=0", "q=a:b@c/d", "x=[1]&y=%zz", "e=!$'()*+,;=~-._"}) {
    SCOPED_TRACE(query);
    auto c = pellomire::client::clientFromRuntime(serviceUserRuntime(server.Url("/api?" + query), env));
    auto sent = c.Request(Context::Background(), "GET", "/devices/d1", "");
    ASSERT_TRUE(sent.ok()) << sent.error().message;
    EXPECT_EQ(verdict, "");
    EXPECT_EQ(server.LastRequest().query, query + "/devices/d1");
  }
}

// Values from outside the program that end up in a header (flags, the
// credential file, the environment): one holding a control character other
// than the tab is refused before anything is sent, by the one check every
// request passes, naming the header and never the value.
TEST(ClientsE2E, HeaderValuesWithControlCharactersFromAnySourceAreRefused) {
  testing::TempDir home;
  // Shared timestamp fields, so that each entry is complete and only the faulty value can make it
  // fail.
  const std::string times = R"("created_at": "2026-01-01T00:00:00Z", "updated_at": "2026-01-01T00:00:00Z")";
  // Four credentials: a clean bearer one, a bearer one whose token holds a control character
  // written as a JSON escape, a clean service user, and a service user whose access key id holds
  // another such escape.
  testing::WriteFileOrDie(
      home.file("credentials.json"),
      std::string(R"({"version": 1, "credentials": [)") +
          R"({"name": "default", "kind": "human-interactive", "profile": "prod-intl", )" + times +
          R"(, "bearer_token": "tok-plain"},)" +
          R"({"name": "badtok", "kind": "human-interactive", "profile": "prod-intl", )" + times +
          R"(, "bearer_token": "tok\u007fBAD"},)" +
          R"({"name": "svc", "kind": "service-user", "profile": "prod-intl", )" + times +
          R"(, "account_id": "acct", "access_key_id": "AKPLAIN", "secret_access_key": "sk", )" +
          R"("no_console_access": true},)" +
          R"({"name": "badak", "kind": "service-user", "profile": "prod-intl", )" + times +
          R"(, "account_id": "acct", "access_key_id": "AK\u000bBAD", "secret_access_key": "sk", )" +
          R"("no_console_access": true}]})");
  TestServer server;
  const std::string base = "--api-base-url=" + server.Url();
  // Each case gives the flags, the header whose check must fail and the command path the message
  // starts with; the control character comes in through a flag, the credential file, the region
  // used in the signing scope, or the scope variable.
  struct Case {
    std::vector<std::string> args;
    std::string header;
    std::string path;  // the command path of the message
    // Extra environment for the child process, on top of the home directory set in the loop.
    std::map<std::string, std::optional<std::string>> env;
  } cases[] = {
      {{"org", "get", "--org", "o1", "--context-id", "ctx\x01" "BAD"}, "X-Session-Context-Id", "zelk org get", {}},
      {{"org", "get", "--org", "o1", "--auth", "badtok"}, "Authorization", "zelk org get", {}},
      {{"twins", "get", "--thing", "t1", "--auth", "badtok"}, "Authorization", "zelk twins get", {}},
      {{"twins", "get", "--thing", "t1", "--auth", "badak"}, "Authorization", "zelk twins get", {}},
      {{"twins", "get", "--thing", "t1", "--auth", "svc", "--region", "eu\x1b" "BAD"}, "Authorization",
       "zelk twins get", {}},
      {{"twins", "get", "--thing", "t1", "--auth", "svc"}, "Authorization", "zelk twins get",
       {{"ZELK_PELLOMIRE_SCOPE", "pello\x08" "BAD"}}},
      {{"licenses", "requests-create", "--body", "{}", "--auth", "svc", "--idempotency-key", "key\x1f" "BAD"},
       "Idempotency-Key", "zelk entitlements requests-create", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    testing::ProcessOptions opts;
    opts.env = c.env;
    opts.env["ZELK_CLI_HOME"] = home.path();
    std::vector<std::string> args = c.args;
    // The base URL is appended so that any request that did get out would reach the counting
    // server.
    args.push_back(base);
    testing::ProcessResult r = testing::RunProcess(args, opts);
    // Status 1 and nothing on standard output.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(c.path + ": ")) << r.err;
    // The message ends by naming the header, quoted.
    EXPECT_TRUE(r.err.ends_with("\": invalid header field value for \"" + c.header + "\"\n")) << r.err;
    // A single line: the only newline is the last character.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    // The text after the control character never shows, so the value is not echoed.
    EXPECT_EQ(r.err.find("BAD"), std::string::npos) << r.err;
  }
  // No case sent anything, across all seven.
  EXPECT_EQ(server.RequestCount(), 0u);

  // A tab is part of a value like any visible character.
  testing::ProcessOptions opts;
  opts.env["ZELK_CLI_HOME"] = home.path();
  // A tab inside a flag value is accepted and must go out unchanged.
  testing::ProcessResult r = testing::RunProcess({"org", "get", "--org", "o1", "--context-id", "ctx\tid", base}, opts);
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(server.RequestCount(), 1u);
  // The value arrives with its tab intact.
  EXPECT_EQ(*server.LastRequest().Header("X-Session-Context-Id"), "ctx\tid");
}

}  // namespace
}  // namespace zelk
