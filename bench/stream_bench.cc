// Data frames through the stream framing over a Unix socket pair, with a live reader on the
// other end that hands every packet back to the packet pool.
//
// Goals: no heap allocation per packet on the write or the read path (allocs_per_pkt stays at
// 0 after warm-up), and one system call per frame or per batch (writes_per_call is 1).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "base/net.h"
#include "p2p-vendral/connection/link/stream_context.h"
#include "bench/alloc_count.h"


namespace {

using namespace vendral;
using connection::StreamContext;

// Counts the writes that reach the socket.
class CountingConn : public base::Conn {
 public:
  explicit CountingConn(base::ConnPtr inner) : inner_(std::move(inner)) {}
  base::Result<size_t> Read(std::span<uint8_t> b) override { return inner_->Read(b); }
  base::Result<size_t> Write(std::span<const uint8_t> b) override {
    // The call is counted before its outcome is known, so a write that fails counts as well.
    writes.fetch_add(1, std::memory_order_relaxed);
    return inner_->Write(b);
  }
  base::Status Close() override { return inner_->Close(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  std::string Network() const override { return inner_->Network(); }
  base::Status SetReadDeadline(base::TimePoint t) override { return inner_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::TimePoint t) override { return inner_->SetWriteDeadline(t); }
  // Runs from construction on and is not reset; the benchmarks subtract the value they took after
  // warm-up.
  std::atomic<uint64_t> writes{0};

 private:
  base::ConnPtr inner_;
};

// One sending and one receiving StreamContext joined by a socket pair. Only the sending side's
// connection is wrapped, so whatever the receiver writes stays out of `writes`.
struct Link {
  std::shared_ptr<buffer::WaitPool> pool = buffer::WaitPool::NewWaitPool(4096);
  std::shared_ptr<CountingConn> txConn;
  std::shared_ptr<StreamContext> tx, rx;
  // Packets handed to the receive callback since construction, the warm-up included.
  std::atomic<uint64_t> received{0};

  Link() {
    auto sp = base::SocketPair();
    if (!sp) std::abort();
    (void)sp->first->SetBuffers(4 << 20, 4 << 20);
    (void)sp->second->SetBuffers(4 << 20, 4 << 20);
    txConn = std::make_shared<CountingConn>(sp->first);
    // The sender gets no packet callback and its tasks are not started: the benchmarks only write
    // through it, from their own thread.
    tx = StreamContext::New(base::Background(), txConn, nullptr, "peer-b", connection::StreamKindData, nullptr,
                            {nullptr, pool, nullptr});
    rx = StreamContext::New(
        base::Background(), sp->second, nullptr, "peer-a", connection::StreamKindData,
        [this](const std::string&, types::PacketBuffer b) {
          received.fetch_add(1, std::memory_order_relaxed);
          // A buffer kept here could not be used again, and the read path would need another one
          // for every packet.
          pool->Put(b);
          return true;
        },
        {nullptr, pool, nullptr});
    // The receiver needs its tasks running, since its callback is what raises `received`, and
    // WaitReceived depends on that count.
    rx->StartTasks();
  }
  ~Link() {
    (void)tx->Close();
    (void)rx->Close();
  }
  // `n` is a total since the Link was built, not since the last wait: after 1,000 warm-up frames
  // and 5 timed ones, the caller passes 1,005.
  void WaitReceived(uint64_t n) {
    while (received.load(std::memory_order_relaxed) < n) std::this_thread::yield();
  }
};

void BM_DataFrameSingle(benchmark::State& state) {
  Link l;
  std::vector<uint8_t> pkt(static_cast<size_t>(state.range(0)), 0x45);
  for (int i = 0; i < 1000; i++) (void)l.tx->WriteDirectData(pkt);  // warm the pools
  // Lets the reader finish the warm-up frames first, so that its allocations for them fall before
  // the baseline below.
  l.WaitReceived(1000);
  const uint64_t allocs0 = g_allocs.load(), writes0 = l.txConn->writes.load();
  // Starts at the warm-up count because `received` includes those frames too.
  uint64_t sent = 1000;
  for (auto _ : state) {
    if (!l.tx->WriteDirectData(pkt)) state.SkipWithError("write failed");
    sent++;
  }
  // The timed loop is over, so this wait adds nothing to the measured time; it lets the reader's
  // allocations for the last frames get into the count.
  l.WaitReceived(sent);
  const double n = static_cast<double>(state.iterations());
  state.counters["allocs_per_pkt"] = static_cast<double>(g_allocs.load() - allocs0) / n;
  // 2,000 iterations that cause 2,000 socket writes give 1; a header and a payload written apart
  // would give 2.
  state.counters["writes_per_call"] = static_cast<double>(l.txConn->writes.load() - writes0) / n;
  state.SetItemsProcessed(state.iterations());
  // Counts payload bytes only, without the framing.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DataFrameSingle)->Arg(64)->Arg(1400)->UseRealTime();

void BM_DataFrameBatch32(benchmark::State& state) {
  Link l;
  constexpr size_t kBatch = 32;
  std::vector<uint8_t> pkt(static_cast<size_t>(state.range(0)), 0x45);
  // All 32 spans view the one `pkt`, so it must stay alive and keep its size while the batches are
  // written.
  std::vector<std::span<const uint8_t>> bufs(kBatch, std::span<const uint8_t>(pkt));
  std::vector<size_t> offs(kBatch, 0), lens(kBatch, pkt.size());
  for (int i = 0; i < 100; i++) (void)l.tx->WriteDirectDataBatch(bufs, offs, lens);
  // 100 batches of 32 make 3,200 packets; `received` counts packets, not batches.
  l.WaitReceived(100 * kBatch);
  const uint64_t allocs0 = g_allocs.load(), writes0 = l.txConn->writes.load();
  uint64_t sent = 100 * kBatch;
  for (auto _ : state) {
    if (!l.tx->WriteDirectDataBatch(bufs, offs, lens)) state.SkipWithError("write failed");
    sent += kBatch;
  }
  l.WaitReceived(sent);
  const double n = static_cast<double>(state.iterations());
  // Allocations are divided by packets but writes by calls: 10 iterations carry 320 packets, and
  // 10 writes still give 1 per call.
  state.counters["allocs_per_pkt"] = static_cast<double>(g_allocs.load() - allocs0) / (n * kBatch);
  state.counters["writes_per_call"] = static_cast<double>(l.txConn->writes.load() - writes0) / n;
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kBatch));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBatch) * state.range(0));
}
BENCHMARK(BM_DataFrameBatch32)->Arg(64)->Arg(1400)->UseRealTime();

}  // namespace
