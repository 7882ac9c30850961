// A node identity for tests and benchmarks: a fresh key pair, its node ID, a configuration
// holding the private key and an authentication store that knows the node itself, the way the
// controller sets them up. Failures abort: without an identity nothing can go on.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include "p2p-vendral/auth/auth.h"
#include "p2p-vendral/config/manager.h"
#include "shared/keys/keys.h"

namespace vendral::testsupport {

struct NodeIdentity {
  crypto::KeyPair keys;
  std::string id;
  std::shared_ptr<config::Manager> cfg = std::make_shared<config::Manager>();
  std::shared_ptr<auth::Manager> auth = auth::Manager::NewManager(auth::MemoryPSKStore::NewMemoryPSKStore());

  // With `natTraversal` off the configuration starts no STUN set-up when a manager takes it.
  explicit NodeIdentity(bool natTraversal = true) {
    auto kp = crypto::InitSodium() ? crypto::GenerateKeyPair() : base::Result<crypto::KeyPair>(base::Fail("sodium"));
    if (!kp) std::abort();
    keys = *kp;
    id = crypto::NodeIDFromPublicKey(keys.public_key);
    config::Config c = config::NewConfig();
    c.PrivateKey = crypto::PrivateKeyToBase58(keys.private_key);
    c.NodeID = id;
    c.NAT.Enabled = natTraversal;
    if (!cfg->LoadFromConfig(&c) || !auth->AddPeer(id, keys.public_key)) std::abort();
  }
  // Accepts `other` as a peer.
  void Trust(const NodeIdentity& other) const { (void)auth->AddPeer(other.id, other.keys.public_key); }
};

}  // namespace vendral::testsupport
