// The process's interrupt, terminate and quit signals as a cancellation: every daemon derives
// its context from SignalContext(), so one signal stops every node of the process, each
// through its own watch. Until StartSignalWatch runs (tests), the context never ends.
#pragma once

#include "base/context.h"
#include "base/error.h"

namespace vendral::v2adiza {

// Installs the handlers for SIGINT, SIGTERM and SIGQUIT and starts the task that turns a
// received signal into the cancellation of SignalContext(). Idempotent.
base::Status StartSignalWatch();
// Restores the default handlers and joins the task.
void StopSignalWatch();
// Ends at the first of the three signals; stays ended.
base::Context SignalContext();
// The number of the first signal received, 0 while none was.
int ReceivedSignal();
// Cancels SignalContext() as a received `signo` would (for tests and for the watch task).
void NotifySignal(int signo);

}  // namespace vendral::v2adiza
