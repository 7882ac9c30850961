// Test helper: a connection manager with its relay client whose received packets land in a
// channel and whose relay link events can be read in order. The relay client tests use it on
// the loopback, the namespace tests inside their namespaces.
#pragma once

#include <gtest/gtest.h>

#include <any>
#include <functional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "p2p-vendral/connection/manager.h"
#include "p2p-vendral/connection/wire/testnode_test.h"
#include "p2p-vendral/pkg/eventbus/event/event.h"
#include "p2p-vendral/pkg/eventbus/eventbus.h"
#include "p2p-vendral/relay/server.h"

namespace vendral::connection::testing {

struct RelayNode {
  // `within` runs the construction (e.g. inside a network namespace); by default it runs here.
  explicit RelayNode(base::Clock* clock = nullptr,
                     const std::function<void(const std::function<void()>&)>& within = {}) {
    auto make = [&] {
      m = Manager::NewManager(nullptr, id.auth, nullptr,
                              DeliverInto(received),
                              clock);
      m->SetLocalNodeID(id.id);
      bus = eventbus::NewEventBus(base::Background(), 64);
      m->SetEventBus(bus);
    };
    if (within) {
      within(make);
    } else {
      make();
    }
    auto s = bus->Subscribe({types::EventTypeOf<event::EvtRelayConnectionEstablished>(),
                             types::EventTypeOf<event::EvtRelayConnectionLost>()});
    EXPECT_TRUE(s);
    sub = *s;
  }
  ~RelayNode() { m->Close(); }
  RelayNode(const RelayNode&) = delete;
  RelayNode& operator=(const RelayNode&) = delete;

  // A configuration naming `peers`, each reached through `relayAddr` when it is given.
  void Configure(const std::vector<std::string>& peers, const std::string& relayAddr) {
    config::Config c = config::NewConfig();
    c.PrivateKey = crypto::PrivateKeyToBase58(id.keys.private_key);
    c.NodeID = id.id;
    c.NAT.Enabled = false;
    for (const auto& p : peers) {
      config::PeerConfig pc;
      pc.ID = p;
      if (!relayAddr.empty()) pc.RelayAddrs = {relayAddr};
      c.Peers.push_back(pc);
    }
    auto st = id.cfg->LoadFromConfig(&c);
    EXPECT_TRUE(st) << (st ? "" : st.error().Message());
    m->SetConfigManager(id.cfg);
  }
  // The next relay event within `bound`: "established:<addr>", "lost:<addr>" or "none".
  std::string NextEvent(base::Duration bound = std::chrono::seconds(20)) {
    std::optional<std::any> ev;
    if (sub->Out().RecvFor(ev, bound) != base::ChanStatus::kOk || !ev) return "none";
    if (auto* e = std::any_cast<event::EvtRelayConnectionEstablished>(&*ev)) return "established:" + e->RelayAddr;
    if (auto* e = std::any_cast<event::EvtRelayConnectionLost>(&*ev)) return "lost:" + e->RelayAddr;
    return "other";
  }
  std::string Status(const std::string& peer) {
    auto st = m->GetPeerStatus(peer);
    return st ? st->Status : st.error().Message();
  }

  TestNode id;
  base::Chan<std::string> received{64};
  std::shared_ptr<eventbus::CompatBus> bus;
  std::shared_ptr<types::Subscription> sub;
  ManagerPtr m;
};

// A relay server of the product's own on the loopback (any free port unless told otherwise).
struct Relay {
  Relay() { svc = relay::Service::NewService(base::Background()); }
  ~Relay() { (void)svc->Stop(); }
  std::string Start(const std::string& listen = "tcp://127.0.0.1:0") {
    auto st = svc->Start(listen);
    EXPECT_TRUE(st) << (st ? "" : st.error().Message());
    auto [proto, a, ok] = svc->ListenInfo();
    return proto + "://" + a;
  }
  std::shared_ptr<relay::Service> svc;
};

}  // namespace vendral::connection::testing
