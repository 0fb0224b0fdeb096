#include "cli/internal/platform/http_trace.h"

#include <gtest/gtest.h>

#include <chrono>

#include "cli/internal/platform/writer.h"
#include "tests/support/fake_env.h"

namespace zelk::platform {
namespace {

TEST(HttpTrace, OnlyTheValueApiAsksForTracing) {
  struct Case {
    const char* value;  // nullptr: unset
    bool traced;
  };
  for (const Case& c : {Case{nullptr, false}, Case{"api", true}, Case{"", false}, Case{"API", false},
                        Case{"api ", false}, Case{"1", false}, Case{"all", false}, Case{"api,http", false}}) {
    testing::FakeEnv env;
    if (c.value) env.vars["ZELK_DEBUG"] = c.value;
    EXPECT_EQ(TracingRequested(env), c.traced) << (c.value ? c.value : "(unset)");
  }
}

TEST(HttpTrace, HeaderValuesLoseTheirSecrets) {
  struct Case {
    const char* name;
    const char* value;
    const char* shown;
  };
  const Case cases[] = {
      {"Authorization", "Bearer planted-bearer-token", "Bearer [redacted]"},
      {"authorization", "bearer planted-bearer-token", "bearer [redacted]"},
      {"Authorization", "Basic dXNlcjpwYXNz", "Basic [redacted]"},
      {"Authorization", "planted-bare-credential", "[redacted]"},
      {"Proxy-Authorization", "Basic dXNlcjpwYXNz", "Basic [redacted]"},
      {"Authorization",
       "ZELK-HMAC-SHA256 Credential=AKID/20260101/ap-northeast-1/market/zelk4_request, "
       "SignedHeaders=host;x-zelk-content-sha256;x-zelk-date, Signature=0123456789abcdef",
       "ZELK-HMAC-SHA256 Credential=AKID/20260101/ap-northeast-1/market/zelk4_request, "
       "SignedHeaders=host;x-zelk-content-sha256;x-zelk-date, Signature=[redacted]"},
      // Parameters in another order, unknown ones and ones without a value.
      {"Authorization", "ZELK-HMAC-SHA256 Signature=feed,Credential=K/d/r/s/t,Extra=planted,planted",
       "ZELK-HMAC-SHA256 Signature=[redacted], Credential=K/d/r/s/t, Extra=[redacted], [redacted]"},
      {"Cookie", "session=planted", "[redacted]"},
      {"Set-Cookie", "session=planted; HttpOnly", "[redacted]"},
      {"X-Security-Token", "planted", "[redacted]"},
      {"X-Client-Secret", "planted", "[redacted]"},
      {"X-Api-Key", "planted", "[redacted]"},
      {"X-Password", "planted", "[redacted]"},
      {"Location", "http://user:planted@127.0.0.1:8080/next", "http://user:xxxxx@127.0.0.1:8080/next"},
      {"Location", "/relative/path", "/relative/path"},
      {"X-Note", "bell\x07 and escape\x1b[31m", "bell\\x07 and escape\\x1b[31m"},
      {"Content-Type", "application/json", "application/json"},
      {"X-Session-Context-Id", "ctx-1", "ctx-1"},
      {"Idempotency-Key", "zelk-cli-0011", "zelk-cli-0011"},
  };
  for (const Case& c : cases) EXPECT_EQ(TraceHeaderValue(c.name, c.value), c.shown) << c.name << ": " << c.value;
}

TEST(HttpTrace, LinesSayWhatTheyAre) {
  StringWriter w;
  HttpTrace t(w);
  Url u = *ParseUrl("http://user:planted@api.example.test/v1/x?a=1");
  t.Request("POST", "http://user:planted@api.example.test/v1/x?a=1");
  t.Proxy("http://proxyuser:proxypass@127.0.0.1:3128");
  t.Dropped({DroppedHeader{"Host", "the transport sets it from the URL"}});
  t.Sent("POST", u, true,
         {{"Host", "api.example.test"}, {"Content-Type", "application/json"}, {"X-Empty", ""},
          {"Content-Length", "1"}},
         true, 1);
  t.Answer("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Type: text/plain\r\nSet-Cookie: s=1\r\n\r\n",
           12);
  HopTimings times;
  times.nameResolved = std::chrono::microseconds(21);
  times.connected = std::chrono::microseconds(1500);
  times.total = std::chrono::microseconds(123456);
  t.Timings(times);
  t.Redirect(303, "http://other.example.test/next", "GET", true);
  t.Failed("connection refused");
  EXPECT_EQ(w.str(), "");  // nothing before Flush
  t.Flush();
  EXPECT_EQ(w.str(),
            "* request: POST http://user:xxxxx@api.example.test/v1/x?a=1\n"
            "* proxy: http://proxyuser:xxxxx@127.0.0.1:3128\n"
            "* header not sent: Host (the transport sets it from the URL)\n"
            "> POST http://api.example.test/v1/x?a=1 HTTP/1.1\n"
            "> Host: api.example.test\n"
            "> Content-Type: application/json\n"
            "> X-Empty:\n"
            "> Content-Length: 1\n"
            "* request body: 1 byte, application/json\n"
            "< HTTP/1.1 100 Continue\n"
            "< HTTP/1.1 201 Created\n"
            "< Content-Type: text/plain\n"
            "< Set-Cookie: [redacted]\n"
            "* answer body: 12 bytes, text/plain\n"
            "* timings: name resolved 0.021 ms, connected 1.500 ms, total 123.456 ms\n"
            "* redirect: 303 to http://other.example.test/next, followed as GET without the body\n"
            "* failed: connection refused\n");
}

}  // namespace
}  // namespace zelk::platform
