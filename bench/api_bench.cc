// The control API's request path with a normal configuration body.
//
// BM_CreateAndDelete: POST /api/v1/daemon with the desktop client's configuration record, then
// DELETE of the handle, over a real loopback connection to the real server and registry (the
// node's network side is a test node, so what is measured is the HTTP and decoding path).
// BM_NestingCheck: the depth check alone on the same body, the part every body now passes
// before the JSON parser. Goal: the check costs nothing measurable against a request.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "p2p-vendral/config/codec.h"
#include "subprocess/vendral_subprocess/test_server.h"

namespace {

using namespace vendral;

// What the desktop client sends: key, adapter, relays, NAT and UPnP, directory.
constexpr const char* kCreateBody = R"({"config": {
  "private_key": "",
  "tun": {"name": "tun0", "mtu": 1400, "address": "10.77.0.1/24"},
  "relay": {"enabled": false, "relay_servers": [{"address": "tcp://203.0.113.7:18080", "priority": 1}]},
  "nat": {"enabled": false}, "upnp": {"enabled": false},
  "provider": {"base_url": "http://198.51.100.254:8000"},
  "peers": [{"id": "peer-a", "addresses": ["tcp://198.51.100.2:54001"], "can_relay": true,
             "routes": [{"cidr": "10.1.0.0/16", "metric": 1}]},
            {"id": "peer-b", "routes": [{"cidr": "10.3.0.0/16", "metric": 0}]}]}})";

void BM_CreateAndDelete(benchmark::State& state) {
  subprocess::testing::TestServer srv;
  auto cli = srv.Client();
  cli.set_keep_alive(true);
  for (auto _ : state) {
    auto r = cli.Post("/api/v1/daemon", kCreateBody, "application/json");
    if (!r || r->status != 200) {
      state.SkipWithError("create failed");
      break;
    }
    auto h = nlohmann::json::parse(r->body)["data"]["handle"].get<uint64_t>();
    auto d = cli.Delete("/api/v1/daemon/" + std::to_string(h));
    if (!d || d->status != 200) {
      state.SkipWithError("delete failed");
      break;
    }
  }
}
BENCHMARK(BM_CreateAndDelete)->UseRealTime();

void BM_NestingCheck(benchmark::State& state) {
  const std::string body = kCreateBody;
  for (auto _ : state) benchmark::DoNotOptimize(config::CheckJSONNesting(body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_NestingCheck);

}  // namespace
