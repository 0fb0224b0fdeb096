#include "cli/internal/platform/http.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli/internal/platform/http_transport.h"
#include "tests/support/fake_env.h"
#include "tests/support/http_probe.h"
#include "tests/support/process.h"
#include "tests/support/test_server.h"

namespace zelk::platform {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using zelk::testing::RawServer;
using zelk::testing::RecordedRequest;
using zelk::testing::Reply;
using zelk::testing::TestServer;
using zelk::testing::Tls;

// Every test starts without proxies and without a CA override, whatever the
// environment of the test run holds: the client reads a fake environment.
class HttpTest : public ::testing::Test {
 protected:
  zelk::testing::FakeEnv env_;
  // This build's client, or the Windows program's when the tests run with
  // zelk_http_probe.exe (make windows-test).
  std::unique_ptr<HttpClient> client_ = zelk::testing::ClientUnderTest(env_);

  void Set(const std::string& name, const std::string& value) { env_.vars[name] = value; }
  void SetOrUnset(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      Set(name, *value);
    } else {
      Unset(name);
    }
  }
  void Unset(const std::string& name) { env_.vars.erase(name); }

  Result<HttpResponse> Send(const HttpRequest& req, const Context& ctx = Context::Background()) {
    return client_->Do(ctx, req);
  }
  static HttpRequest Req(std::string method, std::string url) {
    HttpRequest r;
    r.method = std::move(method);
    r.url = std::move(url);
    return r;
  }
};

// A port on 127.0.0.1 where nothing listens.
int closedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

std::string errorOf(const Result<HttpResponse>& r) { return r.ok() ? "(no error)" : r.error().message; }

// Whether the client under test is the Windows program's (WinHTTP, in
// zelk_http_probe.exe under Wine). The tests name each place where it must
// differ from libcurl, and each place where Wine's WinHTTP differs from
// Windows' own.
bool winHttpUnderWine() { return !zelk::testing::HttpProbe().empty(); }

// What WinHTTP does under Wine and Windows' own does not.
constexpr char kWineRefusal[] = "protocol mismatch: the server does not speak TLS (a plain HTTP port?)";
constexpr char kWineTrust[] =
    "Wine's WinHTTP trusts no certificate authority the test adds, so no TLS peer of the tests can be trusted";

// ---------------------------------------------------------------------------
// What goes on the wire

TEST_F(HttpTest, SendsExactlyTheCallersHeadersPlusHostAndContentLength) {
  struct Case {
    std::string method;
    bool hasBody;
    std::string body;
    const char* contentLength;  // nullptr: no Content-Length at all
  };
  const std::string big(2 * 1024 * 1024, 'x');  // large enough for libcurl to want "Expect: 100-continue"
  const Case cases[] = {
      {"GET", false, "", nullptr},         {"DELETE", false, "", nullptr},       {"POST", false, "", "0"},
      {"PUT", false, "", "0"},             {"PATCH", false, "", "0"},            {"POST", true, "{\"a\":1}", "7"},
      {"PUT", true, "{\"b\":2}", "7"},     {"PATCH", true, "{}", "2"},           {"DELETE", true, "{\"c\":3}", "7"},
      {"POST", true, big, "2097152"},
  };
  for (Tls tls : {Tls::kNone, Tls::kValid}) {
    if (tls == Tls::kValid && winHttpUnderWine()) {
      std::cout << "[ SKIPPED  ] the requests over TLS: " << kWineTrust << "\n";
      continue;
    }
    TestServer server(nullptr, tls);
    if (tls == Tls::kValid) Set("SSL_CERT_FILE", server.CaFile());
    for (const Case& c : cases) {
      SCOPED_TRACE(c.method + (c.hasBody ? " with body" : " without body") + (tls == Tls::kValid ? " over TLS" : ""));
      HttpRequest req = Req(c.method, server.Url("/v1/items/a%2Fb?z=1&a=%20"));
      req.SetHeader("Authorization", "Bearer t0k");
      req.SetHeader("X-Session-Context-Id", "ctx");
      if (c.hasBody) req.SetHeader("Content-Type", "application/json");
      req.has_body = c.hasBody;
      req.body = c.body;
      Result<HttpResponse> res = Send(req);
      ASSERT_TRUE(res.ok()) << res.error().message;
      EXPECT_EQ(res->status, 200);

      RecordedRequest got = server.LastRequest();
      EXPECT_EQ(got.method, c.method);
      EXPECT_EQ(got.target, "/v1/items/a%2Fb?z=1&a=%20");
      EXPECT_EQ(got.body, c.body);
      std::vector<std::string> want = {"authorization", "host", "x-session-context-id"};
      if (c.contentLength) want.push_back("content-length");
      if (c.hasBody) want.push_back("content-type");
      std::sort(want.begin(), want.end());
      EXPECT_THAT(got.HeaderNames(), ElementsAreArray(want));
      EXPECT_EQ(*got.Header("Host"), "127.0.0.1:" + std::to_string(server.port()));
      EXPECT_EQ(*got.Header("Authorization"), "Bearer t0k");
      if (c.contentLength) {
        EXPECT_EQ(*got.Header("Content-Length"), c.contentLength);
      }
    }
  }
}

TEST_F(HttpTest, MethodGoesOnTheWireAsGiven) {
  RawServer server(zelk::testing::RawAnswer(200, "{}"));
  for (const char* method : {"get", "OPTIONS", "PROPFIND", "Delete", "HEAD"}) {
    Result<HttpResponse> res = Send(Req(method, server.Url("/x")));
    ASSERT_TRUE(res.ok()) << method << ": " << res.error().message;
    EXPECT_EQ(res->body, std::string(method) == "HEAD" ? "" : "{}");
    RecordedRequest got = server.LastRequest();
    EXPECT_EQ(got.method, method);
    EXPECT_EQ(got.Header("Content-Length"), nullptr) << method;
  }
}

