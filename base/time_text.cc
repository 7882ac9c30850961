/*
 * Turns a wall time into date and time text, appended to the caller's string. The time is split
 * into whole seconds and nanoseconds; the seconds become 19 characters of calendar text through a
 * one-entry cache per thread, and the separator, fraction and zone are then added outside the
 * cache.
 */
#include "base/time_text.h"

#include <climits>
#include <ctime>

namespace base {

namespace {

// The calendar text of one second in one zone, kept per thread: a log writes many lines in the
// same second, and the local-time conversion takes a process-wide lock.
struct SecondCache {
  // No time counted in 64-bit nanoseconds reaches this second, so a thread's first lookup always
  // misses.
  int64_t sec = INT64_MIN;
  int64_t zone = INT64_MIN;  // the fixed offset asked for, or kLocal
  char date[19];             // "2025-03-07T14:05:09", the separator filled in by the caller
  long offset = 0;           // seconds east of UTC
};

constexpr int64_t kLocal = INT64_MAX;

// Needs v from 0 to 99; anything else gives characters that are not digits.
void Two(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// Writes the last four digits of the year. A secOfDay of 50709 gives 14:05:09.
void Fill(SecondCache& c, int year, int month, int day, int64_t secOfDay) {
  c.date[0] = static_cast<char>('0' + year / 1000 % 10);
  c.date[1] = static_cast<char>('0' + year / 100 % 10);
  Two(c.date + 2, year % 100);
  c.date[4] = '-';
  Two(c.date + 5, month);
  c.date[7] = '-';
  Two(c.date + 8, day);
  c.date[10] = 'T';
  Two(c.date + 11, static_cast<int>(secOfDay / 3600));
  c.date[13] = ':';
  Two(c.date + 14, static_cast<int>(secOfDay / 60 % 60));
  c.date[16] = ':';
  Two(c.date + 17, static_cast<int>(secOfDay % 60));
}

// The reference is to the thread's single entry, which a later call for another second or zone
// overwrites.
const SecondCache& CalendarOf(int64_t sec, const TimeLayout& layout) {
  thread_local SecondCache c;
  const int64_t zone = layout.offset ? layout.offset->count() : kLocal;
  if (c.sec == sec && c.zone == zone) return c;
  if (layout.offset) {
    using namespace std::chrono;
    // Shifting the second by the offset lets plain UTC calendar arithmetic yield the zone's own
    // date.
    const sys_seconds local{seconds(sec + zone)};
    // floor rounds down before the epoch too, so the second of the day stays within 0 to 86399.
    const auto day = floor<days>(local);
    const year_month_day ymd{day};
    Fill(c, static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
         static_cast<int>(static_cast<unsigned>(ymd.day())), (local - day).count());
    c.offset = static_cast<long>(zone);
  } else {
    const std::tm tm = LocalTime(static_cast<std::time_t>(sec));
    Fill(c, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec);
    c.offset = tm.tm_gmtoff;
  }
  c.sec = sec;
  c.zone = zone;
  return c;
}

// Whole seconds since the epoch and the nanoseconds past them, the latter never negative.
std::pair<int64_t, int64_t> Split(WallTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Division truncates toward zero: -750000000 ns gives 0 and -750000000, corrected here to second
  // -1 and 250000000.
  if (frac < 0) {
    frac += 1'000'000'000;
    sec--;
  }
  return {sec, frac};
}

void AppendDate(std::string& out, const SecondCache& c, char sep) {
  const size_t at = out.size();
  out.append(c.date, sizeof c.date);
  // Patched in the output, not the cache, so one entry serves both separators.
  out[at + 10] = sep;
}

}  // namespace

void AppendDateTime(std::string& out, WallTime t, const TimeLayout& layout) {
  const int64_t sec = Split(t).first;
  AppendDate(out, CalendarOf(sec, layout), layout.dateTimeSep);
}

void AppendDateTimeNano(std::string& out, WallTime t, const TimeLayout& layout) {
  auto [sec, frac] = Split(t);
  AppendDate(out, CalendarOf(sec, layout), layout.dateTimeSep);
  if (frac != 0) {
    char digits[10];
    digits[0] = '.';
    // Filled from the right to keep leading zeros; 120000000 becomes ".120000000", then ".12" once
    // trimmed.
    for (int i = 9; i >= 1; i--) {
      digits[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    int n = 10;
    while (digits[n - 1] == '0') n--;
    out.append(digits, static_cast<size_t>(n));
  }
}

void AppendRFC3339Nano(std::string& out, WallTime t, const TimeLayout& layout) {
  AppendDateTimeNano(out, t, layout);
  // Normally answered from the cache, which the call above filled for this second.
  long off = CalendarOf(Split(t).first, layout).offset;
  if (off == 0 && layout.utcAsZ) {
    out.push_back('Z');
    return;
  }
  char zone[6];
  zone[0] = off < 0 ? '-' : '+';
  // The sign is already written; a negative remainder would spoil the digits. -18000 gives
  // "-05:00".
  if (off < 0) off = -off;
  Two(zone + 1, static_cast<int>(off / 3600));
  zone[3] = ':';
  Two(zone + 4, static_cast<int>(off / 60 % 60));
  out.append(zone, sizeof zone);
}

std::string RFC3339Nano(WallTime t, const TimeLayout& layout) {
  std::string out;
  AppendRFC3339Nano(out, t, layout);
  return out;
}

}  // namespace base
