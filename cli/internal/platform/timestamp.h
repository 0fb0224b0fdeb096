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

// A date of the proleptic Gregorian calendar.
struct CivilDate {
  int64_t year;
  unsigned month, day;  // 1..12, 1..31
};

namespace calendar_detail {
constexpr int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
}  // namespace calendar_detail

// Days since 1970-01-01 of a date (H. Hinnant's algorithm), for a month of
// 1..12; a day past the month's end counts on into the next month.
constexpr int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = calendar_detail::FloorDiv(y, 400);
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The date that many days after 1970-01-01 (before it when negative).
constexpr CivilDate CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = calendar_detail::FloorDiv(z, 146097);
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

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
