// A point in time as the link handshake's log lines print it.
#pragma once

#include <string>

#include "base/clock.h"

namespace vendral::connection {

// A point in time as log lines print it: local date and time to the nanosecond (trailing zeros
// dropped), zone offset and zone name, then the monotonic reading in seconds since the process
// started: "2026-12-14 17:36:20.5 +0800 CST m=+12.000000000".
std::string timeValueText(base::WallTime wall, base::TimePoint mono);

}  // namespace vendral::connection
