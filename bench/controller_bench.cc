// The controller's outbound packet path: a batch of packets as the TUN read leaves them (at
// offset 17 of pool buffers) through destination lookup, grouping per peer and framing into
// one write per group on a Unix socket pair. Goal: at least 1 million packets per second of
// 64 bytes on one core, with no allocation per packet. Also the inbound callback with and
// without the check that a packet's source routes to the peer that sent it.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "p2p-vendral/core/packet_path.h"
#include "bench/alloc_count.h"


namespace {

using namespace vendral;

// Frames each packet behind a 2-byte big-endian length and writes a group with one write.
class FramingConnMgr : public types::ConnectionManager {
 public:
  // Reserving 1 MiB up front keeps SendBatch from growing the buffer while allocations are
  // counted: a group of 64 packets of 64 bytes needs only 64 × 66 = 4,224 bytes.
  explicit FramingConnMgr(int fd) : fd_(fd) { frame_.reserve(1 << 20); }
  base::Status SendBatch(const std::string&, std::span<const std::span<const uint8_t>> bufs,
                         std::span<const size_t> offsets, std::span<const size_t> lengths) override {
    frame_.clear();
    for (size_t i = 0; i < bufs.size(); ++i) {
      // High byte first, so a length of 64 goes out as 0x00 0x40. Two bytes can carry at most
      // 65,535, so a packet's length must not exceed that.
      frame_.push_back(static_cast<uint8_t>(lengths[i] >> 8));
      frame_.push_back(static_cast<uint8_t>(lengths[i]));
      frame_.insert(frame_.end(), bufs[i].begin() + static_cast<long>(offsets[i]),
                    bufs[i].begin() + static_cast<long>(offsets[i] + lengths[i]));
    }
    size_t off = 0;
    // A stream socket may take only part of the buffer, so the loop resumes at `off` until the
    // whole group is out. An empty group writes nothing and succeeds.
    while (off < frame_.size()) {
      auto n = ::write(fd_, frame_.data() + off, frame_.size() - off);
      if (n <= 0) return base::Fail("write failed");
      off += static_cast<size_t>(n);
    }
    return base::Ok();
  }
  // Wraps the one packet in arrays of one element so it gets the same framing as a batch. The
  // arrays live on the stack, which is enough because SendBatch is done with them when it returns.
  base::Status SendZeroCopy(const std::string& p, std::span<const uint8_t> b, size_t o, size_t l) override {
    const std::span<const uint8_t> bs[] = {b};
    const size_t os[] = {o}, ls[] = {l};
    return SendBatch(p, bs, os, ls);
  }
  void AddExternalAddress(const std::string&, const std::string&) override {}
  void AddLocalRelayAddress(const std::string&) override {}
  void Close() override {}
  base::Status ConnectToRelayContext(const base::Context*, const std::string&) override { return base::Ok(); }
  base::Status Connect(const std::string&, const config::PeerConfig&) override { return base::Ok(); }
  base::Status Disconnect(const std::string&) override { return base::Ok(); }
  base::Status ForceMigrateAll() override { return base::Ok(); }
  std::vector<std::string> GetListenAddresses() override { return {}; }
  base::Result<types::PeerConnectionStatus> GetPeerStatus(const std::string&) override { return types::PeerConnectionStatus{}; }
  std::vector<std::string> GetRelayAddresses() override { return {}; }
  bool IsConnected(const std::string&) override { return true; }
  bool IsMigrating() override { return false; }
  bool IsPeerMigrating(const std::string&) override { return false; }
  bool IsRelayOnly(const std::string&) override { return false; }
  base::WallTime LastMigrationStart() override { return {}; }
  std::vector<std::string> ListConnections() override { return {}; }
  base::Status Listen(const std::string&, const std::string&) override { return base::Ok(); }
  std::string ListenerAddress(const std::string&) override { return {}; }
  base::Status ListenWithOptions(const std::string&, const std::string&, types::ListenOptions) override {
    return base::Ok();
  }
  base::Status MigrateAll() override { return base::Ok(); }
  base::Status MigratePeer(const std::string&) override { return base::Ok(); }
  base::Result<base::Duration> Ping(const std::string&, base::Duration) override { return base::Duration{}; }
  void PingStreams() override {}
  void PromoteDirectSessions() override {}
  void SetAddressFilterFunc(std::function<bool(const std::string&)>) override {}
  void SetConfigManager(std::shared_ptr<config::ConfigManager>) override {}
  void SetEventBus(std::shared_ptr<types::EventBus>) override {}
  void SetLocalNodeID(const std::string&) override {}
  void SetProvider(std::shared_ptr<types::ProviderService>) override {}
  base::Status StartHolePunch(const std::string&) override { return base::Ok(); }
  base::Status StopAllListeners() override { return base::Ok(); }
  base::Status StopListen(const std::string&) override { return base::Ok(); }
  base::Status UpdateRelayConnections(const std::vector<std::string>&) override { return base::Ok(); }

