// Requests tried again against loopback servers that answer 429 and 503
// with and without Retry-After, reset connections, count the requests and
// record their Idempotency-Keys. The client's clock is a FakeEnv's: its
// waits move the clock on and are recorded, so nothing here sleeps.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/internal/platform/http.h"
#include "cli/internal/platform/writer.h"
#include "tests/support/fake_env.h"
#include "tests/support/fault_helpers.h"
#include "tests/support/http_probe.h"
#include "tests/support/test_server.h"

namespace zelk::platform {
namespace {

using std::chrono::seconds;
using testing::RawReply;
using testing::RawServer;
using testing::RecordedRequest;
using testing::Reply;
using testing::TestServer;
using Duration = std::chrono::steady_clock::duration;

// Answers `failures` requests with status (and Retry-After when given), then
// 200 with the body "done".
testing::Handler failThenAnswer(int failures, int status, std::optional<std::string> retryAfter) {
  // The counter sits behind a shared_ptr, so every copy of the returned handler counts the same
  // requests, and it is atomic so that handler calls from more than one thread are each counted
  // once. fetch_add gives the count before this request: with failures = 2, requests 0 and 1 get
  // status and request 2 gets 200 "done".
  auto count = std::make_shared<std::atomic<int>>(0);
  return [=](const RecordedRequest&) {
    if (count->fetch_add(1) >= failures) return Reply{200, {}, "done"};
    Reply r{status, {}, "busy"};
    if (retryAfter) r.headers.push_back({"Retry-After", *retryAfter});
    return r;
  };
}

class HttpRetryTest : public ::testing::Test {
 protected:
  testing::FakeEnv env_;
  // Built from env_, which is declared above it and so constructed first; swapping the two members
  // would hand the client an unconstructed env.
  std::unique_ptr<HttpClient> client_ = testing::ClientUnderTest(env_);

  // Whether the waits can be read: the Windows program's client keeps its
  // own FakeEnv in the probe.
  static bool waitsVisible() { return testing::HttpProbe().empty(); }

