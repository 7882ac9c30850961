// Multiplexer throughput over a Unix socket pair, beside the raw socket pair in the same run.
//
// Goal: with 64 KiB writes, 1 and 8 streams reach at least 80% of the raw socket pair, and
// the data path makes no heap allocation per frame (counter "allocs_per_frame", expected 0
// in steady state). Each iteration moves 32 MiB.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "base/net.h"
#include "p2p-vendral/transport/mux/mux.h"
#include "bench/alloc_count.h"


namespace {

using namespace vendral::transport;
constexpr size_t kWrite = 64 * 1024;
constexpr size_t kPerIteration = 32u << 20;

void RawSocketPair(benchmark::State& state) {
  auto sp = base::SocketPair();
  if (!sp) {
    state.SkipWithError("socketpair");
    return;
  }
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> read_bytes{0};
  std::thread reader([&] {
    std::vector<uint8_t> b(kWrite);
    while (!stop) {
      auto r = sp->second->Read(b);
      if (!r) break;
      read_bytes.fetch_add(*r, std::memory_order_release);
    }
  });
  std::vector<uint8_t> data(kWrite, 0x42);
  uint64_t sent = 0;
  for (auto _ : state) {
    for (size_t n = 0; n < kPerIteration; n += kWrite) (void)sp->first->Write(data);
    sent += kPerIteration;
    while (read_bytes.load(std::memory_order_acquire) < sent) std::this_thread::yield();
  }
  stop = true;
  (void)sp->first->Close();
  reader.join();
  state.SetBytesProcessed(static_cast<int64_t>(sent));
}

void MuxSocketPair(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  auto sp = base::SocketPair();
  mux::Config cfg = mux::DefaultConfig();
  cfg.EnableKeepAlive = false;
  auto client = mux::Session::Client(sp->first, cfg);
  auto server = mux::Session::Server(sp->second, cfg);
  if (!client || !server) {
    state.SkipWithError("session");
    return;
  }
  std::vector<mux::StreamPtr> out, in;
  for (int i = 0; i < streams; ++i) {
    auto o = (*client)->OpenStream();
    auto a = (*server)->AcceptStream();
    if (!o || !a) {
      state.SkipWithError("stream");
      return;
    }
    out.push_back(*o);
    in.push_back(*a);
  }
  std::atomic<uint64_t> read_bytes{0};
  std::vector<std::thread> readers;
  for (auto& s : in) {
    readers.emplace_back([&read_bytes, s] {
      std::vector<uint8_t> b(kWrite);
      for (;;) {
        auto r = s->Read(b);
        if (!r) break;
        read_bytes.fetch_add(*r, std::memory_order_release);
      }
    });
  }
  std::vector<uint8_t> data(kWrite, 0x42);
  const size_t per_stream = kPerIteration / static_cast<size_t>(streams);
  uint64_t sent = 0, allocs = 0;
  for (auto _ : state) {
    const uint64_t before = g_allocs.load();
    std::vector<std::thread> writers;
    writers.reserve(out.size());
    for (auto& s : out) {
      writers.emplace_back([&, s] {
        for (size_t n = 0; n < per_stream; n += kWrite) (void)s->Write(data);
      });
    }
    for (auto& w : writers) w.join();
    sent += per_stream * static_cast<size_t>(streams);
    while (read_bytes.load(std::memory_order_acquire) < sent) std::this_thread::yield();
    // The threads of this iteration (and their vector) account for a few allocations.
    allocs += g_allocs.load() - before;
  }
  state.SetBytesProcessed(static_cast<int64_t>(sent));
  const double frames = static_cast<double>(sent) / static_cast<double>(kWrite) * 2;  // 65524 + 12 bytes
  state.counters["allocs_per_frame"] = static_cast<double>(allocs) / frames;
  (void)(*client)->Close();
  (void)(*server)->Close();
  for (auto& r : readers) r.join();
}

// The cost of a session's life apart from its traffic: both ends started on a fresh socket
// pair, the start-up round trip measured, both closed.
void MuxSessionStartAndClose(benchmark::State& state) {
  mux::Config cfg = mux::DefaultConfig();
  for (auto _ : state) {
    auto sp = base::SocketPair();
    auto client = mux::Session::Client(sp->first, cfg);
    auto server = mux::Session::Server(sp->second, cfg);
    if (!client || !server) {
      state.SkipWithError("session");
      return;
    }
    while ((*client)->RTT().count() == 0 || (*server)->RTT().count() == 0) std::this_thread::yield();
    (void)(*client)->Close();
    (void)(*server)->Close();
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(RawSocketPair)->UseRealTime()->MinTime(2.0);
BENCHMARK(MuxSessionStartAndClose)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(MuxSocketPair)->Arg(1)->Arg(8)->UseRealTime()->MinTime(2.0);

}  // namespace
