// The cloud's pushes: the client's own handling of each event type, then every registered
// callback with the same message.
#include "saascliRpc/push.h"

#include <exception>

#include <fmt/format.h>

#include "base/mutex.h"
#include "base/stack.h"
#include "base/text.h"
#include "saascliRpc/client.h"
#include "saascliRpc/log.h"

namespace saascli {
namespace {

// The entries are shared pointers, so a copy of `m` keeps a callback alive even after it is
// unregistered; `mu` guards `m` itself.
struct Callbacks {
  base::Mutex mu;
  std::map<pb::EventType, std::shared_ptr<StreamMessageCallback>> m;
};
// Built on first use, so a registration made during static initialisation of another file finds it
// ready.
Callbacks& Registry() {
  static Callbacks c;
  return c;
}

// Gives `map[a:{...} b:{...}]`, and `map[]` for an empty map.
template <class Map>
std::string FormatMap(const Map& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    fmt::format_to(std::back_inserter(out), "{}{}:{{{}}}", first ? "" : " ", k, v.ShortDebugString());
    first = false;
  }
  return out + "]";
}

// Protobuf maps iterate in no fixed order; the copy is sorted by key, which also keeps the logged
// text stable.
template <class Map>
auto ToStd(const Map& m) {
  return std::map<std::string, typename Map::mapped_type>(m.begin(), m.end());
}

bool Blank(const std::string& s) { return base::TrimSpace(s).empty(); }
std::string Trimmed(const std::string& s) { return std::string(base::TrimSpace(s)); }

}  // namespace

void RegisterStreamCallback(std::shared_ptr<StreamMessageCallback> cb) {
  if (!cb) return;
  // Asked before the lock is taken, so the callback's own code does not run under `mu`.
  const pb::EventType t = cb->EventType();
  auto& r = Registry();
  base::MutexLock lk(r.mu);
  r.m[t] = std::move(cb);
}

// A type with no callback is ignored. A dispatch already under way works on its own copy, so the
// callback may still be called after this returns.
void UnregisterStreamCallback(pb::EventType type) {
  auto& r = Registry();
  base::MutexLock lk(r.mu);
  r.m.erase(type);
}

std::map<pb::EventType, std::shared_ptr<StreamMessageCallback>> StreamCallbacks() {
  auto& r = Registry();
  base::MutexLock lk(r.mu);
  return r.m;
}

// Never null: an empty list stands in until the first non-empty push. A later push stores a new
// list, so one already handed out does not change.
std::shared_ptr<const std::vector<QuickAccess>> Client::QuickAccessList() const {
  auto l = quickAssess_.load();
  return l ? l : std::make_shared<const std::vector<QuickAccess>>();
}

void Client::handleStreamResponse(const pb::StreamResponse& resp) {
  // The stream goes on whatever the handling or a callback throws.
  try {
    // One `try` covers both steps: if this throws, no callback sees the push, and a throwing
    // callback keeps it from those with higher event types.
    handleOwn(resp);
    // Iterates over a copy without the registry's lock, so a callback may register or unregister
    // here.
    for (const auto& [type, cb] : StreamCallbacks()) cb->Call(resp);
  } catch (const std::exception& e) {
    CliLogger().Errorf("handleStreamResponse panic recovered: {}\n{}", e.what(), base::StackTrace());
  } catch (...) {
    CliLogger().Errorf("handleStreamResponse panic recovered: {}\n{}", "unknown exception", base::StackTrace());
  }
}