TEST_F(HttpTest, CallerHeadersReplaceTheLibrarysAndKeepTheirValues) {
  RawServer server(zelk::testing::RawAnswer(200, ""));
  HttpRequest req = Req("POST", server.Url("/token"));
  req.SetHeader("User-Agent", "first");
  req.SetHeader("user-agent", "zelk-cli");  // replaces by name, whatever the case
  req.SetHeader("Accept", "application/json");
  req.SetHeader("Content-Type", "application/x-www-form-urlencoded");
  req.SetHeader("X-Empty", "");
  req.SetHeader("Content-Length", "999");  // framing is the client's own
  req.SetHeader("Host", "evil.example");
  req.has_body = true;
  req.body = "a=1";
  ASSERT_TRUE(Send(req).ok());
  RecordedRequest got = server.LastRequest();
  EXPECT_THAT(got.HeaderNames(), ElementsAreArray({"accept", "content-length", "content-type", "host", "user-agent",
                                                   "x-empty"}));
  EXPECT_EQ(*got.Header("User-Agent"), "zelk-cli");
  EXPECT_EQ(*got.Header("Accept"), "application/json");
  EXPECT_EQ(*got.Header("Content-Type"), "application/x-www-form-urlencoded");
  ASSERT_NE(got.Header("X-Empty"), nullptr) << got.raw;
  EXPECT_EQ(*got.Header("X-Empty"), "");
  EXPECT_EQ(*got.Header("Content-Length"), "3");
  EXPECT_EQ(*got.Header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(got.body, "a=1");
}

// libcurl reads "Name:" followed only by blanks as "remove this header";
// such a value still goes out, as a header line with an empty value.
TEST_F(HttpTest, HeadersWithBlankValuesAreSent) {
  RawServer server(zelk::testing::RawAnswer(200, ""));
  HttpRequest req = Req("GET", server.Url("/identity/v1/self"));
  req.SetHeader("X-Session-Context-Id", "   ");
  req.SetHeader("X-Tab", "\t");
  req.SetHeader("X-Mixed", " \t ");
  req.SetHeader("X-Padded", "  ctx  ");
  req.SetHeader("Accept", " ");  // a library header: the caller's blank value replaces the library's own
  ASSERT_TRUE(Send(req).ok());
  RecordedRequest got = server.LastRequest();
  for (const char* name : {"X-Session-Context-Id", "X-Tab", "X-Mixed", "Accept"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(got.HeaderCount(name), 1u) << got.raw;
    ASSERT_NE(got.Header(name), nullptr);
    EXPECT_EQ(*got.Header(name), "");
  }
  if (winHttpUnderWine()) {
    // WinHTTP writes one space after every colon and drops the blanks that
    // lead a value (not part of it): the same headers and values.
    EXPECT_THAT(got.raw, HasSubstr("\r\nX-Session-Context-Id: \r\n"));
    EXPECT_EQ(*got.Header("X-Padded"), "ctx");
  } else {
    EXPECT_THAT(got.raw, HasSubstr("\r\nX-Session-Context-Id:\r\n"));
    EXPECT_THAT(got.raw, HasSubstr("\r\nX-Padded:   ctx  \r\n"));
  }
  EXPECT_THAT(got.HeaderNames(), ElementsAreArray({"accept", "host", "x-mixed", "x-padded", "x-session-context-id",
                                                   "x-tab"}));
}

TEST(HttpRequestTest, SetHeaderReplacesByNameAndFindHeaderIgnoresCase) {
  HttpRequest req;
  req.headers = {{"Accept", "a"}, {"X-One", "1"}, {"accept", "b"}};
  req.SetHeader("ACCEPT", "c");
  req.SetHeader("X-Two", "2");
  ASSERT_EQ(req.headers.size(), 3u);
  EXPECT_EQ(req.headers[0].name, "ACCEPT");
  EXPECT_EQ(req.headers[0].value, "c");
  EXPECT_EQ(req.headers[2].name, "X-Two");
  ASSERT_NE(req.FindHeader("x-one"), nullptr);
  EXPECT_EQ(*req.FindHeader("x-one"), "1");
  EXPECT_EQ(req.FindHeader("X-Three"), nullptr);
}

TEST_F(HttpTest, ReturnsStatusAndWholeBodyForEveryStatus) {
  const std::string big(3 * 1024 * 1024 + 7, 'b');
  struct Case {
    int status;
    std::string body;
  };
  const Case cases[] = {{200, "{\"ok\":true}"}, {201, ""}, {204, ""},        {400, "{\"error\":\"invalid_grant\"}"},
                        {404, "not here\n"},    {500, ""}, {503, "busy"},    {200, big}};
  TestServer server;
  for (const Case& c : cases) {
    server.SetHandler([&c](const RecordedRequest&) { return Reply{c.status, {}, c.body}; });
    Result<HttpResponse> res = Send(Req("GET", server.Url("/x")));
    ASSERT_TRUE(res.ok()) << res.error().message;
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body.size(), c.body.size());
    EXPECT_TRUE(res->body == c.body) << "status " << c.status;
  }
}

TEST_F(HttpTest, LargeAnswersArriveWholeWithOrWithoutALength) {
  // Answers with a Content-Length are read into a buffer of that size (from
  // 4 MiB on backed by huge pages); chunked ones grow as they arrive.
  std::string big(9 * 1024 * 1024 + 13, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('!' + (i * 7 + i / 4096) % 90);

  TestServer server([&big](const RecordedRequest&) { return Reply{200, {}, big}; });
  Result<HttpResponse> announced = Send(Req("GET", server.Url("/big")));
  ASSERT_TRUE(announced.ok()) << announced.error().message;
  EXPECT_EQ(announced->body.size(), big.size());
  EXPECT_TRUE(announced->body == big);

  const std::string piece = big.substr(0, 5 * 1024 * 1024 + 3);
  char size[32];
  std::snprintf(size, sizeof size, "%zx", piece.size());
  RawServer chunked(zelk::testing::RawReply{
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + piece + "\r\n0\r\n\r\n",
      false});
  Result<HttpResponse> grown = Send(Req("GET", chunked.Url("/big")));
  ASSERT_TRUE(grown.ok()) << grown.error().message;
  EXPECT_EQ(grown->body.size(), piece.size());
  EXPECT_TRUE(grown->body == piece);
}

TEST_F(HttpTest, ConcurrentRequestsEachGetTheirAnswer) {
  TestServer server([](const RecordedRequest& r) { return Reply{200, {}, r.path}; });
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&server, &good, t] {
      for (int i = 0; i < 5; ++i) {
        std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        Result<HttpResponse> res = DefaultHttpClient().Do(Context::Background(), Req("GET", server.Url(path)));
        if (res.ok() && res->body == path) ++good;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(good.load(), 20);
}

// ---------------------------------------------------------------------------
// Redirects

TEST_F(HttpTest, AuthorizationFollowsRedirectsToTheSameHostOnly) {
  TestServer server;
  server.SetHandler([&server](const RecordedRequest& r) {
    if (r.path == "/same") return Reply{302, {{"Location", "/next"}}, ""};
    if (r.path == "/other") return Reply{302, {{"Location", server.Url("/next", "localhost")}}, ""};
    return Reply{200, {}, "done"};
  });
  for (const char* start : {"/same", "/other"}) {
    SCOPED_TRACE(start);
    HttpRequest req = Req("GET", server.Url(start));
    req.SetHeader("Authorization", "Bearer secret");
    req.SetHeader("X-Session-Context-Id", "ctx");
    size_t before = server.RequestCount();
    Result<HttpResponse> res = Send(req);
    ASSERT_TRUE(res.ok()) << res.error().message;
    EXPECT_EQ(res->body, "done");
    std::vector<RecordedRequest> all = server.Requests();
    ASSERT_EQ(all.size(), before + 2);
    const RecordedRequest& second = all.back();
    EXPECT_EQ(second.path, "/next");
    EXPECT_EQ(*second.Header("X-Session-Context-Id"), "ctx");
    if (std::string(start) == "/same") {
      EXPECT_EQ(*second.Header("Host"), "127.0.0.1:" + std::to_string(server.port()));
      ASSERT_NE(second.Header("Authorization"), nullptr);
      EXPECT_EQ(*second.Header("Authorization"), "Bearer secret");
    } else {
      EXPECT_EQ(*second.Header("Host"), "localhost:" + std::to_string(server.port()));
      EXPECT_EQ(second.Header("Authorization"), nullptr);
    }
  }
}

TEST_F(HttpTest, RedirectStatusDecidesMethodAndBody) {
  struct Case {
    int status;
    std::string method, wantMethod;
    bool wantBody;
  };
  const Case cases[] = {
      {301, "POST", "GET", false},  {302, "POST", "GET", false},  {303, "POST", "GET", false},
      {303, "PUT", "GET", false},   {302, "DELETE", "GET", false}, {307, "POST", "POST", true},
      {307, "PUT", "PUT", true},    {308, "PATCH", "PATCH", true}, {308, "DELETE", "DELETE", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " after " + c.method);
    TestServer server([&c](const RecordedRequest& r) {
      if (r.path == "/start") return Reply{c.status, {{"Location", "/next?q=1"}}, "moved"};
      return Reply{200, {}, "at " + r.method};
    });
    HttpRequest req = Req(c.method, server.Url("/start"));
    req.SetHeader("Content-Type", "application/json");
    req.has_body = true;
    req.body = "{\"k\":\"v\"}";
    Result<HttpResponse> res = Send(req);
    ASSERT_TRUE(res.ok()) << res.error().message;
    EXPECT_EQ(res->status, 200);
    RecordedRequest second = server.LastRequest();
    EXPECT_EQ(second.method, c.wantMethod);
    EXPECT_EQ(second.target, "/next?q=1");
    if (c.wantBody) {
      EXPECT_EQ(second.body, req.body);
      EXPECT_EQ(*second.Header("Content-Length"), std::to_string(req.body.size()));
    } else {
      EXPECT_EQ(second.body, "");
      EXPECT_EQ(second.Header("Content-Length"), nullptr);
    }
  }
}

// A redirect that turns the request into a GET without body takes with it
// the headers that describe the body; one that keeps the body keeps them.
// The signed content hash stays with the rest of the signature.
TEST_F(HttpTest, RedirectThatDropsTheBodyDropsTheHeadersDescribingIt) {
  const std::vector<std::pair<std::string, std::string>> bodyHeaders = {
      {"Content-Type", "application/json"},   {"Content-Encoding", "identity"},
      {"Content-Language", "en"},             {"Content-Location", "/drafts/1"},
      {"Content-MD5", "Q2hlY2sgSW50ZWdyaXR5IQ=="},
      {"Content-Digest", "sha-256=:X48E9qOokqqrvdts8nOJRJN3OWDUoyWxBf7kbu9DBPE=:"},
      {"Repr-Digest", "sha-256=:X48E9qOokqqrvdts8nOJRJN3OWDUoyWxBf7kbu9DBPE=:"},
      {"Digest", "SHA-256=X48E9qOokqqrvdts8nOJRJN3OWDUoyWxBf7kbu9DBPE="},
  };
  const std::vector<std::pair<std::string, std::string>> otherHeaders = {
      {"Authorization", "Bearer t0k"}, {"Accept", "application/json"}, {"X-Session-Context-Id", "ctx"},
      {"X-Zelk-Content-Sha256", "0123abcd"}, {"X-Zelk-Date", "20260101T000000Z"}, {"Idempotency-Key", "idem-1"},
  };
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    TestServer server([status](const RecordedRequest& r) {
      if (r.path == "/start") return Reply{status, {{"Location", "/next"}}, ""};
      return Reply{200, {}, "{}"};
    });
    HttpRequest req = Req("POST", server.Url("/start"));
    for (const auto& [name, value] : bodyHeaders) req.SetHeader(name, value);
    for (const auto& [name, value] : otherHeaders) req.SetHeader(name, value);
    req.has_body = true;
    req.body = "{\"k\":\"v\"}";
    Result<HttpResponse> res = Send(req);
    ASSERT_TRUE(res.ok()) << res.error().message;
    std::vector<RecordedRequest> all = server.Requests();
    ASSERT_EQ(all.size(), 2u);
    for (const auto& [name, value] : bodyHeaders) {
      ASSERT_NE(all[0].Header(name), nullptr) << name;
      const bool kept = status == 307 || status == 308;
      ASSERT_EQ(all[1].Header(name) != nullptr, kept) << name;
      if (kept) {
        EXPECT_EQ(*all[1].Header(name), value);
      }
    }
    for (const auto& [name, value] : otherHeaders) {
      ASSERT_NE(all[1].Header(name), nullptr) << name;
      EXPECT_EQ(*all[1].Header(name), value) << name;
    }
  }
}

TEST_F(HttpTest, StopsAfterTenRedirects) {
  TestServer server([](const RecordedRequest& r) {
    int n = std::stoi(r.path.substr(1));
    return Reply{302, {{"Location", "/" + std::to_string(n + 1)}}, ""};
  });
  Result<HttpResponse> res = Send(Req("GET", server.Url("/0")));
  EXPECT_EQ(errorOf(res), "Get \"" + server.Url("/10") + "\": stopped after 10 redirects");
  EXPECT_EQ(server.RequestCount(), 11u);
}

TEST_F(HttpTest, RedirectWithoutLocationIsTheAnswer) {
  TestServer server([](const RecordedRequest&) { return Reply{302, {}, "no location"}; });
  Result<HttpResponse> res = Send(Req("GET", server.Url("/")));
  ASSERT_TRUE(res.ok()) << res.error().message;
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->body, "no location");
}

// ---------------------------------------------------------------------------
// TLS

TEST_F(HttpTest, TlsPeerIsVerified) {
  enum Trust { kNone, kFile, kDir, kMissingFile };
  struct Case {
    const char* name;
    Tls tls;
    Trust trust;  // how the server's CA is made known
    const char* host;
    std::string want;  // the reason after the URL; empty: success
  };
  const Case cases[] = {
      {"untrusted", Tls::kValid, kNone, "127.0.0.1",
       "TLS certificate could not be verified: certificate signed by unknown authority"},
      {"trusted by SSL_CERT_FILE", Tls::kValid, kFile, "127.0.0.1", ""},
      {"trusted by SSL_CERT_FILE, by name", Tls::kValid, kFile, "localhost", ""},
      {"trusted by SSL_CERT_DIR", Tls::kValid, kDir, "localhost", ""},
      {"expired", Tls::kExpired, kFile, "127.0.0.1", "TLS certificate could not be verified: certificate has expired"},
      {"wrong host", Tls::kWrongHost, kFile, "localhost",
       "TLS certificate could not be verified: certificate does not match host \"localhost\""},
      {"wrong address", Tls::kWrongHost, kFile, "127.0.0.1",
       "TLS certificate could not be verified: certificate does not match host \"127.0.0.1\""},
      {"CA file missing", Tls::kValid, kMissingFile, "127.0.0.1",
       "cannot read the trusted CA certificates: error setting certificate file: /nonexistent/ca.pem"},
  };
  // Windows trusts its certificate store, never SSL_CERT_FILE or SSL_CERT_DIR.
  const bool certificateStore = !zelk::testing::HttpProbe().empty();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (certificateStore && c.trust != kNone) continue;
    TestServer server([](const RecordedRequest&) { return Reply{200, {}, "secret answer"}; }, c.tls);
    std::optional<std::string> file, dir;
    if (c.trust == kFile) file = server.CaFile();
    if (c.trust == kMissingFile) file = "/nonexistent/ca.pem";
    if (c.trust == kDir) dir = server.CaDir();
    SetOrUnset("SSL_CERT_FILE", file);
    SetOrUnset("SSL_CERT_DIR", dir);
    std::string url = server.Url("/identity/v1/self", c.host);
    HttpRequest req = Req("GET", url);
    req.SetHeader("Authorization", "Bearer must-not-leak");
    Result<HttpResponse> res = Send(req);
    if (c.want.empty()) {
      ASSERT_TRUE(res.ok()) << res.error().message;
      EXPECT_EQ(res->body, "secret answer");
      EXPECT_EQ(server.RequestCount(), 1u);
    } else {
      // Wine's WinHTTP reports every certificate it refuses as a failed
      // handshake; Windows' own names the reason.
      EXPECT_EQ(errorOf(res), "Get \"" + url + "\": " + (winHttpUnderWine() ? kWineRefusal : c.want));
      EXPECT_EQ(server.RequestCount(), 0u);  // nothing was sent before the peer was verified
    }
  }
  if (certificateStore) {
    GTEST_SKIP() << "the untrusted case was checked; the others make the test's CA known through SSL_CERT_FILE "
                    "or SSL_CERT_DIR, which the Windows client does not read (it trusts the system's store)";
  }
}

