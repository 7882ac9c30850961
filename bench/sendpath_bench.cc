// Packets per second through the connection manager's send path to a peer over loopback TCP:
// one SendZeroCopy per packet against SendBatch of 32 (one write for all frames). Goal: the
// batch at least 5x the single rate. Heap allocations are counted over the whole process
// (the receiving node included) and reported per packet.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "p2p-vendral/connection/manager.h"
#include "bench/alloc_count.h"
#include "tests/support/node_identity.h"

namespace {

using namespace vendral;

struct BenchNode : testsupport::NodeIdentity {
  std::atomic<uint64_t> received{0};
  std::shared_ptr<buffer::WaitPool> pool = buffer::WaitPool::NewWaitPool(4096);
  connection::ManagerPtr m;

  BenchNode() : NodeIdentity(/*natTraversal=*/false) {
    // The receiver consumes each packet and hands its buffer back, as the adapter writer does.
    m = connection::Manager::NewManager(nullptr, auth, pool, [this](const std::string&, types::PacketBuffer b) {
      received.fetch_add(1, std::memory_order_relaxed);
      pool->Put(b);
      return true;
    });
    m->SetLocalNodeID(id);
    m->SetConfigManager(cfg);
  }
  ~BenchNode() { m->Close(); }
};

struct Pair {
  BenchNode a, b;
  Pair() {
    a.Trust(b);
    b.Trust(a);
    (void)a.m->ListenWithOptions("tcp", "127.0.0.1:0", {});
    config::PeerConfig p;
    p.ID = a.id;
    p.Addresses = {"tcp://" + a.m->ListenerAddress("tcp")};
    if (auto st = b.m->Connect(a.id, p); !st) std::abort();
  }
  // Waits until the receiver has taken every packet sent, so that the timing covers delivery.
  void Drain(uint64_t want) {
    while (a.received.load(std::memory_order_relaxed) < want) std::this_thread::yield();
  }
};

constexpr size_t kPacketSize = 1400;

// A sender faster than the peer fills the peer's queue (512 KiB), after which the send path drops
// for that peer instead of waiting; here the send is tried again, so that every packet counts and
// the timing covers delivery. `full` counts the refusals.
template <class Send>
void SendAll(benchmark::State& state, uint64_t& full, const Send& send) {
  for (;;) {
    auto st = send();
    if (st) return;
    if (!st.error().Is(connection::ErrDataQueueFull)) {
      state.SkipWithError("send failed");
      return;
    }
    ++full;
    std::this_thread::yield();
  }
}

void BM_SendZeroCopy(benchmark::State& state) {
  Pair p;
  std::vector<uint8_t> pkt(kPacketSize, 0x45);
  uint64_t sent = 0, full = 0;
  const uint64_t allocs0 = g_allocs.load();
  for (auto _ : state) {
    SendAll(state, full, [&] { return p.b.m->SendZeroCopy(p.a.id, pkt, 0, pkt.size()); });
    ++sent;
  }
  p.Drain(sent);
  state.SetItemsProcessed(static_cast<int64_t>(sent));
  state.SetBytesProcessed(static_cast<int64_t>(sent * kPacketSize));
  state.counters["allocs_per_packet"] = static_cast<double>(g_allocs.load() - allocs0) / static_cast<double>(sent);
  state.counters["queue_full"] = static_cast<double>(full);
}
BENCHMARK(BM_SendZeroCopy)->UseRealTime();

void BM_SendBatch32(benchmark::State& state) {
  Pair p;
  constexpr size_t kBatch = 32;
  std::vector<std::vector<uint8_t>> pkts(kBatch, std::vector<uint8_t>(kPacketSize, 0x45));
  std::vector<std::span<const uint8_t>> bufs(pkts.begin(), pkts.end());
  std::vector<size_t> offs(kBatch, 0), lens(kBatch, kPacketSize);
  uint64_t sent = 0, full = 0;
  const uint64_t allocs0 = g_allocs.load();
  for (auto _ : state) {
    SendAll(state, full, [&] { return p.b.m->SendBatch(p.a.id, bufs, offs, lens); });
    sent += kBatch;
  }
  p.Drain(sent);
  state.SetItemsProcessed(static_cast<int64_t>(sent));
  state.SetBytesProcessed(static_cast<int64_t>(sent * kPacketSize));
  state.counters["allocs_per_packet"] = static_cast<double>(g_allocs.load() - allocs0) / static_cast<double>(sent);
  state.counters["queue_full"] = static_cast<double>(full);
}
BENCHMARK(BM_SendBatch32)->UseRealTime();

}  // namespace
