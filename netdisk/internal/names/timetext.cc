/*
 * Converts between time points and their text, and finds the local calendar days they fall in. The
 * parsers check fixed positions through Digits before building a tm; ParseTime reads that tm as
 * UTC and applies the written offset, while the midnight functions pass it to FromLocal for the
 * local zone. The zero time is handled apart in both directions, since year 1 lies outside the
 * time point's range.
 */
#include "netdisk/internal/names/timetext.h"

#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/time_text.h"

namespace netdisk::names {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Reads exactly n decimal digits at pos into out; text that is too short, a sign or a space makes
// it fail.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

std::optional<Time> FromLocal(std::tm tm) {
  // Lets the conversion work out whether daylight saving applies on that date.
  tm.tm_isdst = -1;
  std::time_t t = base::MakeLocalTime(&tm);
  if (t == -1 && tm.tm_year != 69) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

}  // namespace

std::string FormatTime(Time t) {
  if (IsZero(t)) return "0001-01-01T00:00:00Z";
  return base::RFC3339Nano(t);
}

std::optional<Time> ParseTime(std::string_view s) {
  int y, mo, d, h, mi, se;
  // Twenty is the 19 characters up to the seconds plus at least one for the zone, so s[19] can be
  // read below.
  if (s.size() < 20 || !Digits(s, 0, 4, y) || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) return std::nullopt;
  size_t pos = 19;
  long frac = 0;
  if (s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    size_t n = pos - start;
    if (n == 0 || n > 9) return std::nullopt;
    // Pads the fraction to nine digits: .5 becomes 500000000 nanoseconds.
    for (size_t i = 0; i < 9; ++i) frac = frac * 10 + (i < n ? s[start + i] - '0' : 0);
  }
  long off = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om))
      return std::nullopt;
    off = (oh * 3600L + om * 60L) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // Must come before the year check, which would refuse year 1.
  if (y == 1 && mo == 1 && d == 1 && h == 0 && mi == 0 && se == 0 && frac == 0 && off == 0) return kZeroTime;
  // Outside what a nanosecond time point holds.
  if (y < 1678 || y > 2261) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  // The offset is how far the written time runs ahead of UTC, so it is subtracted: 08:00:00+08:00
  // has off 28800 and gives 00:00:00 UTC.
  std::time_t utc = timegm(&tm) - off;
  return std::chrono::system_clock::from_time_t(utc) + nanoseconds(frac);
}

Time ParseBound(std::string_view s) {
  std::string v(s);
  for (char& c : v) {
    if (c == ' ') c = '+';
  }
  if (v.empty()) return kZeroTime;
  return ParseTime(v).value_or(kZeroTime);
}

std::string LocalDate(Time t) {
  // The cast truncates toward zero, so a time half a second before the epoch becomes 0, later than
  // the time itself; one second is then taken off to reach -1.
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<seconds>(t) > t ? std::chrono::time_point_cast<seconds>(t) - seconds(1)
                                                    : std::chrono::time_point_cast<seconds>(t));
  std::tm tm = base::LocalTime(secs);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::optional<Time> LocalMidnight(std::string_view date) {
  int y, m, d;
  if (date.size() != 10 || !Digits(date, 0, 4, y) || date[4] != '-' || !Digits(date, 5, 2, m) || date[7] != '-' ||
      !Digits(date, 8, 2, d) || m < 1 || m > 12 || d < 1 || d > 31)
    return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  return FromLocal(tm);
}

std::optional<Time> NextLocalMidnight(std::string_view date) {
  auto start = LocalMidnight(date);
  if (!start) return std::nullopt;
  int y, m, d;
  // LocalMidnight has already checked these digits, so the results need no test.
  Digits(date, 0, 4, y);
  Digits(date, 5, 2, m);
  Digits(date, 8, 2, d);
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d + 1;  // mktime normalises the day past the month's end
  return FromLocal(tm);
}

}  // namespace netdisk::names
