/*
 * Converts Timestamp values to and from RFC 3339 text using the day-count calendar functions from
 * the header. Formatting first brings the nanoseconds into [0, 1e9), then shownDate adds the zone
 * offset and splits local seconds into a civil date and a second of the day. Parsing reads
 * fixed-width fields with digits and literal, validates ranges, and turns the local reading back
 * into UTC seconds by subtracting the offset. Floor division is used throughout, so instants
 * before 1970 still map to the correct earlier day.
 */
#include "cli/internal/platform/timestamp.h"

#include <chrono>

namespace zelk::platform {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int32_t kNanosPerSecond = 1000000000;

using calendar_detail::FloorDiv;

// Ties the zero Timestamp to 0001-01-01 at compile time, so a change in the calendar math or the
// constant fails the build.
static_assert(DaysFromCivil(1, 1, 1) * kSecondsPerDay == Timestamp::kZeroUnixSeconds);
static_assert(CivilFromDays(0).year == 1970);

constexpr bool isLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

constexpr unsigned daysIn(int64_t y, unsigned m) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1..12; ParseRFC3339 checks the month before calling, relying on short-circuit
  // evaluation.
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Seconds and nanoseconds with the nanoseconds brought into [0, 1e9).
void normalize(int64_t* secs, int64_t* nanos) {
  *secs += FloorDiv(*nanos, kNanosPerSecond);
  *nanos -= FloorDiv(*nanos, kNanosPerSecond) * kNanosPerSecond;
}

// v must not be negative; the year's sign is written by the caller. It zero-pads to `width` but
// never cuts, so year 10000 gives five digits, and the do-while writes "0" for zero.
void appendDigits(std::string& out, int64_t v, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

// Floor division keeps the second of the day in 0..86399 before 1970: local = -1 gives day -1 and
// second 86399, which is 1969-12-31 23:59:59.
CivilDate shownDate(const Timestamp& t, int64_t* secondOfDay) {
  int64_t secs = t.unixSeconds, nanos = t.nanos;
  normalize(&secs, &nanos);
  const int64_t local = secs + t.offsetSeconds;
  const int64_t days = FloorDiv(local, kSecondsPerDay);
  if (secondOfDay) *secondOfDay = local - days * kSecondsPerDay;
  return CivilFromDays(days);
}

// Parses exactly n decimal digits at s[*pos].
bool digits(std::string_view s, size_t* pos, size_t n, int64_t* v) {
  // Exactly n digits, with no sign or spaces, so the four-digit year limits parsing to 0000..9999.
  if (*pos + n > s.size()) return false;
  int64_t r = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[*pos + i];
    if (c < '0' || c > '9') return false;
    r = r * 10 + (c - '0');
  }
  *pos += n;
  *v = r;
  return true;
}

bool literal(std::string_view s, size_t* pos, char c) {
  if (*pos >= s.size() || s[*pos] != c) return false;
  ++*pos;
  return true;
}

}  // namespace

std::string FormatRFC3339(const Timestamp& t) {
  int64_t secs = t.unixSeconds, nanos = t.nanos;
  normalize(&secs, &nanos);
  int64_t sod = 0;
  CivilDate c = shownDate(t, &sod);
  std::string out;
  // 35 is the length of the longest in-range form, with nine fraction digits and a numeric offset.
  out.reserve(35);
  if (c.year < 0) out.push_back('-');
  appendDigits(out, c.year < 0 ? -c.year : c.year, 4);
  out.push_back('-');
  appendDigits(out, c.month, 2);
  out.push_back('-');
  appendDigits(out, c.day, 2);
  out.push_back('T');
  appendDigits(out, sod / 3600, 2);
  out.push_back(':');
  appendDigits(out, sod / 60 % 60, 2);
  out.push_back(':');
  appendDigits(out, sod % 60, 2);
  // 500000000 ns is written as "500000000" and trimmed to ".5"; a zero fraction writes nothing.
  if (nanos != 0) {
    std::string frac;
    appendDigits(frac, nanos, 9);
    while (frac.back() == '0') frac.pop_back();
    out.push_back('.');
    out += frac;
  }
  if (t.offsetSeconds == 0) {
    out.push_back('Z');
  } else {
    int64_t off = t.offsetSeconds;
    out.push_back(off < 0 ? '-' : '+');
    if (off < 0) off = -off;
    // Only hours and minutes of the offset are written.
    appendDigits(out, off / 3600, 2);
    out.push_back(':');
    appendDigits(out, off / 60 % 60, 2);
  }
  return out;
}

