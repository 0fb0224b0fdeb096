// Request settings from the environment, and the rules for trying a
// request again: which failures, how long to wait.
#include "cli/internal/platform/retry.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "cli/internal/platform/env.h"
#include "cli/internal/platform/text.h"
#include "cli/internal/platform/timestamp.h"

namespace zelk::platform {

namespace {

using Duration = std::chrono::steady_clock::duration;

// A variable's value as an error message shows it: quoted, and cut when it
// is long (a value is bounded only by the environment block).
std::string shown(std::string_view value) {
  constexpr size_t kShown = 64;
  if (value.size() <= kShown) return Quote(value);
  return Quote(value.substr(0, kShown)) + "...";
}

Error invalid(std::string_view variable, std::string_view value, std::string_view want) {
  return Error{"invalid " + std::string(variable) + " " + shown(value) + ": " + std::string(want)};
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool idempotentMethod(std::string_view m) { return m == "GET" || m == "HEAD" || m == "PUT" || m == "DELETE"; }

bool transientStatus(int status) { return status == 429 || status == 502 || status == 503 || status == 504; }

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  static const Error kBad{"not a duration"};
  // The units in microseconds, largest first; each may appear once, in
  // this order. Whole numbers of up to 9 digits keep every sum inside 64
  // bits.
  struct Unit {
    std::string_view name;
    int64_t micros;
  };
  static constexpr std::array<Unit, 4> kUnits = {{{"h", 3600000000}, {"m", 60000000}, {"s", 1000000}, {"ms", 1000}}};
  constexpr size_t kMaxDigits = 9;
  if (text.empty() || text.size() > 32) return kBad;
  int64_t total = 0;
  size_t nextUnit = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    int64_t whole = 0;
    while (pos < text.size() && isDigit(text[pos])) whole = whole * 10 + (text[pos++] - '0');
    if (pos == start || pos - start > kMaxDigits) return kBad;
    int64_t fraction = 0, scale = 1;
    if (pos < text.size() && text[pos] == '.') {
      const size_t first = ++pos;
      while (pos < text.size() && isDigit(text[pos])) {
        if (pos - first < kMaxDigits) {
          fraction = fraction * 10 + (text[pos] - '0');
          scale *= 10;
        }
        ++pos;
      }
      if (pos == first) return kBad;
    }
    const size_t unitStart = pos;
    while (pos < text.size() && text[pos] >= 'a' && text[pos] <= 'z') ++pos;
    const std::string_view unit = text.substr(unitStart, pos - unitStart);
    size_t u = nextUnit;
    while (u < kUnits.size() && kUnits[u].name != unit) ++u;
    if (u == kUnits.size()) return kBad;
    nextUnit = u + 1;
    total += whole * kUnits[u].micros + fraction * kUnits[u].micros / scale;
  }
  if (total <= 0) return kBad;
  return std::chrono::duration_cast<Duration>(std::chrono::microseconds(total));
}

Result<RequestPolicy> RequestPolicyFromEnv(const Env& env) {
  RequestPolicy policy;
  const std::string attempts = env.Value(kMaxAttemptsVariable);
  if (std::string_view a = TrimSpace(attempts); !a.empty()) {
    constexpr std::string_view kWant = "want a whole number from 1 to 10";
    if (a.size() > 2 || !std::all_of(a.begin(), a.end(), isDigit)) return invalid(kMaxAttemptsVariable, attempts, kWant);
    const int n = a.size() == 1 ? a[0] - '0' : (a[0] - '0') * 10 + (a[1] - '0');
    if (n < 1 || n > kMaxAttemptsLimit) return invalid(kMaxAttemptsVariable, attempts, kWant);
    policy.attempts = n;
  }
  const std::string timeout = env.Value(kTimeoutVariable);
  if (std::string_view t = TrimSpace(timeout); !t.empty()) {
    Result<Duration> d = ParseDuration(t);
    if (!d || *d > kMaxTimeout) {
      return invalid(kTimeoutVariable, timeout, "want a duration such as 90s, 2m or 1m30s, at most 1h");
    }
    policy.timeout = *d;
  }
  return policy;
}

std::optional<std::string> RetryReason(const HttpRequest& req, std::string_view method, int status,
                                       HopFailure failure, std::string_view failureReason) {
  // No connection: nothing was sent, whatever the method.
  if (failure == HopFailure::kRefused) return std::string(failureReason);
  const std::string* key = req.FindHeader("Idempotency-Key");
  const bool safe = idempotentMethod(method) || (key && !IsBlank(*key));
  if (!safe) return std::nullopt;
  if (failure == HopFailure::kConnectionLost) return std::string(failureReason);
  if (failure == HopFailure::kNone && transientStatus(status)) return "HTTP " + std::to_string(status);
  return std::nullopt;
}

std::optional<Duration> ParseRetryAfter(std::string_view value, const Timestamp& now) {
  value = TrimSpace(value);
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), isDigit)) {
    // More digits than a day has seconds are as good as "longer than the cap".
    if (value.size() > 6) return std::chrono::hours(24);
    long long s = 0;
    for (char c : value) s = s * 10 + (c - '0');
    return std::chrono::seconds(s);
  }
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
  static constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (value.size() != 29 || value.substr(3, 2) != ", " || value[7] != ' ' || value[11] != ' ' || value[16] != ' ' ||
      value[19] != ':' || value[22] != ':' || value.substr(25) != " GMT") {
    return std::nullopt;
  }
  if (std::find(kDays.begin(), kDays.end(), value.substr(0, 3)) == kDays.end()) return std::nullopt;
  auto month = std::find(kMonths.begin(), kMonths.end(), value.substr(8, 3));
  if (month == kMonths.end()) return std::nullopt;
  auto number = [&](size_t at, size_t n) -> int {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (!isDigit(value[i])) return -1;
      v = v * 10 + (value[i] - '0');
    }
    return v;
  };
  const int day = number(5, 2), year = number(12, 4), hour = number(17, 2), minute = number(20, 2),
            second = number(23, 2);
  if (day < 0 || year < 0 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60) {
    return std::nullopt;
  }
  // A date the calendar gives back unchanged exists (not 30 Feb).
  const auto m = static_cast<unsigned>(month - kMonths.begin() + 1);
  const int64_t days = DaysFromCivil(year, m, static_cast<unsigned>(day));
  const CivilDate back = CivilFromDays(days);
  if (day < 1 || back.year != year || back.month != m || back.day != static_cast<unsigned>(day)) return std::nullopt;
  const long long at = days * 86400LL + hour * 3600LL + minute * 60LL + second;
  const long long left = at - now.unixSeconds;
  if (left <= 0) return Duration::zero();
  return std::chrono::seconds(left);
}

