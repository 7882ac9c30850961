// What tests reach inside a connection manager and no caller does: readings of state that only
// shows in later behaviour, the parts it owns, and hooks that replace a behaviour (hole punching, the relay leg of a
// connect run, the local addresses a migration compares).
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <string>
#include <vector>

#include "p2p-vendral/connection/manager.h"

namespace vendral::connection {

class ManagerTestSeam {
 public:
  explicit ManagerTestSeam(Manager& m) : m_(m) {}

  stun::Client* stunClient() { return m_.stunClient().get(); }
  std::optional<RelayPathStart> relayOnlySince(const std::string& peerID) { return m_.paths_->relayOnlySince(peerID); }
  bool reprobeLoopRunning(const std::string& peerID) { return m_.paths_->reprobeLoopRunning(peerID); }
  int pingFailCount(const std::string& peerID) { return m_.liveness_->pingFailCount(peerID); }
  // Liveness, through its own interface.
  Liveness& liveness() { return *m_.liveness_; }
  // The relay client, through its own interface.
  RelayLinks& relayLinks() { return *m_.relayLinks_; }
  // The path tables, through their own interface.
  PathTables& paths() { return *m_.paths_; }
  HolePunch& holePunch() { return *m_.holePunch_; }

  // The control-message dispatch every stream's control messages reach.
  bool handlePacketFromStream(const StreamContextPtr& sc, std::span<const uint8_t> msg) {
    return m_.handlePacketFromStream(sc, msg);
  }
  std::pair<std::vector<std::string>, std::vector<std::string>> filterSelfDialCandidates(
      const std::string& peerID, const std::vector<std::string>& direct, const std::vector<std::string>& relay) {
    return m_.filterSelfDialCandidates(peerID, direct, relay);
  }

  void setHolePunchStarter(std::function<base::Status(const std::string&)> f) { m_.setHolePunchStarter(std::move(f)); }
  void setRelayDialer(Connector::RelayDialer f) { m_.connector_->setRelayDialer(std::move(f)); }
  // The check that `fresh`, dialled in from another host, replaces the peer's `current`.
  void checkPrimaryAfterPeerMoved(const std::string& peerID, const SessionPtr& current, const SessionPtr& fresh) {
    m_.migrator_->checkPrimaryAfterPeerMoved(peerID, current, fresh);
  }
  // Replaces the accelerated health check's ping (the asks are still coalesced per peer).
  void setHealthChecker(std::function<void(const std::string&)> f) { m_.setHealthChecker(std::move(f)); }
  void setLocalIPsFunc(std::function<base::Result<std::vector<std::string>>()> f) { m_.migrator_->setLocalIPsFunc(std::move(f)); }

 private:
  Manager& m_;
};

}  // namespace vendral::connection
