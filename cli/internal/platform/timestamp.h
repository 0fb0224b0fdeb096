// Instants with a zone offset, read and written as RFC 3339 text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cli/internal/platform/error.h"

namespace zelk::platform {

struct Timestamp {
  // The instant: seconds since 1970-01-01T00:00:00Z and nanoseconds.
  int64_t unixSeconds = kZeroUnixSeconds;
  int32_t nanos = 0;
  // The zone offset the instant is shown in, in seconds east of UTC.
  int32_t offsetSeconds = 0;

  // 0001-01-01T00:00:00Z: the time is not set.
  static constexpr int64_t kZeroUnixSeconds = -62135596800;
  bool IsZero() const { return unixSeconds == kZeroUnixSeconds && nanos == 0; }

  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// RFC 3339 text: fractional seconds only when not zero (trailing zeros
// dropped), a zero offset as "Z".
std::string FormatRFC3339(const Timestamp& t);

// Strict RFC 3339 (date, "T", time, optional fraction of 1 to 9 digits,
// "Z" or a numeric offset); the offset is kept.
Result<Timestamp> ParseRFC3339(std::string_view text);

// The system clock, in UTC.
Timestamp NowUTC();

}  // namespace zelk::platform
