// A node for tests of the daemon host: the controller's part of a daemon, recording what the
// facade asks of it. The configuration manager, the facade and everything above are real.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "p2p-vendral/v2adiza/daemon.h"

namespace vendral::v2adiza::testing {

// Stands in for the connection manager with no network behind it. Most calls succeed or return
// empty at once; the rest answer from the fields below, which a test fills in. `mu` covers
// `connections`, `last_migration` and `ping_timeouts`. `rtt` is read outside it, so set that
// before pings can run on another thread.
class TestConnMgr final : public types::ConnectionManager {
 public:
  base::Mutex mu;
  std::vector<std::string> connections;
  base::WallTime last_migration{};
  // While this is false a forced migration succeeds but leaves `last_migration` alone, so a caller
  // that watches LastMigrationStart() sees no new start.
  bool migration_starts_pass = false;
  base::Duration rtt = std::chrono::milliseconds(12);
  std::vector<base::Duration> ping_timeouts;  // the timeout of every ping, in order

  void AddExternalAddress(const std::string&, const std::string&) override {}
  void AddLocalRelayAddress(const std::string&) override {}
  void Close() override {}
  base::Status ConnectToRelayContext(const base::Context*, const std::string&) override { return base::Ok(); }
  base::Status Connect(const std::string&, const config::PeerConfig&) override { return base::Ok(); }
  base::Status Disconnect(const std::string&) override { return base::Ok(); }
  // Moves the recorded start by a fixed second instead of reading a clock, so the new value always
  // differs from the old one: two calls from the default give two seconds past the epoch.
  // MigrateAll() never moves it.
  base::Status ForceMigrateAll() override {
    base::MutexLock lk(mu);
    if (migration_starts_pass) last_migration += std::chrono::seconds(1);
    return base::Ok();
  }
  std::vector<std::string> GetListenAddresses() override { return {}; }
  // Fails for every id. TestNode::GetPeerStatus answers from its own `known` and does not come
  // here.
  base::Result<types::PeerConnectionStatus> GetPeerStatus(const std::string&) override {
    return base::Fail("not connected");
  }
  std::vector<std::string> GetRelayAddresses() override { return {}; }
  bool IsConnected(const std::string&) override { return false; }
  bool IsMigrating() override { return false; }
  bool IsPeerMigrating(const std::string&) override { return false; }
  bool IsRelayOnly(const std::string&) override { return false; }
  base::WallTime LastMigrationStart() override {
    base::MutexLock lk(mu);
    return last_migration;
  }
  std::vector<std::string> ListConnections() override {
    base::MutexLock lk(mu);
    return connections;
  }
  base::Status Listen(const std::string&, const std::string&) override { return base::Ok(); }
  std::string ListenerAddress(const std::string&) override { return {}; }
  base::Status ListenWithOptions(const std::string&, const std::string&, types::ListenOptions) override {
    return base::Ok();
  }
  base::Status MigrateAll() override { return base::Ok(); }
  base::Status MigratePeer(const std::string&) override { return base::Ok(); }
  // Answers at once without waiting, so a timeout shorter than `rtt` still succeeds. The timeout
  // is recorded before the outcome is chosen, so failed pings are in the list as well.
  base::Result<base::Duration> Ping(const std::string& peer_id, base::Duration timeout) override {
    {
      base::MutexLock lk(mu);
      ping_timeouts.push_back(timeout);
    }
    // This one id is the way for a test to get a failing ping; any other id succeeds, whether or
    // not it is in `connections`.
    if (peer_id == "unreachable") return base::Fail("peer not connected: unreachable");
    return rtt;
  }
  void PingStreams() override {}
  void PromoteDirectSessions() override {}
  base::Status SendBatch(const std::string&, std::span<const std::span<const uint8_t>>, std::span<const size_t>,
                         std::span<const size_t>) override {
    return base::Ok();
  }
  base::Status SendZeroCopy(const std::string&, std::span<const uint8_t>, size_t, size_t) override {
    return base::Ok();
  }
  void SetAddressFilterFunc(std::function<bool(const std::string&)>) override {}
  void SetConfigManager(std::shared_ptr<config::ConfigManager>) override {}
  void SetEventBus(std::shared_ptr<types::EventBus>) override {}
  void SetLocalNodeID(const std::string&) override {}
  void SetProvider(std::shared_ptr<types::ProviderService>) override {}
  base::Status StartHolePunch(const std::string&) override { return base::Ok(); }
  base::Status StopAllListeners() override { return base::Ok(); }
  base::Status StopListen(const std::string&) override { return base::Ok(); }
  base::Status UpdateRelayConnections(const std::vector<std::string>&) override { return base::Ok(); }
};

// Applies peer updates to the configuration manager as the controller does: every listed peer
// is stored, every stored peer not listed is dropped.
class TestNode final : public Node {
 public:
  // Guards `mgr` and the two update lists too. The connection manager has a mutex of its own, and
  // no method here calls into it while holding this one.
  base::Mutex mu;
  std::shared_ptr<config::Manager> mgr;
  std::shared_ptr<TestConnMgr> cm = std::make_shared<TestConnMgr>();
  // One entry per UpdatePeers() call, in order, including calls that then fail with
  // `update_error`.
  std::vector<std::vector<config::PeerConfig>> updates;
  std::vector<std::vector<config::RelayServerConfig>> relay_updates;
  // While empty, the matching call succeeds; otherwise it fails with this text.
  std::string start_error, stop_error, update_error, relay_error;
  // Atomic because Stop() and KickDisconnectedPeers() count without taking `mu`.
  std::atomic<int> stops{0}, kicks{0};
  std::atomic<bool> running{false};
  types::PeerConnectionStatus known;  // reported for the peer "known"
  std::function<void()> on_stop;      // runs at the start of Stop (a test may block it there)
  std::vector<std::string> listener_errors;  // guarded by mu

