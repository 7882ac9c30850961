// What the controller's end-to-end tests share: a log recorder, a bound for conditions, a
// configuration with only the adapter, a node with the recording connection manager and a node
// with the real one.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "tests/support/eventually.h"

#include "p2p-vendral/config/manager.h"
#include "p2p-vendral/connection/manager.h"
#include "p2p-vendral/core/controller.h"
#include "p2p-vendral/core/test_conn_mgr.h"
#include "shared/keys/keys.h"
#include "p2p-vendral/logger/logger.h"
#include "p2p-vendral/tun/netns_test_util.h"

namespace vendral::core::testing {

using namespace std::chrono_literals;

inline std::string NewNodeID() {
  auto kp = crypto::GenerateKeyPair();
  EXPECT_TRUE(kp);
  return crypto::NodeIDFromPublicKey(kp->public_key);
}

// Every message logged while it lives.
class Logs {
 public:
  Logs() {
    logger::SetCallbackSink([this](const logger::CallbackRecord& r) {
      base::MutexLock lk(mu_);
      messages_.push_back(r.Message);
    });
  }
  ~Logs() { logger::ClearCallbackSink(); }
  int Count(std::string_view prefix) {
    base::MutexLock lk(mu_);
    return static_cast<int>(std::count_if(messages_.begin(), messages_.end(),
                                          [&](const std::string& m) { return m.starts_with(prefix); }));
  }
  bool Has(std::string_view prefix) { return Count(prefix) > 0; }
  // The messages starting with `prefix`, in the order they were logged.
  std::vector<std::string> Matching(std::string_view prefix) {
    base::MutexLock lk(mu_);
    std::vector<std::string> out;
    for (const auto& m : messages_) {
      if (m.starts_with(prefix)) out.push_back(m);
    }
    return out;
  }
  bool AnyContains(std::string_view text) {
    base::MutexLock lk(mu_);
    return std::any_of(messages_.begin(), messages_.end(),
                       [&](const std::string& m) { return m.find(text) != std::string::npos; });
  }

 private:
  base::Mutex mu_;
  std::vector<std::string> messages_ GUARDED_BY(mu_);
};

// The bound is for what must happen, however loaded the machine (ThreadSanitizer on two busy
// cores has taken more than ten seconds to carry one packet through the adapter).
inline bool WaitUntil(const std::function<bool()>& cond) { return testsupport::Eventually(cond, 60s); }

// A configuration with only the adapter: no peers, listeners, relays, pprof, NAT, UPnP or directory.
inline config::Config BareConfig(const std::string& tun, const std::string& addr) {
  config::Config c = config::NewConfig();
  c.TUN.Name = tun;
  c.TUN.Address = addr;
  c.TUN.MTU = 1400;
  c.Transports = {};
  c.Relay = {};
  c.NAT = {};
  c.UPnP = {};
  c.Pprof = {};
  c.Provider = {};
  c.Peers = {};
  return c;
}

struct Node {
  std::shared_ptr<RecordingConnMgr> cm = std::make_shared<RecordingConnMgr>();
  std::shared_ptr<config::Manager> cfg = std::make_shared<config::Manager>();
  std::shared_ptr<Controller> ctl;
  std::string peerA = NewNodeID();
  std::string peerB = NewNodeID();
  config::Config last;  // the record the node was started from
  std::function<void(ControllerOptions&)> options;  // set: edits the controller's options

  // A node whose adapter is vtest0 at 10.77.0.1/24, with peer A behind 10.8.1.0/24 and peer B
  // behind 10.8.2.0/24; no listeners, relays, pprof or NAT.
  base::Status Start(const std::function<void(config::Config&)>& edit = nullptr) {
    config::Config c = BareConfig("vtest0", "10.77.0.1/24");
    config::PeerConfig a;
    a.ID = peerA;
    a.Routes = {{"10.8.1.0/24", 0}};
    config::PeerConfig b;
    b.ID = peerB;
    b.Routes = {{"10.8.2.0/24", 5}};
    c.Peers = {a, b};
    if (edit) edit(c);
    last = c;
    if (auto st = cfg->LoadFromConfig(&c); !st) return st;
    ControllerOptions o;
    o.newConnMgr = [this](const base::Context&, std::shared_ptr<types::AuthManager>, std::shared_ptr<buffer::WaitPool>,
                          types::InboundPacketHandlerZeroCopy) { return cm; };
    o.disableBroadcastRelay = true;
    o.disableGateway = true;
    if (options) options(o);
    ctl = Controller::NewController(nullptr, o);
    return ctl->Start(cfg);
  }
};

// Starts `n` in the current namespace (loopback up) with local relay services on `addrs`, and
// waits until every one of them listens.
inline void StartWithLocalRelays(Node& n, Logs& logs, const std::vector<std::string>& addrs) {
  ASSERT_TRUE(tun::testing::Exec({"ip", "link", "set", "lo", "up"}));
  ASSERT_TRUE(n.Start([&](config::Config& c) {
    c.Relay.Enabled = true;
    c.Relay.ListenAddrs = addrs;
  }));
  ASSERT_TRUE(WaitUntil([&] { return logs.Count("Local relay listener started: addr=") == static_cast<int>(addrs.size()); }));
}

// A controller with the real connection manager. Its key is made up front, so that other
// nodes' configurations can name it; its configuration is `c` until Create loads it.
struct RealNode {
  RealNode(const std::string& tun, const std::string& addr) {
    auto kp = crypto::GenerateKeyPair();
    EXPECT_TRUE(kp);
    c = BareConfig(tun, addr);
    c.PrivateKey = crypto::PrivateKeyToBase58(kp->private_key);
    c.NodeID = id = crypto::NodeIDFromPublicKey(kp->public_key);
  }
  base::Status Create(ControllerOptions o = {}) {
    if (auto st = cfg->LoadFromConfig(&c); !st) return st;
    o.disableBroadcastRelay = true;
    o.disableGateway = true;
    ctl = Controller::NewController(nullptr, std::move(o));
    return base::Ok();
  }
  base::Status Start(ControllerOptions o = {}) {
    if (auto st = Create(std::move(o)); !st) return st;
    return ctl->Start(cfg);
  }
  std::shared_ptr<connection::Manager> Manager() {
    return std::dynamic_pointer_cast<connection::Manager>(ctl->ConnMgr());
  }

  std::string id;
  config::Config c;
  std::shared_ptr<config::Manager> cfg = std::make_shared<config::Manager>();
  std::shared_ptr<Controller> ctl;
};

}  // namespace vendral::core::testing
