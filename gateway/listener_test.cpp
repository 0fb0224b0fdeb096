// The listener against hostile and clumsy clients, over raw sockets: framing
// a client library would never send, bodies and heads without end, encoded
// bodies, clients that stall or never speak, and stopping while they hang
// on. Deadlines are shortened through Limits so that each case ends in a
// fraction of a second; nothing here asserts how fast anything happens, only
// what happens. (The program's peak memory under these attacks, and SIGTERM
// during a slow client, are in main_test.cpp.)
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gateway/server.h"
#include "gateway/testing.h"

namespace zelk::gateway {
namespace {

using namespace std::chrono_literals;
using namespace zelk::gateway::testing;

// Deadlines short enough for a test: each stalled client ends within a
// fraction of a second.
Limits quick() {
  Limits l;
  l.headTimeout = 300ms;
  l.transferGrace = 300ms;
  l.linger = 300ms;
  l.stopGrace = 300ms;
  return l;
}

std::string head(const std::string& requestLine, const std::string& fields) {
  return requestLine + "\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + std::string(kToken) + "\r\n" + fields + "\r\n";
}

// The error code of a raw answer's body, in either shape.
std::string rawCode(const std::string& raw) {
  HttpReply r;
  r.body = RawBody(raw);
  if (!r.ErrorCode().empty()) return r.ErrorCode();
  return Member(r.Json(), "error");
}

TEST(GatewayListener, MalformedFramingIsRefusedAndTheConnectionCloses) {
  RunningGateway gw(TestConfig(), "", 0, quick());
  struct Case {
    const char* what;
    std::string bytes;
    int status;
    const char* code;
  };
  const std::string post = "POST /organizations/v1 HTTP/1.1";
  const std::vector<Case> cases = {
      {"Content-Length: abc", head(post, "Content-Length: abc\r\n") + "{}", 400, "bad_request"},
      {"Content-Length: +2", head(post, "Content-Length: +2\r\n") + "{}", 400, "bad_request"},
      {"Content-Length: 2, 3", head(post, "Content-Length: 2, 3\r\n") + "{}", 400, "bad_request"},
      {"two different Content-Length", head(post, "Content-Length: 2\r\nContent-Length: 3\r\n") + "{}", 400,
       "bad_request"},
      {"Content-Length with chunked", head(post, "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n") + "0\r\n\r\n",
       400, "bad_request"},
      {"a transfer coding other than chunked", head(post, "Transfer-Encoding: gzip\r\n") + "{}", 501,
       "not_implemented"},
      {"HTTP/1.1 without Host",
       post + "\r\nAuthorization: Bearer " + std::string(kToken) + "\r\nContent-Length: 2\r\n\r\n{}", 400,
       "bad_request"},
      {"two Host headers", head(post, "Host: 127.0.0.1\r\nContent-Length: 2\r\n") + "{}", 400, "bad_request"},
      {"two Authorization headers", head(post, "Authorization: Bearer other\r\nContent-Length: 2\r\n") + "{}", 400,
       "bad_request"},
      {"a 9 KB target", head("GET /organizations/v1/" + std::string(9 * 1024, 'a') + " HTTP/1.1", ""), 414,
       "uri_too_long"},
      {"a 9 KB header line", head("GET /organizations/v1 HTTP/1.1", "X-Long: " + std::string(9 * 1024, 'a') + "\r\n"),
       431, "headers_too_large"},
      {"101 header fields",
       head("GET /organizations/v1 HTTP/1.1",
            [] {
              std::string f;
              for (int i = 0; i < 101; ++i) f += "X-F" + std::to_string(i) + ": v\r\n";
              return f;
            }()),
       431, "headers_too_large"},
      {"an unknown method", head("TRACE /organizations/v1 HTTP/1.1", ""), 501, "not_implemented"},
      {"a gzip body", head(post, "Content-Encoding: gzip\r\nContent-Length: 2\r\n") + "\x1f\x8b", 415,
       "unsupported_media_type"},
      {"a body over the limit", head(post, "Content-Length: 16777217\r\n"), 413, "payload_too_large"},
      {"a malformed request at the token endpoint",
       head("POST /oauth2/token HTTP/1.1", "Content-Length: x\r\n"), 400, "invalid_request"},
      {"a gzip form at the token endpoint",
       head("POST /oauth2/token HTTP/1.1", "Content-Encoding: gzip\r\nContent-Length: 2\r\n") + "\x1f\x8b", 415,
       "invalid_request"},
  };
  for (const Case& c : cases) {
    RawClient client(gw.port());
    ASSERT_TRUE(client.connected());
    client.Send(c.bytes);
    // The answer, then the end of the connection.
    std::string raw = client.ReadToEnd();
    EXPECT_EQ(RawStatus(raw), c.status) << c.what << "\n" << raw;
    EXPECT_EQ(rawCode(raw), c.code) << c.what << "\n" << raw;
    EXPECT_NE(raw.find("\r\nConnection: close\r\n"), std::string::npos) << c.what;
  }
  // Nothing was stored by any of them.
  EXPECT_EQ(Call(gw.port(), "GET", "/organizations/v1").body, R"({"items":[]})");
  // Each refusal has its log line.
  std::vector<std::string> log = gw.Log();
  for (const char* line : {"POST /organizations/v1 400 ", "TRACE /organizations/v1 501 ", "POST /organizations/v1 413 ",
                           "POST /oauth2/token 415 "}) {
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.starts_with(line); }))
        << line;
  }
}

