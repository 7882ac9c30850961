// One-line descriptions of sessions, streams and packets for log lines, and the rate limit of
// repeated fallback lines. Pure formatting: nothing here changes state or fails; odd input gives
// a marked summary instead.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/mutex.h"
#include "base/clock.h"
#include "p2p-vendral/connection/link/session.h"

namespace vendral::connection {

class StreamContext;

// The remote address of the session's connection; empty without a session or address.
std::string sessionRemoteAddr(const Session* s);
// "protocol=%s, session_id=%d, remote_addr=%s, avg_rtt=%v", or "session=nil".
std::string describeSession(const Session* s);
// "kind=%s, stream_id=%d, active=%v, <session>", or "stream=nil".
std::string describeStreamContext(const StreamContext* sc);

// "icmp", "tcp", "udp", "icmpv6" or the number.
std::string ipProtocolName(int proto);
std::string summarizeIPv4Packet(std::span<const uint8_t> p);
std::string summarizeIPv6Packet(std::span<const uint8_t> p);
// Summary of the IP packet in buf[offset, offset + length).
std::string summarizePacket(std::span<const uint8_t> buf, int64_t offset, int64_t length);

// One entry of a stream table as summarizeStreamCandidates lists it: the table key's stream id
// and the stream.
struct StreamCandidate {
  uint32_t streamID = 0;
  const StreamContext* stream = nullptr;
};
// "#%d{map_stream_id=%d, <stream>}" joined by "; ", "...+%d more" past `max`, "empty" for none.
std::string summarizeStreamCandidates(std::span<const StreamCandidate> table, int max);

// Rate limit of a repeated log line: per key the last fingerprint and when it was logged.
class FallbackLogTable {
 public:
  // True (and recorded) when the key is new, the fingerprint changed or `interval` passed since
  // the recorded time; true without recording when `interval` is zero or less.
  bool shouldLog(const std::string& key, const std::string& fingerprint, base::WallTime now,
                 std::chrono::nanoseconds interval);
  // Forgets every key longer than `peerID` that ends with it (the peer's rate-limit state).
  void forgetPeer(const std::string& peerID);

 private:
  struct Entry {
    std::string fingerprint;
    base::WallTime at;
  };
  base::Mutex mu_;
  std::unordered_map<std::string, Entry> entries_ GUARDED_BY(mu_);
};

inline bool shouldLogFallbackEvent(FallbackLogTable& table, const std::string& key, const std::string& fingerprint,
                                   base::WallTime now, std::chrono::nanoseconds interval) {
  return table.shouldLog(key, fingerprint, now, interval);
}

}  // namespace vendral::connection
