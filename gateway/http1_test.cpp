// Reading requests within limits, and writing answers: the reader's verdict
// on each kind of head and framing, fed whole and byte by byte.
#include "gateway/http1.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace zelk::gateway {
namespace {

using Stage = RequestReader::Stage;

// The outcome of reading bytes to the end: the status of the refusal, or 0
// when the request is whole.
struct Outcome {
  int status = -1;  // -1: still waiting for bytes
  std::string reason;
  // Filled only when the request is accepted.
  Request request;
  size_t used = 0;  // bytes taken in all
};

// Feeds bytes in pieces of `piece` bytes (0: all at once), going on into
// the body after the head as the listener does.
Outcome readAll(const std::string& bytes, size_t piece = 0, const MessageLimits& limits = {}) {
  // Follows the listener's loop: bytes each Feed took are dropped from rest, kHeadDone leads to
  // ReadBody and another pass, and kFailed or kDone ends the read. If the bytes run out first, the
  // outcome keeps status -1.
  RequestReader reader(limits);
  Outcome out;
  std::string_view rest = bytes;
  while (true) {
    // With piece 1 each Feed sees a single byte, so every partial-line path is exercised.
    std::string_view part = piece == 0 ? rest : rest.substr(0, piece);
    size_t used = reader.Feed(part);
    out.used += used;
    rest.remove_prefix(used);
    // continue skips the empty check, so a request without a body reaches kDone on the next pass,
    // where Feed takes nothing.
    if (reader.stage() == Stage::kHeadDone) {
      reader.ReadBody();
      continue;
    }
    if (reader.stage() == Stage::kFailed) {
      out.status = FaultStatus(reader.fault());
      out.reason = reader.reason();
      return out;
    }
    if (reader.stage() == Stage::kDone) {
      out.status = 0;
      out.request = reader.TakeRequest();
      return out;
    }
    if (rest.empty()) return out;
  }
}

struct Case {
  const char* what;
  std::string bytes;
  int status;  // 0: accepted
};

// No Host is added, so cases can test a missing or repeated Host; the blank line that ends the
// head is appended.
std::string get(const std::string& headers) { return "GET /organizations/v1 HTTP/1.1\r\n" + headers + "\r\n"; }
std::string post(const std::string& headers, const std::string& body) {
  // Host is always present, and the body follows the blank line that ends the head.
  return "POST /organizations/v1 HTTP/1.1\r\nHost: h\r\n" + headers + "\r\n" + body;
}

std::vector<Case> framingCases() {
  // 9 KiB, past both the 8 KiB request-line limit and the 8 KiB field-line limit.
  std::string line9k(9 * 1024, 'a');
  std::string manyFields;
  // 101 fields plus Host make 102, past the limit of 100.
  for (int i = 0; i < 101; ++i) manyFields += "X-F" + std::to_string(i) + ": v\r\n";
  std::string hundredFields;
  // 99 fields plus Host are exactly 100, the most accepted.
  for (int i = 0; i < 99; ++i) hundredFields += "X-F" + std::to_string(i) + ": v\r\n";
  std::string bigHead;
  // Nine lines of 8,010 bytes, each under the line limit, add up to 72,090 bytes, past the 64 KiB
  // head.
  for (int i = 0; i < 9; ++i) bigHead += "X-Big" + std::to_string(i) + ": " + std::string(8000, 'b') + "\r\n";
  std::string nearlyFull;  // 64,080 bytes of fields: a long line after them passes the head's limit first
  // With the 32-byte request line and the 9-byte Host line the head holds 64,121 bytes, leaving
  // 1,415 of room, so the 9 KiB line is cut short and refused as the head being too large.
  for (int i = 0; i < 8; ++i) nearlyFull += "X-Big" + std::to_string(i) + ": " + std::string(8000, 'b') + "\r\n";
  // An expected refusal with an empty body shows that the verdict needs no body byte, since an
  // accepted head still waiting for its body would leave status -1. 16777217 and hex 1000001 are
  // one byte over the 16 MiB limit, and forty digits go past any value parsed.
  return {
      // Accepted.
      {"a plain GET", get("Host: h\r\n"), 0},
      {"a POST with a length", post("Content-Length: 2\r\n", "{}"), 0},
      {"a chunked POST with an extension and a trailer",
       post("Transfer-Encoding: chunked\r\n", "2;x=y\r\n{}\r\n0\r\nX-T: 1\r\n\r\n"), 0},
      {"Transfer-Encoding in any letter case", post("Transfer-Encoding: Chunked\r\n", "0\r\n\r\n"), 0},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", 0},
      {"a blank line before the request line", "\r\n" + get("Host: h\r\n"), 0},
      {"an absolute-form target", "GET http://h:8/organizations/v1?x=1 HTTP/1.1\r\nHost: h:8\r\n\r\n", 0},
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", 0},
      {"Content-Encoding identity", post("Content-Encoding: identity\r\nContent-Length: 2\r\n", "{}"), 0},
      {"Content-Length with leading zeros", post("Content-Length: 002\r\n", "{}"), 0},
      {"100 fields", get("Host: h\r\n" + hundredFields), 0},
      {"an IPv6 Host", get("Host: [::1]:8080\r\n"), 0},
      // Malformed: 400.
      {"no Host in HTTP/1.1", get(""), 400},
      {"two Host headers", get("Host: a\r\nHost: a\r\n"), 400},
      {"a Host with a space", get("Host: a b\r\n"), 400},
      {"two Authorization headers", get("Host: h\r\nAuthorization: Bearer a\r\nAuthorization: Bearer b\r\n"), 400},
      {"Content-Length letters", post("Content-Length: abc\r\n", ""), 400},
      {"Content-Length with a sign", post("Content-Length: +2\r\n", "{}"), 400},
      {"Content-Length negative", post("Content-Length: -1\r\n", ""), 400},
      {"Content-Length a list of two", post("Content-Length: 2, 3\r\n", "{}"), 400},
      {"Content-Length a list of the same", post("Content-Length: 2, 2\r\n", "{}"), 400},
      {"two different Content-Length", post("Content-Length: 2\r\nContent-Length: 3\r\n", "{}"), 400},
      {"two equal Content-Length", post("Content-Length: 2\r\nContent-Length: 2\r\n", "{}"), 400},
      {"Content-Length empty", post("Content-Length:\r\n", ""), 400},
      {"Content-Length and Transfer-Encoding",
       post("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"), 400},
      {"chunked twice", post("Transfer-Encoding: chunked, chunked\r\n", "0\r\n\r\n"), 400},
      {"Transfer-Encoding empty", post("Transfer-Encoding: \r\n", ""), 400},
      {"Transfer-Encoding in HTTP/1.0",
       "POST /organizations/v1 HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"a bare LF", "GET / HTTP/1.1\nHost: h\n\n", 400},
      {"a folded header", get("Host: h\r\nX-A: a\r\n b\r\n"), 400},
      {"whitespace before the colon", get("Host : h\r\n"), 400},
      {"a header line without a colon", get("Host: h\r\nnocolon\r\n"), 400},
      {"a NUL in a value", get("Host: h\r\nX-A: a" + std::string(1, '\0') + "b\r\n"), 400},
      {"a CR in a value", get("Host: h\r\nX-A: a\rb\r\n"), 400},
      {"a request line of two words", "GET /\r\nHost: h\r\n\r\n", 400},
      {"two spaces in the request line", "GET  / HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"a space in the target", "GET /a b HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"a raw byte over 0x7F in the target", "GET /\xC3\xA9 HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"a fragment in the target", "GET /a#b HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"a target that is no path", "GET organizations HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"* for GET", "GET * HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", 400},
      {"a version that is no version", "GET / HTTX/1.1\r\nHost: h\r\n\r\n", 400},
      {"a chunk size that is no number", post("Transfer-Encoding: chunked\r\n", "zz\r\n"), 400},
      {"chunk data longer than its size", post("Transfer-Encoding: chunked\r\n", "1\r\nab\r\n0\r\n\r\n"), 400},
      // Not implemented: 501.
      {"an unknown method", "TRACE / HTTP/1.1\r\nHost: h\r\n\r\n", 501},
      {"a method in lower case", "get / HTTP/1.1\r\nHost: h\r\n\r\n", 501},
      {"CONNECT", "CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n", 501},
      {"a transfer coding other than chunked", post("Transfer-Encoding: gzip, chunked\r\n", ""), 501},
      {"chunked before another coding", post("Transfer-Encoding: chunked, gzip\r\n", ""), 501},
      // Encoded bodies: 415, judged with the head.
      {"a gzip body", post("Content-Encoding: gzip\r\nContent-Length: 400000\r\n", ""), 415},
      {"identity then gzip", post("Content-Encoding: identity, br\r\nContent-Length: 1\r\n", "x"), 415},
      // Too large: 413 at once, without the body.
      {"a declared length over the limit", post("Content-Length: 16777217\r\n", ""), 413},
      {"a declared length of 300 MB", post("Content-Length: 314572800\r\n", ""), 413},
      {"a declared length of 40 digits", post("Content-Length: " + std::string(40, '9') + "\r\n", ""), 413},
      {"a chunk over the limit", post("Transfer-Encoding: chunked\r\n", "1000001\r\n"), 413},
      {"a chunk size of 40 digits", post("Transfer-Encoding: chunked\r\n", std::string(40, 'f') + "\r\n"), 413},
      // Limits of the head.
      {"a request line over 8 KiB", "GET /" + line9k + " HTTP/1.1\r\nHost: h\r\n\r\n", 414},
      {"a header line over 8 KiB", get("Host: h\r\nX-Long: " + line9k + "\r\n"), 431},
      {"101 fields", get("Host: h\r\n" + manyFields), 431},
      {"a head over 64 KiB", get("Host: h\r\n" + bigHead), 431},
      {"a long line passing the head's limit before its own",
       get("Host: h\r\n" + nearlyFull + "X-Long: " + line9k + "\r\n"), 431},
      {"a trailer line over 8 KiB", post("Transfer-Encoding: chunked\r\n", "0\r\nX-T: " + line9k + "\r\n\r\n"), 431},
  };
}

// Every case gives the same verdict fed at once and fed one byte at a time.
TEST(GatewayHttp1, EachHeadAndFramingHasItsVerdict) {
  // Each case runs whole and byte by byte; equal reasons show that the piece size never changes
  // which limit is reported.
  for (const Case& c : framingCases()) {
    Outcome whole = readAll(c.bytes);
    EXPECT_EQ(whole.status, c.status) << c.what << ": " << whole.reason;
    Outcome bytewise = readAll(c.bytes, 1);
    EXPECT_EQ(bytewise.status, c.status) << c.what << " (byte by byte): " << bytewise.reason;
    EXPECT_EQ(bytewise.reason, whole.reason) << c.what;
    if (c.status != 0) {
      EXPECT_FALSE(whole.reason.empty()) << c.what;
    } else {
      // An accepted request uses every byte, so nothing in a case is left after the body or
      // trailer.
      EXPECT_EQ(whole.used, c.bytes.size()) << c.what;
      EXPECT_EQ(bytewise.request.body, whole.request.body) << c.what;
      EXPECT_EQ(bytewise.request.headers, whole.request.headers) << c.what;
    }
  }
}

TEST(GatewayHttp1, WhatIsReadOfAnAcceptedRequest) {
  // Two chunks, the second with an extension, decode to the 7-byte body; the trailer field is
  // checked and then dropped from headers.
  Outcome o = readAll(post("Transfer-Encoding: chunked\r\nX-Spaced:  a b \t\r\n",
                           "4\r\n{\"a\"\r\n3;ext\r\n:1}\r\n0\r\nX-Trailer: dropped\r\n\r\n"));
  ASSERT_EQ(o.status, 0) << o.reason;
  EXPECT_EQ(o.request.method, "POST");
  EXPECT_EQ(o.request.target, "/organizations/v1");
  EXPECT_EQ(o.request.body, "{\"a\":1}");
  // The test expects the header lookup to ignore letter case, and the value to have lost its
  // surrounding spaces and tab.
  ASSERT_NE(o.request.Header("x-spaced"), nullptr);
  EXPECT_EQ(*o.request.Header("x-spaced"), "a b");
  EXPECT_EQ(o.request.Header("X-Trailer"), nullptr);

  // A target in absolute form is kept as sent: its authority stands for the
  // Host header where the gateway needs it.
  Outcome absolute = readAll("GET HTTP://h:8?x=1 HTTP/1.1\r\nHost: other\r\n\r\n");
  ASSERT_EQ(absolute.status, 0) << absolute.reason;
  EXPECT_EQ(absolute.request.target, "HTTP://h:8?x=1");
  // An upper-case scheme is accepted; the test expects RawPath to be "/" when the target has no
  // path, and TargetAuthority to give h:8 rather than the Host header's value.
  EXPECT_EQ(absolute.request.RawPath(), "/");
  EXPECT_EQ(absolute.request.TargetAuthority(), "h:8");
  // A scheme with no authority after it is refused.
  EXPECT_EQ(readAll("GET http:///organizations/v1 HTTP/1.1\r\nHost: h\r\n\r\n").status, 400);
  Outcome escaped = readAll("GET /organizations/v1/a%2Fb?q=%20 HTTP/1.1\r\nHost: h\r\n\r\n");
  // Percent escapes stay undecoded in the stored target.
  EXPECT_EQ(escaped.request.target, "/organizations/v1/a%2Fb?q=%20");
}

// The head is judged before any byte of the body is taken: a refusal never
// waits for a body, and the listener decides when the body is read.
TEST(GatewayHttp1, TheReaderStopsAtTheEndOfTheHead) {
  std::string head = "POST /organizations/v1 HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n";
  RequestReader reader;
  // Feed stops at the blank line, leaving "{}" untouched until ReadBody is called.
  EXPECT_EQ(reader.Feed(head + "{}"), head.size());
  ASSERT_EQ(reader.stage(), Stage::kHeadDone);
  EXPECT_TRUE(reader.ExpectsContinue());
  reader.ReadBody();
  EXPECT_EQ(reader.stage(), Stage::kBody);
  // Only the two declared bytes are taken; "GET" is left for whatever follows on the connection.
  EXPECT_EQ(reader.Feed("{}GET"), 2u);
  EXPECT_EQ(reader.stage(), Stage::kDone);
  EXPECT_EQ(reader.request().body, "{}");

  RequestReader noBody;
  // A GET with neither Content-Length nor Transfer-Encoding has no body, so ReadBody goes straight
  // to kDone.
  noBody.Feed(get("Host: h\r\n"));
  noBody.ReadBody();
  EXPECT_EQ(noBody.stage(), Stage::kDone);
  // HTTP/1.0 clients do not wait for 100 Continue.
  RequestReader old;
  // Minor version 0, so the Expect header is ignored.
  old.Feed("POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\n");
  EXPECT_FALSE(old.ExpectsContinue());
}

// Limits are judged as the bytes arrive: a client cannot make the reader
// hold more than a limit before it refuses.
TEST(GatewayHttp1, LimitsAreJudgedAsBytesArrive) {
  // A request made of a start and then a repeat fed again and again, as a client that never stops
  // would send it.
  struct Stream {
    const char* what;
    std::string start;
    std::string repeat;
    int status;
    size_t atMost;  // bytes taken before the refusal (a limit, and the piece that passed it)
  };
  MessageLimits limits;
  // One chunk of 0x10000 bytes with its framing: 256 of them fill the 16 MiB body exactly, and the
  // size line of the 257th is refused with 413.
  std::string chunk = std::string("10000\r\n") + std::string(0x10000, 'x') + "\r\n";
  for (const Stream& s : {
           // Each bound leaves room for the piece that crosses the limit: the request line is
           // refused at 8,193 bytes, one past its limit.
           Stream{"an endless request line", "GET /", "a", 414, limits.requestLine + 2},
           Stream{"an endless header line", "GET / HTTP/1.1\r\nX: ", "a", 431, limits.requestLine + limits.fieldLine},
           Stream{"endless header lines", "GET / HTTP/1.1\r\n", "X-Flood: " + std::string(4000, 'v') + "\r\n", 431,
                  limits.head + 4096 + 16},
           Stream{"an endless chunked body", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
                  chunk, 413, limits.body + limits.body / 64},
       }) {
    RequestReader reader(limits);
    size_t taken = reader.Feed(s.start);
    // Feeds while the reader is still reading; the assertion before each Feed bounds what was
    // taken so far.
    while (reader.stage() == Stage::kHead || reader.stage() == Stage::kBody || reader.stage() == Stage::kHeadDone) {
      if (reader.stage() == Stage::kHeadDone) reader.ReadBody();
      ASSERT_LE(taken, s.atMost) << s.what;
      taken += reader.Feed(s.repeat);
    }
    ASSERT_EQ(reader.stage(), Stage::kFailed) << s.what;
    EXPECT_EQ(FaultStatus(reader.fault()), s.status) << s.what << ": " << reader.reason();
    EXPECT_LE(taken, s.atMost) << s.what;
    // The buffer never grows past the body limit, although the client offered more.
    EXPECT_LE(reader.request().body.capacity(), limits.body) << s.what;
  }
}

// What a client declares sets no memory aside: a body's buffer follows the
// bytes that arrived (at most twice them), whatever length or chunk size the
// head announced, and a whole body takes no more than it holds.
TEST(GatewayHttp1, TheBodyBufferFollowsTheBytesThatArrived) {
  MessageLimits limits;
  // Exactly the limit, which is accepted, declared in advance.
  const std::string declared = std::to_string(limits.body);
  std::string hex;
  // The limit in lower-case hex, "1000000", for a single chunk of exactly 16 MiB.
  for (size_t n = limits.body; n > 0; n /= 16) hex.insert(hex.begin(), "0123456789abcdef"[n % 16]);
  for (const auto& [what, head, first] : {
           std::tuple<const char*, std::string, std::string>{
               "a declared length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: " + declared + "\r\n\r\n", "x"},
           {"a chunk size", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", hex + "\r\nx"},
       }) {
    RequestReader reader(limits);
    ASSERT_EQ(reader.Feed(head), head.size()) << what;
    reader.ReadBody();
    // One body byte after 16 MiB were announced.
    reader.Feed(first);
    ASSERT_EQ(reader.stage(), Stage::kBody) << what;
    EXPECT_EQ(reader.BodyBytes(), 1u) << what;
    // The buffer stays small, although 16 MiB were announced.
    EXPECT_LT(reader.request().body.capacity(), 4096u) << what;
    const std::string piece(64 * 1024, 'y');
    for (size_t i = 0; i < 3; ++i) reader.Feed(piece);
    // After three 64 KiB pieces plus one byte, the capacity is at most twice what arrived.
    EXPECT_LE(reader.request().body.capacity(), 2 * reader.BodyBytes()) << what;
  }
  // A declared length is the most the buffer takes.
  RequestReader whole(limits);
  // Growth is capped by the declared 100,000 bytes; the test expects exactly that capacity once
  // the body is whole.
  whole.Feed("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n");
  whole.ReadBody();
  for (size_t sent = 0; sent < 100000; sent += 1000) whole.Feed(std::string(1000, 'z'));
  ASSERT_EQ(whole.stage(), Stage::kDone);
  EXPECT_EQ(whole.request().body.capacity(), 100000u);
}

TEST(GatewayHttp1, RefusalsSayWhatLimitWasPassed) {
  MessageLimits small;
  small.body = 1024;
  // 1024 bytes is a whole KiB, so the reason says 1 KiB.
  EXPECT_EQ(readAll(post("Content-Length: 1025\r\n", ""), 0, small).reason,
            "the request body is larger than 1 KiB");
  EXPECT_EQ(readAll(post("Content-Length: 16777217\r\n", "")).reason, "the request body is larger than 16 MiB");
  // The request line never ends, yet it is refused once it passes 8 KiB.
  EXPECT_EQ(readAll("GET /" + std::string(9000, 'a')).reason, "the request line is longer than 8 KiB");
  // The method is known once the request line is whole, and the refusal names it.
  EXPECT_EQ(readAll("TRACE / HTTP/1.1\r\n").reason,
            "the method TRACE is not one the gateway serves (GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS)");
}

TEST(GatewayHttp1, AnswersCarryTheirHeadersAndTheListenersFraming) {
  // The body {"id":"x"} is 10 bytes, the Content-Length the head must carry.
  Answer a = JsonAnswer(201, R"({"id":"x"})");
  // The CRLF in the value is stripped, so Set-Cookie stays inside the Location value instead of
  // becoming a header of its own.
  a.headers.emplace_back("Location", "/organizations/v1/x\r\nSet-Cookie: injected");
  // Both are the listener's own: 999 gives way to the real length, and keep-alive to close.
  a.headers.emplace_back("Content-Length", "999");
  a.headers.emplace_back("Connection", "keep-alive");
  std::string head = AnswerHead(a, 784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(head,
            "HTTP/1.1 201 Created\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Type: application/json\r\n"
            "Location: /organizations/v1/xSet-Cookie: injected\r\nContent-Length: 10\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(AnswerHasBody(a, false));
  EXPECT_FALSE(AnswerHasBody(a, true));  // HEAD: the same head, no body

  Answer bare;
  bare.status = 200;
  bare.body = "[]";
  // With no Content-Type of its own, the body gets application/json just ahead of its length.
  EXPECT_NE(AnswerHead(bare, 0).find("\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"),
            std::string::npos);
  Answer deleted;
  deleted.status = 204;
  std::string noContent = AnswerHead(deleted, 0);
  EXPECT_TRUE(noContent.starts_with("HTTP/1.1 204 No Content\r\n")) << noContent;
  // A 204 head has no Content-Length at all.
  EXPECT_EQ(noContent.find("Content-Length"), std::string::npos) << noContent;
  EXPECT_EQ(ReasonPhrase(431), "Request Header Fields Too Large");
  // An unlisted status gets an empty phrase.
  EXPECT_EQ(ReasonPhrase(299), "");
}

}  // namespace
}  // namespace zelk::gateway