// A declared length over the limit, an encoded body: answered from the head
// alone, while the client has sent no byte of the body.
TEST(GatewayListener, RefusalsByTheHeadDoNotWaitForTheBody) {
  RunningGateway gw(TestConfig(), "", 0, quick());
  struct Case {
    const char* what;
    std::string head;
    int status;
  };
  for (const Case& c : {
           Case{"300 MB without credentials",
                "POST /organizations/v1 HTTP/1.1\r\nHost: h\r\nContent-Length: 314572800\r\n\r\n", 413},
           Case{"a 400 KB gzip body",
                head("POST /organizations/v1 HTTP/1.1", "Content-Encoding: gzip\r\nContent-Length: 409600\r\n"), 415},
           Case{"a chunked gzip body",
                head("POST /organizations/v1 HTTP/1.1", "Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"),
                415},
       }) {
    RawClient client(gw.port());
    client.Send(c.head);
    EXPECT_EQ(RawStatus(client.ReadUntil("\r\n\r\n")), c.status) << c.what;
  }
}

// Bodies and heads without end: the refusal comes at the limit, and the
// client, still sending, reads it.
TEST(GatewayListener, EndlessBodiesAndHeadsAreCutAtTheirLimit) {
  RunningGateway gw(TestConfig(), "", 0, quick());
  struct Case {
    const char* what;
    std::string start;
    std::string repeat;  // sent again and again, up to about 100 MB
    int status;
  };
  std::string chunk = "10000\r\n" + std::string(0x10000, '{') + "\r\n";
  for (const Case& c : {
           Case{"a 100 MB chunked body", head("POST /organizations/v1 HTTP/1.1", "Transfer-Encoding: chunked\r\n"),
                chunk, 413},
           Case{"a 100 MB body with its length",
                head("POST /organizations/v1 HTTP/1.1", "Content-Length: 104857600\r\n"), std::string(0x10000, 'x'),
                413},
           Case{"50,000 header lines", "GET /organizations/v1 HTTP/1.1\r\n",
                "X-Flood: " + std::string(4000, 'v') + "\r\n", 431},
           Case{"an endless request line", "GET /", std::string(0x10000, 'a'), 414},
       }) {
    RawClient client(gw.port());
    std::thread sender([&] {
      if (!client.Send(c.start)) return;
      for (size_t sent = 0; sent < 100 * 1024 * 1024 && client.Send(c.repeat); sent += c.repeat.size()) {
      }
      client.ShutdownWrite();
    });
    std::string raw = client.ReadUntil("\r\n\r\n");
    sender.join();
    EXPECT_EQ(RawStatus(raw), c.status) << c.what << "\n" << raw;
  }
  EXPECT_EQ(Call(gw.port(), "GET", "/organizations/v1").status, 200);
}

