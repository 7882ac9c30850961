// Loopback throughput of the stream transports with 64 KiB writes: plain TCP beside
// WebSocket (one binary message per write) over the same kind of TCP connection.
// Goal: WebSocket reaches at least 80% of TCP's throughput.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "p2p-vendral/transport/tcp/tcp.h"
#include "p2p-vendral/transport/websocket/websocket.h"

namespace {

constexpr size_t kWrite = 64 * 1024;

// Writes 64 KiB per iteration on `w` while a reader drains `r`; counts the bytes that
// arrived, so what sits in socket buffers at the end is waited for before the clock stops.
void Throughput(benchmark::State& state, vendral::types::Transport& t) {
  auto l = t.Listen("127.0.0.1:0");
  if (!l) {
    state.SkipWithError(l.error().Message().c_str());
    return;
  }
  base::ConnPtr server;
  std::thread acc([&] {
    auto c = (*l)->Accept();
    if (c) server = *c;
  });
  auto client = t.Dial((*l)->Addr());
  acc.join();
  if (!client || !server) {
    state.SkipWithError("connect failed");
    return;
  }
  std::atomic<uint64_t> received{0};
  std::thread reader([&] {
    std::vector<uint8_t> buf(256 * 1024);
    for (;;) {
      auto n = server->Read(buf);
      if (!n) break;
      received.fetch_add(*n, std::memory_order_relaxed);
    }
  });
  std::vector<uint8_t> msg(kWrite, 0xa5);
  uint64_t sent = 0;
  for (auto _ : state) {
    if (!(*client)->Write(msg)) {
      state.SkipWithError("write failed");
      break;
    }
    sent += kWrite;
    if (state.iterations() + 1 == state.max_iterations)
      while (received.load(std::memory_order_relaxed) < sent) std::this_thread::yield();
  }
  state.SetBytesProcessed(static_cast<int64_t>(sent));
  (void)(*client)->Close();
  reader.join();
  (void)server->Close();
  (void)(*l)->Close();
}

void BM_TCP(benchmark::State& state) {
  vendral::transport::tcp::Transport t;
  Throughput(state, t);
}
void BM_WebSocket(benchmark::State& state) {
  vendral::transport::websocket::Transport t;
  Throughput(state, t);
}

BENCHMARK(BM_TCP)->UseRealTime();
BENCHMARK(BM_WebSocket)->UseRealTime();

}  // namespace
