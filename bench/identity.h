// A node identity for the benchmarks: a fresh key pair, its node ID, a configuration holding the
// private key (NAT traversal off, so no STUN set-up starts) and an authentication store that
// knows the node itself. Tests have their own fixture, which asserts through GoogleTest.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include "p2p-vendral/auth/auth.h"
#include "p2p-vendral/config/manager.h"
#include "p2p-vendral/crypto/keys.h"

namespace vendral::bench {

struct Identity {
  crypto::KeyPair keys;
  std::string id;
  std::shared_ptr<config::Manager> cfg = std::make_shared<config::Manager>();
  std::shared_ptr<auth::Manager> auth = auth::Manager::NewManager(auth::MemoryPSKStore::NewMemoryPSKStore());

  Identity() {
    auto kp = crypto::InitSodium() ? crypto::GenerateKeyPair() : base::Result<crypto::KeyPair>(base::Fail("sodium"));
    if (!kp) std::abort();
    keys = *kp;
    id = crypto::NodeIDFromPublicKey(keys.public_key);
    config::Config c = config::NewConfig();
    c.PrivateKey = crypto::PrivateKeyToBase58(keys.private_key);
    c.NodeID = id;
    c.NAT.Enabled = false;
    if (!cfg->LoadFromConfig(&c) || !auth->AddPeer(id, keys.public_key)) std::abort();
  }
  // Each side accepts the other.
  void Trust(const Identity& other) const { (void)auth->AddPeer(other.id, other.keys.public_key); }
};

}  // namespace vendral::bench
