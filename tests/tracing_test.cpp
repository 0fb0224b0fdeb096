// ZELK_DEBUG=api: each client's exchange traced on the error stream against
// loopback servers, with secrets planted where a careless trace would show
// them; and the error stream untouched when the variable is unset or holds
// anything else.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <string_view>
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

using testing::RecordedRequest;
using testing::Reply;
using testing::TestServer;

constexpr std::string_view kBearer = "planted-bearer-5f1e90";
constexpr std::string_view kAccessKey = "AKTRACE";
constexpr std::string_view kSigningSecret = "planted-signing-secret-77ab";
constexpr std::string_view kSubject = "eyJplanted.subject-token.c0ffee";
constexpr std::string_view kAccessToken = "planted-access-token-9d2c";
constexpr std::string_view kAnswerSecret = "planted-answer-field-31aa";

std::string storeText() {
  return R"({"version": 1, "credentials": [
    {"name": "default", "kind": "human-interactive", "profile": "prod-intl",
     "created_at": "2026-01-01T00:00:00Z", "updated_at": "2026-01-01T00:00:00Z",
     "bearer_token": ")" + std::string(kBearer) + R"("},
    {"name": "svc", "kind": "service-user", "profile": "prod-intl",
     "created_at": "2026-01-01T00:00:00Z", "updated_at": "2026-01-01T00:00:00Z",
     "account_id": "acct-1", "access_key_id": ")" + std::string(kAccessKey) + R"(",
     "secret_access_key": ")" + std::string(kSigningSecret) + R"(", "no_console_access": true}
  ]})";
}

// Every line of a trace says what it is; nothing else is on the stream
// when the command succeeded.
void expectOnlyTraceLines(const std::string& err) {
  ASSERT_FALSE(err.empty());
  ASSERT_EQ(err.back(), '\n');
  size_t pos = 0;
  while (pos < err.size()) {
    size_t nl = err.find('\n', pos);
    std::string_view line(err.data() + pos, nl - pos);
    EXPECT_TRUE(line.starts_with("* ") || line.starts_with("> ") || line.starts_with("< ")) << line;
    pos = nl + 1;
  }
}

void expectNone(const std::string& err, std::initializer_list<std::string_view> secrets) {
  for (std::string_view s : secrets) EXPECT_EQ(err.find(s), std::string::npos) << s << " shown in:\n" << err;
}

bool hasLine(const std::string& text, std::string_view line) {
  return ("\n" + text).find("\n" + std::string(line) + "\n") != std::string::npos;
}

#define EXPECT_LINE(text, line) EXPECT_TRUE(hasLine(text, line)) << "no line \"" << (line) << "\" in:\n" << (text)

class TracingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::WriteFileOrDie(home_.file("credentials.json"), storeText());
    env_.vars = {{"ZELK_CLI_HOME", home_.path()}, {"ZELK_DEBUG", "api"}, {"ZELK_TARNEL_SCOPE", "market-trace"}};
    extension::RegisterAll(registry_);
  }

  // Runs a command line as the program would, with the factory the
  // environment asks for.
  int Run(const std::vector<std::string>& args) {
    out_.clear();
    err_.clear();
    return registry_.Run(args, cli::NewFactory(out_, err_, env_, *http_));
  }

  testing::TempDir home_;
  testing::FakeEnv env_;
  std::unique_ptr<platform::HttpClient> http_ = platform::NewHttpClient(env_);
  extension::Registry registry_ = extension::NewRegistry();
  platform::StringWriter out_, err_;
};

Reply jsonAnswer(int status = 200) {
  return Reply{status, {{"Content-Type", "application/json"}}, R"({"id":"o1","note":")" + std::string(kAnswerSecret) + R"("})"};
}

