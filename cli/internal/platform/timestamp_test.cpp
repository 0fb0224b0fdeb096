/*
 * Unit tests for the timestamp code: parsing and formatting round trips, rejection of near-miss
 * texts, the day-count calendar functions in both directions, the zero value, whole-second UTC
 * conversion, and years that RFC 3339 cannot express. Each table case is checked independently,
 * and SCOPED_TRACE names the failing input.
 */
#include "cli/internal/platform/timestamp.h"

#include <gtest/gtest.h>

namespace zelk::platform {
namespace {

TEST(TimestampTest, ParseAndFormatRoundTrip) {
  struct Case {
    std::string text;
    int64_t unixSeconds;
    int32_t nanos;
    int32_t offset;
    // An empty expectation means the text must already be in the writer's preferred form.
    std::string formatted;  // empty: same as text
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0, 0, ""},
      {"0001-01-01T00:00:00Z", Timestamp::kZeroUnixSeconds, 0, 0, ""},
      {"2024-06-01T10:15:30Z", 1717236930, 0, 0, ""},
      {"2024-06-01T10:15:30+09:00", 1717236930 - 9 * 3600, 0, 9 * 3600, ""},
      {"2024-06-01T10:15:30-05:30", 1717236930 + 5 * 3600 + 1800, 0, -(5 * 3600 + 1800), ""},
      {"2024-06-01T10:15:30.5Z", 1717236930, 500000000, 0, ""},
      {"2024-06-01T10:15:30.987000000+09:00", 1717236930 - 9 * 3600, 987000000, 9 * 3600,
       "2024-06-01T10:15:30.987+09:00"},
      {"2024-06-01T10:15:30.000000001Z", 1717236930, 1, 0, ""},
      {"2024-06-01T10:15:30.000Z", 1717236930, 0, 0, "2024-06-01T10:15:30Z"},
      {"2024-06-01T10:15:30+00:00", 1717236930, 0, 0, "2024-06-01T10:15:30Z"},
      {"2024-06-01T10:15:30-00:00", 1717236930, 0, 0, "2024-06-01T10:15:30Z"},
      {"2024-02-29T23:59:59Z", 1709251199, 0, 0, ""},
      {"2000-02-29T00:00:00Z", 951782400, 0, 0, ""},
      {"1969-12-31T23:59:59.25Z", -1, 250000000, 0, ""},
      {"9999-12-31T23:59:59+23:59", 253402300799 - 23 * 3600 - 59 * 60, 0, 23 * 3600 + 59 * 60, ""},
      {"0000-01-01T00:00:00Z", -62167219200, 0, 0, ""},
      // More than nine digits: nanoseconds kept, the rest dropped (never rounded up).
      {"2024-06-01T10:15:30.1234567890Z", 1717236930, 123456789, 0, "2024-06-01T10:15:30.123456789Z"},
      {"2024-06-01T10:15:30.9999999999999+01:00", 1717236930 - 3600, 999999999, 3600,
       "2024-06-01T10:15:30.999999999+01:00"},
      {"2024-06-01T10:15:30.0000000001Z", 1717236930, 0, 0, "2024-06-01T10:15:30Z"},
      {"2024-06-01T10:15:30." + std::string(400, '7') + "Z", 1717236930, 777777777, 0,
       "2024-06-01T10:15:30.777777777Z"},
  };
  // Each case checks the parsed fields, that the result fits RFC 3339, and that formatting yields
  // the preferred form, for example Z for a zero offset and no trailing zeros.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t.ok()) << t.error().message;
    EXPECT_EQ(t->unixSeconds, c.unixSeconds);
    EXPECT_EQ(t->nanos, c.nanos);
    EXPECT_EQ(t->offsetSeconds, c.offset);
    EXPECT_TRUE(FitsRFC3339(*t));
    EXPECT_EQ(FormatRFC3339(*t), c.formatted.empty() ? c.text : c.formatted);
  }
}

// Every text must fail with the same message: fields of the wrong width, lowercase separators,
// invalid dates such as June 31 or 1900-02-29, out-of-range times or offsets, surrounding spaces,
// and full-width digits, which are not ASCII.
TEST(TimestampTest, RejectsEverythingElse) {
  for (std::string_view text : {
           "", "2024-06-01", "2024-06-01T10:15:30", "2024-06-01 10:15:30Z", "2024-06-01t10:15:30Z",
           "2024-06-01T10:15:30z", "2024-6-01T10:15:30Z", "24-06-01T10:15:30Z", "+2024-06-01T10:15:30Z",
           "2024-00-01T00:00:00Z", "2024-13-01T00:00:00Z", "2024-06-00T00:00:00Z", "2024-06-31T00:00:00Z",
           "2023-02-29T00:00:00Z", "1900-02-29T00:00:00Z", "2024-06-01T24:00:00Z", "2024-06-01T10:60:00Z",
           "2024-06-01T10:15:60Z", "2024-06-01T10:15:30.Z", "2024-06-01T10:15:30.1234567890",
           "2024-06-01T10:15:30,5Z", "2024-06-01T10:15:30+0900", "2024-06-01T10:15:30+09", "2024-06-01T10:15:30+24:00",
           "2024-06-01T10:15:30+09:60", "2024-06-01T10:15:30Z ", " 2024-06-01T10:15:30Z", "2024-06-01T10:15:30ZZ",
           "2024-06-01T1a:15:30Z", "２０２４-06-01T10:15:30Z"}) {
    auto t = ParseRFC3339(text);
    ASSERT_FALSE(t.ok()) << text;
    EXPECT_EQ(t.error().message, "no RFC 3339 text");
  }
}

