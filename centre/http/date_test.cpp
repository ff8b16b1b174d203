/*
 * Pins the HTTP-date formatter and parser to fixed Unix seconds. One table checks text going out,
 * another checks text coming in, and the last test feeds the formatter's output back to the
 * parser.
 */
#include "centre/http/date.h"

#include <gtest/gtest.h>

namespace wendrel::http {
namespace {

TEST(HTTPDate, FormatsIMFFixdateInGMT) {
  struct Case {
    Time t;
    std::string want;
  };
  // 253402300799 is the last second of year 9999, so the row 400 days past the next second must
  // give the same text: the upper edge clamps. The row at -1 needs rounding down to the previous
  // day, not towards zero.
  const Case cases[] = {
      {Time::FromUnix(784111777), "Sun, 06 Nov 1994 08:49:37 GMT"},
      // The offset carried does not show; the fraction is dropped.
      {Time::FromUnix(784111777, 999999999, 3600), "Sun, 06 Nov 1994 08:49:37 GMT"},
      {Time::FromUnix(0), "Thu, 01 Jan 1970 00:00:00 GMT"},
      {Time::FromUnix(951782400), "Tue, 29 Feb 2000 00:00:00 GMT"},
      {Time::FromUnix(-1), "Wed, 31 Dec 1969 23:59:59 GMT"},
      {Time(), "Mon, 01 Jan 0001 00:00:00 GMT"},
      {Time::FromUnix(253402300799), "Fri, 31 Dec 9999 23:59:59 GMT"},
      {Time::FromUnix(253402300800 + 86400 * 400LL), "Fri, 31 Dec 9999 23:59:59 GMT"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatHTTPDate(c.t), c.want) << c.t.Format();
}

TEST(HTTPDate, ParsesTheThreeFormsAndRefusesTheRest) {
  struct Case {
    std::string text;
    // nullopt marks text that must be refused; 0 and -1 could not serve as the mark, being real
    // instants in the table.
    std::optional<int64_t> unix;
  };
  // 16 November lies ten days after the 6th: 784111777 + 864000 = 784975777, which checks
  // asctime's two-digit day beside the blank-padded one.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Wed Nov 16 08:49:37 1994", 784975777},
      {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
      {"Saturday, 01-Jan-00 00:00:00 GMT", 946684800},   // 00 is 2000
      {"Wednesday, 31-Dec-69 23:59:59 GMT", -1},         // 69 is 1969
      {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
      {"Tue, 29 Feb 2001 00:00:00 GMT", std::nullopt},  // no such day
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:60 GMT", std::nullopt},
      {"Sun, 32 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"sun, 06 nov 1994 08:49:37 gmt", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseHTTPDate(c.text);
    // Ends the test on a mismatch, so below it c.unix holds a value whenever got does.
    ASSERT_EQ(got.has_value(), c.unix.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->Unix(), *c.unix) << c.text;
    }
  }
}

TEST(HTTPDate, RoundTrips) {
  // Whole seconds only, as the formatter drops a fraction. 4102444799 is the last second of 2099.
  for (int64_t s : {int64_t{0}, int64_t{784111777}, int64_t{1714557600}, int64_t{4102444799}}) {
    auto back = ParseHTTPDate(FormatHTTPDate(Time::FromUnix(s)));
    ASSERT_TRUE(back.has_value()) << s;
    EXPECT_EQ(back->Unix(), s);
  }
}

}  // namespace
}  // namespace wendrel::http
