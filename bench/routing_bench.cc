// Route lookups over 10,000 routes (5,000 IPv4, 5,000 IPv6) to 200 peers. Goal: at most 50 ns
// per lookup, no allocation and no lock on the packet path (FindRouteInto with a warm string);
// FindRoute, the interface call, also builds the result string. The threaded runs show that
// readers do not slow each other down, with a writer changing routes all the while in one.
// The *DistinctPeers runs give every route its own peer, the least cache-friendly table.
#include <benchmark/benchmark.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "p2p-vendral/routing/router.h"

namespace {

using vendral::routing::Router;

struct Table {
  Router router;
  std::vector<base::IP> v4, v6;  // destinations that have a route
};

Table* MakeTable(int peers) {
  auto* t = new Table();
  std::mt19937 rng(7);
  for (int i = 0; i < 5000; ++i) {
    uint8_t a[4];
    for (auto& x : a) x = static_cast<uint8_t>(rng());
    const int bits = 16 + static_cast<int>(rng() % 17);
    std::string peer = "12D3KooWpeer" + std::to_string(i % peers) + "abcdefghijklmnopqrstuvwxyz0123";
    (void)t->router.AddRoute(base::IPPrefix(base::IP::FromBytes(a), bits), peer);
    t->v4.push_back(base::IP::FromBytes(a));
  }
  for (int i = 0; i < 5000; ++i) {
    uint8_t a[16] = {0xfd};
    for (int j = 1; j < 16; ++j) a[j] = static_cast<uint8_t>(rng());
    const int bits = 48 + static_cast<int>(rng() % 17);
    std::string peer = "12D3KooWpeer" + std::to_string((5000 + i) % peers) + "abcdefghijklmnopqrstuvwxyz0123";
    (void)t->router.AddRoute(base::IPPrefix(base::IP::FromBytes(a), bits), peer);
    t->v6.push_back(base::IP::FromBytes(a));
  }
  std::shuffle(t->v4.begin(), t->v4.end(), rng);
  std::shuffle(t->v6.begin(), t->v6.end(), rng);
  return t;
}

Table& Routes() {
  static Table* t = MakeTable(200);
  return *t;
}

Table& DistinctPeerRoutes() {
  static Table* t = MakeTable(10000);
  return *t;
}

void Lookup(benchmark::State& state, bool v6, Table& t = Routes()) {
  const auto& ips = v6 ? t.v6 : t.v4;
  std::string peer;
  peer.reserve(64);
  size_t i = static_cast<size_t>(state.thread_index()) * 977;
  for (auto _ : state) {
    bool ok = t.router.FindRouteInto(ips[i++ % ips.size()], peer);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(peer.data());
  }
}

void BM_FindRouteIntoIPv4(benchmark::State& state) { Lookup(state, false); }
void BM_FindRouteIntoIPv6(benchmark::State& state) { Lookup(state, true); }
BENCHMARK(BM_FindRouteIntoIPv4)->ThreadRange(1, 4)->UseRealTime();
BENCHMARK(BM_FindRouteIntoIPv6)->ThreadRange(1, 4)->UseRealTime();

void BM_FindRouteIntoIPv4DistinctPeers(benchmark::State& state) { Lookup(state, false, DistinctPeerRoutes()); }
void BM_FindRouteIntoIPv6DistinctPeers(benchmark::State& state) { Lookup(state, true, DistinctPeerRoutes()); }
BENCHMARK(BM_FindRouteIntoIPv4DistinctPeers);
BENCHMARK(BM_FindRouteIntoIPv6DistinctPeers);

void BM_FindRouteInterface(benchmark::State& state) {
  auto& t = Routes();
  size_t i = 0;
  for (auto _ : state) {
    auto r = t.router.FindRoute(t.v4[i++ % t.v4.size()]);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_FindRouteInterface);

// An IPv4 destination that no route covers: the walk ends where the trie runs out.
void BM_FindRouteMiss(benchmark::State& state) {
  auto& t = Routes();
  std::string peer;
  base::IP miss;
  for (uint8_t a = 1; !miss.Valid(); ++a) {
    base::IP ip = base::IP::V4(a, 2, 3, 4);
    if (!t.router.FindRouteInto(ip, peer)) miss = ip;
  }
  for (auto _ : state) benchmark::DoNotOptimize(t.router.FindRouteInto(miss, peer));
}
BENCHMARK(BM_FindRouteMiss);

// Lookups while another thread adds and removes a route again and again.
void BM_FindRouteDuringChanges(benchmark::State& state) {
  static std::atomic<bool> stop{false};
  static std::thread writer;
  auto& t = Routes();
  if (state.thread_index() == 0) {
    stop = false;
    writer = std::thread([&t] {
      auto p = *base::IPPrefix::Parse("10.99.0.0/16");
      while (!stop.load(std::memory_order_relaxed)) {
        (void)t.router.AddRoute(p, "writer");
        (void)t.router.RemoveRoute(p);
      }
    });
  }
  Lookup(state, false);
  if (state.thread_index() == 0) {
    stop = true;
    writer.join();
  }
}
BENCHMARK(BM_FindRouteDuringChanges)->Threads(2)->UseRealTime();

// The fixed cost of a lookup: entering the reclamation guard and loading the root.
void BM_FindRouteEmptyTable(benchmark::State& state) {
  Router r;
  std::string peer;
  const base::IP ip = base::IP::V4(1, 2, 3, 4);
  for (auto _ : state) benchmark::DoNotOptimize(r.FindRouteInto(ip, peer));
}
BENCHMARK(BM_FindRouteEmptyTable);

void BM_AddRemoveRoute(benchmark::State& state) {
  Router r;
  auto p = *base::IPPrefix::Parse("10.1.2.0/24");
  for (auto _ : state) {
    (void)r.AddRoute(p, "peer");
    (void)r.RemoveRoute(p);
  }
}
BENCHMARK(BM_AddRemoveRoute);

// Changes in the full table: a route inside a populated region, and the default route, which
// reaches below every other route of its family.
void AddRemoveInTable(benchmark::State& state, const char* prefix) {
  auto& t = Routes();
  auto p = *base::IPPrefix::Parse(prefix);
  for (auto _ : state) {
    (void)t.router.AddRoute(p, "writer");
    (void)t.router.RemoveRoute(p);
  }
}
void BM_AddRemoveRouteInTable(benchmark::State& state) { AddRemoveInTable(state, "10.99.0.0/16"); }
void BM_AddRemoveDefaultRouteInTable(benchmark::State& state) { AddRemoveInTable(state, "0.0.0.0/0"); }
BENCHMARK(BM_AddRemoveRouteInTable);
BENCHMARK(BM_AddRemoveDefaultRouteInTable)->Unit(benchmark::kMicrosecond);

}  // namespace
