// One member list of 100 online peers whose echo is dropped (their addresses lie behind a veth
// end in a network namespace of the bench's own where no one answers, not even their address
// lookup): every ping waits its whole 300 ms time-out. Goal: a list within 450 ms (1.5 × one time-out), where
// pinging in turn would take 30 s (docs/client-services.md). Needs root.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "internal/app/saas/client.h"
#include "internal/app/service/member_list_service.h"
#include "saascliRpc/log.h"
#include "tests/support/netns.h"
#include "tests/tools/cloud_double/cloud_double.h"

namespace {

constexpr int kPeers = 100;

struct World {
  ~World() {
    svc.reset();
    pellora::saas::PublishClient(nullptr);
    if (client) (void)client->Close();
  }
  std::unique_ptr<vendral::testsupport::NetNs> ns;
  std::unique_ptr<clouddouble::CloudDouble> cloud;
  std::shared_ptr<saascli::Client> client;
  std::unique_ptr<pellora::service::NetListService> svc;
};

// Made on first use, destroyed by main after the run (not at exit, where the client's close
// would meet objects already gone); its namespace goes with it.
std::unique_ptr<World> holder;

World* Get() {
  static World* w = []() -> World* {
    saascli::CliLogger().SetLevel(pellora::pkg::Level::Warn);
    pellora::pkg::AppLog().SetLevel(pellora::pkg::Level::Error);
    holder = std::make_unique<World>();
    World* world = holder.get();
    auto ns = vendral::testsupport::NetNs::Create(fmt::format("mb{}bench", ::getpid()));
    if (!ns) return nullptr;
    world->ns = std::move(*ns);
    // Everything from here on (the double, the client, the pings) lives in the namespace.
    if (!world->ns->Enter() || !world->ns->Ip({"link", "add", "eth0", "type", "veth", "peer", "name", "eth1"}) ||
        !world->ns->Ip({"addr", "add", "10.88.0.1/16", "dev", "eth0"}) || !world->ns->Ip({"link", "set", "eth0", "up"}) ||
        !world->ns->Ip({"link", "set", "eth1", "up"}))
      return nullptr;
    auto d = clouddouble::StartTrusted({.harmlessPushInterval = clouddouble::Duration(0)});
    if (!d) std::abort();
    world->cloud = std::move(*d);
    auto c = saascli::Client::NewClient({saascli::WithAddress(world->cloud->Address()), saascli::WithNodeID("bench"),
                                         saascli::WithDialSettings(saascli::TestDial())});
    if (!c) std::abort();
    world->client = *c;
    world->client->SetCur(std::make_shared<saascli::CurrentNetwork>("u-b", 7, "10.88.0.1/32", "bench"));
    pellora::saas::PublishClient(world->client);
    clouddouble::pb::GetNetworkMapResponse map;
    for (int i = 1; i <= kPeers; ++i) {
      clouddouble::pb::OnlineMember m;
      m.set_ip(fmt::format("10.88.1.{}/16", i));
      m.set_p2p_id(fmt::format("p{}", i));
      m.set_status("online");
      (*map.mutable_members())[fmt::format("n{}", i)] = m;
    }
    world->cloud->SetReplyMessage("GetNetworkMap", map);
    world->svc = std::make_unique<pellora::service::NetListService>(
        pellora::service::NetListService::Deps{.state = [] { return 2; },
                                               // the echoes leave by the veth end, as by a tunnel
                                               .adapter_name = [] { return std::string("eth0"); }});
    return world;
  }();
  return w;
}

void BM_GetNetListDroppedEchoes(benchmark::State& state) {
  auto* w = Get();
  if (!w) {
    state.SkipWithError("needs root and ip netns");
    return;
  }
  for (auto _ : state) {
    auto r = w->svc->GetNetList();
    // No answer is no number.
    if (r.Code != 1 || r.Date.size() != kPeers + 0u || r.Date[0]["rtt"] != "") state.SkipWithError(r.Msg.c_str());
  }
  state.counters["peers"] = kPeers;
}
BENCHMARK(BM_GetNetListDroppedEchoes)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  holder.reset();
  return 0;
}
