// The packet pool. Goal: an uncontended Get and Put at most 100 ns together, allocating
// nothing once warm. The threaded run shows the cost when the packet path's tasks share it.
#include <benchmark/benchmark.h>

#include "p2p-vendral/pkg/buffer/pool.h"

namespace {

using vendral::buffer::WaitPool;

void BM_GetPut(benchmark::State& state) {
  WaitPool pool(4096);
  for (auto _ : state) {
    auto b = pool.Get();
    benchmark::DoNotOptimize(b->data);
    pool.Put(*b);
  }
}
BENCHMARK(BM_GetPut);

// A batch in flight, as when a TUN read fills several buffers before they are sent.
void BM_GetPutBatch64(benchmark::State& state) {
  WaitPool pool(4096);
  vendral::types::PacketBuffer bufs[64];
  for (auto _ : state) {
    for (auto& b : bufs) b = *pool.Get();
    for (auto& b : bufs) pool.Put(b);
  }
  state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_GetPutBatch64);

WaitPool& Shared() {
  static WaitPool pool(4096);
  return pool;
}

void BM_GetPutShared(benchmark::State& state) {
  auto& pool = Shared();
  for (auto _ : state) {
    auto b = pool.Get();
    benchmark::DoNotOptimize(b->data);
    pool.Put(*b);
  }
}
BENCHMARK(BM_GetPutShared)->ThreadRange(1, 4)->UseRealTime();

}  // namespace