// Connections that never send a byte, that stall in their head or in their
// body, hold no worker: other requests are served while they hang on.
TEST(GatewayListener, IdleAndStalledClientsDoNotHoldUpOthers) {
  RunningGateway gw;  // default deadlines: the stalled clients stay for the whole test
  std::vector<std::unique_ptr<RawClient>> stalled;
  for (int i = 0; i < 60; ++i) {
    auto c = std::make_unique<RawClient>(gw.port());
    if (i % 3 == 1) c->Send("POST /organizations/v1 HTTP/1.1\r\nHost: h\r\nContent-Len");
    if (i % 3 == 2) c->Send(head("POST /organizations/v1 HTTP/1.1", "Content-Length: 1000\r\n") + "{\"a\":");
    stalled.push_back(std::move(c));
  }
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Call(gw.port(), "POST", "/organizations/v1", R"({"name":"served"})").status, 201);
    EXPECT_EQ(Call(gw.port(), "GET", "/organizations/v1").status, 200);
  }
}

// At the limit of connections, a new one closes the connection that has
// waited longest for its head: thousands of idle connections are no outage.
TEST(GatewayListener, BeyondTheConnectionLimitTheOldestIdleConnectionMakesRoom) {
  Limits limits;
  limits.maxConnections = 20;
  limits.ioThreads = 1;  // one thread's connections: which one is the oldest is known
  RunningGateway gw(TestConfig(), "", 0, limits);
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 60; ++i) idle.push_back(std::make_unique<RawClient>(gw.port()));
  // The oldest were closed without an answer, to make room.
  EXPECT_EQ(idle.front()->ReadToEnd(), "");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Call(gw.port(), "GET", "/organizations/v1").status, 200);
}

// A head that does not arrive in time is answered 408; a connection that
// never sent anything is closed without an answer; a declared body that
// does not come is answered 408 after the grace, not waited on.
TEST(GatewayListener, ClientsThatStallAreAnswered408OrClosed) {
  RunningGateway gw(TestConfig(), "", 0, quick());
  struct Case {
    const char* what;
    std::string sent;
    int status;  // 0: closed without an answer
  };
  for (const Case& c : {
           Case{"nothing sent", "", 0},
           Case{"a part of a head", "GET /organizations/v1 HTTP/1.1\r\nHost: h\r\n", 408},
           Case{"a declared body never sent", head("POST /organizations/v1 HTTP/1.1", "Content-Length: 100\r\n"), 408},
           Case{"a body stopped halfway", head("POST /organizations/v1 HTTP/1.1", "Content-Length: 100\r\n") + "{\"a\"",
                408},
           Case{"a chunked body stopped halfway",
                head("POST /organizations/v1 HTTP/1.1", "Transfer-Encoding: chunked\r\n") + "10\r\nabc", 408},
       }) {
    RawClient client(gw.port());
    client.Send(c.sent);
    std::string raw = client.ReadToEnd();
    EXPECT_EQ(RawStatus(raw), c.status) << c.what << "\n" << raw;
    if (c.status == 408) {
      EXPECT_EQ(rawCode(raw), "request_timeout") << c.what;
    }
  }
}

TEST(GatewayListener, AClientThatWaitsForContinueGetsItThenItsAnswer) {
  RunningGateway gw(TestConfig(), "", 0, quick());
  RawClient client(gw.port());
  std::string body = R"({"name":"continued"})";
  client.Send(head("POST /organizations/v1 HTTP/1.1", "Content-Type: application/json\r\nExpect: 100-continue\r\n"
                                                     "Content-Length: " +
                                                         std::to_string(body.size()) + "\r\n"));
  EXPECT_EQ(client.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  client.Send(body);
  std::string raw = client.ReadToEnd();
  EXPECT_EQ(RawStatus(raw), 201) << raw;
  EXPECT_NE(RawBody(raw).find("continued"), std::string::npos) << raw;
  // Refused by its head, a body waiting for 100 Continue gets the refusal instead.
  RawClient big(gw.port());
  big.Send(head("POST /organizations/v1 HTTP/1.1", "Expect: 100-continue\r\nContent-Length: 99999999\r\n"));
  EXPECT_EQ(RawStatus(big.ReadUntil("\r\n\r\n")), 413);
}

// The bytes of bodies held at once are bounded over every connection.
TEST(GatewayListener, BodiesPastTheMemoryBoundAreAnswered503) {
  Limits limits = quick();
  limits.bodyMemory = 1024;
  RunningGateway gw(TestConfig(), "", 0, limits);
  std::string large = R"({"pad":")" + std::string(2000, 'x') + R"("})";
  HttpReply refused = Call(gw.port(), "POST", "/organizations/v1", large);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.ErrorCode(), "unavailable") << refused.body;
  // What a finished request held is given back.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Call(gw.port(), "POST", "/organizations/v1", R"({"pad":")" + std::string(500, 'y') + R"("})").status,
              201);
  }
}

