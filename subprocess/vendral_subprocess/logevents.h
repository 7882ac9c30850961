// Serious events reported to the process that drives the daemon: one process-wide bounded
// queue, filled without ever blocking, drained by the server-sent-events streams of the
// control API. Each event reaches exactly one open stream; with none open they wait (the
// newest 256) for the next one.
#pragma once

#include <atomic>
#include <string>

#include "base/chan.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace vendral::subprocess {

struct LogEvent {
  std::string Level;
  std::string Detail;
};

inline constexpr size_t kLogEventQueueSize = 256;

// Adds an event; when the queue is full its oldest event makes room. Never blocks.
void EmitLogEvent(const std::string& level, const std::string& detail);

// The process-wide queue, created on first use.
base::Chan<LogEvent>& LogEventQueue();

// The "data: {json}\n\n" frame of one event.
std::string EncodeLogEvent(const LogEvent& ev);

// Streams that are open right now (a stream ends when its client goes away or `stopping` is set).
int OpenLogStreams();

// Answers one log stream request; the stream ends when the client leaves or `stopping` is set.
void HandleLogStream(const httplib::Request& req, httplib::Response& res, const std::atomic<bool>& stopping);

}  // namespace vendral::subprocess
