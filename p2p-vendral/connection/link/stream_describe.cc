/*
 * Turns sessions, streams and raw IP packets into short text for log lines, and limits how often a
 * repeated line is logged. The descriptions nest: a candidate list describes its streams, a stream
 * describes its session, and a null pointer at either level prints as nil instead of being read.
 * The packet summaries compare the length with what they are about to read, so short input gives a
 * marker text. Only FallbackLogTable keeps state, guarded by its own mutex.
 */
#include "p2p-vendral/connection/link/stream_describe.h"

#include <arpa/inet.h>

#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/text.h"
#include "p2p-vendral/connection/link/stream_context.h"

namespace vendral::connection {

namespace {

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

std::string KindName(StreamKind k) {
  switch (k) {
    case StreamKindControl:
      return "control";
    case StreamKindData:
      return "data";
    default:
      return fmt::format("unknown({})", k);
  }
}

// Network byte order, high byte first: the bytes 0x01 0xbb give 0x01bb, which is 443.
uint16_t BE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t BE32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

std::string sessionRemoteAddr(const Session* s) { return s ? s->RemoteAddr() : std::string(); }

std::string describeSession(const Session* s) {
  if (!s) return "session=nil";
  return fmt::format("protocol={}, session_id={}, remote_addr={}, avg_rtt={}", s->Protocol(), s->ID(),
                     sessionRemoteAddr(s), base::DurationText(s->GetAvgRTT()));
}

std::string describeStreamContext(const StreamContext* sc) {
  if (!sc) return "stream=nil";
  auto [active, session] = sc->Snapshot();
  return fmt::format("kind={}, stream_id={}, active={}, {}", KindName(sc->Kind()), sc->StreamID(), active,
                     describeSession(session.get()));
}

std::string ipProtocolName(int proto) {
  switch (proto) {
    case 1:
      return "icmp";
    case 6:
      return "tcp";
    case 17:
      return "udp";
    case 58:
      return "icmpv6";
    default:
      return std::to_string(proto);
  }
}

std::string summarizeIPv4Packet(std::span<const uint8_t> p) {
  const size_t n = p.size();
  if (n < 20) return fmt::format("ipv4(truncated,len={})", n);
  // The low four bits count 4-byte words, so 5 gives a 20-byte header and 15 gives 60. Everything
  // after the fixed fields is read relative to h, hence the check against both 20 and n.
  const size_t h = static_cast<size_t>(p[0] & 0x0f) * 4;
  if (h < 20 || h > n) return fmt::format("ipv4(invalid_ihl={},len={})", h, n);
  const int proto = p[9];
  std::vector<std::string> items{"ip=4", "proto=" + ipProtocolName(proto),
                                 fmt::format("src={}.{}.{}.{}", p[12], p[13], p[14], p[15]),
                                 fmt::format("dst={}.{}.{}.{}", p[16], p[17], p[18], p[19]), fmt::format("len={}", n)};
  // Needs a full 20-byte TCP header behind the IP header, as the flags are read at h + 13. A
  // shorter segment still gets the address line, without ports.
  if (proto == 6 && n >= h + 20) {
    items.push_back(fmt::format("src_port={}", BE16(&p[h])));
    items.push_back(fmt::format("dst_port={}", BE16(&p[h + 2])));
    items.push_back(fmt::format("seq={}", BE32(&p[h + 4])));
    items.push_back(fmt::format("ack={}", BE32(&p[h + 8])));
    items.push_back(fmt::format("flags=0x{:02x}", p[h + 13]));
  } else if (proto == 1 && n >= h + 2) {
    const int t = p[h];
    const char* name = t == 0 ? "echo_reply" : t == 3 ? "dest_unreachable" : t == 8 ? "echo_request"
                                              : t == 11 ? "time_exceeded" : "unknown";
    items.push_back(fmt::format("icmp_type={}({})", name, t));
    items.push_back(fmt::format("icmp_code={}", p[h + 1]));
  }
  return Join(items, ", ");
}

std::string summarizeIPv6Packet(std::span<const uint8_t> p) {
  const size_t n = p.size();
  if (n < 40) return fmt::format("ipv6(truncated,len={})", n);
  auto addr = [&](size_t at) {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &p[at], text, sizeof text);
    std::string s = text;
    // An IPv4-mapped address prints in dotted decimal.
    if (s.rfind("::ffff:", 0) == 0 && s.find('.') != std::string::npos) s = s.substr(7);
    return s;
  };
  std::vector<std::string> items{"ip=6", "proto=" + ipProtocolName(p[6]), "src=" + addr(8), "dst=" + addr(24),
                                 fmt::format("len={}", n)};
  // ICMPv6 is recognised only directly after the fixed 40-byte header. With an extension header in
  // between, proto shows that header's number and no ICMP fields follow.
  if (p[6] == 58 && n >= 42) {
    const int t = p[40];
    const char* name = t == 1 ? "dest_unreachable" : t == 3 ? "time_exceeded" : t == 128 ? "echo_request"
                                                  : t == 129 ? "echo_reply" : "unknown";
    items.push_back(fmt::format("icmp_type={}({})", name, t));
    items.push_back(fmt::format("icmp_code={}", p[41]));
  }
  return Join(items, ", ");
}

std::string summarizePacket(std::span<const uint8_t> buf, int64_t offset, int64_t length) {
  const auto size = static_cast<int64_t>(buf.size());
  if (length <= 0 || offset < 0 || offset >= size || size < offset + length)
    return fmt::format("invalid(offset={},length={},buf_len={})", offset, length, size);
  auto p = buf.subspan(static_cast<size_t>(offset), static_cast<size_t>(length));
  // The version is the high half of the first byte: 0x45 gives 4, 0x60 gives 6. The check above
  // has ruled out an empty range, so p[0] exists.
  switch (p[0] >> 4) {
    case 4:
      return summarizeIPv4Packet(p);
    case 6:
      return summarizeIPv6Packet(p);
    default:
      return fmt::format("non_ip(version={},len={},first_byte=0x{:02x})", p[0] >> 4, length, p[0]);
  }
}

std::string summarizeStreamCandidates(std::span<const StreamCandidate> table, int max) {
  if (table.empty()) return "empty";
  // At least one entry is listed even for a zero or negative max. With 5 entries and max 3, the
  // text holds #0 to #2 and then "...+2 more".
  size_t limit = max < 1 ? 1 : static_cast<size_t>(max);
  if (limit > table.size()) limit = table.size();
  std::vector<std::string> items;
  for (size_t i = 0; i < limit; i++)
    items.push_back(fmt::format("#{}{{map_stream_id={}, {}}}", i, table[i].streamID,
                                describeStreamContext(table[i].stream)));
  if (table.size() > limit) items.push_back(fmt::format("...+{} more", table.size() - limit));
  return Join(items, "; ");
}

bool FallbackLogTable::shouldLog(const std::string& key, const std::string& fingerprint, base::WallTime now,
                                 std::chrono::nanoseconds interval) {
  if (interval <= std::chrono::nanoseconds::zero()) return true;
  base::MutexLock lk(mu_);
  auto it = entries_.find(key);
  // A suppressed call leaves the recorded time alone, so a steady repeat still gets through once
  // per interval: with 60 s, logged at 0, suppressed at 30, logged again at 60. One fingerprint is
  // kept per key, so alternating texts are logged each time.
  if (it != entries_.end() && it->second.fingerprint == fingerprint && now - it->second.at < interval) return false;
  entries_[key] = Entry{fingerprint, now};
  return true;
}

void FallbackLogTable::forgetPeer(const std::string& peerID) {
  base::MutexLock lk(mu_);
  // Keys are expected to be a prefix followed by the peer id, as in "direct-candidates:" + peerID.
  // A key equal to the bare id stays.
  std::erase_if(entries_, [&](const auto& kv) { return kv.first.size() > peerID.size() && kv.first.ends_with(peerID); });
}

}  // namespace vendral::connection