Duration RetryWait(Env& env, int next, std::optional<Duration> retryAfter) {
  if (retryAfter) return std::min<Duration>(*retryAfter, kRetryCap);
  Duration ceiling = kRetryCap;
  const int doublings = std::max(0, next - 2);
  if (doublings < 16) ceiling = std::min<Duration>(kRetryCap, Duration(kRetryBase) * (1LL << doublings));
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(ceiling).count();
  std::array<uint8_t, 8> bytes{};
  if (!env.RandomBytes(bytes.data(), bytes.size())) return ceiling;
  uint64_t r = 0;
  for (uint8_t b : bytes) r = (r << 8) | b;
  // r / 2^64 of the ceiling: all zeros nothing, all ones the whole of it.
  // The ceiling is at most 2^25 microseconds, so the top 32 bits of r are
  // share enough, and the product fits in 64 bits.
  const uint64_t share = ((r >> 32) * static_cast<uint64_t>(us + 1)) >> 32;
  return std::chrono::microseconds(static_cast<long long>(share));
}

std::string FormatDuration(Duration d) {
  long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  if (ms < 1000) return std::to_string(ms) + " ms";
  std::string frac = std::to_string(1000 + ms % 1000).substr(1);
  while (frac.back() == '0') frac.pop_back();
  return std::to_string(ms / 1000) + "." + frac + " s";
}

}  // namespace zelk::platform
