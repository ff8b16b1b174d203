#include "centre/http/date.h"

#include <algorithm>
#include <array>
#include <chrono>

namespace wendrel::http {

namespace {

namespace chr = std::chrono;

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                   "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void appendNumber(std::string& out, long v, int width) {
  std::string digits = std::to_string(v);
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out += digits;
}

// A cursor over the text; every read fails softly, leaving ok false.
struct Scanner {
  std::string_view s;
  bool ok = true;

  void lit(std::string_view want) {
    if (ok && s.substr(0, want.size()) == want) {
      s.remove_prefix(want.size());
    } else {
      ok = false;
    }
  }
  // Exactly n digits.
  int digits(size_t n) {
    if (!ok || s.size() < n) return ok = false, 0;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (s[i] < '0' || s[i] > '9') return ok = false, 0;
      v = v * 10 + (s[i] - '0');
    }
    s.remove_prefix(n);
    return v;
  }
  // One of names; its index.
  template <size_t N>
  int name(const std::array<std::string_view, N>& names) {
    for (size_t i = 0; ok && i < N; ++i) {
      if (s.substr(0, names[i].size()) == names[i]) {
        s.remove_prefix(names[i].size());
        return static_cast<int>(i);
      }
    }
    ok = false;
    return 0;
  }
};

std::optional<Time> make(int year, int month, int day, int hour, int minute, int second) {
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  chr::year_month_day ymd{chr::year(year), chr::month(static_cast<unsigned>(month)),
                          chr::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return std::nullopt;
  int64_t days = chr::sys_days(ymd).time_since_epoch().count();
  return Time::FromUnix(days * 86400 + hour * 3600 + minute * 60 + second);
}

}  // namespace

std::string FormatHTTPDate(Time t) {
  // The form holds four-digit years only.
  constexpr int64_t kMin = Time::kZeroUnix;  // 0001-01-01T00:00:00Z
  constexpr int64_t kMax = 253402300799;     // 9999-12-31T23:59:59Z
  int64_t sec = std::clamp<int64_t>(t.Unix(), kMin, kMax);
  int64_t days = sec >= 0 ? sec / 86400 : (sec - 86399) / 86400;
  int64_t rem = sec - days * 86400;
  chr::sys_days sd{chr::days(days)};
  chr::year_month_day ymd{sd};
  chr::weekday wd{sd};
  std::string out;
  out.reserve(29);
  out += kDays[wd.c_encoding()];
  out += ", ";
  appendNumber(out, static_cast<unsigned>(ymd.day()), 2);
  out += ' ';
  out += kMonths[static_cast<unsigned>(ymd.month()) - 1];
  out += ' ';
  appendNumber(out, static_cast<int>(ymd.year()), 4);
  out += ' ';
  appendNumber(out, static_cast<long>(rem / 3600), 2);
  out += ':';
  appendNumber(out, static_cast<long>(rem / 60 % 60), 2);
  out += ':';
  appendNumber(out, static_cast<long>(rem % 60), 2);
  out += " GMT";
  return out;
}

std::optional<Time> ParseHTTPDate(std::string_view text) {
  {  // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
    Scanner c{text};
    c.name(kDays);
    c.lit(", ");
    int day = c.digits(2);
    c.lit(" ");
    int month = c.name(kMonths) + 1;
    c.lit(" ");
    int year = c.digits(4);
    c.lit(" ");
    int h = c.digits(2);
    c.lit(":");
    int m = c.digits(2);
    c.lit(":");
    int s = c.digits(2);
    c.lit(" GMT");
    if (c.ok && c.s.empty()) return make(year, month, day, h, m, s);
  }
  {  // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
    Scanner c{text};
    c.name(kLongDays);
    c.lit(", ");
    int day = c.digits(2);
    c.lit("-");
    int month = c.name(kMonths) + 1;
    c.lit("-");
    int year = c.digits(2);
    year += year >= 69 ? 1900 : 2000;
    c.lit(" ");
    int h = c.digits(2);
    c.lit(":");
    int m = c.digits(2);
    c.lit(":");
    int s = c.digits(2);
    c.lit(" GMT");
    if (c.ok && c.s.empty()) return make(year, month, day, h, m, s);
  }
  {  // asctime: Sun Nov  6 08:49:37 1994
    Scanner c{text};
    c.name(kDays);
    c.lit(" ");
    int month = c.name(kMonths) + 1;
    c.lit(" ");
    int day = 0;
    if (!c.s.empty() && c.s[0] == ' ') {
      c.lit(" ");
      day = c.digits(1);
    } else {
      day = c.digits(2);
    }
    c.lit(" ");
    int h = c.digits(2);
    c.lit(":");
    int m = c.digits(2);
    c.lit(":");
    int s = c.digits(2);
    c.lit(" ");
    int year = c.digits(4);
    if (c.ok && c.s.empty()) return make(year, month, day, h, m, s);
  }
  return std::nullopt;
}

}  // namespace wendrel::http