TEST_F(TracingTest, BearerRequestOfTheIdentityClient) {
  TestServer server([](const RecordedRequest&) { return jsonAnswer(); });
  ASSERT_EQ(Run({"org", "get", "--org", "o1", "--api-base-url", server.Url()}), 0) << err_.str();
  EXPECT_NE(out_.str().find(kAnswerSecret), std::string::npos);  // the answer itself is printed as ever
  const std::string& err = err_.str();
  expectOnlyTraceLines(err);
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  EXPECT_TRUE(err.starts_with("* request: GET " + server.Url("/organizations/v1/o1") + "\n* proxy: none\n> GET "
                              "/organizations/v1/o1 HTTP/1.1\n> Host: " + host + "\n"))
      << err;
  EXPECT_LINE(err, "> Authorization: Bearer [redacted]");
  EXPECT_LINE(err, "> Accept: application/json");
  EXPECT_LINE(err, "> User-Agent: zelk-cli");
  EXPECT_LINE(err, "< HTTP/1.1 200 OK");
  EXPECT_LINE(err, "< Content-Type: application/json");
  const size_t bodySize = jsonAnswer().body.size();
  EXPECT_LINE(err, "< Content-Length: " + std::to_string(bodySize));
  EXPECT_LINE(err, "* answer body: " + std::to_string(bodySize) + " bytes, application/json");
  EXPECT_NE(err.find("\n* timings: "), std::string::npos) << err;
  EXPECT_NE(err.find(" ms, total "), std::string::npos) << err;
  // Every header the server received is in the trace, under its own name.
  for (const auto& [name, value] : server.LastRequest().headers) {
    if (name.starts_with("REMOTE_") || name.starts_with("LOCAL_")) continue;
    EXPECT_NE(err.find("\n> " + name + ": "), std::string::npos) << name << " not traced:\n" << err;
  }
  expectNone(err, {kBearer, kAnswerSecret});
}

// The first marketplace operation that sends a body: signed with the
// service user's key.
const extension::TierOperation& signedBodyOperation() {
  for (const extension::TierOperation& c : extension::Catalogue()) {
    if (c.group->extension == "marketplace" && c.op.body) return c;
  }
  ADD_FAILURE() << "no marketplace operation sends a body";
  return extension::Catalogue().front();
}

TEST_F(TracingTest, SignedRequestKeepsItsScopeButNotItsSignature) {
  TestServer server([](const RecordedRequest&) { return jsonAnswer(); });
  const extension::TierOperation& c = signedBodyOperation();
  std::vector<std::string> args = c.Words();
  ops::ForEachId(c.op.path, [&](std::string_view id) {
    args.push_back("--" + std::string(id));
    args.push_back("id-1");
  });
  for (const char* w : {"--body", R"({"a": 1})", "--auth", "svc", "--api-base-url"}) args.push_back(w);
  args.push_back(server.Url());
  ASSERT_EQ(Run(args), 0) << err_.str();
  const std::string& err = err_.str();
  expectOnlyTraceLines(err);

  const RecordedRequest got = server.LastRequest();
  const std::string& auth = *got.Header("Authorization");
  const size_t sig = auth.find("Signature=");
  ASSERT_NE(sig, std::string::npos) << auth;
  const std::string signature = auth.substr(sig + 10);
  ASSERT_EQ(signature.size(), 64u) << auth;
  EXPECT_TRUE(auth.starts_with("ZELK-HMAC-SHA256 Credential=AKTRACE/20260101/")) << auth;
  EXPECT_LINE(err, "> Authorization: " + auth.substr(0, sig) + "Signature=[redacted]");
  EXPECT_LINE(err, "> X-Zelk-Date: " + *got.Header("X-Zelk-Date"));
  EXPECT_LINE(err, "> X-Zelk-Content-Sha256: " + *got.Header("X-Zelk-Content-Sha256"));
  EXPECT_LINE(err, "> Content-Length: " + std::to_string(got.body.size()));
  EXPECT_LINE(err, "* request body: " + std::to_string(got.body.size()) + " bytes, application/json");
  expectNone(err, {kSigningSecret, signature, kAnswerSecret, got.body});
}

