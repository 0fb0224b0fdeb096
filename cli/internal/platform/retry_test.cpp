#include "cli/internal/platform/retry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fake_env.h"

namespace zelk::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Duration = std::chrono::steady_clock::duration;

TEST(ParseDuration, ReadsUnitsLargestFirst) {
  struct Case {
    std::string text;
    std::optional<Duration> want;  // nullopt: refused
  };
  const std::vector<Case> cases = {
      {"90s", seconds(90)},
      {"2m", seconds(120)},
      {"1m30s", seconds(90)},
      {"1h", seconds(3600)},
      {"1.5s", milliseconds(1500)},
      {"250ms", milliseconds(250)},
      {"1h2m3s4ms", seconds(3723) + milliseconds(4)},
      {"0.5m", seconds(30)},
      {"0.3s", milliseconds(300)},
      {"1.0000000001s", seconds(1)},
      {"", std::nullopt},
      {"90", std::nullopt},
      {"s", std::nullopt},
      {"-5s", std::nullopt},
      {"+5s", std::nullopt},
      {"5 s", std::nullopt},
      {" 5s", std::nullopt},
      {"0s", std::nullopt},
      {"30s1m", std::nullopt},
      {"1m1m", std::nullopt},
      {"1d", std::nullopt},
      {"5S", std::nullopt},
      {"1.s", std::nullopt},
      {".5s", std::nullopt},
      {std::string(33, '1') + "s", std::nullopt},
  };
  for (const Case& c : cases) {
    Result<Duration> got = ParseDuration(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message;
      EXPECT_EQ(std::chrono::duration_cast<milliseconds>(*got), std::chrono::duration_cast<milliseconds>(*c.want))
          << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
}

TEST(RequestPolicyFromEnv, EachSettingIsOffUnlessItsVariableIsSet) {
  struct Case {
    std::optional<std::string> attempts, timeout;
    int wantAttempts;
    std::optional<Duration> wantTimeout;
    std::string wantError;  // "" for none
  };
  const std::string kAttemptsWant = "want a whole number from 1 to 10";
  const std::string kTimeoutWant = "want a duration such as 90s, 2m or 1m30s, at most 1h";
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 1, std::nullopt, ""},
      {"", "", 1, std::nullopt, ""},
      {"  ", "\t", 1, std::nullopt, ""},
      {"4", "90s", 4, seconds(90), ""},
      {"1", "1h", 1, seconds(3600), ""},
      {"10", "1m30s", 10, seconds(90), ""},
      {" 3 ", " 2m ", 3, seconds(120), ""},
      {"0", std::nullopt, 0, std::nullopt, "invalid ZELK_MAX_ATTEMPTS \"0\": " + kAttemptsWant},
      {"11", std::nullopt, 0, std::nullopt, "invalid ZELK_MAX_ATTEMPTS \"11\": " + kAttemptsWant},
      {"-1", std::nullopt, 0, std::nullopt, "invalid ZELK_MAX_ATTEMPTS \"-1\": " + kAttemptsWant},
      {"three", std::nullopt, 0, std::nullopt, "invalid ZELK_MAX_ATTEMPTS \"three\": " + kAttemptsWant},
      {"007", std::nullopt, 0, std::nullopt, "invalid ZELK_MAX_ATTEMPTS \"007\": " + kAttemptsWant},
      {std::nullopt, "soon", 0, std::nullopt, "invalid ZELK_TIMEOUT \"soon\": " + kTimeoutWant},
      {std::nullopt, "30", 0, std::nullopt, "invalid ZELK_TIMEOUT \"30\": " + kTimeoutWant},
      {std::nullopt, "1h1s", 0, std::nullopt, "invalid ZELK_TIMEOUT \"1h1s\": " + kTimeoutWant},
      {std::nullopt, "0s", 0, std::nullopt, "invalid ZELK_TIMEOUT \"0s\": " + kTimeoutWant},
      {std::nullopt, "a\nb", 0, std::nullopt, "invalid ZELK_TIMEOUT \"a\\nb\": " + kTimeoutWant},
      {std::nullopt, std::string(100, 'x'), 0, std::nullopt,
       "invalid ZELK_TIMEOUT \"" + std::string(64, 'x') + "\"...: " + kTimeoutWant},
  };
  for (const Case& c : cases) {
    testing::FakeEnv env;
    if (c.attempts) env.vars["ZELK_MAX_ATTEMPTS"] = *c.attempts;
    if (c.timeout) env.vars["ZELK_TIMEOUT"] = *c.timeout;
    Result<RequestPolicy> got = RequestPolicyFromEnv(env);
    const std::string label = c.attempts.value_or("(unset)") + " / " + c.timeout.value_or("(unset)");
    if (!c.wantError.empty()) {
      ASSERT_FALSE(got) << label;
      EXPECT_EQ(got.error().message, c.wantError);
      continue;
    }
    ASSERT_TRUE(got) << label << ": " << got.error().message;
    EXPECT_EQ(got->attempts, c.wantAttempts) << label;
    EXPECT_EQ(got->timeout, c.wantTimeout) << label;
  }
}

