/*
 * Checks the signed-request client against fixed answers and expected behaviour: canonical request
 * and query, key derivation, signing time, the choice of authorisation by kind, scope defaults,
 * extra-header filtering, how answers are judged, re-signing on retry, base-URL and transport
 * errors, and filling a client from a Runtime. Most tests build a client with serviceUser, which
 * shares one static FakeEnv clock, and read the sent requests back from a RecordingHttp whose
 * answer can be set. One test instead drives a real HTTP client against a local TestServer, so the
 * signature is checked on the wire. The known answers fix both the header values and their order.
 */
#include "cli/extension/signedclient/signedclient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/cmd/zelk/extensions.h"
#include "tests/support/fake_env.h"
#include "tests/support/http_doubles.h"
#include "tests/support/signature_check.h"
#include "tests/support/test_server.h"

namespace zelk::signedclient {
namespace {

using platform::Context;
using platform::HttpRequest;
using platform::HttpResponse;
using H = std::vector<std::pair<std::string, std::string>>;

using FakeHttp = testing::RecordingHttp;

using testing::HeadersOf;

// The signing settings of the program's two signed services, read from
// their rows.
const Settings& signingOf(std::string_view extension) {
  // Walks the built-in extension table and skips rows without signing settings, so a name that
  // exists but is unsigned also ends in the throw below.
  for (const extension::Extension& row : extension::BuiltinExtensions()) {
    if (row.name == extension && row.signing != nullptr) return *row.signing;
  }
  // kMarketplace and kDevice are initialised at load time, so this throw escapes a namespace-scope
  // initialiser and std::terminate ends the whole test binary before any test runs.
  throw std::logic_error("no signed extension " + std::string(extension));
}
// These are references into the registry's own Settings, which lets ClientFromRuntime compare
// Config by address.
const Settings& kMarketplace = signingOf("marketplace");
const Settings& kDevice = signingOf("device-platform");

// offsetSeconds only sets how a clock shows the instant locally; signing must ignore it, as
// SigningTimeIsTheUtcInstant checks with +09:00 and -05:00.
platform::Timestamp at(int64_t unixSeconds, int32_t offsetSeconds = 0) {
  platform::Timestamp t;
  t.unixSeconds = unixSeconds;
  t.offsetSeconds = offsetSeconds;
  return t;
}

// The expected values in the known-answer tests below were computed once,
// independently of this code, with Python's hashlib and hmac modules:
// k = HMAC("ZELK4" + secret, date), then region, service and
// "zelk4_request" in turn; signature = HMAC(k, canonical request) in hex.

// 2024-02-29T23:59:58Z, a leap day, read from a clock that shows the
// instant at +09:00 (2024-03-01 08:59:58 local).
constexpr int64_t kLeapDay = 1709251198;
// The path carries the base URL's "/api" prefix and the decoded "a%2Fb" as "a/b", the query's
// pieces are sorted, and the host keeps its port.
constexpr char kPostCanonical[] =
    "POST\n"
    "/api/v1/listings/a/b\n"
    "a=0&a=1&b=2\n"
    "host:127.0.0.1:8443\n"
    "x-zelk-content-sha256:4491e2d1646fb9bea7c97b27cf0015c1be93f9e351ce659a659a615f19d3d8ec\n"
    "x-zelk-date:20240229T235958Z\n"
    "\n"
    "host;x-zelk-content-sha256;x-zelk-date\n"
    "4491e2d1646fb9bea7c97b27cf0015c1be93f9e351ce659a659a615f19d3d8ec";
// The scope's date is the UTC day, not the +09:00 local one (March 1). The service part is the
// marketplace default, because serviceUser leaves Service empty.
constexpr char kPostAuthorization[] =
    "ZELK-HMAC-SHA256 Credential=AKZELKEXAMPLE0001/20240229/eu-west-3/tarnel/zelk4_request, "
    "SignedHeaders=host;x-zelk-content-sha256;x-zelk-date, "
    "Signature=587c708132eb6daf063550499b3dd4cdc52ed99adc9f06b87597f21b5600ea45";
// The well-known SHA-256 of the empty input, sent as the payload hash whenever there is no body.
constexpr char kEmptySha256[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Signs at kLeapDay, read from a clock that shows the instant at +09:00.
Client serviceUser(const Settings& s, FakeHttp& http) {
  // Static because Client keeps Env by reference and must stay valid after this function returns;
  // each call resets now, so every client built here reads the same instant.
  static testing::FakeEnv env;  // the clients below only read its clock
  env.now = at(kLeapDay, 9 * 3600);
  Client c(http, env);
  // The trailing slash is dropped when joining, so "/v1/..." becomes ".../api/v1/..." with no
  // double slash, as the expected URL shows.
  c.BaseURL = "http://127.0.0.1:8443/api/";
  c.Kind = "service-user";
  // A bearer token is present so the tests can show that signing takes precedence and the token is
  // never sent.
  c.BearerToken = "bearer-not-sent";
  c.AccessKeyID = "AKZELKEXAMPLE0001";
  c.SecretAccessKey = "s3mt6r/Qbl+Qevfzya==";
  c.Region = "eu-west-3";
  c.Config = &s;
  return c;
}

TEST(SignedClient, CanonicalRequestKnownAnswer) {
  EXPECT_EQ(canonicalRequest("POST", "/api/v1/listings/a/b", "b=2&a=1&a=0", "127.0.0.1:8443", "20240229T235958Z",
                             "4491e2d1646fb9bea7c97b27cf0015c1be93f9e351ce659a659a615f19d3d8ec"),
            kPostCanonical);
  // Header values have their white space normalised; the last line does not.
  EXPECT_EQ(canonicalRequest("GET", "/", "", " a \t b ", "t", "h"),
            "GET\n/\n\nhost:a b\nx-zelk-content-sha256:h\nx-zelk-date:t\n\nhost;x-zelk-content-sha256;x-zelk-date\nh");
}

TEST(SignedClient, SignedMarketplaceRequestKnownAnswer) {
  FakeHttp http;
  Client c = serviceUser(kMarketplace, http);
  // Sent under its canonical capitalisation "Idempotency-Key", as the expected header list shows.
  HeaderMap extra{{"idempotency-key", "idem-1"}};
  auto r = c.Request(Context::Background(), "POST", "/v1/listings/a%2Fb?b=2&a=1&a=0",
                     "{\"name\":\"Widget\",\"price\":42}", &extra);
  ASSERT_TRUE(r.ok()) << r.error().message;
  const HttpRequest& req = http.requests.at(0);
  // The request line keeps the escaped slash; the signature covers the
  // decoded path.
  EXPECT_EQ(req.url, "http://127.0.0.1:8443/api/v1/listings/a%2Fb?b=2&a=1&a=0");
  EXPECT_EQ(req.method, "POST");
  EXPECT_TRUE(req.has_body);
  // Order is fixed: Accept and User-Agent, Content-Type only because a body is present, the extra
  // headers, then the signature headers with Authorization last.
  EXPECT_EQ(HeadersOf(req), (H{{"Accept", "application/json"},
                               {"User-Agent", "zelk-tarnel-cli"},
                               {"Content-Type", "application/json"},
                               {"Idempotency-Key", "idem-1"},
                               {"X-Zelk-Date", "20240229T235958Z"},
                               {"X-Zelk-Content-Sha256",
                                "4491e2d1646fb9bea7c97b27cf0015c1be93f9e351ce659a659a615f19d3d8ec"},
                               {"Authorization", kPostAuthorization}}));
  // Looks for part of the secret in every header value, so a secret that leaked into any header
  // fails the test.
  for (const auto& h : req.headers) EXPECT_EQ(h.value.find("s3cr3t"), std::string::npos) << h.name;
}

TEST(SignedClient, SignedDevicePlatformGetKnownAnswer) {
  // 1999-12-31T23:59:59Z; default region and the device platform's default
  // service; no body, so the payload hash is that of the empty input.
  FakeHttp http;
  testing::FakeEnv env;
  // No offset: 946684799 is 1999-12-31T23:59:59Z, the last second before the year rolls over.
  env.now = at(946684799);
  Client c(http, env);
  c.BaseURL = "https://api.example.test";
  c.Kind = "service-user";
  c.AccessKeyID = "AK2";
  c.SecretAccessKey = "secret";
  c.Config = &kDevice;
  HeaderMap extra{{"Idempotency-Key", "ignored"}};  // the device platform takes no extra headers
  // "%20" stays escaped on the request line; only the signed canonical path is decoded.
  ASSERT_TRUE(c.Request(Context::Background(), "GET", "/devices/x%20y", "", &extra).ok());
  const HttpRequest& req = http.requests.at(0);
  EXPECT_FALSE(req.has_body);
  EXPECT_EQ(HeadersOf(req),
            (H{{"Accept", "application/json"},
               {"User-Agent", "zelk-pellomire-cli"},
               {"X-Zelk-Date", "19991231T235959Z"},
               {"X-Zelk-Content-Sha256", kEmptySha256},
               {"Authorization",
                "ZELK-HMAC-SHA256 Credential=AK2/19991231/ap-northeast-1/drovanect/zelk4_request, "
                "SignedHeaders=host;x-zelk-content-sha256;x-zelk-date, "
                "Signature=c4af8d5b5682e21246b410ad69280e4944ceef8322eec7e4387f59a2f70e2745"}}));
}

TEST(SignedClient, KeyDerivationAndPrimitives) {
  // Same inputs as the POST known answer, so this checks the derived key on its own, apart from
  // the canonical request.
  EXPECT_EQ(platform::HexLower(deriveSigningKey("s3mt6r/Qbl+Qevfzya==", "20240229", "eu-west-3", "tarnel").value()),
            "6a57da2e205eb260a493d40f4fd83c69e3cf7c92ef44c8ce3da990508072020c");
  EXPECT_EQ(sha256Hex("").value(), kEmptySha256);
  // RFC 4231 test case 2.
  EXPECT_EQ(platform::HexLower(hmacSum(std::string_view("Jefe"), "what do ya want for nothing?").value()),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(SignedClient, CanonicalQuery) {
  struct Case {
    std::string raw, want;
  } cases[] = {
      {"", ""},
      {" \t ", ""},
      {"b=2&a=1&a=0", "a=0&a=1&b=2"},
      {"x=%2F&x=+&x=%20", "x=%20&x=%2F&x=+"},  // nothing decoded
      {"b&&a", "&a&b"},                       // empty pieces kept
      {"b=1& a", " a&b=1"},                   // untrimmed
      {"k=v", "k=v"},
  };
  // Streaming the raw query names the failing case, since several expected values are empty or
  // blank.
  for (const auto& c : cases) EXPECT_EQ(canonicalQuery(c.raw), c.want) << c.raw;
}

TEST(SignedClient, SigningTimeIsTheUtcInstant) {
  struct Case {
    platform::Timestamp t;
    std::string stamp, date;
  } cases[] = {
      {at(0), "19700101T000000Z", "19700101"},
      {at(kLeapDay, 9 * 3600), "20240229T235958Z", "20240229"},
      {at(kLeapDay, -5 * 3600), "20240229T235958Z", "20240229"},
      {at(946684799), "19991231T235959Z", "19991231"},
      {at(951782400), "20000229T000000Z", "20000229"},
      {at(-1), "19691231T235959Z", "19691231"},
      {at(253402300799), "99991231T235959Z", "99991231"},
  };
  // Cases cover the epoch, one second before it, 2000-02-29 and the last second of year 9999; both
  // offsets of kLeapDay must give the same UTC stamp.
  for (const auto& c : cases) {
    SigningTime s = formatSigningTime(c.t);
    EXPECT_EQ(s.timestamp, c.stamp);
    EXPECT_EQ(s.date, c.date);
  }
}

TEST(SignedClient, ChoosesAuthorisationByKind) {
  enum Want { kSigned, kBearer, kNone };
  struct Case {
    std::string kind, bearer, accessKey;
    Want want;
  } cases[] = {
      {"service-user", "bt", "AK", kSigned},  // the bearer token is ignored
      {"service-user", "bt", "", kBearer},
      {"Service-User", "bt", "AK", kBearer},  // kind compared exactly
      {"human-interactive", "bt", "", kBearer},
      {"workload-identity", "", "", kNone},
      {"", "", "", kNone},
  };
  // Each case gets a fresh recorder and client and sends no extra headers, so any Authorization
  // comes from the client's own choice.
  for (const auto& c : cases) {
    FakeHttp http;
    Client cl = serviceUser(kMarketplace, http);
    cl.Kind = c.kind;
    cl.BearerToken = c.bearer;
    cl.AccessKeyID = c.accessKey;
    ASSERT_TRUE(cl.Request(Context::Background(), "GET", "/v1/items", "").ok());
    const HttpRequest& req = http.requests.at(0);
    const std::string* auth = req.FindHeader("Authorization");
    switch (c.want) {
      case kSigned:
        ASSERT_NE(auth, nullptr);
        // rfind at position 0 is a prefix test: the Credential must begin with this exact access
        // key, date, region and service.
        EXPECT_EQ(auth->rfind("ZELK-HMAC-SHA256 Credential=AK/20240229/eu-west-3/tarnel/zelk4_request, ", 0), 0u);
        EXPECT_NE(req.FindHeader("X-Zelk-Date"), nullptr);
        break;
      case kBearer:
        ASSERT_NE(auth, nullptr) << c.kind;
        EXPECT_EQ(*auth, "Bearer " + c.bearer);
        // A bearer request carries neither signature header; only a signed request adds them.
        EXPECT_EQ(req.FindHeader("X-Zelk-Date"), nullptr);
        EXPECT_EQ(req.FindHeader("X-Zelk-Content-Sha256"), nullptr);
        break;
      case kNone:
        EXPECT_EQ(auth, nullptr) << c.kind;
        EXPECT_EQ(req.FindHeader("X-Zelk-Date"), nullptr);
        break;
    }
  }
}

TEST(SignedClient, ScopeDefaultsAndBlanks) {
  struct Case {
    std::string region, service, scope;
  } cases[] = {
      {"", "", "/ap-northeast-1/tarnel/"},
      {"us-east-9", "", "/us-east-9/tarnel/"},
      {"", " svc ", "/ap-northeast-1/ svc /"},  // a length test: blanks are used as they are
  };
  for (const auto& c : cases) {
    FakeHttp http;
    Client cl = serviceUser(kMarketplace, http);
    cl.Region = c.region;
    cl.Service = c.service;
    ASSERT_TRUE(cl.Request(Context::Background(), "GET", "/v1/items", "").ok());
    // The scope sits between the date and the terminator; matching it with find checks region and
    // service without recomputing the signature.
    EXPECT_NE(http.requests.at(0).FindHeader("Authorization")->find("/20240229" + c.scope + "zelk4_request, "),
              std::string::npos);
  }
}

TEST(SignedClient, ExtraHeaders) {
  FakeHttp http;
  Client cl = serviceUser(kMarketplace, http);
  HeaderMap extra{{"Accept", "text/plain"},        // may replace a fixed header
                  {"authorization", "Bearer x"},   // replaced by the signature
                  {"x-trace-ID", "t1"},            // canonical capitalisation
                  {"Idempotency-Key", " \t"},      // blank: not sent
                  {"host", "evil.example"}};       // the transport's own: not sent
  ASSERT_TRUE(cl.Request(Context::Background(), "POST", "/v1/orders", "{}", &extra).ok());
  const HttpRequest& req = http.requests.at(0);
  EXPECT_EQ(*req.FindHeader("Accept"), "text/plain");
  EXPECT_EQ(*req.FindHeader("X-Trace-Id"), "t1");
  // Seven, not nine: the extra Accept replaces the fixed one rather than duplicating it, the
  // signature replaces the extra authorization, and the blank Idempotency-Key and host are
  // dropped.
  EXPECT_EQ(req.headers.size(), 7u);  // Accept, User-Agent, Content-Type, X-Trace-Id and the three signature ones
  EXPECT_EQ(req.FindHeader("Idempotency-Key"), nullptr);
  EXPECT_EQ(req.FindHeader("Host"), nullptr);
  EXPECT_EQ(req.FindHeader("Authorization")->rfind("ZELK-HMAC-SHA256 ", 0), 0u);

  // A name that is no HTTP token could smuggle in a header line: refused.
  HeaderMap bad{{"X-A: b\r\nX-C", "v"}};
  auto r = cl.Request(Context::Background(), "POST", "/v1/orders", "{}", &bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "invalid header field name \"X-A: b\\r\\nX-C\"");
  // Still one request in the recorder: the bad name is refused before anything is handed to the
  // HTTP client.
  EXPECT_EQ(http.requests.size(), 1u);
}

// A blank 200 body becomes "" while a non-blank one is returned byte for byte. Errors name each
// service's own word, and a blank error body adds no ": body" suffix.
TEST(SignedClient, JudgesAnswers) {
  struct Case {
    const Settings* settings;
    int status;
    std::string body;
    std::optional<std::string> bytes;
    std::string error;
  } cases[] = {
      {&kMarketplace, 200, "OK", "OK", ""},  // not validated as JSON
      {&kMarketplace, 204, "", "", ""},
      {&kMarketplace, 200, " \n ", "", ""},
      {&kMarketplace, 200, "\n{}\n", "\n{}\n", ""},
      {&kMarketplace, 403, "", std::nullopt, "tarnel request failed: HTTP 403"},
      {&kMarketplace, 403, "denied\n", std::nullopt, "tarnel request failed: HTTP 403: denied\n"},
      {&kDevice, 401, " ", std::nullopt, "pellomire request failed: HTTP 401"},
      {&kDevice, 500, "{\"e\":1}", std::nullopt, "pellomire request failed: HTTP 500: {\"e\":1}"},
  };
  for (const auto& c : cases) {
    FakeHttp http;
    http.answer = HttpResponse{c.status, c.body};
    Client cl = serviceUser(*c.settings, http);
    auto r = cl.Request(Context::Background(), "GET", "/v1/items", "");
    if (c.bytes) {
      ASSERT_TRUE(r.ok()) << c.status;
      EXPECT_EQ(*r, *c.bytes);
    } else {
      ASSERT_FALSE(r.ok()) << c.status;
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

// A request tried again is signed again: each attempt carries the time it
// was sent at (here across midnight, so the scope's date changes too), and
// every signature holds on the wire.
TEST(SignedClient, EachAttemptIsSignedWhenItIsSent) {
  const std::string secret = "s3mt6r/Qbl+Qevfzya==";
  std::mutex m;
  std::vector<std::string> dates, verdicts;
  // The handler runs on the server's thread while the test reads the vectors afterwards, hence the
  // mutex around both.
  testing::TestServer server([&](const testing::RecordedRequest& r) {
    std::lock_guard<std::mutex> lock(m);
    const std::string* date = r.Header("X-Zelk-Date");
    dates.push_back(date ? *date : "");
    verdicts.push_back(testing::VerifySignature(r, secret));
    // The first two attempts get 503 with Retry-After 1, and only the third succeeds; this works
    // only because the context allows three attempts.
    if (dates.size() <= 2) return testing::Reply{503, {{"Retry-After", "1"}}, "busy"};
    return testing::Reply{200, {}, "{}"};
  });
  // A clock on which each wait passes.
  struct PassingTime : testing::FakeEnv {
    // Moves the wall clock forward by each wait, rounded up to whole seconds, so the three
    // attempts are dated 23:59:58, 23:59:59 and then 00:00:00 on March 1.
    void Sleep(std::chrono::steady_clock::duration d) override {
      FakeEnv::Sleep(d);
      now.unixSeconds += std::chrono::ceil<std::chrono::seconds>(d).count();
    }
  } env;
  env.now = at(kLeapDay);
  std::unique_ptr<platform::HttpClient> http = platform::NewHttpClient(env);
  Client c(*http, env);
  c.BaseURL = server.Url("/api/");
  c.Kind = "service-user";
  c.AccessKeyID = "AKZELKEXAMPLE0001";
  c.SecretAccessKey = secret;
  c.Region = "eu-west-3";
  c.Config = &kDevice;
  // A 30-second deadline on the fake monotonic clock and three attempts: enough for two one-second
  // waits.
  const Context ctx = Context::Background().WithTimeout(env.Monotonic(), std::chrono::seconds(30)).WithAttempts(3);
  auto r = c.Request(ctx, "GET", "/twins/v1/t1", "");
  ASSERT_TRUE(r.ok()) << r.error().message;
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(dates, (std::vector<std::string>{"20240229T235958Z", "20240229T235959Z", "20240301T000000Z"}));
  // VerifySignature returns an empty string for a signature that holds, so three empty verdicts
  // mean each attempt verified against what it actually sent.
  EXPECT_EQ(verdicts, std::vector<std::string>(3, ""));
}

TEST(SignedClient, BlankBaseUrlAndTransportErrors) {
  FakeHttp http;
  Client cl = serviceUser(kMarketplace, http);
  // A blank base URL is refused before sending, with the message naming the service from whichever
  // Settings the client holds.
  cl.BaseURL = " ";
  EXPECT_EQ(cl.Request(Context::Background(), "GET", "/v1/items", "").error().message,
            "tarnel API base URL is required");
  cl.Config = &kDevice;
  EXPECT_EQ(cl.Request(Context::Background(), "GET", "/v1/items", "").error().message,
            "pellomire API base URL is required");
  EXPECT_TRUE(http.requests.empty());

  cl.BaseURL = "https://api.example.test";
  // The transport error comes back unchanged, with no service prefix added.
  http.answer = platform::Error{"Get \"https://api.example.test/v1/items\": connection refused"};
  EXPECT_EQ(cl.Request(Context::Background(), "GET", "/v1/items", "").error().message,
            "Get \"https://api.example.test/v1/items\": connection refused");
}

TEST(SignedClient, ClientFromRuntime) {
  FakeHttp http;
  testing::FakeEnv env;
  extension::Runtime rt{.HTTP = http, .Env = env};
  rt.Profile.APIBaseURL = "https://gw.test";
  rt.Profile.Region = "eu-west-1";
  // Positional fields; the assertions below show which ones carry the bearer token, access key id
  // and secret.
  rt.Credential = {"n", "service-user", "p", "bt", "sc", "acct", "AK", "SK", "st", "/f", "aud", false};
  {
    Client c = clientFromRuntime(kMarketplace, rt);
    EXPECT_EQ(c.BaseURL, "https://gw.test");
    EXPECT_EQ(c.Kind, "service-user");
    EXPECT_EQ(c.BearerToken, "bt");
    EXPECT_EQ(c.AccessKeyID, "AK");
    EXPECT_EQ(c.SecretAccessKey, "SK");
    // Empty because neither scope variable is set yet; Request falls back to the settings' default
    // service.
    EXPECT_EQ(c.Service, "");
    EXPECT_EQ(c.Region, "eu-west-1");
    EXPECT_EQ(&c.HTTP, &http);
    EXPECT_EQ(&c.Env, &env);
    EXPECT_EQ(c.Config, &kMarketplace);
  }
  {
    // The surrounding blanks are kept, since the Runtime's value is copied exactly as set.
    env.vars["ZELK_TARNEL_SCOPE"] = " market ";
    env.vars["ZELK_PELLOMIRE_SCOPE"] = "devices";
    EXPECT_EQ(clientFromRuntime(kMarketplace, rt).Service, " market ");
    Client p = clientFromRuntime(kDevice, rt);
    EXPECT_EQ(p.Service, "devices");
    EXPECT_EQ(p.Config, &kDevice);
  }
}

}  // namespace
}  // namespace zelk::signedclient
