// Serving the streams a peer opens on a session without a thread of its own: one SerialTask on
// the shared pool, told by the multiplexer when a stream waits and by the session's context when
// the session ends. The connection manager's accept loop and the relay server's links use it.
#pragma once

#include <functional>

#include "p2p-vendral/connection/link/session.h"

namespace vendral::connection {

// Runs `accept` on the shared pool whenever streams may wait on `session` (at once, on each
// stream its multiplexer reports, and at the session's end); `accept` takes what waits and
// returns true while the session goes on. Once it has returned false, `ended` runs, once, on
// the same task, and both are let go. A session that has ended already is served all the same:
// its `ended` runs at once.
void ServeIncomingStreams(const SessionPtr& session, std::function<bool()> accept, std::function<void()> ended);

}  // namespace vendral::connection
