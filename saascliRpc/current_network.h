// The joined network as the rest of the client reads it. The record is published whole through
// the client's `Cur`; its maps and the attached core daemon are immutable snapshots replaced
// whole, so a reader on another task never sees a half-changed map.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "saascliRpc/proto.h"

namespace saascli {

// The core daemon's TUN adapter, as the session's users read it.
class DeviceInfo {
 public:
  virtual ~DeviceInfo() = default;
  virtual std::vector<std::string> Addresses() = 0;
  virtual std::string Name() = 0;
};

struct PeerStatusResult {
  std::string Status;
  std::string BestAddr;
  std::vector<std::string> ActiveAddrs;
};

// The core daemon attached to the current network (implemented by the client services).
class Daemon {
 public:
  virtual ~Daemon() = default;
  virtual std::shared_ptr<DeviceInfo> Device() = 0;
  virtual std::string LocalID() = 0;
  virtual base::Result<PeerStatusResult> PeerStatus(const std::string& peerId) = 0;
  // The peers with a session up now, in one question whatever the number of members: a list
  // refresh asks this once and a link's mode only of the peers it names.
  virtual base::Result<std::vector<std::string>> Connections() = 0;
};

using OnlineMembers = std::map<std::string, pb::OnlineMember>;
using RouteInfos = std::map<std::string, pb::RouteInfo>;
using OtherMembers = std::map<std::string, pb::OtherMember>;

class CurrentNetwork {
 public:
  CurrentNetwork(std::string uid, int64_t id, std::string ip, std::string name)
      : Uid(std::move(uid)), id(id), Ip(std::move(ip)), Name(std::move(name)) {}

  const std::string Uid;
  const int64_t id;
  const std::string Ip;  // this member's virtual address with "/32"
  const std::string Name;

  // Never null: empty maps until a push fills them.
  std::shared_ptr<const OnlineMembers> LocalPeers() const { return localPeers_.load(); }
  std::shared_ptr<const RouteInfos> Routes() const { return routes_.load(); }
  std::shared_ptr<const OtherMembers> GetOtherMembers() const { return otherMembers_.load(); }
  std::shared_ptr<Daemon> GetDaemon() const { return daemon_.load(); }

  void SetLocalPeers(OnlineMembers m) { localPeers_.store(std::make_shared<const OnlineMembers>(std::move(m))); }
  void SetRoutes(RouteInfos m) { routes_.store(std::make_shared<const RouteInfos>(std::move(m))); }
  void SetOtherMembers(OtherMembers m) { otherMembers_.store(std::make_shared<const OtherMembers>(std::move(m))); }
  void SetDaemon(std::shared_ptr<Daemon> d) { daemon_.store(std::move(d)); }

 private:
  std::atomic<std::shared_ptr<const OnlineMembers>> localPeers_{std::make_shared<const OnlineMembers>()};
  std::atomic<std::shared_ptr<const RouteInfos>> routes_{std::make_shared<const RouteInfos>()};
  std::atomic<std::shared_ptr<const OtherMembers>> otherMembers_{std::make_shared<const OtherMembers>()};
  std::atomic<std::shared_ptr<Daemon>> daemon_;
};

}  // namespace saascli
