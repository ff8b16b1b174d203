/*
 * Converts between instants, held as Unix seconds, nanoseconds and an offset, and their written
 * forms. Formatting adds the offset and splits the seconds into calendar fields; parsing checks
 * the fields, turns the date into days and subtracts the offset. The calendar work is plain
 * integer arithmetic, and the system is asked only for the current instant and the local offset.
 * Durations are written back to front and read as a sum of number and unit pairs in unsigned
 * arithmetic.
 */
#include "base/time.h"

#include <time.h>

#include <limits>

#include "base/quote.h"

namespace wendrel {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;

// Rounds towards minus infinity, where C++ division truncates towards zero, so instants before
// 1970 fall on the right day: -1 / 86400 is 0, but this gives -1.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date, valid for every year
// an int64 of seconds can hold; plain integer arithmetic, so year 1 is as
// ordinary as any other.
int64_t daysFromCivil(int64_t y, int m, int d) {
  // The year is counted from March, with January and February as months 10 and 11 of the year
  // before, so a leap day comes last and shifts no other month.
  y -= m <= 2;
  const int64_t era = floorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  // (153 * mp + 2) / 5 is the number of days before month mp counted from March: 31 for April (mp
  // 1), 61 for May (mp 2).
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the days in 400 years, and 719468 the days from 0000-03-01 to 1970-01-01, which
  // therefore gives 0.
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month, day, hour, minute, second;
};

Civil civilFromSeconds(int64_t secs) {
  const int64_t days = floorDiv(secs, kSecondsPerDay);
  // Not secs - days * 86400: for the earliest instants the product does
  // not fit an int64.
  int64_t rem = secs % kSecondsPerDay;
  // The remainder takes the sign of secs. For -1 this gives 86399, 23:59:59 of the day before, in
  // step with the floored day count.
  if (rem < 0) rem += kSecondsPerDay;
  const int64_t z = days + 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. The last term keeps the final day of the cycle
  // in its year: 146096 - 100 + 4 - 1 = 145999, which gives 399 and not 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February go back to the following civil year, undoing the shift made in
  // daysFromCivil.
  return Civil{yoe + era * 400 + (month <= 2),
               month,
               day,
               static_cast<int>(rem / 3600),
               static_cast<int>(rem / 60 % 60),
               static_cast<int>(rem % 60)};
}

bool isLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int daysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Month must be 1 to 12, as it indexes the table unchecked; Parse tests it before calling.
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

int64_t clampToInt64(__int128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// Pads with zeros to width, never cuts, and does not count the minus sign: -1 with width 6 gives
// -000001.
void appendDigits(std::string& out, int64_t v, int width) {
  char buf[24];
  int n = 0;
  // Negated as unsigned, because the smallest int64 has no positive counterpart.
  uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (v < 0) out.push_back('-');
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

// "2006-01-02T15:04:05" of the wall clock in the time's own offset.
Civil wallClock(const Time& t) {
  // Near the ends of the int64 range, adding the offset could overflow, so the sum is made in 128
  // bits and clamped.
  return civilFromSeconds(clampToInt64(__int128(t.Unix()) + t.OffsetSeconds()));
}

// Years 0000 to 9999 as four digits, as RFC 3339 has them; any other as a
// sign and at least six digits (+010000, -000001), the expanded form that
// Parse and the browsers' date parsers read back.
void appendYear(std::string& out, int64_t year) {
  if (year >= 0 && year <= 9999) {
    appendDigits(out, year, 4);
    return;
  }
  if (year > 0) out.push_back('+');
  appendDigits(out, year, 6);
}

void appendDate(std::string& out, const Civil& c) {
  appendYear(out, c.year);
  out.push_back('-');
  appendDigits(out, c.month, 2);
  out.push_back('-');
  appendDigits(out, c.day, 2);
}

void appendDateTime(std::string& out, const Civil& c) {
  appendDate(out, c);
  out.push_back('T');
  appendDigits(out, c.hour, 2);
  out.push_back(':');
  appendDigits(out, c.minute, 2);
  out.push_back(':');
  appendDigits(out, c.second, 2);
}

// ±hh:mm; seconds of historical offsets are dropped, as RFC 3339 has none.
void appendOffset(std::string& out, int32_t offsetSeconds) {
  // The division truncates, so an offset of less than a minute either way prints as +00:00.
  int32_t minutes = offsetSeconds / 60;
  out.push_back(minutes < 0 ? '-' : '+');
  if (minutes < 0) minutes = -minutes;
  appendDigits(out, minutes / 60, 2);
  out.push_back(':');
  appendDigits(out, minutes % 60, 2);
}

int32_t localOffsetAt(int64_t unixSeconds) {
  const time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  // Fails when the year does not fit struct tm; such an instant is then given offset 0.
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

// Reads exactly n digits at s[pos..]; -1 when any is not a digit.
int digitsAt(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

Time Time::Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromUnix(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec), localOffsetAt(ts.tv_sec));
}

Time Time::FromUnix(int64_t sec, int32_t nsec, int32_t offsetSeconds) {
  Time t;
  // Nanoseconds outside one second are carried, keeping nsec_ in 0 to 999,999,999: sec 5 with nsec
  // -1 becomes 4 and 999,999,999. Comparison relies on this single form.
  int64_t carry = floorDiv(nsec, kNanosPerSecond);
  t.sec_ = clampToInt64(__int128(sec) + carry);
  t.nsec_ = static_cast<int32_t>(nsec - carry * kNanosPerSecond);
  t.off_ = offsetSeconds;
  return t;
}

Time Time::FromUnixNano(int64_t ns, int32_t offsetSeconds) {
  const int64_t sec = floorDiv(ns, kNanosPerSecond);
  return FromUnix(sec, static_cast<int32_t>(ns - sec * kNanosPerSecond), offsetSeconds);
}

int64_t Time::UnixNano() const { return clampToInt64(__int128(sec_) * kNanosPerSecond + nsec_); }

// nsec_ counts forward from sec_, so this rounds down before 1970 too: one nanosecond before the
// epoch gives -1000 + 999 = -1.
int64_t Time::UnixMilli() const { return clampToInt64(__int128(sec_) * 1000 + nsec_ / 1'000'000); }

Time Time::Local() const { return In(localOffsetAt(sec_)); }

// Splits d into seconds and a rest with the same sign, so at most one second has to be moved to
// bring the nanoseconds back into range.
Time Time::Add(Duration d) const {
  const int64_t ns = d.count();
  const int64_t dsec = ns / kNanosPerSecond;
  int64_t nsec = nsec_ + ns % kNanosPerSecond;  // in (-1e9, 2e9)
  __int128 sec = __int128(sec_) + dsec;
  if (nsec < 0) {
    nsec += kNanosPerSecond;
    --sec;
  } else if (nsec >= kNanosPerSecond) {
    nsec -= kNanosPerSecond;
    ++sec;
  }
  Time t = *this;
  t.sec_ = clampToInt64(sec);
  // When the seconds were clamped, the nanoseconds go to the same end, giving the latest or
  // earliest instant that can be held.
  if (t.sec_ != sec) nsec = sec > 0 ? kNanosPerSecond - 1 : 0;  // saturated
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Duration Time::Sub(Time other) const {
  // The nanosecond difference may be negative and then corrects the product: 2.1 s minus 1.9 s is
  // 1e9 - 8e8 = 2e8 ns.
  const __int128 ns = (__int128(sec_) - other.sec_) * kNanosPerSecond + (nsec_ - other.nsec_);
  return Duration(clampToInt64(ns));
}

std::string Time::FormatSeconds() const {
  Time whole = *this;
  whole.nsec_ = 0;
  return whole.Format();
}

std::string Time::Format() const {
  std::string out;
  // 19 for date and time, 10 for the fraction and 6 for the offset, with a four-digit year.
  out.reserve(35);
  appendDateTime(out, wallClock(*this));
  if (nsec_ != 0) {
    int32_t frac = nsec_;
    int digits = 9;
    // Ends because nsec_ is not 0. The width shrinks with each zero removed, so leading zeros
    // survive: 5,000 becomes 5 with six digits, .000005.
    while (frac % 10 == 0) {
      frac /= 10;
      --digits;
    }
    out.push_back('.');
    appendDigits(out, frac, digits);
  }
  if (off_ == 0) {
    out.push_back('Z');
  } else {
    appendOffset(out, off_);
  }
  return out;
}

std::string Time::FormatLog() const {
  std::string out;
  out.reserve(29);
  appendDateTime(out, wallClock(*this));
  out.push_back('.');
  // Truncated, not rounded, so 999,999,999 prints as .999 and no carry into the seconds arises.
  appendDigits(out, nsec_ / 1'000'000, 3);
  appendOffset(out, off_);
  return out;
}

std::string Time::FormatDate() const {
  std::string out;
  appendDate(out, wallClock(*this));
  return out;
}

Result<Time> Time::Parse(std::string_view text) {
  const auto fail = [&](std::string_view why) {
    return Fail("parsing time " + GoQuote(text) + " as RFC 3339: " + std::string(why),
                ErrorKind::Invalid);
  };
  const std::string_view s = text;
  // The year: four digits, or a sign and six to twelve (the widest year an
  // instant holds has twelve). b shifts the fixed positions that follow.
  int64_t year = 0;
  size_t b = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    size_t n = 1;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    const size_t digits = n - 1;
    // The upper bound also keeps the year, and the day count made from it, well within an int64.
    if (digits < 6 || digits > 12) return fail("bad format");
    for (size_t i = 1; i < n; ++i) year = year * 10 + (s[i] - '0');
    if (s[0] == '-') year = -year;
    // A plain year ends at index 4, this one at n. For "+010000", n is 7 and b is 3, so the month
    // is read at b + 5 = 8.
    b = n - 4;
  } else {
    year = digitsAt(s, 0, 4);
  }
  // 2006-01-02T15:04:05
  if (s.size() < b + 19 || s[b + 4] != '-' || s[b + 7] != '-' ||
      (s[b + 10] != 'T' && s[b + 10] != 't') || s[b + 13] != ':' || s[b + 16] != ':') {
    return fail("bad format");
  }
  const int month = digitsAt(s, b + 5, 2), day = digitsAt(s, b + 8, 2),
            hour = digitsAt(s, b + 11, 2), minute = digitsAt(s, b + 14, 2),
            second = digitsAt(s, b + 17, 2);
  // With b at 0 a negative year means digitsAt failed; a signed year has b of at least 3 and may
  // be negative.
  if ((b == 0 && year < 0) || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) {
    return fail("bad format");
  }
  if (month < 1 || month > 12) return fail("month out of range");
  if (day < 1 || day > daysIn(month, year)) return fail("day out of range");
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  if (second > 59) return fail("second out of range");

  size_t pos = b + 19;
  int32_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const size_t start = pos;
    // The first digit is worth 100,000,000 ns. After the ninth, scale has been divided down to 0,
    // so further digits add nothing.
    int scale = 100'000'000;
    // Digits past the ninth are below a nanosecond and are dropped.
    for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos) {
      nsec += (s[pos] - '0') * scale;
      scale /= 10;
    }
    if (pos == start) return fail("missing fractional digits");
  }

  // The whole rest must be the zone, so characters after a valid zone are refused too.
  const std::string_view zone = s.substr(pos);
  int32_t offset = 0;
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    const int oh = digitsAt(zone, 1, 2), om = digitsAt(zone, 4, 2);
    if (oh < 0 || om < 0) return fail("bad time zone offset");
    if (oh > 23 || om > 59) return fail("time zone offset out of range");
    // The sign applies to the minutes as well: -01:30 is -(60 + 30) * 60 = -5400.
    offset = (oh * 60 + om) * 60 * (zone[0] == '-' ? -1 : 1);
  } else {
    return fail(zone.empty() ? "missing time zone offset" : "bad time zone offset");
  }