bool FitsRFC3339(const Timestamp& t) {
  CivilDate c = shownDate(t, nullptr);
  // Checks the year as shown in the instant's own offset, not the UTC year.
  return c.year >= 0 && c.year <= 9999;
}

Result<Timestamp> ParseRFC3339(std::string_view s) {
  const Error bad{"no RFC 3339 text"};
  size_t pos = 0;
  int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(s, &pos, 4, &year) || !literal(s, &pos, '-') || !digits(s, &pos, 2, &month) ||
      !literal(s, &pos, '-') || !digits(s, &pos, 2, &day) || !literal(s, &pos, 'T') ||
      !digits(s, &pos, 2, &hour) || !literal(s, &pos, ':') || !digits(s, &pos, 2, &minute) ||
      !literal(s, &pos, ':') || !digits(s, &pos, 2, &second)) {
    return bad;
  }
  // The day limit follows leap years, so 2023-02-29 and 1900-02-29 are rejected while 2000-02-29
  // passes.
  if (month < 1 || month > 12 || day < 1 || day > daysIn(year, static_cast<unsigned>(month)) || hour > 23 ||
      minute > 59 || second > 59) {
    return bad;
  }
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    // Any number of digits; nanoseconds are kept, finer digits dropped.
    size_t n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are read and ignored, truncating without rounding; fewer digits are
      // scaled up, so ".5" becomes 5 times 10^8.
      if (n < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    // A dot must be followed by at least one digit.
    if (n == 0) return bad;
    for (; n < 9; ++n) nanos *= 10;
  }
  int64_t offset = 0;
  if (literal(s, &pos, 'Z')) {
    offset = 0;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const bool negative = s[pos++] == '-';
    int64_t oh = 0, om = 0;
    if (!digits(s, &pos, 2, &oh) || !literal(s, &pos, ':') || !digits(s, &pos, 2, &om) || oh > 23 || om > 59) {
      return bad;
    }
    // "-00:00" gives an offset of 0, which FormatRFC3339 writes as "Z".
    offset = (oh * 3600 + om * 60) * (negative ? -1 : 1);
  } else {
    return bad;
  }
  // Trailing text after the offset makes the whole text invalid.
  if (pos != s.size()) return bad;
  Timestamp t;
  // The text is a local reading, so subtracting the offset gives UTC: 10:15:30+09:00 is 32400
  // seconds earlier in UTC seconds.
  t.unixSeconds = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * kSecondsPerDay +
                  hour * 3600 + minute * 60 + second - offset;
  t.nanos = static_cast<int32_t>(nanos);
  t.offsetSeconds = static_cast<int32_t>(offset);
  return t;
}

Timestamp UTCWholeSeconds(const Timestamp& t) {
  int64_t secs = t.unixSeconds, nanos = t.nanos;
  // Floor normalization drops the fraction towards the past, even for instants before 1970.
  normalize(&secs, &nanos);
  Timestamp u;
  u.unixSeconds = secs;
  u.nanos = 0;
  u.offsetSeconds = 0;
  return u;
}

Timestamp UTCFromTimePoint(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Floor division gives non-negative nanoseconds: -1 ns since the epoch becomes -1 second plus
  // 999999999 ns.
  int64_t secs = 0, nanos = ns;
  normalize(&secs, &nanos);
  Timestamp out;
  out.unixSeconds = secs;
  out.nanos = static_cast<int32_t>(nanos);
  out.offsetSeconds = 0;
  return out;
}

}  // namespace zelk::platform
