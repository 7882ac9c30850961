// The monitor thread: owns its own X connection, watches the XdndSelection owner, the map of
// drag images and the raw button-1 releases and Esc presses of the whole display, and calls
// the host's callbacks on the transitions of the dragging flag.
#pragma once

#include "untitled/state.h"

namespace untitled {

// Starts the monitor thread (detached; the library is never unloaded). Logs and leaves the
// process without monitoring when the thread cannot be made.
void SpawnMonitorThread(State& s);

// Tells a started monitor to remove its inputs and end, and waits (at most 2 s, and not when
// called from the monitor itself) until it has, so no callback runs after this returns.
void StopMonitor(State& s);

}  // namespace untitled