TEST_F(TracingTest, TokenExchangeShowsNeitherTheSubjectTokenNorTheTokenObtained) {
  TestServer server([](const RecordedRequest&) {
    return Reply{200,
                 {{"Content-Type", "application/json"}},
                 R"({"access_token":")" + std::string(kAccessToken) +
                     R"(","issued_token_type":"urn:ietf:params:oauth:token-type:access_token","token_type":"Bearer",)"
                     R"("expires_in":900})"};
  });
  cli::Factory f = cli::NewFactory(out_, err_, env_, *http_);
  ASSERT_NE(f.HTTP, http_.get());  // the tracing client
  testing::Redirecting http(config::LookupProfile("local")->APIBaseURL, server.Url(), f.HTTP);
  ASSERT_EQ(cli::runSTS({"exchange-token", "--profile", "local", "--subject-token", std::string(kSubject),
                         "--audience", "morix-token-exchange"},
                        out_, err_, false, &http),
            0)
      << err_.str();
  EXPECT_EQ(out_.str(), std::string(kAccessToken) + "\n");  // the command's purpose: printed on the output
  const std::string& err = err_.str();
  expectOnlyTraceLines(err);
  const RecordedRequest got = server.LastRequest();
  EXPECT_LINE(err, "> POST /oauth2/token HTTP/1.1");
  EXPECT_LINE(err, "> Content-Type: application/x-www-form-urlencoded");
  EXPECT_LINE(err, "* request body: " + std::to_string(got.body.size()) + " bytes, application/x-www-form-urlencoded");
  EXPECT_LINE(err, "< HTTP/1.1 200 OK");
  expectNone(err, {kSubject, kAccessToken, "subject_token", "access_token"});
}

TEST_F(TracingTest, RedirectsSayWhichHeadersStayedBehindAndWhy) {
  TestServer landing([](const RecordedRequest&) { return jsonAnswer(); });
  // Another origin: the same server under another name.
  const std::string elsewhere = landing.Url("/landing", "localhost");
  TestServer first(testing::RedirectTo(303, elsewhere));
  ASSERT_EQ(Run({"org", "create", "--body", R"({"name": "n"})", "--api-base-url", first.Url()}), 0) << err_.str();
  const std::string& err = err_.str();
  expectOnlyTraceLines(err);

  EXPECT_EQ(landing.LastRequest().Header("Authorization"), nullptr);
  const std::string firstOrigin = "http://127.0.0.1:" + std::to_string(first.port());
  const std::string landingOrigin = "http://localhost:" + std::to_string(landing.port());
  EXPECT_LINE(err, "< HTTP/1.1 303 See Other");
  EXPECT_LINE(err, "< Location: " + elsewhere);
  EXPECT_LINE(err, "* redirect: 303 to " + elsewhere + ", followed as GET without the body");
  EXPECT_LINE(err, "* request: GET " + elsewhere);
  EXPECT_LINE(err, "* header not sent: Authorization (credentials only go to " + firstOrigin + ", not to " +
                       landingOrigin + " after a redirect)");
  EXPECT_LINE(err, "* header not sent: Content-Type (it describes the body, which the 303 redirect left behind)");
  EXPECT_LINE(err, "> GET /landing HTTP/1.1");
  // The first hop sent its credential (shown redacted), the second did not.
  size_t redirect = err.find("* redirect: ");
  EXPECT_LT(err.find("> Authorization: Bearer [redacted]"), redirect);
  EXPECT_EQ(err.find("> Authorization:", redirect), std::string::npos) << err;
  expectNone(err, {kBearer, kAnswerSecret});
}

TEST_F(TracingTest, ASameOriginRedirectKeepsMethodBodyAndCredential) {
  TestServer server([](const RecordedRequest& r) {
    if (r.path == "/organizations/v1") return Reply{307, {{"Location", "/moved"}}, ""};
    return jsonAnswer();
  });
  ASSERT_EQ(Run({"org", "create", "--body", R"({"name": "n"})", "--api-base-url", server.Url()}), 0) << err_.str();
  const std::string& err = err_.str();
  EXPECT_LINE(err, "* redirect: 307 to " + server.Url("/moved") + ", followed as POST");
  EXPECT_EQ(err.find("* header not sent"), std::string::npos) << err;
  const size_t redirect = err.find("* redirect: ");
  EXPECT_NE(err.find("> Authorization: Bearer [redacted]", redirect), std::string::npos) << err;
  EXPECT_NE(err.find("* request body: ", redirect), std::string::npos) << err;
  expectNone(err, {kBearer});
}

