// Joining and leaving networks: the join reply made into the current network, the relay list,
// the offline report after a failed join, and the member updates for the current network.
#include <fmt/format.h>

#include <cstdlib>

#include "base/ip.h"
#include "base/mutex.h"
#include "base/text.h"
#include "saascliRpc/client.h"
#include "saascliRpc/log.h"

namespace saascli {
namespace {

constexpr int kJoinPushAttempts = 3;
constexpr auto kJoinPushWait = std::chrono::seconds(2);

// A colon anywhere is taken to mean that a port is already there: "relay.example" becomes
// "relay.example:18080", while "relay.example:9000" stays as it is.
std::string WithRelayPort(const std::string& host) {
  return host.find(':') == std::string::npos ? host + ":18080" : host;
}

// The process-wide relay list. Slot 0 is the default relay and exists from construction; nothing
// here removes entries, so front() is valid at any time.
struct RelayList {
  base::Mutex mu;
  std::vector<std::string> list{DefaultRelayServer()};
};
RelayList& Relays() {
  // Built on first use, which is when the environment is read for slot 0. Later changes to the
  // variable do not reach the list.
  static RelayList r;
  return r;
}

}  // namespace

std::string DefaultRelayServer() {
  // A variable that is set but empty counts as unset.
  const char* env = std::getenv("TAMSEL_RELAY_HOST");
  return WithRelayPort(env && *env ? env : "relay.tamsel.net");
}

std::vector<std::string> RelayServers() {
  auto& r = Relays();
  base::MutexLock lk(r.mu);
  // The copy is made before the lock is released, so callers can walk it while others add relays.
  return r.list;
}

void SetDefaultRelayHost(const std::string& host) {
  auto& r = Relays();
  base::MutexLock lk(r.mu);
  // Replaces the default only; relays learned from join replies stay behind it.
  r.list.front() = WithRelayPort(host);
}

void AddRelayServers(const std::vector<std::string>& relays) {
  auto& r = Relays();
  base::MutexLock lk(r.mu);
  // Compares exact text and appends at the end, so repeated joins do not grow the list and a
  // duplicate within the same reply is dropped too.
  for (const auto& relay : relays)
    if (std::find(r.list.begin(), r.list.end(), relay) == r.list.end()) r.list.push_back(relay);
}

base::Result<Client::NetworkRef> Client::GetNetworkByIdentifier(const std::string& identifier) {
  pb::GetNetworkByIdentifierRequest req;
  req.set_identifier(identifier);
  auto r = unary<pb::GetNetworkByIdentifierResponse>(&PeerStub::GetNetworkByIdentifier, req);
  if (!r) return std::unexpected(base::Wrap(r.error(), "get network by identifier failed"));
  return NetworkRef{r->uuid(), r->name()};
}

base::Status Client::JointNetwork(const std::string& uuid) {
  // Held across the whole join, requests included, so that a join and CloseNetwork cannot
  // interleave.
  base::MutexLock lk(membershipMu_);
  return jointNetworkLocked(uuid);
}

// The caller must hold membershipMu_. Joining the network that is already current succeeds without
// a request; any other current network is dropped locally first. A failed JoinNetwork request
// returns at once, while a reply that cannot be used goes on to the offline report.
base::Status Client::jointNetworkLocked(const std::string& uuid) {
  if (auto cur = Cur()) {
    if (cur->Uid == uuid) return {};
    // The old network is neither reported offline nor are its tunnels stopped: the new join
    // replaces it on the cloud's side.
    CliLogger().Infof("network closed uid={}", cur->Uid);
    SetCur(nullptr);
    streamMgr_->Stop();
  }
  pb::JoinNetworkRequest req;
  req.set_uuid(uuid);
  req.set_public_ip(GetPublicIp());
  auto reply = unary<pb::JoinNetworkResponse>(&PeerStub::JoinNetwork, req);
  if (!reply) return std::unexpected(reply.error());

  // The lambda gathers the outcomes of a received reply into one status, so that each failure
  // passes through the offline report below.
  auto joined = [&]() -> base::Status {
    if (reply->status() == "online") {
      auto cur = Cur();
      if (auto st = resolveJoinIPConflict(uuid, &*reply, cur ? cur->Ip : ""); !st) return st;
      return createCurrentNetWork(uuid, *reply);
    }
    if (reply->status() == "frozen") return base::Fail("peer is frozen");
    return base::Fail(fmt::format("join network unexpected status {}", base::Quote(reply->status())));
  }();
  // Skipped while there is a current network with a running stream. A failing report is only
  // logged, so the caller still gets the reason the join failed.
  if (!joined && !(Cur() && streamMgr_->IsRunning())) {
    pb::UpdateStatusRequest off;
    off.set_uuid(uuid);
    off.set_status(pb::PEER_STATUS_OFFLINE);
    if (auto st = unaryStatus<pb::UpdateStatusResponse>(&PeerStub::UpdateStatus, off); !st)
      CliLogger().Errorf("report network {} offline after a failed join: {}", uuid, st.error().Message());
  }
  return joined;
}

base::Status Client::createCurrentNetWork(const std::string& uuid, const pb::JoinNetworkResponse& reply) {
  if (reply.log_record_id() == 0) return base::Fail("join network faild log record id is 0");
  setMD("log_record_id", std::to_string(reply.log_record_id()));
  auto prefix = base::IPPrefix::Parse(reply.ip());
  if (!prefix) return std::unexpected(prefix.error());
  std::string ip = prefix->Addr().String();
  if (!ip.ends_with("/32")) ip += "/32";
  auto cur = std::make_shared<CurrentNetwork>(uuid, reply.network_id(), ip, reply.name());
  AddRelayServers({reply.relays().begin(), reply.relays().end()});
  // The current network and the stream's network id are set before Start, so the stream does not
  // begin without them.
  SetCur(cur);
  streamMgr_->SetNetworkID(reply.network_id());
  streamMgr_->Start();
  return {};
}

// Having no current network counts as success, but naming a different one is an error that changes
// nothing. A failed offline report is returned after the local leave has been completed, so an
// error from there does not mean the network is still joined.
base::Status Client::CloseNetwork(const std::string& uuid) {
  base::MutexLock lk(membershipMu_);
  auto cur = Cur();
  if (!cur) return {};
  if (cur->Uid != uuid)
    return base::Fail(fmt::format("network uid mismatch: expected {}, got {}", cur->Uid, uuid));
  pb::UpdateStatusRequest req;
  req.set_uuid(uuid);
  req.set_status(pb::PEER_STATUS_OFFLINE);
  base::Status kept = unaryStatus<pb::UpdateStatusResponse>(&PeerStub::UpdateStatus, req);
  if (!kept) kept = std::unexpected(base::Wrap(kept.error(), "update status"));
  // Leaves locally whatever the cloud answered: the user asked to leave.
  CliLogger().Infof("network closed uid={}", uuid);
  streamMgr_->SetNetworkID(0);
  streamMgr_->Stop();
  frpcMgr_.stopAll();
  SetCur(nullptr);
  clearNetworkMapCache();
  return kept;
}

base::Status Client::UpdateMemberP2PID(const std::string& p2pId) {
  auto cur = Cur();
  if (!cur) return base::Fail("current network is nil");
  // Trimming serves only this check; the id is sent as given.
  if (base::TrimSpace(p2pId).empty()) return base::Fail("p2p id is empty");
  pb::UpdateMemberP2PIDRequest req;
  req.set_network_id(cur->id);
  req.set_p2p_id(p2pId);
  return unaryStatus<pb::UpdateMemberP2PIDResponse>(&PeerStub::UpdateMemberP2PID, req);
}

base::Status Client::UpdateEndpoint(const std::string& endpoint) {
  auto cur = Cur();
  // Unlike the P2P id update, having no network here is not an error: there is no member to
  // update.
  if (!cur) return {};
  pb::UpdateMemberEndpointRequest req;
  req.set_network_id(cur->id);
  req.set_endpoint(endpoint);
  return unaryStatus<pb::UpdateMemberEndpointResponse>(&PeerStub::UpdateMemberEndpoint, req);
}

// Makes up to three attempts with a two-second wait between them, so at most two waits, about four
// seconds, plus the attempts themselves. The first success ends it.
base::Status Client::retryJoinPush(const std::function<base::Status()>& attempt) {
  base::Status last;
  for (int i = 1; i <= kJoinPushAttempts; ++i) {
    last = attempt();
    if (last) return {};
    if (i == kJoinPushAttempts) break;
    CliLogger().Warnf("join selected network retry {}/{}: {}", i, kJoinPushAttempts, last.error().Message());
    // A sleep that fails ends the retries, and the caller gets the last attempt's error rather
    // than the sleep's.
    if (auto st = clock_->Sleep(ctx_, kJoinPushWait); !st) return last;
  }
  return last;
}

}  // namespace saascli
