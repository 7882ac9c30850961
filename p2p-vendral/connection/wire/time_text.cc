#include "p2p-vendral/connection/wire/time_text.h"

#include <fmt/format.h>

#include <ctime>

#include "base/time_text.h"

namespace vendral::connection {

namespace {
// The monotonic reading of a time value counts from here.
const base::TimePoint kProcessStart = base::SteadyClock::now();
}  // namespace

std::string timeValueText(base::WallTime wall, base::TimePoint mono) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch());
  const std::time_t secs = static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(since).count());
  std::string out;
  base::AppendDateTimeNano(out, wall, {.dateTimeSep = ' '});
  // The zone's name is not in the shared writer's layouts; its offset is read with it.
  const std::tm tm = base::LocalTime(secs);
  const std::string zone = tm.tm_zone != nullptr ? tm.tm_zone : "UTC";
  const long off = tm.tm_gmtoff;
  const long offAbs = off < 0 ? -off : off;
  const auto monoSecs = std::chrono::duration<double>(mono - kProcessStart).count();
  return out + fmt::format(" {}{:02d}{:02d} {} m={}{:.9f}", off < 0 ? '-' : '+', offAbs / 3600, (offAbs % 3600) / 60,
                           zone, monoSecs < 0 ? "" : "+", monoSecs);
}

}  // namespace vendral::connection