  // The fields are wall clock, so the offset is subtracted: 10:00 at +02:00 is 08:00 UTC.
  // Twelve-digit years can exceed an int64 of seconds, hence the 128-bit sum and the test after
  // it.
  const __int128 instant = __int128(daysFromCivil(year, month, day)) * kSecondsPerDay +
                           hour * 3600 + minute * 60 + second - offset;
  if (instant != clampToInt64(instant)) return fail("year out of range");
  return FromUnix(static_cast<int64_t>(instant), nsec, offset);
}

// ---- durations ----

namespace {

// The fraction of v / 10^prec, without trailing zeros (and without the
// point when it is all zeros), before the integer part written next.
void prependFrac(std::string& rev, uint64_t& v, int prec) {
  // Digits go out lowest first, and v is left with the integer part. For v 1500 and prec 3, two
  // zeros are skipped, "5." is pushed and v becomes 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) rev.push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) rev.push_back('.');
}

void prependInt(std::string& rev, uint64_t v) {
  // A do loop, so that 0 still writes a digit, as in "1m0s".
  do {
    rev.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  } while (v != 0);
}

// Nanoseconds per unit; 0 for an unknown unit. Both micro signs are taken.
uint64_t durationUnit(std::string_view name) {
  static constexpr std::pair<std::string_view, uint64_t> kUnits[] = {
      {"ns", 1},
      {"us", 1'000},
      {"\xc2\xb5s", 1'000},  // U+00B5 micro sign
      {"\xce\xbcs", 1'000},  // U+03BC Greek mu
      {"ms", 1'000'000},
      {"s", 1'000'000'000},
      {"m", 60'000'000'000},
      {"h", 3'600'000'000'000},
  };
  for (const auto& [unitName, ns] : kUnits)
    if (unitName == name) return ns;
  return 0;
}

}  // namespace

std::string FormatDuration(Duration d) {
  const int64_t n = d.count();
  uint64_t u = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u == 0) return "0s";
  // Built back to front, then reversed.
  std::string rev;
  // Below a second, the unit is the largest that leaves a nonzero integer part: 1,500,000 ns takes
  // prec 6 and gives "1.5ms".
  if (u < static_cast<uint64_t>(kNanosPerSecond)) {
    int prec;
    if (u < 1'000) {
      prec = 0;
      rev = "sn";
    } else if (u < 1'000'000) {
      prec = 3;
      rev = "s\xb5\xc2";  // "µs" reversed byte by byte
    } else {
      prec = 6;
      rev = "sm";
    }
    prependFrac(rev, u, prec);
    prependInt(rev, u);
  } else {
    rev = "s";
    prependFrac(rev, u, 9);
    // prependFrac took nine digits off, so u now counts seconds. Smaller units stay even when
    // zero: 3600 s gives "1h0m0s".
    prependInt(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev.push_back('m');
      prependInt(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        prependInt(rev, u);
      }
    }
  }
  if (n < 0) rev.push_back('-');
  return std::string(rev.rbegin(), rev.rend());
}

Result<Duration> ParseDuration(std::string_view text) {
  const auto invalid = [&] {
    return Fail("time: invalid duration " + GoQuote(text), ErrorKind::Invalid);
  };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero, with or without a sign, is the one number accepted without a unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();

  // The magnitude of the smallest int64. It is allowed until the end, because it fits only when
  // the sign is negative.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Tested before multiplying, so v * 10 plus a digit cannot wrap.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    bool post = false;
    uint64_t f = 0;
    // The fraction is kept as f / scale: ".25" gives 25 and 100.
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        // Goes on counting j, so that the ignored digits are still removed from s.
        if (overflow) continue;
        if (f > (std::numeric_limits<int64_t>::max() - 9) / 10) {
          overflow = true;  // later digits cannot matter at nanosecond precision
          continue;
        }
        f = f * 10 + static_cast<uint64_t>(s[j] - '0');
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // Digits on one side of the point are enough: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return invalid();
    // The unit runs to the next digit or point, so in "1h 30m" it is "h " with the space, which is
    // unknown.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !isDigit(s[k])) ++k;
    if (k == 0) return Fail("time: missing unit in duration " + GoQuote(text), ErrorKind::Invalid);
    const std::string_view unitName = s.substr(0, k);
    s.remove_prefix(k);
    const uint64_t unit = durationUnit(unitName);
    if (unit == 0) {
      return Fail("time: unknown unit " + GoQuote(unitName) + " in duration " + GoQuote(text),
                  ErrorKind::Invalid);
    }
    // Dividing the limit tests the product without computing it, as it could wrap.
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h" this adds 5 * (3.6e12 / 10) = 1.8e12 ns; anything below a nanosecond is cut
      // off.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  // Negated as unsigned, so a total of 2^63 becomes the smallest int64 without signed overflow.
  if (neg) return Duration(static_cast<int64_t>(0 - total));
  if (total > kLimit - 1) return invalid();
  return Duration(static_cast<int64_t>(total));
}

}  // namespace wendrel
