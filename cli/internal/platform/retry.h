// What automation asks of requests through the environment, and when a
// request may be tried again. Each setting is off unless its variable is
// set: without ZELK_MAX_ATTEMPTS a request is sent once, without
// ZELK_TIMEOUT it has the command's own deadline (30 seconds).
//
// A request is tried again only when that is safe and only after a
// transient failure (RetryReason): its method is GET, HEAD, PUT or DELETE,
// or it carries an Idempotency-Key (the same key on every attempt, so that
// the service sees one operation), and the answer was 429, 502, 503 or 504,
// or the connection was lost before any byte of the answer arrived. A
// connection that could not be made at all carried nothing, so that failure
// is tried again whatever the method. The waits grow exponentially from
// kRetryBase up to kRetryCap with full jitter, or follow the answer's
// Retry-After up to the cap; every attempt and every wait lies inside the
// request's deadline.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "cli/internal/platform/error.h"
#include "cli/internal/platform/http.h"
#include "cli/internal/platform/http_transport.h"
#include "cli/internal/platform/timestamp.h"

namespace zelk::platform {

class Env;

inline constexpr std::string_view kMaxAttemptsVariable = "ZELK_MAX_ATTEMPTS";
inline constexpr std::string_view kTimeoutVariable = "ZELK_TIMEOUT";
inline constexpr int kMaxAttemptsLimit = 10;
inline constexpr std::chrono::hours kMaxTimeout{1};
inline constexpr std::chrono::milliseconds kRetryBase{500};
inline constexpr std::chrono::seconds kRetryCap{20};

// The requests of one command as the environment sets them.
struct RequestPolicy {
  // ZELK_TIMEOUT: the deadline of every request; absent: the command's own.
  std::optional<std::chrono::steady_clock::duration> timeout;
  // ZELK_MAX_ATTEMPTS: how many times a request may be sent in all.
  int attempts = 1;
};

// Reads ZELK_MAX_ATTEMPTS (a whole number from 1 to 10) and ZELK_TIMEOUT (a
// duration as ParseDuration reads it, at most an hour) from env; unset or
// blank variables leave the defaults. A value out of bounds is an error
// that names its variable ("invalid ZELK_TIMEOUT \"soon\": ..."), which a
// command reports as a usage error before it sends anything.
Result<RequestPolicy> RequestPolicyFromEnv(const Env& env);

// A positive duration written as numbers with units, largest first, each at
// most once: "90s", "2m", "1m30s", "1h", "1.5s", "250ms". Anything else
// (no unit, a sign, blanks, zero) fails.
Result<std::chrono::steady_clock::duration> ParseDuration(std::string_view text);

// Why an attempt may be followed by another, or nullopt when it may not:
// "HTTP 503", or the failure's reason. status is the answer's (0 when the
// hop failed with failure).
std::optional<std::string> RetryReason(const HttpRequest& req, std::string_view method, int status,
                                       HopFailure failure, std::string_view failureReason);

// The wait a Retry-After value asks for: delta-seconds, or an HTTP date
// (IMF-fixdate) taken against now; a date in the past is no wait. nullopt
// when the value is neither.
std::optional<std::chrono::steady_clock::duration> ParseRetryAfter(std::string_view value, const Timestamp& now);

// The wait before attempt `next` (2 for the first retry): Retry-After when
// the answer gave one, else full jitter, a random share of
// min(kRetryCap, kRetryBase * 2^(next-2)) drawn from env's random bytes (the
// whole of it when there are none); never more than kRetryCap.
std::chrono::steady_clock::duration RetryWait(Env& env, int next,
                                              std::optional<std::chrono::steady_clock::duration> retryAfter);

// "30 s", "300 ms", "1.5 s": a deadline or a wait as messages and the
// trace show it.
std::string FormatDuration(std::chrono::steady_clock::duration d);

}  // namespace zelk::platform