void Client::handleOwn(const pb::StreamResponse& resp) {
  switch (resp.eventtype()) {
    case pb::EVENT_TYPE_NETWORK: {
      if (!resp.has_network_config_command()) return;
      const auto& cmd = resp.network_config_command();
      auto cur = Cur();
      // A non-zero code marks a failed command, whose maps are ignored; without a current network
      // there is nothing to update.
      if (cmd.code() != 0 || !cur) return;
      // Maps of thousands of members: formatted only when they are written.
      if (CliLogger().Enabled(pellora::pkg::Level::Info)) {
        CliLogger().Infof("members: {}", FormatMap(ToStd(cmd.members())));
        CliLogger().Infof("routes: {}", FormatMap(ToStd(cmd.routes())));
        CliLogger().Infof("other members: {}", FormatMap(ToStd(cmd.other_members())));
      }
      if (!cmd.other_members().empty()) cur->SetOtherMembers(ToStd(cmd.other_members()));
      if (!cmd.routes().empty()) cur->SetRoutes(ToStd(cmd.routes()));
      if (!cmd.members().empty()) cur->SetLocalPeers(ToStd(cmd.members()));
      // The map read next (the route synchroniser's, which a push starts) must hold the change.
      if (!cmd.members().empty() || !cmd.routes().empty()) clearNetworkMapCache();
      return;
    }
    case pb::EVENT_TYPE_FRPC: {
      // Unlike the maps above, an empty list is passed on: it stops every tunnel.
      std::vector<pb::FrpcConfig> configs(resp.frpc_configs().begin(), resp.frpc_configs().end());
      if (auto st = frpcMgr_.Apply(configs); !st)
        FrpcLogger().Errorf("apply frpc config failed: {}", st.error().Message());
      return;
    }
    case pb::EVENT_TYPE_QUICK_ACCESS: {
      if (resp.quick_access().empty()) return;
      auto list = std::make_shared<std::vector<QuickAccess>>();
      for (const auto& q : resp.quick_access())
        list->push_back({q.name(), q.addr_type(), q.address(), q.icon(), q.has_port() ? q.port() : 0});
      quickAssess_.store(std::move(list));
      return;
    }
    case pb::EVENT_TYPE_JOIN_NETWORK: {
      const std::string uid = Trimmed(resp.select_network_commands().network_uid());
      if (uid.empty()) return;
      if (auto st = retryJoinPush([&] { return JointNetwork(uid); }); !st)
        CliLogger().Errorf("join selected network failed, network_uid={}, err={}", uid, st.error().Message());
      // The cloud learns the device is online even after a failed join, when a network is current.
      if (auto cur = Cur(); cur && !cur->Uid.empty()) {
        pb::UpdateStatusRequest req;
        // Read after the join, so this is whichever network is current now, not necessarily the
        // pushed one.
        req.set_uuid(cur->Uid);
        req.set_status(pb::PEER_STATUS_ONLINE);
        (void)unaryStatus<pb::UpdateStatusResponse>(&PeerStub::UpdateStatus, req);
      }
      return;
    }
    case pb::EVENT_TYPE_CLOSE_NETWORK: {
      const std::string uid = Trimmed(resp.close_network_commands().network_uid());
      if (uid.empty()) return;
      // A uid other than the current network's is refused: with u-a current, a push for u-b is
      // only logged.
      if (auto st = CloseNetwork(uid); !st)
        CliLogger().Errorf("close selected network failed, network_uid={}, err={}", uid, st.error().Message());
      return;
    }
    case pb::EVENT_TYPE_DEVICE_COUNT: {
      const auto& cmd = resp.network_combination_sum_command();
      // With a blank uid both counts keep their earlier values.
      if (Blank(cmd.network_uid())) return;
      frpcMgr_.sumCount.store(cmd.sum_count());
      frpcMgr_.count.store(cmd.online_count());
      return;
    }
    case pb::EVENT_TYPE_CLOSE_CONNECT:
      forgetOnCloseConnect(resp);
      return;
    default:
      return;  // the harmless push, restart-network (callbacks only) and unknown types
  }
}

// Unlike a close-network push, this sends the cloud no offline status. It runs inside the handling
// of a stream message, so the streams are stopped while that message is still being processed, and
// the callbacks that follow find no current network.
void Client::forgetOnCloseConnect(const pb::StreamResponse& resp) {
  if (!Blank(resp.msg())) CliLogger().Errorf("收到关闭长连接的消息：{}", resp.msg());
  // Held over all the steps, so no other holder of this lock sees a membership only half
  // forgotten.
  base::MutexLock lk(membershipMu_);
  streamMgr_->SetDeviceID(0);
  streamMgr_->SetNetworkID(0);
  SetCur(nullptr);
  frpcMgr_.stopAll();
  streamMgr_->CloseStream();
  streamMgr_->Stop();
}

}  // namespace saascli
