// One UDP socket shared by STUN, the KCP listener side and every outbound KCP session.
//
// Each consumer reads its own VirtualConn; one receive task routes every datagram by its
// first bytes and its sender:
//   1. bytes 4..7 hold the STUN magic cookie (n >= 20)     -> the STUN handler
//   2. a client endpoint of the sender whose conversation matches -> that endpoint
//   3. a parity shard (no conversation in it)               -> every client endpoint of the
//                                                              sender and the listener side
//   4. a conversation this socket dialled to the sender and closed -> dropped
//   5. otherwise                                            -> the listener side, or dropped
// Sending bypasses the routing and goes straight out of the one socket.
//
// A socket bound to every address of a host learns, for each datagram, the address of ours it
// was sent to (LocalIP), and answers can leave from that address: left to the kernel, an answer
// leaves from the address of the route back, and a peer that reached the host at another of
// its addresses takes it for a stranger's and drops it.
//
// Client endpoints are keyed by remote address and conversation id, so a second dial to the
// same address does not end the first session.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/net.h"
#include "base/sync.h"
#include "p2p-vendral/pkg/xmap/xmap.h"
#include "p2p-vendral/transport/kcp/pool.h"
#include "p2p-vendral/types/types.h"

namespace vendral::transport::kcp {

inline constexpr size_t kMuxBufferSize = 2048;
// An endpoint's queue starts at 256 datagrams and grows to 4096 while its reader falls
// behind: one window of a peer (1024 segments, plus parity) arrives as a burst, and a queue
// shorter than that dropped whole bursts whenever the reader was scheduled late.
inline constexpr size_t kEndpointQueueInitial = 256;
inline constexpr size_t kEndpointQueue = 4096;
inline constexpr int kSocketBuffer = 4 * 1024 * 1024;
inline constexpr uint32_t kStunMagicCookie = 0x2112A442;
// Closed outbound conversations remembered, per remote address and in all (routing rule 4).
inline constexpr size_t kClosedConversationsPerAddress = 8;
inline constexpr size_t kClosedConversations = 1024;

// Runs on the receive task; the bytes are valid during the call only.
using STUNHandler = types::SharedDatagramSocket::STUNHandler;

// The address of ours a datagram was sent to, on a socket bound to every address; none
// (family 0) on a socket bound to one, where it cannot differ.
struct LocalIP {
  int family = 0;  // AF_INET, AF_INET6 (an IPv4 address on a dual-stack socket: mapped), 0: none
  // The interface it arrived on, for a link-local IPv6 address (which names no interface
  // itself); 0 otherwise, so the route back picks the interface as it does for any answer.
  uint32_t ifindex = 0;
  uint8_t addr[16] = {};  // 4 bytes for AF_INET
  bool Has() const { return family != 0; }
  bool operator==(const LocalIP&) const = default;
};

// One datagram of a batched send.
struct OutDatagram {
  const uint8_t* data = nullptr;
  size_t len = 0;
  const base::SockAddr* to = nullptr;
  // Leaves from this address of ours when set (and it has one): the one the peer reached.
  const LocalIP* from = nullptr;
};

// The conversation id a datagram names, by the rules of the routing (no value: none).
struct ConvID {
  bool has = false;
  uint32_t conv = 0;
};
ConvID ExtractConv(std::span<const uint8_t> d);
bool IsParityShard(std::span<const uint8_t> d);
// The address as routing keys print it: "1.2.3.4:5" or "[::1]:5" (IPv4-mapped as IPv4).
void AddrKey(const base::SockAddr& a, std::string& out);

// AddrKey remembering the last address: a reader sees long runs of datagrams from one
// sender, and printing the address for each of them was a good part of the per-datagram cost.
class AddrKeyCache {
 public:
  const std::string& Key(const base::SockAddr& a) {
    if (!valid_ || !(a == last_)) {
      AddrKey(a, key_);
      last_ = a;
      valid_ = true;
    }
    return key_;
  }

