// Route synchronisation over a large network. Goals:
// - a tick over an unchanged map of 2,000 members and 2,000 routed subnets costs at most 5 ms
//   of CPU and makes no daemon call;
// - the first tick after Reset makes exactly one batch call (and one relay call).
// The daemon is a counter here: what is measured is the synchroniser's own work (normalising,
// merging, comparing), not the control API's round trips; `copy:1` shows what a copy of the
// map per tick would add. The application log is enabled at INFO and formatted, its lines
// dropped.
#include <atomic>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "internal/app/routesync/syncer.h"
#include "pkg/log.h"

namespace {

using namespace pellora;
using routesync::RouteInput;

class Drop : public pkg::Writer {
 public:
  base::Result<size_t> Write(std::string_view b) override { return b.size(); }
};

class CountingDaemon : public routesync::DaemonClient {
 public:
  base::Status DeletePeerRoutes(uint64_t, const std::string&) override { return ++other, base::Ok(); }
  base::Status SetBatchPeerRoutes(uint64_t, const std::map<std::string, std::vector<RouteInput>>&) override {
    return ++batch, base::Ok();
  }
  base::Status SetPeerRoutes(uint64_t, const std::string&, const std::vector<RouteInput>&) override {
    return ++other, base::Ok();
  }
  base::Status SetRelayList(uint64_t, const std::vector<std::string>&) override { return ++relays, base::Ok(); }
  bool Unreached(const base::Error&) const override { return false; }
  int batch = 0, other = 0, relays = 0;
};

// 2,000 members in 10.64.0.0/16 and one /24 subnet behind each.
std::shared_ptr<const saascli::pb::GetNetworkMapResponse> BigMap() {
  auto m = std::make_shared<saascli::pb::GetNetworkMapResponse>();
  for (int i = 0; i < 2000; ++i) {
    const std::string p2p = fmt::format("12D3KooWPeer{:06}", i);
    auto& om = (*m->mutable_members())[fmt::format("member-{}", i)];
    om.set_p2p_id(p2p);
    om.set_node_id(fmt::format("node-{:06}", i));
    om.set_ip(fmt::format("10.64.{}.{}", i / 250, i % 250 + 1));
    om.set_name(fmt::format("device {}", i));
    auto& r = (*m->mutable_routes())[fmt::format("172.{}.{}.0/24", 16 + i / 250, i % 250)];
    r.set_gateway(om.ip());
    r.set_p2p_id(p2p);
  }
  m->add_relays("relay.example:18080");
  return m;
}

// `copy`: the map is copied for each tick, as a session client that answered copies of its
// cache did; else the one shared map is handed over, as the session client's
// `RefreshNetworkConfigShared` does while its cache holds.
struct Fixture {
  explicit Fixture(bool copy)
      : map(BigMap()),
        syncer([this] { return routesync::DaemonRef{&daemon, 1}; },
               [this, copy] {
                 return routesync::CloudView{true, true, [this, copy]() -> routesync::MapResult {
                                               if (!copy) return map;
                                               return std::make_shared<const saascli::pb::GetNetworkMapResponse>(*map);
                                             }};
               }) {
    pkg::AppLog().SetOutput(std::make_shared<Drop>());
    pkg::AppLog().SetLevel(pkg::Level::Info);
  }
  std::shared_ptr<const saascli::pb::GetNetworkMapResponse> map;
  CountingDaemon daemon;
  routesync::Syncer syncer;
};

void BM_TickUnchangedMap(benchmark::State& state) {
  Fixture f(state.range(0) != 0);
  (void)f.syncer.Tick();
  const int before = f.daemon.batch + f.daemon.other + f.daemon.relays;
  for (auto _ : state) benchmark::DoNotOptimize(f.syncer.Tick());
  const int calls = f.daemon.batch + f.daemon.other + f.daemon.relays - before;
  state.counters["daemon_calls"] = calls;
  if (calls != 0) state.SkipWithError("an unchanged map reached the daemon");
}
BENCHMARK(BM_TickUnchangedMap)->ArgName("copy")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_FirstTickAfterReset(benchmark::State& state) {
  Fixture f(false);
  int64_t ticks = 0;
  for (auto _ : state) {
    f.syncer.Reset();
    benchmark::DoNotOptimize(f.syncer.Tick());
    ++ticks;
  }
  state.counters["batch_calls_per_tick"] = static_cast<double>(f.daemon.batch) / static_cast<double>(ticks);
  state.counters["relay_calls_per_tick"] = static_cast<double>(f.daemon.relays) / static_cast<double>(ticks);
  if (f.daemon.batch != ticks || f.daemon.other != 0) state.SkipWithError("not one batch call per tick");
}
BENCHMARK(BM_FirstTickAfterReset)->Unit(benchmark::kMillisecond);

}  // namespace