TEST(RetryReason, OnlyWhenTryingAgainIsSafe) {
  struct Case {
    std::string method;
    std::optional<std::string> key;
    int status;
    HopFailure failure;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"GET", std::nullopt, 503, HopFailure::kNone, "HTTP 503"},
      {"HEAD", std::nullopt, 429, HopFailure::kNone, "HTTP 429"},
      {"PUT", std::nullopt, 502, HopFailure::kNone, "HTTP 502"},
      {"DELETE", std::nullopt, 504, HopFailure::kNone, "HTTP 504"},
      {"POST", "k1", 503, HopFailure::kNone, "HTTP 503"},
      {"PATCH", "k1", 429, HopFailure::kNone, "HTTP 429"},
      {"POST", std::nullopt, 503, HopFailure::kNone, std::nullopt},
      {"PATCH", std::nullopt, 503, HopFailure::kNone, std::nullopt},
      {"POST", " ", 503, HopFailure::kNone, std::nullopt},
      {"GET", std::nullopt, 500, HopFailure::kNone, std::nullopt},
      {"GET", std::nullopt, 501, HopFailure::kNone, std::nullopt},
      {"GET", std::nullopt, 404, HopFailure::kNone, std::nullopt},
      {"GET", std::nullopt, 200, HopFailure::kNone, std::nullopt},
      {"GET", std::nullopt, 0, HopFailure::kConnectionLost, "lost"},
      {"POST", "k1", 0, HopFailure::kConnectionLost, "lost"},
      {"POST", std::nullopt, 0, HopFailure::kConnectionLost, std::nullopt},
      {"POST", std::nullopt, 0, HopFailure::kRefused, "lost"},
      {"GET", std::nullopt, 0, HopFailure::kTimedOut, std::nullopt},
      {"GET", std::nullopt, 0, HopFailure::kNameNotResolved, std::nullopt},
      {"GET", std::nullopt, 0, HopFailure::kCertificateNotTrusted, std::nullopt},
      {"GET", std::nullopt, 0, HopFailure::kOther, std::nullopt},
  };
  for (const Case& c : cases) {
    HttpRequest req;
    req.method = c.method;
    if (c.key) req.SetHeader("idempotency-key", *c.key);
    EXPECT_EQ(RetryReason(req, c.method, c.status, c.failure, "lost"), c.want)
        << c.method << " " << c.status << " " << static_cast<int>(c.failure);
  }
}

TEST(ParseRetryAfter, SecondsOrAnHttpDate) {
  const Timestamp now{1767225600, 0, 0};  // Thu, 01 Jan 2026 00:00:00 GMT
  struct Case {
    std::string value;
    std::optional<Duration> want;
  };
  const std::vector<Case> cases = {
      {"0", seconds(0)},
      {"2", seconds(2)},
      {" 120 ", seconds(120)},
      {"9999999", std::chrono::hours(24)},
      {"Thu, 01 Jan 2026 00:00:05 GMT", seconds(5)},
      {"Wed, 31 Dec 2025 23:59:00 GMT", seconds(0)},
      {"Thu, 01 Jan 2026 01:00:00 GMT", seconds(3600)},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"Thu, 31 Feb 2026 00:00:05 GMT", std::nullopt},
      {"Thu, 01 Jan 2026 24:00:05 GMT", std::nullopt},
      {"Thu, 01 Jan 2026 00:00:05 UTC", std::nullopt},
      {"Thursday, 01-Jan-26 00:00:05 GMT", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseRetryAfter(c.value, now), c.want) << c.value;
}

TEST(RetryWait, FullJitterUnderAGrowingCeiling) {
  // Random bytes of all ones draw the whole ceiling, all zeros nothing; the
  // ceiling doubles from 0.5 s up to 20 s.
  testing::FakeEnv high, low, none;
  high.random = std::string(8, '\xff');
  low.random = std::string(8, '\0');
  none.random.clear();
  const std::vector<Duration> ceilings = {milliseconds(500), seconds(1), seconds(2), seconds(4),
                                          seconds(8),        seconds(16), seconds(20), seconds(20)};
  for (size_t i = 0; i < ceilings.size(); ++i) {
    const int next = static_cast<int>(i) + 2;
    EXPECT_EQ(RetryWait(high, next, std::nullopt), ceilings[i]) << next;
    EXPECT_EQ(RetryWait(low, next, std::nullopt), Duration::zero()) << next;
    // No random source: the whole ceiling, never more.
    EXPECT_EQ(RetryWait(none, next, std::nullopt), ceilings[i]) << next;
  }
  // The fixed pattern of a FakeEnv lands strictly inside.
  testing::FakeEnv env;
  const Duration w = RetryWait(env, 3, std::nullopt);
  EXPECT_GT(w, Duration::zero());
  EXPECT_LT(w, seconds(1));
  EXPECT_EQ(RetryWait(env, 100, std::nullopt) <= seconds(20), true);
}

TEST(RetryWait, RetryAfterUpToTheCap) {
  testing::FakeEnv env;
  EXPECT_EQ(RetryWait(env, 2, seconds(0)), Duration::zero());
  EXPECT_EQ(RetryWait(env, 2, seconds(2)), seconds(2));
  EXPECT_EQ(RetryWait(env, 5, seconds(20)), seconds(20));
  EXPECT_EQ(RetryWait(env, 2, seconds(3600)), seconds(20));
}

TEST(FormatDuration, AsMessagesShowIt) {
  EXPECT_EQ(FormatDuration(seconds(30)), "30 s");
  EXPECT_EQ(FormatDuration(milliseconds(300)), "300 ms");
  EXPECT_EQ(FormatDuration(milliseconds(1500)), "1.5 s");
  EXPECT_EQ(FormatDuration(Duration::zero()), "0 s");
}

}  // namespace
}  // namespace zelk::platform
