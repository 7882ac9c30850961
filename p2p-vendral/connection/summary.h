// Log-line texts of the connection manager that the stream layer's summaries do not cover: a
// batch of packets and a point in time as the system prints it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/clock.h"
#include "base/context.h"

namespace vendral::connection {

// A point in time as log lines print it: local date and time to the nanosecond (trailing zeros
// dropped), zone offset and zone name, then the monotonic reading in seconds since the process
// started: "2026-12-14 17:36:20.5 +0800 CST m=+12.000000000".
std::string timeValueText(base::WallTime wall, base::TimePoint mono);

}  // namespace vendral::connection
