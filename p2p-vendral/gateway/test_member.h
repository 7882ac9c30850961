// Test side of a mesh member: builds the raw IPv4/TCP packets a member's stack would send and
// reads what the gateway answers, so tests can check answers on the wire (addresses, flags,
// checksums) without a TUN device.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "p2p-vendral/gateway/packet.h"

namespace vendral::gateway::testing {

// The host on the gateway's LAN that the tests' members reach: a loopback address of its own.
inline const IPv4 kLAN{127, 0, 0, 2};

// Packets handed back by the gateway, in order, with a wait for one that matches.
class PacketLog {
 public:
  void Add(std::span<const uint8_t> p) {
    {
      base::MutexLock lk(mu_);
      pkts_.emplace_back(p.begin(), p.end());
    }
    cv_.notify_all();
  }
  // Removes and returns the first packet that satisfies `pred`, waiting up to `wait`.
  std::optional<std::vector<uint8_t>> Take(const std::function<bool(const std::vector<uint8_t>&)>& pred,
                                           std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    base::MutexLock lk(mu_);
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      for (auto it = pkts_.begin(); it != pkts_.end(); ++it) {
        if (pred(*it)) {
          auto v = std::move(*it);
          pkts_.erase(it);
          return v;
        }
      }
      if (!cv_.WaitUntil(mu_, deadline)) return std::nullopt;
    }
  }
  bool Any(const std::function<bool(const std::vector<uint8_t>&)>& pred) {
    base::MutexLock lk(mu_);
    for (auto& p : pkts_)
      if (pred(p)) return true;
    return false;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<std::vector<uint8_t>> pkts_;
};

inline constexpr uint8_t kFIN = 0x01, kSYN = 0x02, kRST = 0x04, kPSH = 0x08, kACK = 0x10;

struct TCPView {
  IPv4 src, dst;
  uint16_t sport, dport;
  uint32_t seq, ack;
  uint8_t flags;
  std::span<const uint8_t> payload;
};

inline std::optional<TCPView> ParseTCP(const std::vector<uint8_t>& p) {
  if (p.size() < 40 || p[0] >> 4 != 4 || p[9] != kProtoTCP) return std::nullopt;
  size_t ihl = size_t{p[0] & 0x0fu} * 4;
  size_t total = Be16(&p[2]);
  if (total > p.size() || total < ihl + 20) return std::nullopt;
  const uint8_t* t = &p[ihl];
  size_t off = static_cast<size_t>(t[12] >> 4) * 4;
  return TCPView{ReadIPv4(&p[12]), ReadIPv4(&p[16]), Be16(t), Be16(t + 2), Be32(t + 4), Be32(t + 8), t[13],
                 std::span<const uint8_t>(p).subspan(ihl + off, total - ihl - off)};
}

inline std::vector<uint8_t> BuildTCP(const IPv4& src, const IPv4& dst, uint16_t sport, uint16_t dport, uint32_t seq,
                                     uint32_t ack, uint8_t flags, std::span<const uint8_t> payload = {}) {
  bool syn = flags & kSYN;
  size_t hl = syn ? 24 : 20;
  std::vector<uint8_t> seg(hl + payload.size());
  PutBe16(&seg[0], sport);
  PutBe16(&seg[2], dport);
  PutBe32(&seg[4], seq);
  PutBe32(&seg[8], ack);
  seg[12] = static_cast<uint8_t>(hl / 4 << 4);
  seg[13] = flags;
  PutBe16(&seg[14], 65535);
  if (syn) {  // MSS option 1460
    seg[20] = 2;
    seg[21] = 4;
    PutBe16(&seg[22], 1460);
  }
  std::copy(payload.begin(), payload.end(), seg.begin() + static_cast<ptrdiff_t>(hl));
  PutBe16(&seg[16], TransportChecksum(src, dst, kProtoTCP, seg));
  return BuildIPPacket(src, dst, kProtoTCP, seg);
}

// One member-side TCP connection over a lossless in-memory path: enough of TCP to open,
// exchange data both ways, half-close and see the gateway's answers.
class MemberTCP {
 public:
  using Send = std::function<void(std::span<const uint8_t>)>;
  MemberTCP(Send send, PacketLog& in, IPv4 src, uint16_t sport, IPv4 dst, uint16_t dport)
      : send_(std::move(send)), in_(in), src_(src), dst_(dst), sport_(sport), dport_(dport) {}

  void SendSYN() { send_(BuildTCP(src_, dst_, sport_, dport_, iss_, 0, kSYN)); }
  // The gateway's next packet of this connection.
  std::optional<TCPView> Next(std::vector<uint8_t>& store, std::chrono::milliseconds wait = std::chrono::seconds(15)) {
    auto p = in_.Take(
        [&](const std::vector<uint8_t>& v) {
          auto t = ParseTCP(v);
          return t && t->dst == src_ && t->dport == sport_ && t->src == dst_ && t->sport == dport_;
        },
        wait);
    if (!p) return std::nullopt;
    store = std::move(*p);
    return ParseTCP(store);
  }
  // SYN, SYN-ACK, ACK. False when the gateway answered otherwise (last_flags tells how).
  bool Connect() {
    SendSYN();
    std::vector<uint8_t> st;
    auto t = Next(st);
    if (!t) return false;
    last_flags = t->flags;
    if ((t->flags & (kSYN | kACK)) != (kSYN | kACK) || t->ack != iss_ + 1) return false;
    rcv_nxt_ = t->seq + 1;
    snd_nxt_ = iss_ + 1;
    send_(BuildTCP(src_, dst_, sport_, dport_, snd_nxt_, rcv_nxt_, kACK));
    return true;
  }
  void Write(std::span<const uint8_t> data) {
    send_(BuildTCP(src_, dst_, sport_, dport_, snd_nxt_, rcv_nxt_, kACK | kPSH, data));
    snd_nxt_ += static_cast<uint32_t>(data.size());
  }
  void CloseWrite() {
    send_(BuildTCP(src_, dst_, sport_, dport_, snd_nxt_, rcv_nxt_, kACK | kFIN));
    snd_nxt_ += 1;
  }
  // Reads in-order data, acknowledging it, until `want` bytes arrived or the gateway's FIN
  // (then fin is set).
  std::vector<uint8_t> Read(size_t want) {
    std::vector<uint8_t> out, st;
    while (out.size() < want && !fin) {
      auto t = Next(st);
      if (!t) break;
      if (t->flags & kRST) {
        reset = true;
        break;
      }
      if (t->seq == rcv_nxt_) {
        out.insert(out.end(), t->payload.begin(), t->payload.end());
        rcv_nxt_ += static_cast<uint32_t>(t->payload.size());
        if (t->flags & kFIN) {
          rcv_nxt_ += 1;
          fin = true;
        }
      }
      if (!t->payload.empty() || (t->flags & kFIN))
        send_(BuildTCP(src_, dst_, sport_, dport_, snd_nxt_, rcv_nxt_, kACK));
    }
    return out;
  }

  uint8_t last_flags = 0;
  bool fin = false;
  bool reset = false;
  uint32_t iss_ = 1000;

 private:
  Send send_;
  PacketLog& in_;
  IPv4 src_, dst_;
  uint16_t sport_, dport_;
  uint32_t snd_nxt_ = 0, rcv_nxt_ = 0;
};

}  // namespace vendral::gateway::testing
