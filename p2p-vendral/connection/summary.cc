/*
 * Renders a wall-clock time and a steady-clock time as one line of log text.
 */
#include "p2p-vendral/connection/summary.h"

#include <fmt/format.h>

#include <ctime>


namespace vendral::connection {

std::string timeValueText(base::WallTime wall, base::TimePoint mono) {
  // Set once, on the first call, and shared by later calls as the zero point of the "m=" value.
  static const base::TimePoint start = base::SteadyClock::now();
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch());
  // Flooring keeps nanos non-negative before 1970 too: -0.5 s gives secs -1 and nanos 500000000.
  const std::time_t secs = static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(since).count());
  const int64_t nanos = (since - std::chrono::floor<std::chrono::seconds>(since)).count();
  std::tm tm{};
  localtime_r(&secs, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::string frac;
  if (nanos != 0) {
    frac = fmt::format(".{:09d}", nanos);
    while (frac.back() == '0') frac.pop_back();
  }
  const long off = tm.tm_gmtoff;
  // The sign is printed separately: 19800 gives "+0530".
  const long offAbs = off < 0 ? -off : off;
  const auto monoSecs = std::chrono::duration<double>(mono - start).count();
  return fmt::format("{}{} {}{:02d}{:02d} {} m={}{:.9f}", date, frac, off < 0 ? '-' : '+', offAbs / 3600,
                     (offAbs % 3600) / 60, tm.tm_zone != nullptr ? tm.tm_zone : "UTC", monoSecs < 0 ? "" : "+",
                     monoSecs);
}

}  // namespace vendral::connection
