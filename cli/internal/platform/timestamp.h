// Instants with a zone offset, read and written as RFC 3339 text.
#pragma once

#include <chrono>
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
// dropped), a zero offset as "Z". A year outside 0000..9999 (see
// FitsRFC3339) is written with as many digits as it needs and a sign when
// negative, which is no longer RFC 3339.
std::string FormatRFC3339(const Timestamp& t);

// True when the time as shown (in its own offset) falls in the years
// 0000..9999, which is all RFC 3339 can express.
bool FitsRFC3339(const Timestamp& t);

// Strict RFC 3339 (date, "T", time, optional fraction of one or more
// digits, "Z" or a numeric offset); the offset is kept, and so are the
// fraction's first nine digits (digits beyond nanoseconds are dropped, not
// rounded). Anything else fails with "no RFC 3339 text".
Result<Timestamp> ParseRFC3339(std::string_view text);

// The same instant in UTC with the fraction dropped (never rounded).
Timestamp UTCWholeSeconds(const Timestamp& t);

// The instant of a system clock reading, in UTC. The clock itself is read
// through an Env (env.h).
Timestamp UTCFromTimePoint(std::chrono::system_clock::time_point t);

}  // namespace zelk::platform
