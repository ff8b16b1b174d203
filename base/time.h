// Instants with nanoseconds and the zone offset they were written with.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace wendrel {

using Duration = std::chrono::nanoseconds;

// An instant plus the UTC offset it carries. The default value is the zero
// time, 0001-01-01T00:00:00Z, which means "not set"; IsZero() tells it.
// Comparison is by instant only: the same instant in two zones is equal.
// Arithmetic is never done on the zero time by callers; Add on it is allowed
// but gives an ordinary instant.
class Time {
 public:
  Time() = default;

  // The system clock's instant, carrying the process's local zone offset at
  // that instant (TZ and the zone database decide it).
  static Time Now();
  // Unix seconds + nanoseconds, in the given offset (seconds east of UTC).
  static Time FromUnix(int64_t sec, int32_t nsec = 0, int32_t offsetSeconds = 0);
  static Time FromUnixNano(int64_t ns, int32_t offsetSeconds = 0);
  // RFC 3339: "2006-01-02T15:04:05", an optional fraction of digits (those
  // past the ninth are dropped), then "Z" or ±hh:mm; "t" and "z" are
  // accepted too. A year outside 0000-9999 is a sign and six or more digits
  // ("+010000", "-000001"), as Format writes it. Fields out of range are
  // refused with an Invalid error:
  // parsing time "x" as RFC 3339: month out of range.
  static Result<Time> Parse(std::string_view text);

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  int64_t Unix() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  int32_t OffsetSeconds() const { return off_; }
  // Nanoseconds since 1970; saturates outside the representable range.
  int64_t UnixNano() const;
  int64_t UnixMilli() const;

  Time UTC() const { return In(0); }
  Time Local() const;  // the process's local zone at that instant
  Time In(int32_t offsetSeconds) const {
    Time t = *this;
    t.off_ = offsetSeconds;
    return t;
  }

  Time Add(Duration d) const;
  Duration Sub(Time other) const;  // saturating
  bool Before(Time o) const { return *this < o; }
  bool After(Time o) const { return *this > o; }
  bool Equal(Time o) const { return *this == o; }

  // RFC 3339 with nanoseconds, trailing zeros trimmed, in the carried offset
  // ("Z" when it is 0): 2024-05-01T10:00:00.12+02:00. Years outside
  // 0000-9999 take the expanded form Parse reads: +010000-01-01T00:00:00Z.
  std::string Format() const;
  // Format without the fractional seconds, which are dropped: the form a
  // message shows an operator (2026-12-17T18:00:05Z).
  std::string FormatSeconds() const;
  // The log's form in the carried offset: milliseconds always, offset always
  // numeric ("+00:00" for UTC): 2026-12-17T18:38:16.123+01:00
  std::string FormatLog() const;
  // Arbitrary layout helpers used by file names and messages.
  std::string FormatDate() const;  // 2006-01-02 in the carried offset

  friend bool operator==(const Time& a, const Time& b) {
    return a.sec_ == b.sec_ && a.nsec_ == b.nsec_;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

 private:
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  int32_t off_ = 0;
};

// Go's Duration.String: "1h2m3.5s", "1.5ms", "2µs", "0s"; used where a
// duration appears in a message or a log attribute.
std::string FormatDuration(Duration d);

// Go's ParseDuration: a signed sequence of decimal numbers with optional
// fractions, each with a unit of "ns", "us" (or "µs"), "ms", "s", "m", "h",
// such as "300ms", "-1.5h" or "2h45m". Refuses empty texts, missing or
// unknown units and values beyond ±292 years.
Result<Duration> ParseDuration(std::string_view text);

}  // namespace wendrel
