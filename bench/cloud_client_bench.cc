// Unary round trips over loopback TLS to the in-process cloud double: through Client (metadata
// copy, call deadline, cancellation hook, error conversion) against the bare generated stub on
// the same channel, with 1 and 8 callers. Goal: Client reaches at least 90 % of the bare stub's
// calls per second (docs/cloud-client.md). The double records every call; both sides pay that.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "saascliRpc/client.h"
#include "saascliRpc/log.h"
#include "tests/tools/cloud_double/cloud_double.h"
#include "tests/tools/cloud_double/test_ca.h"

namespace {

struct World {
  std::unique_ptr<clouddouble::CloudDouble> cloud;
  std::shared_ptr<saascli::Client> client;
  std::unique_ptr<saascli::pb::Peer::Stub> bare;
};

World& Get() {
  static World* w = [] {
    saascli::CliLogger().SetLevel(pellora::pkg::Level::Warn);
    auto* world = new World();
    auto d = clouddouble::StartTrusted({.harmlessPushInterval = clouddouble::Duration(0)});
    if (!d) std::abort();
    world->cloud = std::move(*d);
    auto c = saascli::Client::NewClient({saascli::WithAddress(world->cloud->Address()), saascli::WithNodeID("bench"),
                                         saascli::WithDialSettings(saascli::TestDial())});
    if (!c) std::abort();
    world->client = *c;
    world->bare = saascli::pb::Peer::NewStub(world->client->Conn());
    // The first call waits for the connection.
    while (!world->client->UpdateVersion("v")) {
    }
    return world;
  }();
  return *w;
}

void BM_ClientUnary(benchmark::State& state) {
  auto& w = Get();
  for (auto _ : state) {
    if (!w.client->UpdateVersion("20260101")) state.SkipWithError("call failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BareStubUnary(benchmark::State& state) {
  auto& w = Get();
  saascli::pb::UpdateVersionRequest req;
  req.set_version("20260101");
  for (auto _ : state) {
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    saascli::pb::UpdateVersionResponse resp;
    if (!w.bare->UpdateVersion(&cc, req, &resp).ok()) state.SkipWithError("call failed");
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ClientUnary)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BareStubUnary)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

}  // namespace