  base::Status Start(std::shared_ptr<config::Manager> m) override {
    // A refused start returns before anything is stored: `mgr` keeps its old value and `running`
    // is unchanged. UpdatePeers() and DeletePeerRoutes() use `mgr` unchecked, so a successful
    // Start() has to come first.
    if (!start_error.empty()) return base::Fail(start_error);
    base::MutexLock lk(mu);
    mgr = std::move(m);
    running = true;
    return base::Ok();
  }
  base::Status Stop() override {
    // Runs without `mu`, so other calls still get through while a test blocks here. Until it
    // returns, `stops` is not yet raised and TUNInterface() still reports "tun0".
    if (on_stop) on_stop();
    stops++;
    running = false;
    // The error is reported only after the node is marked stopped, so a failing Stop() still
    // counts in `stops` and clears `running`.
    if (!stop_error.empty()) return base::Fail(stop_error);
    return base::Ok();
  }
  std::string TUNInterface() override { return running ? "tun0" : ""; }
  std::vector<std::string> ListenerErrors() override {
    base::MutexLock lk(mu);
    return listener_errors;
  }
  base::Status MigrateAll(bool force) override { return force ? cm->ForceMigrateAll() : cm->MigrateAll(); }
  base::Result<base::WallTime> LastMigrationStart() override { return cm->LastMigrationStart(); }
  std::vector<std::string> ListConnections() override { return cm->ListConnections(); }
  base::Result<base::Duration> Ping(const std::string& peer_id, base::Duration timeout) override {
    return cm->Ping(peer_id, timeout);
  }
  base::Result<types::PeerConnectionStatus> GetPeerStatus(const std::string& peer_id) override {
    if (peer_id == "known") return known;
    return base::Fail("peer not found");
  }
  base::Status UpdatePeers(const std::vector<config::PeerConfig>& peers) override {
    base::MutexLock lk(mu);
    // Recorded before the error check, so a test can see what was asked even when the update is
    // refused; the manager is then left untouched.
    updates.push_back(peers);
    if (!update_error.empty()) return base::Fail(update_error);
    std::set<std::string> keep;
    for (const auto& p : peers) {
      keep.insert(p.ID);
      (void)mgr->AddPeerConfig(p.ID, std::make_shared<const config::PeerConfig>(p));
    }
    // Second pass, dropping what the list no longer names. With a and b stored, an update of b and
    // c stores b and c, then deletes a. An empty list deletes every stored peer.
    for (const auto& [id, p] : mgr->GetAllPeerConfigs()) {
      if (!keep.count(id)) mgr->DeletePeerConfig(id);
    }
    return base::Ok();
  }
  // Drops the peer's stored configuration as well as standing for its routes; `updates` gets no
  // entry for it.
  base::Status DeletePeerRoutes(const std::string& peer_id) override {
    base::MutexLock lk(mu);
    mgr->DeletePeerConfig(peer_id);
    return base::Ok();
  }
  base::Status UpdateRelays(const std::vector<config::RelayServerConfig>& relays) override {
    base::MutexLock lk(mu);
    // Relays are only recorded; unlike peers, they are not written to the manager.
    relay_updates.push_back(relays);
    if (!relay_error.empty()) return base::Fail(relay_error);
    return base::Ok();
  }
  void KickDisconnectedPeers() override { kicks++; }
};

// Installs a factory that hands out `node` (the next daemon built gets it) for its lifetime.
class ScopedNodeFactory {
 public:
  // SetNodeFactory() hands back the factory it replaces, which is kept for the destructor. `make`
  // runs once per node asked for, and the context is ignored, so `make` decides whether daemons
  // share a node or get a new one.
  explicit ScopedNodeFactory(std::function<std::shared_ptr<Node>()> make)
      : prev_(SetNodeFactory([make](const base::Context&) { return make(); })) {}
  // Puts back what was there before, so nested instances must end in reverse order of their
  // making.
  ~ScopedNodeFactory() { SetNodeFactory(prev_); }

 private:
  NodeFactory prev_;
};

}  // namespace vendral::v2adiza::testing
