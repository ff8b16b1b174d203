/*
 * Pins down how Time and durations convert to and from text and numbers, mostly through tables of
 * input and expected output run in one loop. Instants come from Parse, the Unix constructors or
 * the default constructor, and are read back through the formatting methods or the Unix accessors;
 * several tests feed formatted text to the parser again to show that nothing is lost. Equality
 * compares the instant alone, so tests that care about the zone check the offset or the text too.
 * One test changes the process-wide TZ variable and restores it before checking its results.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <limits>

namespace wendrel {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(Time, ZeroValue) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Format(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.Unix(), Time::kZeroUnix);
  EXPECT_EQ(zero.FormatDate(), "0001-01-01");

  // The zero time must survive a trip through text, so that a stored zero still answers IsZero
  // after parsing.
  auto parsed = Time::Parse("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_TRUE(parsed->IsZero());

  // The zero instant written in another zone is still the zero time.
  EXPECT_TRUE(zero.In(3600).IsZero());
  // One nanosecond is enough to leave the zero time, so IsZero has to look at the fraction as well
  // as the seconds.
  EXPECT_FALSE(zero.Add(nanoseconds(1)).IsZero());
  // Unix second 0 is 1970, far from the zero time in year 1; an all-zero Unix value does not mean
  // "unset" here.
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
}

TEST(Time, FormatRoundTrip) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Format trims trailing zeros from the fraction and leaves out the point when nothing remains,
  // so .120000000 becomes .12. A zero offset comes out as Z whichever sign it was written with,
  // and lower-case t and z are accepted but written in upper case. The 1969 row has a fraction
  // before the epoch: it is second -1 plus 900000000 ns.
  const Case cases[] = {
      {"2024-05-01T10:00:00.120000000+02:00", "2024-05-01T10:00:00.12+02:00"},
      {"2024-05-01T10:00:00.000000000Z", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00.000000001Z", "2024-05-01T10:00:00.000000001Z"},
      {"2024-05-01T10:00:00.5-07:30", "2024-05-01T10:00:00.5-07:30"},
      {"2024-05-01t10:00:00z", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00+00:00", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00-00:00", "2024-05-01T10:00:00Z"},
      {"2024-02-29T23:59:59.999999999+14:00", "2024-02-29T23:59:59.999999999+14:00"},
      {"1969-12-31T23:59:59.9Z", "1969-12-31T23:59:59.9Z"},
      {"0001-01-01T00:00:00.000000001Z", "0001-01-01T00:00:00.000000001Z"},
      {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      // Digits below a nanosecond are dropped.
      {"2024-05-01T10:00:00.1234567891Z", "2024-05-01T10:00:00.123456789Z"},
  };
  for (const auto& c : cases) {
    auto t = Time::Parse(c.in);
    ASSERT_TRUE(t) << c.in << ": " << t.error().message();
    EXPECT_EQ(t->Format(), c.out) << c.in;
  }
}

// Every instant Format writes, Parse reads back to the same instant and
// offset, at the edges of the four-digit years and beyond them.
TEST(TimeFormat, RoundTripsAtTheYearEdges) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* what;
    Time t;
    std::string_view text;
  };
  // Years 0 to 9999 take four digits; others take a sign and at least six. The choice follows the
  // year in the carried offset, not in UTC: second 253402300799 is still 9999 in UTC, but with
  // offset 3600 the local clock reads 00:59:59 in year 10000 and the long form is due. The last
  // two rows are the ends of the int64 seconds range.
  const Case cases[] = {
      {"the zero time, year 1", Time(), "0001-01-01T00:00:00Z"},
      {"the last instant of year 9999", Time::FromUnix(253402300799, 999999999),
       "9999-12-31T23:59:59.999999999Z"},
      {"the first instant of year 10000", Time::FromUnix(253402300800), "+010000-01-01T00:00:00Z"},
      {"year 10000 only in the carried offset", Time::FromUnix(253402300799, 0, 3600),
       "+010000-01-01T00:59:59+01:00"},
      {"year 9999 only in the carried offset", Time::FromUnix(253402300800, 0, -3600),
       "9999-12-31T23:00:00-01:00"},
      {"year 0", Time::FromUnix(-62167219200), "0000-01-01T00:00:00Z"},
      {"the last instant of year -1", Time::FromUnix(-62167219201), "-000001-12-31T23:59:59Z"},
      {"year -4713", Time::FromUnix(-210895056000), "-004713-01-01T00:00:00Z"},
      {"the latest instant", Time::FromUnix(kMax, 999999999),
       "+292277026596-12-04T15:30:07.999999999Z"},
      {"the earliest instant", Time::FromUnix(kMin), "-292277022657-01-27T08:29:52Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.t.Format(), c.text);
    auto back = Time::Parse(c.t.Format());
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.t);
    // The comparison above ignores the zone, so a lost offset would show up just here and in the
    // text below.
    EXPECT_EQ(back->OffsetSeconds(), c.t.OffsetSeconds());
    EXPECT_EQ(back->Format(), c.text);
  }
  // The log and date forms write the year the same way.
  EXPECT_EQ(Time::FromUnix(253402300800).FormatDate(), "+010000-01-01");
  // The log form always has three fraction digits and a numeric offset, so UTC is +00:00 here and
  // not Z.
  EXPECT_EQ(Time::FromUnix(-62167219201).FormatLog(), "-000001-12-31T23:59:59.000+00:00");
}

TEST(TimeFormat, ExpandedYearsParseOnlyInTheirOwnForm) {
  struct Case {
    std::string_view in;
    std::string_view why;  // empty: parses
  };
  // After the sign, six to twelve digits have the right shape; five, four or thirteen are a bad
  // format. A year that fits the shape can still be too large for int64 seconds: the last row is
  // one second past the latest instant, which ends in 15:30:07. The long form is also accepted for
  // years that would fit in four digits, such as +002024.
  const Case cases[] = {
      {"+002024-05-01T10:00:00Z", ""},
      {"-000000-01-01T00:00:00Z", ""},
      {"+10000-01-01T00:00:00Z", "bad format"},
      {"10000-01-01T00:00:00Z", "bad format"},
      {"-0001-01-01T00:00:00Z", "bad format"},
      {"+0000000000001-01-01T00:00:00Z", "bad format"},
      {"+010000-01-01", "bad format"},
      {"+010000-13-01T00:00:00Z", "month out of range"},
      {"+999999999999-01-01T00:00:00Z", "year out of range"},
      {"-999999999999-01-01T00:00:00Z", "year out of range"},
      {"+292277026596-12-04T15:30:08Z", "year out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = Time::Parse(c.in);
    if (c.why.empty()) {
      EXPECT_TRUE(t) << t.error().message();
    } else {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().message(),
                "parsing time \"" + std::string(c.in) + "\" as RFC 3339: " + std::string(c.why));
    }
  }
  // Both spellings of 2024 must give the same instant, so the long form is just another way to
  // write the year.
  EXPECT_EQ(Time::Parse("+002024-05-01T10:00:00Z").value(),
            Time::Parse("2024-05-01T10:00:00Z").value());
}

TEST(Time, ParseInstantAndOffset) {
  auto t = Time::Parse("2024-05-01T10:00:00.12+02:00");
  ASSERT_TRUE(t);
  // 10:00 at +02:00 is two hours earlier in UTC, so the offset is subtracted to reach the instant.
  EXPECT_EQ(t->Unix(), 1714550400);  // 08:00:00Z
  EXPECT_EQ(t->Nanosecond(), 120000000);
  EXPECT_EQ(t->OffsetSeconds(), 7200);
  EXPECT_EQ(t->UTC().Format(), "2024-05-01T08:00:00.12Z");

  // 03:00 at -05:00 is 08:00 UTC, the same second as above, which shows that a negative offset is
  // added back.
  auto w = Time::Parse("2024-05-01T03:00:00-05:00");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->OffsetSeconds(), -18000);
  EXPECT_EQ(w->Unix(), 1714550400);
}

TEST(Time, ComparesInstantsAcrossOffsets) {
  const Time a = *Time::Parse("2024-05-01T10:00:00+02:00");
  const Time b = *Time::Parse("2024-05-01T08:00:00Z");
  // In UTC a and b are both 08:00:00, while c is 09:00:00.000000001. Hence c minus a is 3600 s
  // plus 1 ns, although a and c show the same hour on their local clocks.
  const Time c = *Time::Parse("2024-05-01T10:00:00.000000001+01:00");
  EXPECT_EQ(a, b);
  EXPECT_TRUE(a.Equal(b));
  // Equal instants keep their own offsets, so equality does not imply equal text.
  EXPECT_NE(a.Format(), b.Format());
  EXPECT_TRUE(a.Before(c));
  EXPECT_TRUE(c.After(b));
  EXPECT_LT(Time(), a);
  EXPECT_EQ(c.Sub(a), nanoseconds(3600'000'000'001));
}

TEST(Time, ParseErrors) {
  struct Case {
    std::string_view in;
    std::string_view why;
  };
  // The rows separate a wrong shape from a value out of range, and each must report its own
  // reason. The day is checked against the month and the leap year: 29 February fails in 2023 but
  // passes in 2024 in the round-trip table. Hour 24 and second 60 are refused, so neither
  // end-of-day midnight nor leap seconds can be written.
  const Case cases[] = {
      {"", "bad format"},
      {"x", "bad format"},
      {"2024-05-01", "bad format"},
      {"2024-05-01 10:00:00Z", "bad format"},
      {"2024-5-01T10:00:00Z", "bad format"},
      {"2024-05-01T10:00:00", "missing time zone offset"},
      {"2024-05-01T10:00:00+0200", "bad time zone offset"},
      {"2024-05-01T10:00:00+02:0x", "bad time zone offset"},
      {"2024-05-01T10:00:00ZZ", "bad time zone offset"},
      {"2024-05-01T10:00:00.Z", "missing fractional digits"},
      {"2024-13-01T10:00:00Z", "month out of range"},
      {"2024-00-01T10:00:00Z", "month out of range"},
      {"2023-02-29T10:00:00Z", "day out of range"},
      {"2024-04-31T10:00:00Z", "day out of range"},
      {"2024-05-01T24:00:00Z", "hour out of range"},
      {"2024-05-01T10:60:00Z", "minute out of range"},
      {"2024-05-01T10:00:60Z", "second out of range"},
      {"2024-05-01T10:00:00+24:00", "time zone offset out of range"},
      {"2024-05-01T10:00:00+02:60", "time zone offset out of range"},
  };
  for (const auto& c : cases) {
    auto t = Time::Parse(c.in);
    ASSERT_FALSE(t) << c.in;
    EXPECT_EQ(t.error().message(),
              "parsing time \"" + std::string(c.in) + "\" as RFC 3339: " + std::string(c.why));
    // Callers can tell bad input by its kind without matching the message text.
    EXPECT_TRUE(t.error().Is(ErrorKind::Invalid));
  }
  // The text is Go-quoted in the message.
  EXPECT_EQ(Time::Parse("a\"b").error().message(),
            "parsing time \"a\\\"b\" as RFC 3339: bad format");
}

TEST(Time, FormatLogAndDate) {
  struct Case {
    Time t;
    std::string_view log;
    std::string_view date;
  };
  // Milliseconds are cut, not rounded: 123456789 ns gives .123 and 999999 ns gives .000. Offset
  // -9000 is minus two and a half hours, so 17:38:16 UTC reads 15:08:16. In the last row UTC is
  // already at midnight on the 18th, while one hour west it is still the 17th.
  const Case cases[] = {
      {Time::FromUnix(1797529096, 123456789, 3600), "2026-12-17T18:38:16.123+01:00", "2026-12-17"},
      {Time::FromUnix(1797529096, 0, 0), "2026-12-17T17:38:16.000+00:00", "2026-12-17"},
      {Time::FromUnix(1797529096, 999999, -9000), "2026-12-17T15:08:16.000-02:30", "2026-12-17"},
      // The date is the one of the carried offset.
      {Time::FromUnix(1797552000, 0, -3600), "2026-12-17T23:00:00.000-01:00", "2026-12-17"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.FormatLog(), c.log);
    EXPECT_EQ(c.t.FormatDate(), c.date);
  }
}

TEST(Time, FormatSecondsDropsTheFraction) {
  EXPECT_EQ(Time::FromUnix(1797530405, 999999999).FormatSeconds(), "2026-12-17T18:00:05Z");
  EXPECT_EQ(Time::FromUnix(1797530405, 0, 3600).FormatSeconds(), "2026-12-17T19:00:05+01:00");
  // Second -1 plus half a second is 23:59:59.5; dropping the fraction goes back to :59, not
  // towards the epoch.
  EXPECT_EQ(Time::FromUnix(-1, 500000000).FormatSeconds(), "1969-12-31T23:59:59Z");
  EXPECT_EQ(Time().FormatSeconds(), "0001-01-01T00:00:00Z");
}

TEST(Time, FromUnixNormalises) {
  // The nanosecond part is brought into 0 to 999999999 by borrowing from or carrying into the
  // seconds: 10 s and -1 ns become 9 s and 999999999 ns, and 1500000000 ns add one second and
  // leave half.
  EXPECT_EQ(Time::FromUnix(10, -1).Format(), "1970-01-01T00:00:09.999999999Z");
  EXPECT_EQ(Time::FromUnix(10, 1'500'000'000).Format(), "1970-01-01T00:00:11.5Z");
  EXPECT_EQ(Time::FromUnixNano(-1).Format(), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(Time::FromUnixNano(1'500'000'000, 3600).Format(), "1970-01-01T01:00:01.5+01:00");
}

TEST(Time, UnixNanoAndMilli) {
  const Time t = Time::FromUnix(1714550400, 120000000);
  EXPECT_EQ(t.UnixNano(), 1714550400'120000000);
  EXPECT_EQ(t.UnixMilli(), 1714550400'120);
  EXPECT_EQ(Time::FromUnixNano(-5).UnixNano(), -5);
  // Year 1 is beyond an int64 of nanoseconds: saturates rather than wraps.
  EXPECT_EQ(Time().UnixNano(), std::numeric_limits<int64_t>::min());
  // The same instant fits in milliseconds, about -6.2e13, so no saturation is expected here.
  EXPECT_EQ(Time().UnixMilli(), Time::kZeroUnix * 1000);
}

TEST(Time, AddAndSubSaturate) {
  const Time t = *Time::Parse("2024-05-01T10:00:00.9+02:00");
  // The fraction carries both ways: .9 plus .2 moves on to second 1, and .9 minus .95 borrows a
  // second and leaves .95.
  EXPECT_EQ(t.Add(milliseconds(200)).Format(), "2024-05-01T10:00:01.1+02:00");
  EXPECT_EQ(t.Add(-milliseconds(950)).Format(), "2024-05-01T09:59:59.95+02:00");
  EXPECT_EQ(t.Add(hours(24)).Format(), "2024-05-02T10:00:00.9+02:00");
  EXPECT_EQ(t.Add(hours(24)).Sub(t), hours(24));

  const Time zero;
  const nanoseconds max = nanoseconds::max(), min = nanoseconds::min();
  // Some 2023 years lie between the two, but int64 nanoseconds span about 292, so the difference
  // stops at the limit on the side of its sign.
  EXPECT_EQ(t.Sub(zero), max);
  EXPECT_EQ(zero.Sub(t), min);
  EXPECT_EQ(t.Sub(t), nanoseconds(0));

  // The nanoseconds are at their maximum too, because the value must be the very last instant for
  // a clamped Add to compare equal to it.
  const Time far = Time::FromUnix(std::numeric_limits<int64_t>::max(), 999'999'999);
  EXPECT_EQ(far.Add(seconds(5)), far);
  const Time near = Time::FromUnix(std::numeric_limits<int64_t>::min(), 0);
  EXPECT_EQ(near.Add(-seconds(5)), near);
}

TEST(Time, NowAndLocal) {
  const Time now = Time::Now();
  EXPECT_FALSE(now.IsZero());
  // Now carries the local offset, which Local() gives for the same instant.
  EXPECT_EQ(now.OffsetSeconds(), now.UTC().Local().OffsetSeconds());
  EXPECT_EQ(now.UTC().Local(), now);
  auto parsed = Time::Parse(now.Format());
  ASSERT_TRUE(parsed) << now.Format();
  EXPECT_EQ(*parsed, now);
  // The text carries hours and minutes of offset, so seconds within the offset are lost: 1172
  // would read back as 1140.
  EXPECT_EQ(parsed->OffsetSeconds(), now.OffsetSeconds() / 60 * 60);
}

TEST(Time, LocalFollowsTZ) {
  const char* old = getenv("TZ");
  // The value is copied because setenv may invalidate the pointer from getenv. Afterwards old
  // serves just to tell an unset variable from an empty one.
  const std::string saved = old ? old : "";
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  const Time summer = *Time::Parse("2024-07-01T12:00:00Z");
  const Time winter = *Time::Parse("2024-01-01T12:00:00Z");
  // Both offsets are taken while the test zone is in force and kept as numbers, since the
  // environment is restored before they are checked.
  const int32_t summerOffset = summer.Local().OffsetSeconds();
  const int32_t winterOffset = winter.Local().OffsetSeconds();
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  // Restoring comes before the skip and the expectations, so that later tests in the process see
  // their own zone whatever happens below.
  tzset();
  // Berlin is never at offset 0 in both seasons, so two zeros mean that the zone could not be
  // loaded.
  if (summerOffset == 0 && winterOffset == 0) GTEST_SKIP() << "no zone database";
  EXPECT_EQ(summerOffset, 7200);
  EXPECT_EQ(winterOffset, 3600);
  EXPECT_EQ(summer.In(summerOffset).Format(), "2024-07-01T14:00:00+02:00");
}

TEST(Time, FormatDuration) {
  struct Case {
    nanoseconds d;
    std::string_view text;
  };
  // Once a larger unit appears, the smaller ones stay even when zero, as in 1h0m2.3s and 48h0m0s.
  // Below one second a single unit with a fraction is used. The minimum has no positive int64
  // counterpart, so its magnitude ends in 808 where the maximum ends in 807.
  const Case cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1100), "1.1\u00b5s"},
      {milliseconds(1500), "1.5s"},
      {nanoseconds(2'200'000), "2.2ms"},
      {seconds(90), "1m30s"},
      {hours(1) + seconds(2) + milliseconds(300), "1h0m2.3s"},
      {-seconds(5), "-5s"},
      {hours(48), "48h0m0s"},
      {nanoseconds::min(), "-2562047h47m16.854775808s"},
      {nanoseconds::max(), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.text);
}

TEST(Time, ParseDuration) {
  struct Case {
    std::string_view text;
    nanoseconds d;
  };
  // Zero is the one number shown without a unit. Digits may be missing on one side of the point,
  // and both the micro sign and the Greek mu are read. The minimum must be accepted although its
  // digits without the minus sign would overflow.
  const Case good[] = {
      {"0", nanoseconds(0)},
      {"15s", seconds(15)},
      {"-1.5h", -hours(1) - std::chrono::minutes(30)},
      {"+2h45m", hours(2) + std::chrono::minutes(45)},
      {"300ms", milliseconds(300)},
      {"1us", nanoseconds(1000)},
      {"1\u00b5s", nanoseconds(1000)},
      {"1\u03bcs", nanoseconds(1000)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"1h1m1s1ms1us1ns", nanoseconds(3'661'001'001'001)},
      {"9223372036854775807ns", nanoseconds::max()},
      {"-9223372036854775808ns", nanoseconds::min()},
  };
  for (const auto& c : good) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().message();
    EXPECT_EQ(*d, c.d) << c.text;
  }
  struct Bad {
    std::string_view text;
    std::string_view message;
  };
  // Overflow is reported as an invalid duration: 3000000h is 1.08e19 ns, above the int64 limit of
  // about 9.22e18. A lone point has no digits on either side and fails, unlike .5s and 1.s.
  const Bad bad[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"5", "time: missing unit in duration \"5\""},
      {"5x", "time: unknown unit \"x\" in duration \"5x\""},
      {"1.5.s", "time: missing unit in duration \"1.5.s\""},
      {".s", "time: invalid duration \".s\""},
      {"s", "time: invalid duration \"s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
  };
  for (const auto& c : bad) {
    auto d = ParseDuration(c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error().message(), c.message);
  }
  // Every formatted duration reads back.
  for (nanoseconds d : std::initializer_list<nanoseconds>{
           nanoseconds(1), nanoseconds(1234567), hours(30) + nanoseconds(7), -milliseconds(1500),
           nanoseconds::min(), nanoseconds::max()}) {
    // Includes both int64 limits, where the sign has to be handled without negating the minimum.
    auto back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back) << FormatDuration(d);
    EXPECT_EQ(*back, d);
  }
}

}  // namespace
}  // namespace wendrel
