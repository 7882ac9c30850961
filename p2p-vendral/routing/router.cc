#include "p2p-vendral/routing/router.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "p2p-vendral/pkg/xmap/epoch.h"

namespace vendral::routing {

using Epoch = xmap::detail::Epoch;

// A published node is never changed again; writers change copies.
struct Router::Node {
  Node* child[2] = {nullptr, nullptr};
  std::shared_ptr<const types::RouteEntry> entry;
};

// One published table. IPv4 lookups start at `v4`, the node at the end of the 96-bit mapped
// branch, with `v4best` the entry of the longest prefix on that branch, so they walk at most
// 32 steps instead of 128.
struct Router::Version {
  Node* root = nullptr;
  const Node* v4 = nullptr;
  const types::RouteEntry* v4best = nullptr;
};

// What one change replaced: freed once no reader can still hold it.
struct Router::Garbage {
  std::vector<Node*> nodes;
  Version* version = nullptr;
};

namespace {

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
constexpr int kMappedBits = 96;

// The address as 16 bytes, IPv4 as its IPv4-mapped form; false for anything else.
bool To16(const base::IP& ip, std::array<uint8_t, 16>& out) {
  auto b = ip.Bytes();
  if (b.size() == 16) {
    std::memcpy(out.data(), b.data(), 16);
    return true;
  }
  if (b.size() == 4) {
    std::memcpy(out.data(), kMappedPrefix, 12);
    std::memcpy(out.data() + 12, b.data(), 4);
    return true;
  }
  return false;
}

// Most significant bit first.
inline int Bit(const uint8_t* a, int i) { return (a[i >> 3] >> (7 - (i & 7))) & 1; }

// An absent prefix is the default-constructed one; any other invalid prefix is refused too.
base::Status CheckPrefix(const base::IPPrefix& p) {
  if (!p.Addr().Valid() && p.Bits() < 0) return base::Fail("CIDR cannot be nil");
  if (!p.Valid()) return base::Fail(base::Errorf("invalid CIDR: {}/{}", p.Addr().String(), p.Bits()));
  return base::Ok();
}

int Depth(const base::IPPrefix& p) { return p.Bits() + (p.Addr().Is4() ? kMappedBits : 0); }

}  // namespace

std::shared_ptr<Router> Router::NewRouter() { return std::make_shared<Router>(); }

Router::~Router() {
  Version* v = version_.load();
  if (!v) return;
  std::vector<Node*> stack;
  if (v->root) stack.push_back(v->root);
  while (!stack.empty()) {
    Node* n = stack.back();
    stack.pop_back();
    for (Node* c : n->child)
      if (c) stack.push_back(c);
    delete n;
  }
  delete v;
}

void Router::PublishLocked(Node* root, std::vector<Node*> garbage) {
  auto* v = new Version{root, nullptr, nullptr};
  const Node* n = root;
  for (int i = 0; n && i <= kMappedBits; ++i) {
    if (n->entry) v->v4best = n->entry.get();
    if (i == kMappedBits) {
      v->v4 = n;
      break;
    }
    n = n->child[Bit(kMappedPrefix, i)];
  }
  Version* old = version_.exchange(v, std::memory_order_acq_rel);
  if (!old && garbage.empty()) return;
  auto* g = new Garbage{std::move(garbage), old};
  Epoch::Retire(g, [](void* p) {
    auto* g = static_cast<Garbage*>(p);
    for (Node* n : g->nodes) delete n;
    delete g->version;
    delete g;
  });
}

base::Status Router::AddRoute(const base::IPPrefix& prefix, const std::string& peer_id) {
  if (auto st = CheckPrefix(prefix); !st) return st;
  if (peer_id.empty()) return base::Fail("peer ID cannot be empty");
  auto entry = std::make_shared<const types::RouteEntry>(
      types::RouteEntry{std::make_shared<const base::IPPrefix>(prefix), peer_id, 0});
  std::array<uint8_t, 16> addr;
  To16(prefix.Addr(), addr);
  const int depth = Depth(prefix);

  std::lock_guard lk(mu_);
  std::vector<Node*> garbage;
  auto copy = [&garbage](Node* n) {
    if (!n) return new Node();
    garbage.push_back(n);
    return new Node(*n);
  };
  const Version* v = version_.load(std::memory_order_acquire);
  Node* root = copy(v ? v->root : nullptr);
  Node* cur = root;
  for (int i = 0; i < depth; ++i) {
    const int b = Bit(addr.data(), i);
    cur->child[b] = copy(cur->child[b]);
    cur = cur->child[b];
  }
  cur->entry = std::move(entry);
  PublishLocked(root, std::move(garbage));
  return base::Ok();
}

void Router::ClearRoutes() {
  std::lock_guard lk(mu_);
  const Version* v = version_.load(std::memory_order_acquire);
  std::vector<Node*> garbage;
  if (v && v->root) garbage.push_back(v->root);
  for (size_t i = 0; i < garbage.size(); ++i)
    for (Node* c : garbage[i]->child)
      if (c) garbage.push_back(c);
  PublishLocked(nullptr, std::move(garbage));
}

const types::RouteEntry* Router::Match(const Version* v, const uint8_t* a) {
  if (!v) return nullptr;
  const types::RouteEntry* best;
  const Node* n;
  int i;
  if (std::memcmp(a, kMappedPrefix, sizeof kMappedPrefix) == 0) {
    best = v->v4best;
    n = v->v4;
    i = kMappedBits;
  } else {
    n = v->root;
    best = n ? n->entry.get() : nullptr;
    i = 0;
  }
  if (!n) return best;
  for (; i < 128; ++i) {
    n = n->child[Bit(a, i)];
    if (!n) break;
    if (n->entry) best = n->entry.get();
  }
  return best;
}

bool Router::FindRouteInto(const base::IP& ip, std::string& peer_id) const {
  std::array<uint8_t, 16> addr;
  if (!To16(ip, addr)) return false;
  Epoch::Guard g;
  const types::RouteEntry* e = Match(version_.load(std::memory_order_acquire), addr.data());
  if (!e) return false;
  peer_id.assign(e->PeerID);
  return true;
}

base::Result<std::string> Router::FindRoute(const base::IP& ip) {
  if (!ip.Valid()) return base::Fail("destination IP cannot be nil");
  std::string peer;
  if (!FindRouteInto(ip, peer)) return base::Fail(base::Errorf("no route found for {}", ip.String()));
  return peer;
}

std::vector<types::RouteEntry> Router::ListRoutes() {
  std::vector<types::RouteEntry> out;
  {
    Epoch::Guard g;
    const Version* v = version_.load(std::memory_order_acquire);
    std::vector<const Node*> stack;
    if (v && v->root) stack.push_back(v->root);
    // Depth first: a node's own entry, then child 0's subtree, then child 1's.
    while (!stack.empty()) {
      const Node* n = stack.back();
      stack.pop_back();
      if (n->entry) out.push_back(*n->entry);
      if (n->child[1]) stack.push_back(n->child[1]);
      if (n->child[0]) stack.push_back(n->child[0]);
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const types::RouteEntry& a, const types::RouteEntry& b) {
    return a.CIDR->Bits() > b.CIDR->Bits();
  });
  return out;
}

base::Status Router::RemoveRoute(const base::IPPrefix& prefix) {
  if (auto st = CheckPrefix(prefix); !st) return st;
  std::array<uint8_t, 16> addr;
  To16(prefix.Addr(), addr);
  const int depth = Depth(prefix);
  auto not_found = [&] { return base::Fail(base::Errorf("route not found: {}", prefix.String())); };

  std::lock_guard lk(mu_);
  const Version* v = version_.load(std::memory_order_acquire);
  if (!v || !v->root) return not_found();

  // Walk down to the route, then rebuild the path bottom-up, pruning nodes that no longer
  // lead to any entry. Nothing is copied unless the route exists.
  std::vector<Node*> path;
  Node* n = v->root;
  for (int i = 0; i < depth && n; ++i) {
    path.push_back(n);
    n = n->child[Bit(addr.data(), i)];
  }
  if (!n || !n->entry) return not_found();

  std::vector<Node*> garbage(path.begin(), path.end());
  garbage.push_back(n);
  Node* rebuilt = nullptr;  // the new version of the node at the current level; null when pruned
  if (n->child[0] || n->child[1]) {
    rebuilt = new Node(*n);
    rebuilt->entry.reset();
  }
  for (int i = depth - 1; i >= 0; --i) {
    Node* parent = path[i];
    const int b = Bit(addr.data(), i);
    Node* other = parent->child[b ^ 1];
    if (!rebuilt && !other && !parent->entry) continue;  // the parent is pruned as well
    Node* copy = new Node(*parent);
    copy->child[b] = rebuilt;
    rebuilt = copy;
  }
  PublishLocked(rebuilt, std::move(garbage));
  return base::Ok();
}

}  // namespace vendral::routing
