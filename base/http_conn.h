// A connection of base::HttpServer between its requests, as the readiness loop (http_front.cc)
// and the request handling (http_stream.cc) both hold it.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "base/http_server.h"

namespace base {

inline int Millis(time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); }

// A connection between requests: waiting on the readiness loop for its head, queued for a
// worker once the head has come, or served.
struct HttpServer::Waiting {
  socket_t fd = INVALID_SOCKET;
  std::string source;  // as the limits' `source` gave it
  bool counted = false;  // against its source's share
  size_t left = 0;     // requests it may still make
  std::string head;    // what came of the next request so far
  std::optional<std::chrono::steady_clock::time_point> head_deadline;
  bool owner = false;
  bool refused = false;  // answered (a refusal, or a reply that closes); what it still sends is drained
  size_t drained = 0;
  size_t drain_cap = 0;  // drained up to this, until `drain_until`
  std::chrono::steady_clock::time_point drain_until;
  int64_t unread = 0;  // the served request's body left unread: -1 of unknown length
  uint64_t reg = 0, timer = 0;
};

}  // namespace base