TEST_F(TracingTest, ProxyIsShownWithoutItsPassword) {
  TestServer proxy([](const RecordedRequest&) { return jsonAnswer(); });
  env_.vars["HTTP_PROXY"] = "http://puser:planted-proxy-pass@127.0.0.1:" + std::to_string(proxy.port());
  // A name that is not loopback, so that the proxy is used; only the proxy
  // is ever connected to.
  ASSERT_EQ(Run({"org", "get", "--org", "o1", "--api-base-url", "http://api.trace.example"}), 0) << err_.str();
  const std::string& err = err_.str();
  EXPECT_EQ(proxy.LastRequest().target, "http://api.trace.example/organizations/v1/o1");
  EXPECT_LINE(err, "* proxy: http://puser:xxxxx@127.0.0.1:" + std::to_string(proxy.port()));
  EXPECT_LINE(err, "> GET http://api.trace.example/organizations/v1/o1 HTTP/1.1");
  EXPECT_LINE(err, "> Host: api.trace.example");
  expectNone(err, {"planted-proxy-pass", "cHVzZXI6cGxhbnRlZC1wcm94eS1wYXNz", kBearer});
}

TEST_F(TracingTest, TlsHandshakeIsTimed) {
  TestServer server([](const RecordedRequest&) { return jsonAnswer(); }, testing::Tls::kValid);
  env_.vars["SSL_CERT_FILE"] = server.CaFile();
  ASSERT_EQ(Run({"org", "get", "--org", "o1", "--api-base-url", server.Url()}), 0) << err_.str();
  EXPECT_NE(err_.str().find(" ms, TLS done "), std::string::npos) << err_.str();
}

TEST_F(TracingTest, AFailedExchangeEndsWithTheReasonBeforeTheCommandsError) {
  testing::RawServer server(testing::CloseWithoutAnswer());
  ASSERT_EQ(Run({"org", "get", "--org", "o1", "--api-base-url", server.Url()}), 1);
  const std::string& err = err_.str();
  EXPECT_NE(err.find("> GET /organizations/v1/o1 HTTP/1.1\n"), std::string::npos) << err;
  EXPECT_NE(err.find("* failed: server closed the connection without answering\nzelk org get: "), std::string::npos)
      << err;
  expectNone(err, {kBearer});
}