 private:
  base::SockAddr last_;
  std::string key_;
  bool valid_ = false;
};

class VirtualConn;

// What an endpoint asks of the socket it belongs to; MuxConn implements it.
class EndpointSocket {
 public:
  virtual base::Result<size_t> WriteTo(std::span<const uint8_t> buf, const base::SockAddr& to) = 0;
  virtual base::Result<size_t> WriteBatch(std::span<const OutDatagram> msgs) = 0;
  virtual std::string LocalAddr() const = 0;
  virtual bool IsClosed() const = 0;
  // Forgets the route of a client endpoint that closed, unless a newer endpoint took it over.
  virtual void RemoveClient(const VirtualConn* vc) = 0;

 protected:
  ~EndpointSocket() = default;
};

// The side of an endpoint that its socket drives; readers use VirtualConn's own calls.
class EndpointInbox {
 public:
  // Queues a datagram without waiting (growing the queue up to its limit); false when full or
  // closed (the buffer stays the caller's).
  virtual bool TryPush(uint8_t* data, size_t n, const base::SockAddr& from, const LocalIP& local) = 0;
  // Marks closed and returns every queued buffer; false when it was closed already.
  virtual bool CloseLocal() = 0;
  // Wakes a reader waiting for a datagram (the socket closed).
  virtual void Wake() = 0;

 protected:
  ~EndpointInbox() = default;
};

class VirtualConn : public base::PacketConn, public EndpointInbox {
 public:
  // The buffers of queued datagrams come from `pool` and go back to it.
  VirtualConn(std::weak_ptr<EndpointSocket> socket, std::shared_ptr<BlockPool> pool, bool is_client,
              base::SockAddr remote, uint32_t conv);
  ~VirtualConn() override;

  base::Result<size_t> ReadFrom(std::span<uint8_t> buf, base::SockAddr* from) override;
  // ReadFrom telling also the address of ours the datagram was sent to.
  base::Result<size_t> ReadFrom(std::span<uint8_t> buf, base::SockAddr* from, LocalIP* local);
  // A datagram taken from the queue as it lies in its pooled buffer.
  struct Datagram {
    uint8_t* data;
    size_t n;
    base::SockAddr addr;
    LocalIP local;
  };
  // Moves up to `max` queued datagrams to the end of `out` under one lock, without copying
  // them; the buffers belong to the caller until Release. Nothing once the endpoint is closed.
  void TakeQueued(std::vector<Datagram>& out, size_t max);
  // Gives the buffers of taken datagrams back to the pool and empties `out`.
  void Release(std::vector<Datagram>& out);
  // For a reader that holds no thread: `fn` runs (on the receive task; it must not block) when a
  // datagram is queued while no drain is under way, at once when some are queued already. The
  // drain then takes datagrams with TakeQueuedOrIdle until that finds none, which ends it. Set
  // once.
  void SetOnQueued(std::function<void()> fn);
  // TakeQueued for a drain: false, and the drain over, when nothing was queued.
  bool TakeQueuedOrIdle(std::vector<Datagram>& out, size_t max);
  base::Result<size_t> WriteTo(std::span<const uint8_t> buf, const base::SockAddr& to) override;
  // Sends a batch in order; stops at the first socket error and returns it.
  base::Result<size_t> WriteBatch(std::span<const OutDatagram> msgs);
  base::Status Close() override;
  std::string LocalAddr() const override;
  base::Status SetReadDeadline(base::TimePoint t) override;
  base::Status SetWriteDeadline(base::TimePoint t) override;
  base::Status SetDeadline(base::TimePoint t);

  bool IsClient() const { return is_client_; }
  const base::SockAddr& Remote() const { return remote_; }
  uint32_t Conv() const { return conv_; }
  bool Closed() const { return closed_.load(); }
  size_t Queued() const;
  // Datagrams dropped because the queue was full.
  uint64_t Dropped() const { return dropped_.load(); }

 private:
  bool TryPush(uint8_t* data, size_t n, const base::SockAddr& from, const LocalIP& local) override;
  bool CloseLocal() override;
  void Wake() override;
  // Moves up to `max` queued datagrams to `out`; how many.
  size_t TakeLocked(std::vector<Datagram>& out, size_t max) REQUIRES(mu_);