// Known day counts check both directions; year 0 is day -719528, and times 86400 that gives
// -62167219200 seconds.
TEST(TimestampTest, CivilDatesAndDaysSince1970) {
  struct Case {
    int64_t year;
    unsigned month, day;
    int64_t days;
  } cases[] = {
      {1970, 1, 1, 0},          {1969, 12, 31, -1},      {2000, 2, 29, 11016},   {2000, 3, 1, 11017},
      {1900, 3, 1, -25508},     {2024, 2, 29, 19782},    {9999, 12, 31, 2932896}, {1, 1, 1, -719162},
      {0, 1, 1, -719528},       {-1, 12, 31, -719529},   {2100, 3, 1, 47541},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.year) + "-" + std::to_string(c.month) + "-" + std::to_string(c.day));
    EXPECT_EQ(DaysFromCivil(c.year, c.month, c.day), c.days);
    const CivilDate back = CivilFromDays(c.days);
    EXPECT_EQ(back.year, c.year);
    EXPECT_EQ(back.month, c.month);
    EXPECT_EQ(back.day, c.day);
  }
  // A day past the month's end counts on into the next month.
  EXPECT_EQ(DaysFromCivil(2023, 2, 31), DaysFromCivil(2023, 3, 3));
  // December 32 rolls over into the next year, since the day is added after the month offset.
  EXPECT_EQ(DaysFromCivil(2024, 12, 32), DaysFromCivil(2025, 1, 1));
  // Every seventh day of some 4,400 years around 1970, both ways.
  for (int64_t d = -800000; d <= 800000; d += 7) {
    // Stepping by seven covers dates from 1970 back and forward, including many leap and century
    // years, and asserts that both functions invert each other.
    const CivilDate c = CivilFromDays(d);
    ASSERT_EQ(DaysFromCivil(c.year, c.month, c.day), d);
  }
}

TEST(TimestampTest, ZeroValueAndUTCWholeSeconds) {
  Timestamp zero;
  // A default Timestamp is the zero instant, which formats as year 1.
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(FormatRFC3339(zero), "0001-01-01T00:00:00Z");
  // The zero instant shown in another zone is still not set.
  EXPECT_TRUE(ParseRFC3339("0001-01-01T09:00:00+09:00")->IsZero());

  // 10:15:30.987 at +09:00 is 01:15:30 UTC: shifted, fraction dropped, not rounded.
  auto t = ParseRFC3339("2024-06-01T10:15:30.987+09:00");
  ASSERT_TRUE(t.ok());
  // 10:15:30 at +09:00 is 01:15:30 UTC; .987 is dropped, not rounded up to the next second.
  EXPECT_EQ(FormatRFC3339(UTCWholeSeconds(*t)), "2024-06-01T01:15:30Z");
  // Before 1970 the fraction is dropped towards the past as well.
  EXPECT_EQ(FormatRFC3339(UTCWholeSeconds(*ParseRFC3339("1969-12-31T23:59:59.9Z"))), "1969-12-31T23:59:59Z");
}

TEST(TimestampTest, YearsOutsideRFC3339) {
  Timestamp t;
  t.unixSeconds = 253402300800;  // 10000-01-01T00:00:00Z
  EXPECT_FALSE(FitsRFC3339(t));
  // Year 10000 is written with five digits because digits are padded but never cut.
  EXPECT_EQ(FormatRFC3339(t), "10000-01-01T00:00:00Z");
  t.unixSeconds = -62167219201;  // one second before year 0
  EXPECT_FALSE(FitsRFC3339(t));
  // One second before day -719528 is day -719529 at second 86399, written with a sign as
  // -0001-12-31T23:59:59.
  EXPECT_EQ(FormatRFC3339(t), "-0001-12-31T23:59:59Z");
  // The shown year counts, not the UTC one.
  t = *ParseRFC3339("0000-01-01T00:30:00+01:00");
  // In UTC this instant is 23:30 on the last day of year -1, but its shown year is 0, so it fits.
  EXPECT_TRUE(FitsRFC3339(t));
}

}  // namespace
}  // namespace zelk::platform