  // Each call starts its own attempt budget and a 30 s deadline; key, when given, is set once on
  // the request, so every attempt carries the same Idempotency-Key.
  Result<HttpResponse> Send(std::string method, std::string url, int attempts,
                            std::optional<std::string> key = std::nullopt) {
    HttpRequest r;
    r.method = std::move(method);
    r.url = std::move(url);
    if (key) r.SetHeader("Idempotency-Key", *key);
    // The deadline is read from env_'s monotonic clock, the same clock the client's waits move on,
    // so a recorded 20 s wait uses 20 of the 30 s.
    const Context ctx = Context::Background().WithTimeout(env_.Monotonic(), seconds(30)).WithAttempts(attempts);
    return client_->Do(ctx, r);
  }
};

// A case passes when the server saw wantRequests requests and the last answer has wantStatus. For
// example, "GET through two 503s" allows 4 attempts, so the two busy answers and the 200 that
// follows make 3 requests. POST and PATCH without a key, 500 and 404 are sent only once whatever
// the attempts.
TEST_F(HttpRetryTest, TriedAgainOnlyWhenSafeAndNeverBeyondTheAttempts) {
  struct Case {
    std::string name, method;
    std::optional<std::string> key;
    int failures, status;
    std::optional<std::string> retryAfter;
    int attempts;
    size_t wantRequests;
    int wantStatus;
  };
  // For "the last answer when the attempts run out", the server would fail 9 times but only 3
  // attempts are allowed, so the third 503 with body "busy" is returned as the result and not as
  // an error.
  const std::vector<Case> cases = {
      {"one attempt: today's single request", "GET", std::nullopt, 9, 503, "0", 1, 1, 503},
      {"GET through two 503s", "GET", std::nullopt, 2, 503, std::nullopt, 4, 3, 200},
      {"HEAD through a 429", "HEAD", std::nullopt, 1, 429, "0", 3, 2, 200},
      {"PUT through a 502", "PUT", std::nullopt, 1, 502, std::nullopt, 3, 2, 200},
      {"DELETE through a 504", "DELETE", std::nullopt, 1, 504, "0", 3, 2, 200},
      {"POST with a key through a 503", "POST", "key-1", 2, 503, "0", 3, 3, 200},
      {"PATCH with a key through a 429", "PATCH", "key-2", 1, 429, std::nullopt, 2, 2, 200},
      {"the last answer when the attempts run out", "GET", std::nullopt, 9, 503, "0", 3, 3, 503},
      {"POST without a key: once", "POST", std::nullopt, 9, 503, "0", 5, 1, 503},
      {"PATCH without a key: once", "PATCH", std::nullopt, 9, 429, "0", 5, 1, 429},
      {"500 is no transient answer", "GET", std::nullopt, 9, 500, "0", 5, 1, 500},
      {"404 is no transient answer", "GET", std::nullopt, 9, 404, "0", 5, 1, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(failThenAnswer(c.failures, c.status, c.retryAfter));
    Result<HttpResponse> got = Send(c.method, server.Url("/r"), c.attempts, c.key);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->status, c.wantStatus);
    // A HEAD answer carries no body, so only the status is checked for it.
    if (c.method != "HEAD") {
      EXPECT_EQ(got->body, c.wantStatus == 200 ? "done" : "busy");
    }
    const std::vector<RecordedRequest> requests = server.Requests();
    EXPECT_EQ(requests.size(), c.wantRequests);
    for (const RecordedRequest& r : requests) {
      EXPECT_EQ(r.method, c.method);
      // The same key on every attempt: the service sees one operation.
      if (c.key) {
        ASSERT_NE(r.Header("Idempotency-Key"), nullptr);
        EXPECT_EQ(*r.Header("Idempotency-Key"), *c.key);
      }
    }
  }
}

TEST_F(HttpRetryTest, WaitsFollowRetryAfterUpToTheCapOrJitter) {
  struct Case {
    std::string name;
    std::optional<std::string> retryAfter;
    Duration min, max;
  };
  // Each case fails once and then answers, so exactly one wait is recorded. "3600" is held to the
  // 20 s cap, and an unreadable or missing Retry-After gives a jittered wait between 0 and 500 ms.
  // The date case depends on FakeEnv's current time lying 7 s before that date.
  const std::vector<Case> cases = {
      {"delta-seconds", "2", seconds(2), seconds(2)},
      {"no wait asked", "0", Duration::zero(), Duration::zero()},
      {"beyond the cap", "3600", seconds(20), seconds(20)},
      {"an HTTP date", "Thu, 01 Jan 2026 00:00:07 GMT", seconds(7), seconds(7)},  // FakeEnv's now + 7 s
      {"not a value: jitter", "soon", Duration::zero(), std::chrono::milliseconds(500)},
      {"none: jitter", std::nullopt, Duration::zero(), std::chrono::milliseconds(500)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // env_ is shared by every case of the loop, so waits left from the previous case are cleared
    // first.
    env_.sleeps.clear();
    TestServer server(failThenAnswer(1, 503, c.retryAfter));
    Result<HttpResponse> got = Send("GET", server.Url("/w"), 3);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(server.RequestCount(), 2u);
    // Without visible waits, only the answer and the request count are checked.
    if (!waitsVisible()) continue;
    ASSERT_EQ(env_.sleeps.size(), 1u);
    EXPECT_GE(env_.sleeps[0], c.min);
    EXPECT_LE(env_.sleeps[0], c.max);
  }
}

TEST_F(HttpRetryTest, EveryAttemptFitsInsideTheDeadline) {
  // Each wait is 20 s and the deadline 30 s: the second wait would pass it,
  // so the second answer is the request's.
  TestServer server(failThenAnswer(9, 503, "20"));
  Result<HttpResponse> got = Send("GET", server.Url("/d"), 10);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->status, 503);
  // Ten attempts are allowed, but the deadline ends the retries after the second request: a second
  // 20 s wait starting at 20 s would end at 40 s.
  EXPECT_EQ(server.RequestCount(), 2u);
  if (waitsVisible()) {
    EXPECT_EQ(env_.sleeps, std::vector<Duration>{seconds(20)});
  }
}

TEST_F(HttpRetryTest, TheDeadlineIsSetOnTheClientsClock) {
  // A clock far from the system's: a deadline taken from the system's own
  // clock would have passed before the request left.
  env_.monotonicAhead = std::chrono::hours(1);
  TestServer server(failThenAnswer(0, 503, std::nullopt));
  Result<HttpResponse> got = Send("GET", server.Url("/c"), 1);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(server.RequestCount(), 1u);
}

TEST_F(HttpRetryTest, ConnectionsLostBeforeTheAnswerAreTriedAgainWhenSafe) {
  struct Case {
    std::string name, method;
    std::optional<std::string> key;
    RawReply reply;
    size_t wantRequests;
    std::string wantReason;
  };
  // The raw server resets the connection instead of writing any answer.
  RawReply reset;
  reset.reset = true;
  const std::string kReset = "connection lost while reading the answer";
  const std::string kClosed = "server closed the connection without answering";
  const std::vector<Case> cases = {
      {"GET reset", "GET", std::nullopt, reset, 3, kReset},
      {"GET closed", "GET", std::nullopt, testing::CloseWithoutAnswer(), 3, kClosed},
      {"POST with a key reset", "POST", "key-3", reset, 3, kReset},
      {"POST without a key: once", "POST", std::nullopt, reset, 1, kReset},
      {"lost after the head: once", "GET", std::nullopt, testing::ResetMidBody(), 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.reply);
    const std::string url = server.Url("/l");
    Result<HttpResponse> got = Send(c.method, url, 3, c.key);
    ASSERT_FALSE(got);
    // Local copies, because the expected count and reason change when the requests go through the
    // Windows probe.
    size_t wantRequests = c.wantRequests;
    std::string wantReason = c.wantReason;
    if (!waitsVisible() && !wantReason.empty()) {
      // Wine's WinHTTP reports a connection closed or reset before the
      // answer as an invalid answer (Windows' own as a connection error),
      // which is no lost connection: sent once.
      wantRequests = 1;
      wantReason = "malformed HTTP answer";
    }
    // The last failure, worded as a single request's.
    if (!wantReason.empty()) {
      // The method is written in title case as "Get" or "Post", followed by the URL as sent and
      // the last attempt's reason.
      EXPECT_EQ(got.error().message, (c.method == "GET" ? "Get \"" : "Post \"") + url + "\": " + wantReason);
    }
    EXPECT_EQ(server.RequestCount(), wantRequests);
    if (c.key) {
      for (const RecordedRequest& r : server.Requests()) EXPECT_EQ(*r.Header("Idempotency-Key"), *c.key);
    }
  }
}

// Nothing listens on the port, so no byte of the request can have reached a server; that is why
// even a keyless POST is tried again.
TEST_F(HttpRetryTest, ARefusedConnectionIsTriedAgainWhateverTheMethod) {
  testing::RefusingPort port;
  const std::string url = port.Url("/token");
  Result<HttpResponse> once = Send("POST", url, 1);
  ASSERT_FALSE(once);
  // The waits of the single-attempt send are set aside, so that only the two waits between three
  // attempts are counted.
  const size_t before = env_.sleeps.size();
  Result<HttpResponse> thrice = Send("POST", url, 3);
  ASSERT_FALSE(thrice);
  // Retrying does not change the wording: three attempts report the same error as one.
  EXPECT_EQ(thrice.error().message, once.error().message);
  if (waitsVisible()) {
    EXPECT_EQ(env_.sleeps.size() - before, 2u);
  }
}

TEST(HttpRetryTrace, EachRetryIsOneLine) {
  testing::FakeEnv env;
  StringWriter trace;
  // A client built directly with a trace writer. Its context below sets only attempts and no
  // deadline.
  std::unique_ptr<HttpClient> client = NewHttpClient(env, &trace);
  TestServer server(failThenAnswer(2, 503, "0"));
  HttpRequest r;
  r.method = "GET";
  r.url = server.Url("/t");
  auto got = client->Do(Context::Background().WithAttempts(4), r);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->status, 200);
  const std::string& text = trace.str();
  // Two 503s with "Retry-After: 0" lead to attempts 2 and 3 of 4, each reported as one line with a
  // 0 s wait.
  EXPECT_NE(text.find("\n* retry: attempt 2 of 4 after HTTP 503, waiting 0 s\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n* retry: attempt 3 of 4 after HTTP 503, waiting 0 s\n"), std::string::npos) << text;
  size_t lines = 0;
  // Starting each search at p + 1 moves past the match just found; exactly two matches confirms
  // that the successful third attempt adds no retry line.
  for (size_t p = text.find("* retry: "); p != std::string::npos; p = text.find("* retry: ", p + 1)) ++lines;
  EXPECT_EQ(lines, 2u);
}

}  // namespace
}  // namespace zelk::platform
