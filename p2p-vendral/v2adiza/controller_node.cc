/*
 * Puts a core controller behind the Node interface, so that code holding a Node can start, query,
 * update and stop it. Calls are passed straight on, except where the controller reports its
 * outcome in another shape: stopping and peer status are turned into a status or result here.
 * Callers get instances through the factory at the end.
 */
#include "p2p-vendral/v2adiza/controller_node.h"

#include "p2p-vendral/core/controller.h"

namespace vendral::v2adiza {
namespace {

class ControllerNode final : public Node {
 public:
  explicit ControllerNode(const base::Context& ctx) : ctx_(ctx), c_(core::Controller::NewController(&ctx_)) {}

  base::Status Start(std::shared_ptr<config::Manager> mgr) override { return c_->Start(std::move(mgr)); }

  base::Status Stop() override {
    // Err is read only after Stop has returned.
    c_->Stop();
    // A controller that had already stopped by itself (it lost its adapter) reports why.
    if (auto err = c_->Err()) return base::Fail(*err);
    return base::Ok();
  }

  std::string TUNInterface() override { return c_->Status().TUNInterface; }
  std::vector<std::string> ListenerErrors() override { return c_->ListenerErrors(); }
  base::Status MigrateAll(bool force) override { return c_->MigrateAll(force); }
  base::Result<base::WallTime> LastMigrationStart() override { return c_->LastMigrationStart(); }
  std::vector<std::string> ListConnections() override { return c_->ListConnections(); }
  base::Result<base::Duration> Ping(const std::string& peer_id, base::Duration timeout) override {
    return c_->Ping(peer_id, timeout);
  }

  base::Result<types::PeerConnectionStatus> GetPeerStatus(const std::string& peer_id) override {
    auto [status, st] = c_->GetPeerStatus(peer_id);
    // The controller returns a status record beside a success flag; on failure the record is
    // dropped and only the error is passed on.
    if (!st) return base::Fail(st.error());
    return status;
  }

  base::Status UpdatePeers(const std::vector<config::PeerConfig>& peers) override { return c_->UpdatePeers(peers); }
  base::Status DeletePeerRoutes(const std::string& peer_id) override { return c_->DeletePeerRoutes(peer_id); }
  base::Status UpdateRelays(const std::vector<config::RelayServerConfig>& relays) override {
    return c_->UpdateRelays(relays);
  }
  void KickDisconnectedPeers() override { c_->KickDisconnectedPeers(); }

 private:
  // The node's own copy, whose address the controller is given. It must stay declared before c_,
  // so that it is built first and destroyed last.
  base::Context ctx_;
  std::shared_ptr<core::Controller> c_;
};

}  // namespace

// The factory captures nothing, and each call builds a new node with a controller of its own.
NodeFactory ControllerNodeFactory() {
  return [](const base::Context& ctx) -> std::shared_ptr<Node> { return std::make_shared<ControllerNode>(ctx); };
}

}  // namespace vendral::v2adiza