  const std::weak_ptr<EndpointSocket> socket_;
  const std::shared_ptr<BlockPool> pool_;
  const bool is_client_;
  const base::SockAddr remote_;
  const uint32_t conv_;
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<int64_t> read_deadline_{0};
  std::atomic<int64_t> write_deadline_{0};
  mutable base::Mutex mu_;  // a leaf
  base::CondVar cv_;
  std::vector<Datagram> ring_ GUARDED_BY(mu_);  // grows, never shrinks
  size_t head_ GUARDED_BY(mu_) = 0;
  size_t count_ GUARDED_BY(mu_) = 0;
  std::function<void()> on_queued_;  // set once (under mu_), then called without it
  bool draining_ GUARDED_BY(mu_) = false;
};

class MuxConn final : public types::SharedDatagramSocket,
                      public EndpointSocket,
                      public std::enable_shared_from_this<MuxConn> {
 public:
  // Opens a datagram socket ("udp", "udp4" or "udp6") on the address, with 4 MiB buffers.
  static base::Result<std::shared_ptr<MuxConn>> New(std::string_view network, std::string_view address);
  static std::shared_ptr<MuxConn> NewWithConn(std::shared_ptr<base::UDPConn> conn);
  ~MuxConn();
  MuxConn(const MuxConn&) = delete;
  MuxConn& operator=(const MuxConn&) = delete;

  void SetSTUNHandler(STUNHandler h) override;
  std::shared_ptr<VirtualConn> NewListenerConn();
  std::shared_ptr<VirtualConn> ListenerConn() const { return listener_.load(); }
  std::shared_ptr<VirtualConn> NewClientConn(const base::SockAddr& remote, uint32_t conv);
  // The client endpoint for (remote, conv), if any.
  std::shared_ptr<VirtualConn> ClientConn(const base::SockAddr& remote, uint32_t conv) const;

  base::Result<size_t> WriteTo(std::span<const uint8_t> buf, const base::SockAddr& to) override;
  base::Result<size_t> WriteBatch(std::span<const OutDatagram> msgs) override;
  std::string LocalAddr() const override { return local_; }
  uint16_t LocalPort() const;
  base::Status Close();
  bool IsClosed() const override { return die_.load(); }

  BlockPool& Pool() { return *pool_; }
  // Datagrams skipped because they did not fit the receive buffer.
  uint64_t Oversized() const { return oversized_.load(); }

 private:
  // What this socket dialled to one remote address.
  struct Routes {
    std::vector<std::shared_ptr<VirtualConn>> live;  // newest first
    // Conversations whose endpoints closed, newest first: the peer may still send in them (it
    // hears of no close, and sends its reply again while the acknowledgement is missing), and
    // its first push would look to the listener like the peer starting over.
    std::vector<uint32_t> closed;
  };
  explicit MuxConn(std::shared_ptr<base::UDPConn> conn);
  void Start();
  void ReceiveLoop();
  void Route(uint8_t* buf, size_t n, const base::SockAddr& from, const LocalIP& local);
  void RemoveClient(const VirtualConn* vc) override;
  // Takes a closed conversation out of its address's routes, once it is the oldest remembered.
  void ForgetClosed(const std::string& key, uint32_t conv) REQUIRES(routes_mu_);
  static EndpointInbox& Inbox(VirtualConn& vc) { return vc; }
  const sockaddr* Dest(const base::SockAddr& to, sockaddr_in6& mapped, socklen_t& len) const;

  std::shared_ptr<base::UDPConn> conn_;
  std::string local_;
  int family_ = AF_INET;
  bool any_addr_ = false;  // bound to every address: datagrams tell where they arrived
  std::shared_ptr<BlockPool> pool_ = std::make_shared<BlockPool>(kMuxBufferSize);
  std::atomic<std::shared_ptr<VirtualConn>> listener_;
  base::Mutex listener_mu_;  // serialises the making of listener_ (read without it)
  xmap::Map<std::shared_ptr<const Routes>> client_conns_;
  // Serialises changes of client_conns_, which readers load without it (so not marked as
  // guarded). A leaf: endpoints are closed after it is let go.
  base::Mutex routes_mu_;
  // The closed conversations of every address in the order they closed, to forget the oldest.
  std::deque<std::pair<std::string, uint32_t>> closed_order_ GUARDED_BY(routes_mu_);
  std::atomic<std::shared_ptr<const STUNHandler>> stun_handler_;
  std::atomic<bool> die_{false};
  std::atomic<bool> gso_{true};  // segmented sends work here (cleared at the first refusal)
  std::atomic<uint64_t> oversized_{0};
  base::TaskGroup tasks_;
};

}  // namespace vendral::transport::kcp