// Framing is the transport's: a caller's own Host or Transfer-Encoding is
// left out, and the trace says so.
TEST_F(TracingTest, FramingHeadersOfTheCallerAreLeftOutWithTheReason) {
  TestServer server;
  platform::StringWriter trace;
  std::unique_ptr<platform::HttpClient> client = platform::NewHttpClient(env_, &trace);
  platform::HttpRequest req;
  req.method = "GET";
  req.url = server.Url("/x");
  req.SetHeader("Host", "spoofed.example");
  req.SetHeader("Transfer-Encoding", "chunked");
  req.SetHeader("X-Kept", "1");
  ASSERT_TRUE(client->Do(platform::Context::Background(), req));
  EXPECT_EQ(*server.LastRequest().Header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_LINE(trace.str(), "* header not sent: Host (the transport sets it from the URL)");
  EXPECT_LINE(trace.str(), "* header not sent: Transfer-Encoding (bodies are sent with a Content-Length)");
  EXPECT_LINE(trace.str(), "> Host: 127.0.0.1:" + std::to_string(server.port()));
  EXPECT_LINE(trace.str(), "> X-Kept: 1");
  EXPECT_EQ(trace.str().find("spoofed"), std::string::npos) << trace.str();
}

// Without ZELK_DEBUG=api the streams are byte for byte what they were.
TEST_F(TracingTest, AnyOtherValueChangesNothing) {
  TestServer server([](const RecordedRequest& r) {
    if (r.path.ends_with("/missing")) return Reply{404, {{"Content-Type", "application/json"}}, R"({"message":"no"})"};
    return jsonAnswer();
  });
  const std::vector<std::vector<std::string>> commands = {
      {"org", "get", "--org", "o1", "--api-base-url", server.Url()},
      {"org", "get", "--org", "missing", "--api-base-url", server.Url()},
      {"org", "get", "--org", "o1", "--auth", "svc", "--api-base-url", server.Url()},
  };
  for (const auto& args : commands) {
    env_.vars.erase("ZELK_DEBUG");
    const int status = Run(args);
    const std::string out = out_.str(), err = err_.str();
    EXPECT_EQ(err.find("* "), std::string::npos) << err;
    for (const char* value : {"", "other", "API", "api ", "1", "apis"}) {
      env_.vars["ZELK_DEBUG"] = value;
      EXPECT_EQ(Run(args), status) << value;
      EXPECT_EQ(out_.str(), out) << value;
      EXPECT_EQ(err_.str(), err) << value;
    }
    // And with it, the output stream is still the same.
    env_.vars["ZELK_DEBUG"] = "api";
    EXPECT_EQ(Run(args), status);
    EXPECT_EQ(out_.str(), out);
    EXPECT_TRUE(err_.str().ends_with(err)) << err_.str();
  }
}

// The built program, as an operator runs it.
TEST(TracingE2E, TheProgramTracesOnItsErrorStream) {
  testing::TempDir home;
  testing::WriteFileOrDie(home.file("credentials.json"), storeText());
  TestServer server([](const RecordedRequest&) { return jsonAnswer(); });
  testing::ProcessOptions opts;
  opts.env = {{"ZELK_CLI_HOME", home.path()}, {"ZELK_DEBUG", "api"}};
  auto traced = testing::RunProcess({"org", "get", "--org", "o1", "--api-base-url", server.Url()}, opts);
  ASSERT_EQ(traced.status, 0) << traced.err;
  expectOnlyTraceLines(traced.err);
  EXPECT_LINE(traced.err, "> Authorization: Bearer [redacted]");
  EXPECT_LINE(traced.err, "< HTTP/1.1 200 OK");
  expectNone(traced.err, {kBearer, kAnswerSecret});

  opts.env["ZELK_DEBUG"] = std::nullopt;
  auto plain = testing::RunProcess({"org", "get", "--org", "o1", "--api-base-url", server.Url()}, opts);
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.err, "");
  EXPECT_EQ(plain.out, traced.out);
  opts.env["ZELK_DEBUG"] = "other";
  auto other = testing::RunProcess({"org", "get", "--org", "o1", "--api-base-url", server.Url()}, opts);
  EXPECT_EQ(other.err, "");
  EXPECT_EQ(other.out, traced.out);
}

// The libraries the dynamic loader initialised in a run of the program.
std::set<std::string> librariesLoaded(const std::vector<std::string>& args, std::optional<std::string> debug) {
  testing::TempDir logs;
  testing::ProcessOptions opts;
  opts.env = {{"ZELK_DEBUG", debug}, {"LD_DEBUG", "libs"}, {"LD_DEBUG_OUTPUT", logs.file("ld")}};
  auto r = testing::RunProcess(args, opts);
  EXPECT_EQ(r.status, 0) << r.err;
  std::set<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(logs.path())) {
    std::string text = testing::ReadFileOrDie(entry.path().string());
    size_t pos = 0;
    while ((pos = text.find("calling init: ", pos)) != std::string::npos) {
      pos += 14;
      out.insert(text.substr(pos, text.find('\n', pos) - pos));
    }
  }
  return out;
}

TEST(TracingE2E, StartUpLoadsNothingMoreWhenTracingIsAsked) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"version"}, {"profiles"}}) {
    const std::set<std::string> plain = librariesLoaded(args, std::nullopt);
    const std::set<std::string> traced = librariesLoaded(args, "api");
    EXPECT_FALSE(plain.empty());  // the loader did report
    EXPECT_EQ(traced, plain);
    for (const std::string& lib : traced) {
      EXPECT_EQ(lib.find("libcurl"), std::string::npos) << lib;
      EXPECT_EQ(lib.find("libcrypto"), std::string::npos) << lib;
    }
  }
}

}  // namespace
}  // namespace zelk
