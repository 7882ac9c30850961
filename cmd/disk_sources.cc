/*
 * Passes the cloud client's current network on to the disk server's source list. A caller can do
 * this directly with a state it knows; a registered callback does the same on each network push,
 * asking its state function afresh.
 */
#include "cmd/disk_sources.h"

#include <memory>
#include <string>
#include <vector>

#include "internal/app/saas/client.h"
#include "saascliRpc/push.h"

namespace pellora::cmd {

namespace {

namespace pb = saascli::pb;

// Runs after the cloud client stored the pushed members on its current network.
class MemberListCallback : public saascli::StreamMessageCallback {
 public:
  MemberListCallback(diskserver::DiskServer& disk, std::function<int()> state, std::function<void()> routes)
      : disk_(disk), state_(std::move(state)), routes_(std::move(routes)) {}
  pb::StreamResponse Call(const pb::StreamResponse& resp) override {
    if (resp.eventtype() != pb::EVENT_TYPE_NETWORK) return resp;
    // The sources are brought up to date before the routes are kicked. `routes` is empty by
    // default, and calling an empty std::function would throw.
    SyncDiskSources(disk_, state_());
    if (routes_) routes_();
    return resp;
  }
  pb::EventType EventType() override { return pb::EVENT_TYPE_NETWORK; }

 private:
  diskserver::DiskServer& disk_;
  std::function<int()> state_;
  std::function<void()> routes_;
};

}  // namespace

void SyncDiskSources(diskserver::DiskServer& disk, int state) {
  auto client = saas::CurrentClient();
  auto cur = client ? client->Cur() : nullptr;
  // Both conditions must hold: state 3 clears the list even with a network present, and state 2
  // clears it when there is no client or no current network.
  if ((state != 2 && state != 4) || !cur) {
    disk.Sources().ClearNetwork();
    return;
  }
  std::vector<std::string> members;
  auto peers = cur->LocalPeers();
  members.reserve(peers->size());
  for (const auto& [id, m] : *peers) members.push_back(m.ip());
  disk.Sources().SetNetwork(cur->Ip, members);
}

void FollowMemberLists(diskserver::DiskServer& disk, std::function<int()> state, std::function<void()> routes) {
  saascli::RegisterStreamCallback(std::make_shared<MemberListCallback>(disk, std::move(state), std::move(routes)));
}

// Removal goes by event type, so no handle to the registered callback has to be kept.
void StopFollowingMemberLists() { saascli::UnregisterStreamCallback(pb::EVENT_TYPE_NETWORK); }

}  // namespace pellora::cmd
