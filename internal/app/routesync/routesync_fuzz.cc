// libFuzzer entry for route sync's reading of the cloud's network map: two maps (the first two
// input bytes give the first one's length, big-endian) decoded as the cloud sends them, synchronised one after
// the other into a daemon that keeps what it was told. After the second map the daemon must
// hold exactly that map's routes and relays, and a third tick with the same map must call it
// no more.
//
// Left out: maps in which one node ID belongs to two identities (two entries with one P2P ID):
// which of their route lists the daemon ends up holding is not defined.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include "internal/app/routesync/syncer.h"
#include "pkg/log.h"
#include "saascliRpc/proto.h"

using namespace pellora;
using routesync::RouteInput;

namespace {

using Held = std::map<std::string, std::vector<RouteInput>>;

struct Daemon : routesync::DaemonClient {
  Held held;
  std::vector<std::string> relays;
  int calls = 0;
  base::Status DeletePeerRoutes(uint64_t, const std::string& peer) override {
    ++calls;
    held.erase(peer);
    return base::Ok();
  }
  base::Status SetBatchPeerRoutes(uint64_t, const Held& peers) override {
    ++calls;
    for (const auto& [id, routes] : peers) held[id] = routes;
    return base::Ok();
  }
  base::Status SetPeerRoutes(uint64_t, const std::string& peer, const std::vector<RouteInput>& routes) override {
    ++calls;
    held[peer] = routes;
    return base::Ok();
  }
  base::Status SetRelayList(uint64_t, const std::vector<std::string>& r) override {
    ++calls;
    relays = r;
    return base::Ok();
  }
  bool Unreached(const base::Error&) const override { return false; }
};

// What the daemon should hold for `map`; false when two entries share a P2P ID.
bool Expected(const saascli::pb::GetNetworkMapResponse& map, Held& out) {
  std::set<std::string> ids;
  for (const auto& p : routesync::normalizeResponse(map)) {
    if (!p.P2PID.empty() && !ids.insert(p.P2PID).second) return false;
    auto routes = routesync::routeInputs(p);
    if (!p.P2PID.empty() && !routes.empty()) out[p.P2PID] = std::move(routes);
  }
  return true;
}

bool Same(const Held& a, const Held& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i->first != j->first || i->second.size() != j->second.size()) return false;
    for (size_t k = 0; k < i->second.size(); ++k)
      if (i->second[k].cidr != j->second[k].cidr || i->second[k].metric != j->second[k].metric) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    pkg::AppLog().SetLevel(pkg::Level::Off);
    return true;
  }();
  (void)quiet;
  if (size < 2) return 0;
  const size_t first = std::min<size_t>(size_t{data[0]} << 8 | data[1], size - 2);
  auto a = std::make_shared<saascli::pb::GetNetworkMapResponse>();
  auto b = std::make_shared<saascli::pb::GetNetworkMapResponse>();
  if (!a->ParseFromArray(data + 2, static_cast<int>(first)) ||
      !b->ParseFromArray(data + 2 + first, static_cast<int>(size - 2 - first)))
    return 0;
  Held want_a, want_b;
  if (!Expected(*a, want_a) || !Expected(*b, want_b)) return 0;

  Daemon daemon;
  std::shared_ptr<const saascli::pb::GetNetworkMapResponse> current = a;
  routesync::Syncer syncer([&] { return routesync::DaemonRef{&daemon, 1}; },
                           [&] { return routesync::CloudView{true, true, [&]() -> routesync::MapResult { return current; }}; });
  if (!syncer.Tick() || !Same(daemon.held, want_a)) std::abort();
  current = b;
  if (!syncer.Tick() || !Same(daemon.held, want_b)) std::abort();
  auto relays = routesync::relayAddrs(b->relays());
  if (relays.empty()) relays = routesync::relayAddrs(a->relays());
  if (daemon.relays != relays) std::abort();
  const int calls = daemon.calls;
  if (!syncer.Tick() || daemon.calls != calls) std::abort();
  return 0;
}