TEST_F(HttpTest, PlainHttpToTlsServerFailsWithoutAnswer) {
  TestServer server(nullptr, Tls::kValid);
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  Result<HttpResponse> res = Send(Req("GET", url));
  if (winHttpUnderWine()) {
    // WinHTTP reports an answer that never came as one it could not read,
    // or, when the server's close resets the connection, as a lost one.
    EXPECT_THAT(errorOf(res), ::testing::AnyOf("Get \"" + url + "\": malformed HTTP answer",
                                               "Get \"" + url + "\": connection lost while reading the answer"));
  } else {
    EXPECT_EQ(errorOf(res), "Get \"" + url + "\": server closed the connection without answering");
  }
}

// A server that answers at once, in plain HTTP, whatever it is sent (as a
// web server does with the bytes of a TLS handshake).
class PlainAnswerer {
 public:
  PlainAnswerer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 4);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      (void)!read(c, buf, sizeof buf);
      const std::string answer =
          "HTTP/1.1 400 Bad Request\r\nContent-Length: 11\r\nConnection: close\r\n\r\nBad Request";
      (void)!write(c, answer.data(), answer.size());
      close(c);
    });
  }
  ~PlainAnswerer() {
    shutdown(fd_, SHUT_RDWR);  // ends a pending accept
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(HttpTest, HttpsToAPlainHttpPortIsAProtocolMismatch) {
  PlainAnswerer server;
  std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/identity/v1/self";
  EXPECT_EQ(errorOf(Send(Req("GET", url))),
            "Get \"" + url + "\": protocol mismatch: the server does not speak TLS (a plain HTTP port?)");
}

// ---------------------------------------------------------------------------
// Transport failures

TEST_F(HttpTest, ConnectionRefused) {
  std::string url = "http://127.0.0.1:" + std::to_string(closedPort()) + "/oauth2/token";
  EXPECT_EQ(errorOf(Send(Req("POST", url))), "Post \"" + url + "\": connection refused");
}

// Whatever keeps a connection from being made is named with the system's
// own words. Out of file descriptors, the socket cannot even be opened: the
// program is run with a range of descriptor limits (which of them stop the
// request depends on what the program and libcurl hold open before the
// socket is made), and for the limits that stop the request the reason is
// the system's.
TEST_F(HttpTest, ConnectFailuresKeepTheSystemsReason) {
#if defined(ZELK_SANITIZED)
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own: with none left it reports "
                  "false findings before the request is made";
#endif
  testing::TempDir home;
  RawServer server(zelk::testing::RawAnswer(200, "{}"));
  const std::string url = server.Url("/twins/v1/t1");
  std::vector<std::string> reasons;
  for (int limit = 4; limit <= 40; ++limit) {
    zelk::testing::ProcessOptions opts;
    opts.binary = "/bin/sh";
    opts.env["ZELK_CLI_HOME"] = home.path();
    zelk::testing::ProcessResult r = zelk::testing::RunProcess(
        {"-c", "ulimit -n " + std::to_string(limit) + " && exec \"$0\" \"$@\"", ZELK_BINARY_PATH, "twins", "get",
         "--thing", "t1", "--api-base-url=" + server.Url()},
        opts);
    if (r.status == 0) continue;
    const std::string prefix = "zelk twins get: Get \"" + url + "\": ";
    if (r.err.starts_with(prefix)) reasons.push_back(r.err.substr(prefix.size()));
  }
  EXPECT_THAT(reasons, ::testing::Contains("too many open files\n"));
  EXPECT_THAT(reasons, ::testing::Not(::testing::Contains("cannot connect\n")));
}

TEST_F(HttpTest, DeadlineCoversAnAnswerThatNeverComes) {
  RawServer server(zelk::testing::NeverAnswer());
  std::string url = server.Url("/identity/v1/self");
  Context ctx = Context::Background().WithTimeout(env_.Monotonic(), std::chrono::milliseconds(300));
  EXPECT_EQ(errorOf(Send(Req("GET", url), ctx)), "Get \"" + url + "\": request timed out after 300 ms");
  EXPECT_EQ(server.RequestCount(), 1u);
}

TEST_F(HttpTest, PassedDeadlineSendsNothing) {
  RawServer server(zelk::testing::RawAnswer(200, "{}"));
  std::string url = server.Url("/x");
  Context ctx = Context::Background().WithTimeout(env_.Monotonic(), std::chrono::seconds(30));
  ctx.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  EXPECT_EQ(errorOf(Send(Req("DELETE", url), ctx)), "Delete \"" + url + "\": request timed out after 30 s");
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST_F(HttpTest, TheDeadlineHoldsAcrossRedirects) {
  // The clock jumps past the deadline while the first hop is under way: the
  // redirect it answers is not followed.
  TestServer server([](const RecordedRequest& r) {
    if (r.path == "/first") return Reply{302, {{"Location", "/second"}}, ""};
    return Reply{200, {}, "second"};
  });
  if (winHttpUnderWine()) {
    GTEST_SKIP() << "the stepping clock moves on at every reading, and the Windows transport reads it once more "
                    "before sending, so its first request never leaves; the deadline over a whole request is "
                    "checked with a real clock by DeadlineCoversAnAnswerThatNeverComes";
  }
  Context ctx = Context::Background().WithTimeout(env_.Monotonic(), std::chrono::seconds(30));
  env_.monotonicStep = std::chrono::seconds(31);
  EXPECT_EQ(errorOf(Send(Req("GET", server.Url("/first")), ctx)),
            "Get \"" + server.Url("/second") + "\": request timed out after 30 s");
  EXPECT_EQ(server.RequestCount(), 1u);
}

// One hop straight through the system's transport: the answer, what a
// tracer would show, and the class of each kind of failure.
TEST_F(HttpTest, TheTransportReportsOneHop) {
  TestServer server([](const RecordedRequest&) { return Reply{302, {{"Location", "/next"}}, "moved"}; });
  std::unique_ptr<HttpTransport> transport = NewSystemTransport(env_);
  Result<Url> url = ParseUrl(server.Url("/first?q=1"));
  ASSERT_TRUE(url.ok());
  std::vector<HttpHeader> headers = {{"X-Blank", " "}, {"Accept", "application/json"}};
  HopRequest req;
  req.method = "PUT";
  req.url = &*url;
  req.headers = &headers;
  req.hasBody = true;
  req.body = "{}";
  AnswerSink sink;
  HopResult got = transport->RoundTrip(req, sink);
  EXPECT_EQ(got.failure, HopFailure::kNone) << got.reason;
  EXPECT_EQ(got.status, 302);  // not followed
  EXPECT_EQ(sink.Location(), "/next");
  EXPECT_EQ(sink.TakeBody(), "moved");
  EXPECT_EQ(server.RequestCount(), 1u);
  std::vector<std::pair<std::string, std::string>> sent;
  for (const HttpHeader& h : got.sentHeaders) sent.emplace_back(h.name, h.value);
  EXPECT_EQ(sent, (std::vector<std::pair<std::string, std::string>>{
                      {"Host", url->host}, {"X-Blank", ""}, {"Accept", "application/json"}, {"Content-Length", "2"}}));
  EXPECT_EQ(got.proxy, "");
  ASSERT_TRUE(got.timings.total.has_value());
  ASSERT_TRUE(got.timings.firstByte.has_value());
  EXPECT_LE(*got.timings.firstByte, *got.timings.total);

  struct Case {
    const char* name;
    std::string url;
    HopFailure want;
    std::chrono::milliseconds timeLeft;  // ample but for the silent server (a slow build's TLS takes a while)
  };
  TestServer untrusted([](const RecordedRequest&) { return Reply{200, {}, ""}; }, Tls::kValid);
  RawServer silent(zelk::testing::NeverAnswer());
  const Case cases[] = {
      {"refused", "http://127.0.0.1:" + std::to_string(closedPort()) + "/", HopFailure::kRefused,
       std::chrono::seconds(30)},
      {"untrusted", untrusted.Url("/"), HopFailure::kCertificateNotTrusted, std::chrono::seconds(30)},
      {"silent", silent.Url("/"), HopFailure::kTimedOut, std::chrono::milliseconds(300)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Url> u = ParseUrl(c.url);
    ASSERT_TRUE(u.ok());
    std::vector<HttpHeader> none;
    HopRequest hop;
    hop.method = "GET";
    hop.url = &*u;
    hop.headers = &none;
    hop.timeLeft = c.timeLeft;
    AnswerSink answer;
    HopResult r = transport->RoundTrip(hop, answer);
    EXPECT_EQ(r.failure, c.want) << r.reason;
    EXPECT_FALSE(r.reason.empty());
  }
}

TEST_F(HttpTest, BrokenAnswersAreErrors) {
  struct Case {
    const char* name;
    zelk::testing::RawReply reply;
    std::string want;
  };
  const Case cases[] = {
      {"short body", zelk::testing::ShortBody(), "unexpected end of answer body"},
      {"cut chunked body", zelk::testing::CutChunkedBody(), "unexpected end of answer body"},
      {"no answer", zelk::testing::CloseWithoutAnswer(), "server closed the connection without answering"},
      {"not HTTP", zelk::testing::RawReply{"SSH-2.0-OpenSSH\r\n", false}, "malformed HTTP answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string want = c.want;
    if (winHttpUnderWine()) {
      if (std::string_view(c.name) == "cut chunked body") {
        std::cout << "[ SKIPPED  ] the case \"cut chunked body\": Wine's WinHTTP ends a chunked body cut short as "
                     "if it were whole\n";
        continue;
      }
      // WinHTTP reports an answer that never came as one it could not read.
      if (std::string_view(c.name) == "no answer") want = "malformed HTTP answer";
    }
    RawServer server(c.reply);
    std::string url = server.Url("/v1/things");
    EXPECT_EQ(errorOf(Send(Req("GET", url))), "Get \"" + url + "\": " + want);
  }
}

// Two different lengths for one answer leave its end open to the reader's
// choice (the way answers are smuggled): no answer at all. The same length
// repeated, as a list or as two lines, is one length.
TEST_F(HttpTest, ConflictingContentLengthsAreRefused) {
  struct Case {
    const char* name;
    std::string head;
    bool ok;
  };
  const Case cases[] = {
      {"two lines", "Content-Length: 5\r\nContent-Length: 10\r\n", false},
      {"two lines, longer first", "Content-Length: 10\r\nContent-Length: 5\r\n", false},
      {"a list", "Content-Length: 5, 10\r\n", false},
      {"a list and a line", "Content-Length: 5, 5\r\ncontent-length: 6\r\n", false},
      {"the same twice", "Content-Length: 5\r\nContent-Length: 5\r\n", true},
      {"the same as a list", "Content-Length: 5 , 5\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(zelk::testing::RawReply{"HTTP/1.1 200 OK\r\n" + c.head + "\r\nhello world", false});
    std::string url = server.Url("/v1/things");
    Result<HttpResponse> res = Send(Req("GET", url));
    if (c.ok) {
      ASSERT_TRUE(res.ok()) << res.error().message;
      EXPECT_EQ(res->body, "hello");
    } else {
      EXPECT_EQ(errorOf(res), "Get \"" + url + "\": malformed HTTP answer: conflicting Content-Length values");
    }
  }
  // A redirect is an answer like any other.
  RawServer redirect(zelk::testing::RawReply{
      "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\nContent-Length: 3\r\n\r\nabc", false});
  std::string url = redirect.Url("/start");
  EXPECT_EQ(errorOf(Send(Req("GET", url))),
            "Get \"" + url + "\": malformed HTTP answer: conflicting Content-Length values");
  EXPECT_EQ(redirect.RequestCount(), 1u);
}

// Filler header lines of about `bytes` in all.
std::string fillerLines(size_t bytes) {
  std::string out;
  for (size_t i = 0; out.size() < bytes; ++i) out += "X-Filler-" + std::to_string(i) + ": abcdefghijklmnop\r\n";
  return out;
}

// An answer's head (status line and header lines, interim answers and
// trailers included) may take 1 MiB on every system: the portable client
// holds every transport to that bound. A transport that sends the lines it
// is given shows it exactly.
TEST(HttpAnswerHead, TheBoundIsOneMebibyteWhateverTheTransport) {
  class ScriptedTransport : public HttpTransport {
   public:
    explicit ScriptedTransport(std::vector<std::string> lines) : lines_(std::move(lines)) {}
    HopResult RoundTrip(const HopRequest&, AnswerSink& sink) override {
      HopResult r;
      for (const std::string& line : lines_) {
        if (!sink.HeadLine(line)) return r;
      }
      if (sink.Body("{}")) r.status = 200;
      return r;
    }

   private:
    std::vector<std::string> lines_;
  };
  const std::string status = "HTTP/1.1 200 OK\r\n";
  // A head of exactly n bytes: status line, one filler line, the empty line.
  auto head = [&](size_t n) {
    const size_t filler = n - status.size() - 2;
    return std::vector<std::string>{status, "X-Big: " + std::string(filler - 9, 'a') + "\r\n", "\r\n"};
  };
  std::vector<std::string> interim = {"HTTP/1.1 100 Continue\r\n", "X-Note: " + std::string(600 * 1024, 'n') + "\r\n",
                                      "\r\n"};
  std::vector<std::string> interimThenFinal = interim;
  for (const std::string& line : head(500 * 1024)) interimThenFinal.push_back(line);
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    bool ok;
  } cases[] = {
      {"a head of 1 MiB", head(size_t{1} << 20), true},
      {"a head of 1 MiB and a byte", head((size_t{1} << 20) + 1), false},
      {"an interim answer and the final one, together over 1 MiB", interimThenFinal, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zelk::testing::FakeEnv env;
    auto client = NewHttpClient(env, std::make_unique<ScriptedTransport>(c.lines));
    HttpRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:9/v1/things";
    Result<HttpResponse> res = client->Do(Context::Background(), req);
    if (c.ok) {
      ASSERT_TRUE(res.ok()) << res.error().message;
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(res->body, "{}");
    } else {
      EXPECT_EQ(errorOf(res), "Post \"http://127.0.0.1:9/v1/things\": answer headers too large (more than 1 MiB)");
    }
  }
}

// libcurl keeps bounds of its own, below the program's: a header line of
// 100 KiB and 300 KiB in all. A head larger than the bound of 64 KiB the
// program once kept passes; beyond libcurl's bounds, whether the head is
// one huge line or lines without end, the refusal is named as libcurl's.
TEST_F(HttpTest, AnswerHeadsAreBounded) {
  if (winHttpUnderWine()) {
    GTEST_SKIP() << "Wine's WinHTTP ignores the bound set on answer heads (Windows' own stops at it) and takes "
                    "minutes over a head of megabytes";
  }
  struct Case {
    const char* name;
    std::string head;
    bool ok;
  };
  const Case cases[] = {
      {"many lines, four times the former bound", fillerLines(256 * 1024), true},
      {"one long line", "X-Long: " + std::string(90 * 1024, 'a') + "\r\n", true},
      {"lines without end", fillerLines(8 * 1024 * 1024), false},
      {"one line beyond libcurl's bound", "X-Big: " + std::string(110 * 1024, 'a') + "\r\n", false},
      {"one huge line", "X-Huge: " + std::string(16 * 1024 * 1024, 'a') + "\r\n", false},
  };
  const std::string tooLarge = "answer headers too large for libcurl (at most 100 KiB a line and 300 KiB in all)";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(zelk::testing::RawReply{"HTTP/1.1 200 OK\r\n" + c.head + "Content-Length: 2\r\n\r\n{}", false});
    std::string url = server.Url("/v1/things");
    Result<HttpResponse> res = Send(Req("GET", url));
    if (c.ok) {
      ASSERT_TRUE(res.ok()) << res.error().message;
      EXPECT_EQ(res->body, "{}");
    } else {
      EXPECT_EQ(errorOf(res), "Get \"" + url + "\": " + tooLarge);
    }
  }
  // Interim answers count towards the bound of the answer that follows them.
  std::string interim;
  while (interim.size() < 400 * 1024) {
    interim += "HTTP/1.1 100 Continue\r\nX-Note: " + std::string(200, 'n') + "\r\n\r\n";
  }
  RawServer chatty(zelk::testing::RawReply{interim + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", false});
  std::string url = chatty.Url("/v1/things");
  EXPECT_EQ(errorOf(Send(Req("GET", url))), "Get \"" + url + "\": " + tooLarge);
}

// ---------------------------------------------------------------------------
// Refused before sending

TEST_F(HttpTest, HeaderValueWithAControlCharacterIsRefused) {
  RawServer server(zelk::testing::RawAnswer(200, ""));
  std::string url = server.Url("/identity/v1/self");
  // Every control character but the tab: CR and LF would end the line,
  // the others are read differently by each server and proxy on the way.
  std::vector<std::string> refused = {"tok\r\nX-Injected: 1", "tok\n", "tok\r", std::string("to\0k", 4), "tok\x7f"};
  for (int c = 1; c < 0x20; ++c) {
    if (c != '\t') refused.push_back("to" + std::string(1, static_cast<char>(c)) + "k");
  }
  for (const std::string& value : refused) {
    SCOPED_TRACE(::testing::PrintToString(value));
    HttpRequest req = Req("GET", url);
    req.SetHeader("Accept", "application/json");
    req.SetHeader("Authorization", "Bearer " + value);
    std::string err = errorOf(Send(req));
    EXPECT_EQ(err, "Get \"" + url + "\": invalid header field value for \"Authorization\"");
    EXPECT_THAT(err, Not(HasSubstr("to")));
  }
  HttpRequest badName = Req("PUT", url);
  badName.SetHeader("X Bad", "v");
  EXPECT_EQ(errorOf(Send(badName)), "Put \"" + url + "\": invalid header field name \"X Bad\"");
  EXPECT_EQ(server.RequestCount(), 0u);

  // A tab goes out as it is, and so do bytes from 0x80 on (UTF-8 text)
  // where the bytes are the transport's to send (WinHTTP takes its headers
  // in UTF-16 and writes them in its own code page).
  TestServer echo;
  HttpRequest fine = Req("GET", echo.Url("/"));
  const std::string value = winHttpUnderWine() ? "a\tb ~c" : "a\tb ~caf\xc3\xa9";
  fine.SetHeader("X-Context", value);
  auto res = Send(fine);
  ASSERT_TRUE(res.ok()) << res.error().message;
  EXPECT_EQ(*echo.LastRequest().Header("X-Context"), value);
}

TEST_F(HttpTest, UrlsThatCannotBeSentFailFirst) {
  struct Case {
    std::string method, url, want;
  };
  const Case cases[] = {
      {"GET", "127.0.0.1:8080/x", "parse \"127.0.0.1:8080/x\": missing protocol scheme"},
      {"GET", "http:///x", "parse \"http:///x\": missing host"},
      {"GET", "http://127.0.0.1/a%zzb", "parse \"http://127.0.0.1/a%zzb\": invalid URL escape \"%zz\""},
      {"POST", "ftp://127.0.0.1/f", "Post \"ftp://127.0.0.1/f\": unsupported protocol scheme \"ftp\""},
      {"GET / HTTP/1.1\r\nX-Injected:", "http://127.0.0.1/",
       "invalid method \"GET / HTTP/1.1\\r\\nX-Injected:\" for \"http://127.0.0.1/\""},
      {"GET", "http://u:pw@127.0.0.1:1 /", "parse \"http://u:xxxxx@127.0.0.1:1 /\": invalid port \":1 \" after host"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorOf(Send(Req(c.method, c.url))), c.want);
}

TEST_F(HttpTest, PasswordInUrlIsRedactedAndNotSent) {
  RawServer server(zelk::testing::RawAnswer(200, "{}"));
  std::string url = "http://user:s3cret@127.0.0.1:" + std::to_string(server.port()) + "/x";
  ASSERT_TRUE(Send(Req("GET", url)).ok());
  EXPECT_EQ(server.LastRequest().Header("Authorization"), nullptr);
  EXPECT_THAT(server.LastRequest().raw, Not(HasSubstr("s3cret")));

  std::string refused = "http://user:s3cret@127.0.0.1:" + std::to_string(closedPort()) + "/x";
  std::string err = errorOf(Send(Req("GET", refused)));
  EXPECT_THAT(err, HasSubstr("\"http://user:xxxxx@127.0.0.1:"));
  EXPECT_THAT(err, Not(HasSubstr("s3cret")));
}

// An option libcurl refuses ends the request with the option named: the
// request it would send without it is another one. libcurl takes no text
// option longer than 8 MB; refused, the proxy would be left to libcurl's own
// reading of http_proxy.
TEST_F(HttpTest, AnOptionLibcurlRefusesStopsTheRequest) {
  if (winHttpUnderWine()) GTEST_SKIP() << "libcurl's options: the Windows client does not use libcurl";
  RawServer stray(zelk::testing::RawAnswer(200, "through the wrong proxy"));
  Set("http_proxy", "http://127.0.0.1:" + std::to_string(stray.port()));
  Set("HTTP_PROXY", "http://127.0.0.1:1/" + std::string(9 << 20, 'p'));
  const std::string url = "http://api.morix.example/identity/v1/self";
  EXPECT_EQ(errorOf(Send(Req("GET", url))),
            "Get \"" + url + "\": libcurl.so.4 refused option CURLOPT_PROXY: bad argument");
  EXPECT_EQ(stray.RequestCount(), 0u);

  Unset("HTTP_PROXY");
  Unset("http_proxy");
  RawServer server(zelk::testing::RawAnswer(200, "{}"));
  const std::string long_url = server.Url("/x?q=" + std::string(9 << 20, 'q'));
  std::string err = errorOf(Send(Req("GET", long_url)));
  EXPECT_TRUE(err.ends_with("\": libcurl.so.4 refused option CURLOPT_URL: bad argument"))
      << err.substr(err.size() - std::min<size_t>(err.size(), 100));
  EXPECT_EQ(server.RequestCount(), 0u);
}

// ---------------------------------------------------------------------------
// Proxies

TEST_F(HttpTest, HttpProxyFromTheEnvironmentGetsTheAbsoluteForm) {
  for (const char* var : {"HTTP_PROXY", "http_proxy"}) {
    SCOPED_TRACE(var);
    RawServer proxy(zelk::testing::RawAnswer(200, "proxied"));
    Set(var, "127.0.0.1:" + std::to_string(proxy.port()));  // no scheme: an http proxy
    HttpRequest req = Req("GET", "http://api.morix.example/identity/v1/self?x=1");
    req.SetHeader("Accept", "application/json");
    Result<HttpResponse> res = Send(req);
    ASSERT_TRUE(res.ok()) << res.error().message;
    EXPECT_EQ(res->body, "proxied");
    RecordedRequest got = proxy.LastRequest();
    EXPECT_EQ(got.method, "GET");
    // WinHTTP writes the default port into the absolute form: the same URL.
    EXPECT_EQ(got.target, winHttpUnderWine() ? "http://api.morix.example:80/identity/v1/self?x=1"
                                             : "http://api.morix.example/identity/v1/self?x=1");
    EXPECT_EQ(*got.Header("Host"), "api.morix.example");
    EXPECT_THAT(got.HeaderNames(), ElementsAreArray({"accept", "host"}));
    Unset(var);
  }
}

TEST_F(HttpTest, HttpsProxyGetsATunnelRequestWithoutTheCallersHeaders) {
  if (winHttpUnderWine()) {
    GTEST_SKIP() << "Wine's WinHTTP writes the request's own headers into its tunnel request and reads on past a "
                    "refused tunnel; Windows' own sends only its own headers there";
  }
  RawServer proxy(zelk::testing::RawAnswer(403, ""));
  std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
  Set("HTTPS_PROXY", proxyUrl);
  Set("HTTP_PROXY", "http://127.0.0.1:" + std::to_string(closedPort()));  // not for https URLs
  HttpRequest req = Req("GET", "https://api.morix.example/identity/v1/self");
  req.SetHeader("Authorization", "Bearer secret");
  std::string err = errorOf(Send(req));
  EXPECT_EQ(err, "Get \"https://api.morix.example/identity/v1/self\": proxy \"" + proxyUrl +
                     "\" refused the tunnel: HTTP 403");
  RecordedRequest got = proxy.LastRequest();
  EXPECT_EQ(got.method, "CONNECT");
  EXPECT_EQ(got.target, "api.morix.example:443");
  EXPECT_EQ(got.Header("Authorization"), nullptr);
}

TEST_F(HttpTest, LoopbackIsNeverProxied) {
  RawServer proxy(zelk::testing::RawAnswer(200, "proxied"));
  TestServer server([](const RecordedRequest&) { return Reply{200, {}, "direct"}; });
  std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
  // The lower-case names are the ones libcurl would read on its own.
  Set("http_proxy", proxyUrl);
  Set("HTTP_PROXY", proxyUrl);
  for (const char* host : {"127.0.0.1", "localhost"}) {
    Result<HttpResponse> res = Send(Req("GET", server.Url("/", host)));
    ASSERT_TRUE(res.ok()) << res.error().message;
    EXPECT_EQ(res->body, "direct");
  }
  EXPECT_EQ(proxy.RequestCount(), 0u);
}

TEST_F(HttpTest, ProxyUnreachableIsNamed) {
  std::string proxyUrl = "http://user:pw@127.0.0.1:" + std::to_string(closedPort());
  Set("HTTP_PROXY", proxyUrl);
  EXPECT_EQ(errorOf(Send(Req("GET", "http://api.morix.example/x"))),
            "Get \"http://api.morix.example/x\": cannot connect to proxy \"" + RedactUrl(proxyUrl) +
                "\": connection refused");
}

TEST_F(HttpTest, ProxyForUrlFollowsTheEnvironment) {
  struct Case {
    std::string url;
    std::string noProxy;
    std::string want;  // "" direct, "http" HTTP_PROXY, "https" HTTPS_PROXY
  };
  const Case cases[] = {
      {"http://api.morix.example/x", "", "http"},
      {"https://api.morix.example/x", "", "https"},
      {"http://localhost:8080/", "", ""},
      {"http://api.morix.localhost/", "", ""},
      {"http://127.0.0.1/", "", ""},
      {"http://127.9.9.9:81/", "", ""},
      {"http://[::1]:8080/", "", ""},
      {"http://10.1.2.3/", "", "http"},
      {"https://api.morix.example/", "*", ""},
      {"https://api.morix.example/", "morix.example", ""},
      {"https://morix.example/", "morix.example", ""},
      {"https://api.morix.example/", ".morix.example", ""},
      {"https://morix.example/", ".morix.example", "https"},
      {"https://api.morix.example/", "*.morix.example", ""},
      {"https://xmorix.example/", "morix.example", "https"},
      {"https://API.Morix.Example/", " other.example , MORIX.example ", ""},
      {"https://api.morix.example/", "api.morix.example:443", ""},
      {"https://api.morix.example:8443/", "api.morix.example:443", "https"},
      {"http://api.morix.example/", "api.morix.example:80", ""},
      {"http://10.1.2.3/", "10.0.0.0/8", ""},
      {"http://11.1.2.3/", "10.0.0.0/8", "http"},
      {"http://10.1.2.3:8080/", "10.1.2.3", ""},
      {"http://10.1.2.3:8080/", "10.1.2.3:9090", "http"},
      {"http://[2001:db8::1]/", "2001:db8::/32", ""},
      {"http://[2001:db8::1]/", "[2001:db8::1]", ""},
      // Found while stating the properties of proxy_fuzz: a name written
      // with the root's trailing dot is the same name; "localhost." went
      // through the proxy.
      {"http://localhost.:8080/", "", ""},
      {"http://api.morix.localhost./", "", ""},
      {"http://127.0.0.1./", "", ""},
      {"https://api.morix.example./", "morix.example", ""},
      {"https://api.morix.example/", "api.morix.example.", ""},
      {"https://api.morix.example./", ".morix.example.", ""},
      {"https://morix.example./", ".morix.example", "https"},
  };
  Set("HTTP_PROXY", "http://proxy.corp:3128");
  Set("HTTPS_PROXY", "https://secure-proxy.corp:3129");
  for (const Case& c : cases) {
    SetOrUnset("NO_PROXY", c.noProxy.empty() ? std::nullopt : std::optional<std::string>(c.noProxy));
    Result<Url> u = ParseUrl(c.url);
    ASSERT_TRUE(u.ok()) << c.url;
    std::string want = c.want == "http"    ? "http://proxy.corp:3128"
                       : c.want == "https" ? "https://secure-proxy.corp:3129"
                                           : "";
    EXPECT_EQ(ProxyForUrl(env_, *u), want) << c.url << " with NO_PROXY=" << c.noProxy;
  }
}

TEST_F(HttpTest, ProxyVariablesUpperCaseFirstAndEmptyMeansUnset) {
  Result<Url> u = ParseUrl("http://api.morix.example/");
  ASSERT_TRUE(u.ok());
  Set("http_proxy", "http://lower:1");
  EXPECT_EQ(ProxyForUrl(env_, *u), "http://lower:1");
  Set("HTTP_PROXY", "http://upper:1");
  EXPECT_EQ(ProxyForUrl(env_, *u), "http://upper:1");
  Set("HTTP_PROXY", "");
  EXPECT_EQ(ProxyForUrl(env_, *u), "http://lower:1");
  Set("no_proxy", "api.morix.example");
  EXPECT_EQ(ProxyForUrl(env_, *u), "");
}

// ---------------------------------------------------------------------------
// Start-up

TEST(HttpStartupTest, VersionMapsNeitherLibcurlNorLibcrypto) {
  // The loader lists every library it maps when LD_DEBUG=files is set.
  zelk::testing::ProcessOptions opts;
  opts.env["LD_DEBUG"] = "files";
  zelk::testing::ProcessResult r = zelk::testing::RunProcess({"version"}, opts);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("libc.so.6"));  // the loader's report is there
  EXPECT_THAT(r.err, Not(HasSubstr("libcurl")));
  EXPECT_THAT(r.err, Not(HasSubstr("libcrypto")));
  EXPECT_THAT(r.err, Not(HasSubstr("libssl")));
}

}  // namespace
}  // namespace zelk::platform
