// The listener: log lines, binding, and what it refuses by itself (the
// attacks it holds against are in listener_test.cpp).
#include "gateway/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "gateway/testing.h"

namespace zelk::gateway {
namespace {

using namespace zelk::gateway::testing;

// Each request yields exactly one log line shaped as method, path, status and time, and no query
// string, body, bearer value or kToken may appear in any line.
TEST(GatewayServer, OneLogLinePerRequestWithoutSecrets) {
  RunningGateway gw;
  // The query and the body each carry a secret, so the line for this request may show only the
  // path.
  Call(gw.port(), "POST", "/organizations/v1?secret=query-secret", R"({"password":"body-secret"})");
  Call(gw.port(), "GET", "/organizations/v1/a%2Fb");
  Call(gw.port(), "GET", "/nowhere");
  Call(gw.port(), "GET", "/organizations/v1", "", Bearer("header-secret"));
  gw.Stop();
  std::vector<std::string> log = gw.Log();
  ASSERT_EQ(log.size(), 4u);
  // Matches, for example, "GET /nowhere 404 0.42ms": the method, a path without spaces, a
  // three-digit status, and a time with two decimals followed by ms.
  const std::regex line(R"(^(GET|POST) \S+ \d{3} \d+\.\d\dms$)");
  for (const auto& l : log) {
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    for (const char* secret : {"query-secret", "body-secret", "header-secret", kToken}) {
      EXPECT_EQ(l.find(secret), std::string::npos) << l;
    }
  }
  // A line is written once its answer is sent, so the next request's line
  // may come first.
  for (const char* start : {"POST /organizations/v1 201 ", "GET /organizations/v1/a%2Fb 404 ", "GET /nowhere 404 ",
                            "GET /organizations/v1 401 "}) {
    // Each expected prefix is counted instead of being read by index, so the lines may arrive in
    // any order but none may be missing or doubled.
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [&](const std::string& l) { return l.starts_with(start); }), 1)
        << start;
  }
}

// Requests refused before the gateway sees them must still carry the JSON error shape that
// ErrorCode() reads.
TEST(GatewayServer, WhatTheHttpLayerRefusesIsAnsweredInTheSameShape) {
  RunningGateway gw;
  // A client that sends its whole body before reading still reads the
  // refusal: the rest of the body is read and dropped.
  HttpReply big = Call(gw.port(), "POST", "/organizations/v1", std::string(kMaxBodyBytes + 1, ' '));
  // A body one byte over kMaxBodyBytes is refused with 413.
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.ErrorCode(), "payload_too_large") << big.body;
  // An unsupported method is answered with 501.
  HttpReply trace = Call(gw.port(), "TRACE", "/organizations/v1");
  EXPECT_EQ(trace.status, 501);
  EXPECT_EQ(trace.ErrorCode(), "not_implemented") << trace.body;
  // HEAD is GET without the body.
  Call(gw.port(), "PUT", "/organizations/v1/o1", "{}");
  // The record put just before exists, so HEAD answers 200 with the status a GET would have, and
  // with an empty body.
  HttpReply head = Call(gw.port(), "HEAD", "/organizations/v1/o1");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

// Start on a port another server holds fails with a single line, and the first server keeps
// answering.
TEST(GatewayServer, ABusyAddressIsOneLineThatSaysWhatToPass) {
  RunningGateway first;
  auto store = Store::Open("");
  ASSERT_TRUE(store);
  Gateway gateway(TestConfig(), std::move(*store));
  // Both servers use the same loopback host, so binding the second one has to fail.
  auto second = Server::Start(gateway, ListenAddress{"127.0.0.1", first.port()});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "cannot listen on 127.0.0.1:" + std::to_string(first.port()) +
                                        ": the address is already in use (is another server running there?); "
                                        "pass --listen 127.0.0.1:0 for any free port");
  // The first one still answers.
  EXPECT_EQ(Call(first.port(), "GET", "/organizations/v1").status, 200);
}

TEST(GatewayServer, BindFailuresNameTheCauseAndTheWayOut) {
  EXPECT_EQ(BindFailure(ListenAddress{"127.0.0.1", 80}, EACCES),
            "cannot listen on 127.0.0.1:80: permission denied (a port below 1024 needs root or "
            "CAP_NET_BIND_SERVICE); pass --listen 127.0.0.1:8080 instead");
  EXPECT_EQ(BindFailure(ListenAddress{"127.0.0.1", 80}, EADDRINUSE),
            "cannot listen on 127.0.0.1:80: the address is already in use (is another server running there?); "
            "pass --listen 127.0.0.1:8080 instead");
  EXPECT_EQ(BindFailure(ListenAddress{"192.0.2.7", 8080}, EADDRNOTAVAIL),
            "cannot listen on 192.0.2.7:8080: the address is not one of this machine's; pass --listen "
            "127.0.0.1:8080 instead");
  auto store = Store::Open("");
  Gateway gateway(TestConfig(), std::move(*store));
  // A host this machine does not hold fails even with port 0; only the cause phrase is checked.
  auto foreign = Server::Start(gateway, ListenAddress{"192.0.2.7", 0});
  ASSERT_FALSE(foreign);
  EXPECT_NE(foreign.error().message.find("is not one of this machine's"), std::string::npos)
      << foreign.error().message;
}

// Text puts IPv6 hosts in brackets, and IsLoopback accepts any 127.x.x.x address and ::1 but not
// the wildcard 0.0.0.0.
TEST(GatewayServer, ListenAddresses) {
  EXPECT_EQ((ListenAddress{"::1", 8080}).Text(), "[::1]:8080");
  EXPECT_TRUE((ListenAddress{"127.0.0.1", 80}).IsLoopback());
  EXPECT_TRUE((ListenAddress{"127.9.9.9", 80}).IsLoopback());
  EXPECT_TRUE((ListenAddress{"::1", 80}).IsLoopback());
  EXPECT_FALSE((ListenAddress{"0.0.0.0", 80}).IsLoopback());
  EXPECT_FALSE((ListenAddress{"192.0.2.1", 80}).IsLoopback());
}

}  // namespace
}  // namespace zelk::gateway
