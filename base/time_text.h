// Time stamps as text: RFC 3339 with up to nine fraction digits, trailing zeros dropped
// ("2025-03-07T14:05:09.5+08:00"), the one layout the logs, the databases, the network disk's
// JSON and the connection layer's diagnostics share. What differs between them is a parameter:
// the zone (the machine's own, or a fixed offset, as the core daemon's logs use so that lines
// from every node compare directly), the character between date and time, and how UTC is named.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/clock.h"

namespace base {

struct TimeLayout {
  // The zone the time is shown in: a fixed offset east of UTC, or the machine's own zone (as
  // LocalTime gives it, daylight saving included) when empty.
  std::optional<std::chrono::seconds> offset;
  // Between date and time: 'T', or ' ' as the client's database stores time stamps.
  char dateTimeSep = 'T';
  // UTC written "Z"; "+00:00" when false.
  bool utcAsZ = true;
};

// Date and time of day to the second, no fraction and no zone: "2025-03-07T14:05:09".
void AppendDateTime(std::string& out, WallTime t, const TimeLayout& layout = {});
// The same with the fraction, trailing zeros dropped, still no zone: "2025-03-07T14:05:09.5".
void AppendDateTimeNano(std::string& out, WallTime t, const TimeLayout& layout = {});
// "2025-03-07T14:05:09.123456789+08:00", "2025-03-07T06:05:09Z".
void AppendRFC3339Nano(std::string& out, WallTime t, const TimeLayout& layout = {});
std::string RFC3339Nano(WallTime t, const TimeLayout& layout = {});

}  // namespace base
