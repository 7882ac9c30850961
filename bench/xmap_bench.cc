// Lookups in the read-mostly map against an unsynchronised std::unordered_map, with 1, 4 and 8
// reader threads while one writer keeps changing other keys; and channel hand-offs.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/chan.h"
#include "p2p-vendral/pkg/xmap/xmap.h"

namespace {

constexpr int kKeys = 1024;

std::vector<std::string> Keys(const char* prefix) {
  std::vector<std::string> v;
  for (int i = 0; i < kKeys; i++) v.push_back(std::string(prefix) + std::to_string(i) + "-12D3KooWnodeidpadding");
  return v;
}

const std::vector<std::string>& Hits() {
  static auto k = Keys("peer-");
  return k;
}
const std::vector<std::string>& Misses() {
  static auto k = Keys("none-");
  return k;
}

// Values are pointers, as in the system's tables; copying them touches no shared counter.
const int g_values[16] = {};

vendral::xmap::Map<const int*>& SharedMap() {
  static auto* m = [] {
    auto* m = new vendral::xmap::Map<const int*>();
    for (auto& k : Hits()) m->Store(k, &g_values[0]);
    m->Range([](const std::string&, const int* const&) { return true; });  // promote
    return m;
  }();
  return *m;
}

std::atomic<bool> g_stop{false};
std::thread g_writer;

// One writer swaps values of present keys for the whole run: readers must not slow down for it.
void StartWriter(const benchmark::State&) {
  SharedMap();
  g_stop = false;
  g_writer = std::thread([] {
    int i = 0;
    while (!g_stop.load(std::memory_order_relaxed)) {
      SharedMap().Store(Hits()[i % kKeys], &g_values[i % 16]);
      i++;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
}
void StopWriter(const benchmark::State&) {
  g_stop = true;
  g_writer.join();
}

void BM_MapLoadHit(benchmark::State& state) {
  auto& m = SharedMap();
  size_t i = state.thread_index() * 97;
  for (auto _ : state) {
    auto v = m.Load(Hits()[i++ % kKeys]);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MapLoadHit)->Setup(StartWriter)->Teardown(StopWriter)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

void BM_MapLoadMiss(benchmark::State& state) {
  auto& m = SharedMap();
  size_t i = state.thread_index() * 97;
  for (auto _ : state) {
    auto v = m.Load(Misses()[i++ % kKeys]);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MapLoadMiss)->Setup(StartWriter)->Teardown(StopWriter)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// The limit: the same lookups with no synchronisation at all, one thread.
void BM_UnorderedMapLoadHit(benchmark::State& state) {
  std::unordered_map<std::string, const int*> m;
  for (auto& k : Hits()) m.emplace(k, &g_values[0]);
  size_t i = 0;
  for (auto _ : state) {
    auto it = m.find(Hits()[i++ % kKeys]);
    const int* v = it->second;
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnorderedMapLoadHit);

void BM_ChanSendRecv(benchmark::State& state) {
  base::Chan<int> ch(1024);
  std::thread consumer([&] {
    while (ch.Recv()) {
    }
  });
  for (auto _ : state) ch.Send(1);
  ch.Close();
  consumer.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChanSendRecv);

}  // namespace
