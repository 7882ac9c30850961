// Times as the network disk writes them in JSON and files: RFC 3339 in the local zone with
// the fraction trimmed of trailing zeros ("2025-03-01T08:00:00.5+08:00", "...Z" in UTC), and
// the zero time, which stands for "no time", as "0001-01-01T00:00:00Z".
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace netdisk::names {

using Time = std::chrono::system_clock::time_point;

// The zero time. Nanosecond time points cannot reach the year 1, so it is a sentinel.
inline constexpr Time kZeroTime = Time::min();
inline bool IsZero(Time t) { return t == kZeroTime; }

// RFC 3339 with up to nine fractional digits (trailing zeros dropped) in the local zone.
std::string FormatTime(Time t);
// Parses RFC 3339 with or without a fraction; nullopt when it does not parse.
std::optional<Time> ParseTime(std::string_view s);
// A query bound: spaces become "+" (a zone offset's "+" arrives decoded as a space); empty or
// unparsable text gives the zero time (no bound).
Time ParseBound(std::string_view s);

// Local calendar date "YYYY-MM-DD" of a time, and local midnight of such a date (nullopt when
// the text is not a date).
std::string LocalDate(Time t);
std::optional<Time> LocalMidnight(std::string_view date);
// Local midnight one calendar day after `date`'s.
std::optional<Time> NextLocalMidnight(std::string_view date);

}  // namespace netdisk::names