 private:
  // Borrowed, not owned: the class never closes it, so the benchmark that opened the socket does.
  int fd_;
  // Reused from call to call, since clear() keeps the capacity. Two SendBatch calls on one object
  // must therefore not overlap.
  std::vector<uint8_t> frame_;
};

// Each iteration fills `batch` pool buffers and hands them to routeBatch in one call, with
// FramingConnMgr writing into one end of a socket pair and a thread emptying the other.
void BM_OutboundBatch(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  const int runLen = static_cast<int>(state.range(1));  // consecutive packets per peer
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  int sz = 4 << 20;
  ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
  std::atomic<bool> stop{false};
  // Without a reader the socket buffer would fill and the blocking write in SendBatch would stall
  // the benchmark. The thread discards what it reads and ends once read returns 0 at end of
  // stream.
  std::thread drain([&] {
    std::vector<uint8_t> buf(1 << 20);
    while (::read(sv[1], buf.data(), buf.size()) > 0) {
    }
  });

  auto router = routing::Router::NewRouter();
  (void)router->AddRoute(*base::IPPrefix::Parse("10.8.1.0/24"), "peerA-node-id-of-typical-length-0123456789");
  (void)router->AddRoute(*base::IPPrefix::Parse("10.8.2.0/24"), "peerB-node-id-of-typical-length-0123456789");
  auto pool = buffer::WaitPool::NewWaitPool(4096);
  // The path gets only a pointer to this, so it is declared before `path` and is destroyed after
  // it.
  core::ReconnectBackoff backoff;
  core::PacketPathDeps d;
  d.router = router;
  d.connMgr = std::make_shared<FramingConnMgr>(sv[0]);
  d.pool = pool;
  d.backoff = &backoff;
  d.log = logger::NewLogger("controller");
  core::PacketPath path(std::move(d));

  std::vector<types::PacketBuffer> slots(static_cast<size_t>(batch));
  // Sizes count the packet alone, without the offset that precedes it in the buffer.
  std::vector<size_t> sizes(static_cast<size_t>(batch), 64);
  // 0x45 is IPv4 with a 20-byte header. Besides this, only the protocol (17, UDP) and the
  // addresses are filled in; the rest stays zero.
  uint8_t pkt[64] = {0x45};
  pkt[9] = 17;
  // Read after the setup, so building the router, pool and path is not charged to the packets.
  const uint64_t allocsBefore = g_allocs.load();
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) {
      auto b = pool->Get();
      slots[static_cast<size_t>(i)] = *b;
      pkt[16] = 10, pkt[17] = 8, pkt[18] = static_cast<uint8_t>(1 + (i / runLen) % 2), pkt[19] = 5;
      std::memcpy(b->data + core::kOutboundOffset, pkt, sizeof pkt);
    }
    path.routeBatch(slots, sizes, batch);
  }
  state.counters["allocs_per_packet"] =
      static_cast<double>(g_allocs.load() - allocsBefore) / static_cast<double>(state.iterations() * batch);
  state.SetItemsProcessed(state.iterations() * batch);
  ::shutdown(sv[0], SHUT_WR);
  // The shutdown above has to come first: it ends the thread's read loop, and without it this join
  // would wait forever. The descriptors are closed only afterwards, when nobody reads from them.
  drain.join();
  stop = true;
  ::close(sv[0]);
  ::close(sv[1]);
}
// In order: one peer for the whole batch, four runs of 8 over two peers, a change of peer at every
// packet, and one peer with a batch of 64.
BENCHMARK(BM_OutboundBatch)->Args({32, 32})->Args({32, 8})->Args({32, 1})->Args({64, 64});

// Inbound packets of 64 bytes handed to the callback as the stream reader does, queued for the
// adapter's writer; the queue is emptied back into the pool every 256 packets. Argument 1: the
// callback that checks the source against the sending peer's routes.
void BM_Inbound(benchmark::State& state) {
  const bool checked = state.range(0) != 0;
  auto router = routing::Router::NewRouter();
  const std::string peer = "peerA-node-id-of-typical-length-0123456789";
  (void)router->AddRoute(*base::IPPrefix::Parse("10.8.1.0/24"), peer);
  (void)router->AddRoute(*base::IPPrefix::Parse("10.8.2.0/24"), "peerB-node-id-of-typical-length-0123456789");
  auto pool = buffer::WaitPool::NewWaitPool(4096);
  core::ReconnectBackoff backoff;
  core::PacketPathDeps d;
  d.router = router;
  // There is no socket here: a write to descriptor -1 fails, so any attempt to send would come
  // back as an error.
  d.connMgr = std::make_shared<FramingConnMgr>(-1);
  d.pool = pool;
  d.backoff = &backoff;
  d.log = logger::NewLogger("controller");
  core::PacketPath path(std::move(d));
  path.setContext(base::Background());
  uint8_t pkt[64] = {0x45};
  pkt[9] = 17;
  pkt[12] = 10, pkt[13] = 8, pkt[14] = 1, pkt[15] = 9;
  pkt[16] = 10, pkt[17] = 77, pkt[18] = 0, pkt[19] = 1;
  int queued = 0;
  uint64_t refused = 0;
  const uint64_t allocsBefore = g_allocs.load();
  for (auto _ : state) {
    auto b = pool->Get();
    std::memcpy(b->data + core::kInboundOffset, pkt, sizeof pkt);
    // Unlike `sizes` in the outbound run, this length counts from the start of the buffer and
    // includes the offset.
    b->len = core::kInboundOffset + sizeof pkt;
    const bool took = checked ? path.handleInboundFromPeer(peer, *b) : path.handleInboundPacketZeroCopy(*b);
    // A refused packet was not queued, so draining would not return it; it goes back to the pool
    // here.
    if (!took) {
      ++refused;
      pool->Put(*b);
    }
    // Refused packets count too, so the queue never holds more than 256 from this loop.
    if (++queued == 256) {
      path.drainWriteQueue();
      queued = 0;
    }
  }
  // Empties the remainder: after 1,000 iterations the loop has drained three times, at 768
  // packets, and up to 232 are still queued.
  path.drainWriteQueue();
  state.counters["allocs_per_packet"] =
      static_cast<double>(g_allocs.load() - allocsBefore) / static_cast<double>(state.iterations());
  // Shows whether the timed path was the accepting one; a count above zero means some iterations
  // measured a refusal instead.
  state.counters["refused"] = static_cast<double>(refused);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Inbound)->Arg(0)->Arg(1);

}  // namespace