TEST(GatewayListener, HeadAnswersCarryTheLengthOfTheBodyTheyLeaveOut) {
  RunningGateway gw;
  Call(gw.port(), "PUT", "/organizations/v1/o1", R"({"name":"sized"})");
  HttpReply get = Call(gw.port(), "GET", "/organizations/v1/o1");
  RawClient client(gw.port());
  client.Send(head("HEAD /organizations/v1/o1 HTTP/1.1", ""));
  std::string raw = client.ReadToEnd();
  EXPECT_EQ(RawStatus(raw), 200) << raw;
  EXPECT_NE(raw.find("\r\nContent-Length: " + std::to_string(get.body.size()) + "\r\n"), std::string::npos) << raw;
  EXPECT_TRUE(raw.ends_with("\r\n\r\n")) << raw;
  EXPECT_NE(raw.find("\r\nDate: "), std::string::npos) << raw;
}

// A target in absolute form, as a client sends it through a proxy, is
// served as its path; the log names the path.
TEST(GatewayListener, ATargetInAbsoluteFormIsServedAsItsPath) {
  RunningGateway gw;
  RawClient client(gw.port());
  client.Send("GET http://127.0.0.1:" + std::to_string(gw.port()) +
              "/organizations/v1?page=1 HTTP/1.1\r\nHost: elsewhere\r\nAuthorization: Bearer " + kToken + "\r\n\r\n");
  std::string raw = client.ReadToEnd();
  EXPECT_EQ(RawStatus(raw), 200) << raw;
  EXPECT_EQ(RawBody(raw), R"({"items":[]})");
  gw.Stop();
  std::vector<std::string> log = gw.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("GET /organizations/v1 200 ")) << log[0];
}

TEST(GatewayListener, AnIpv6AddressIsServed) {
  std::unique_ptr<RunningGateway> gw;
  try {
    gw = std::make_unique<RunningGateway>(TestConfig(), "", 0, Limits{}, "::1");
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  EXPECT_TRUE(gw->base().starts_with("http://[::1]:")) << gw->base();
  RawClient client(gw->port(), "::1");
  ASSERT_TRUE(client.connected());
  client.Send("GET /organizations/v1 HTTP/1.1\r\nHost: [::1]\r\n\r\n");
  EXPECT_EQ(RawStatus(client.ReadToEnd()), 401);
}

// Stop closes the clients that are still sending, whatever their pace, and
// returns.
TEST(GatewayListener, StopClosesClientsStillSending) {
  auto gw = std::make_unique<RunningGateway>(TestConfig(), "", 0, Limits{});  // default deadlines: 10 s
  RawClient inHead(gw->port());
  inHead.Send("GET /organizations/v1 HTTP/1.1\r\nHost: h\r\n");
  RawClient inBody(gw->port());
  inBody.Send(head("POST /organizations/v1 HTTP/1.1", "Content-Length: 100\r\n") + "{");
  RawClient idle(gw->port());
  // Every one of them is being served before the stop.
  EXPECT_EQ(Call(gw->port(), "GET", "/organizations/v1").status, 200);
  gw->Stop();
  EXPECT_EQ(inHead.ReadToEnd(), "");
  EXPECT_EQ(inBody.ReadToEnd(), "");
  EXPECT_EQ(idle.ReadToEnd(), "");
}

}  // namespace
}  // namespace zelk::gateway
