#include "p2p-vendral/routing/router.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include "p2p-vendral/pkg/xmap/epoch.h"

namespace vendral::routing {

using Epoch = xmap::detail::Epoch;

// A 128-bit address or prefix key, most significant bit first.
struct Key {
  uint64_t hi = 0, lo = 0;
  int Bit(int i) const { return i < 64 ? static_cast<int>((hi >> (63 - i)) & 1) : static_cast<int>((lo >> (127 - i)) & 1); }
};

// The trie is path-compressed: a node stands for the prefix of its first `len` key bits, and
// a chain of single-child nodes without routes is one node. Lookups therefore take about
// log2(routes) steps instead of one per bit, yet find exactly what a plain binary trie finds.
// A published node is never changed again; writers change copies.
struct Router::Node {
  Key key;                   // host bits below len are zero
  uint64_t mhi = 0, mlo = 0;  // the mask of len bits
  Node* child[2] = {nullptr, nullptr};  // child[b] continues with bit `len` equal to b
  std::shared_ptr<const types::RouteEntry> entry;
  int len = 0;

  bool Covers(const Key& a) const { return ((a.hi ^ key.hi) & mhi) == 0 && ((a.lo ^ key.lo) & mlo) == 0; }
};

// What one change replaced: freed once no reader can still hold it.
struct Router::Garbage {
  std::vector<Node*> nodes;
};

namespace {

using Node = Router::Node;

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
constexpr int kMappedBits = 96;

uint64_t Load64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// The address as 128 bits, IPv4 as its IPv4-mapped form; false for anything else.
bool ToKey(const base::IP& ip, Key& out) {
  auto b = ip.Bytes();
  uint8_t a[16];
  if (b.size() == 16) {
    std::memcpy(a, b.data(), 16);
  } else if (b.size() == 4) {
    std::memcpy(a, kMappedPrefix, 12);
    std::memcpy(a + 12, b.data(), 4);
  } else {
    return false;
  }
  out.hi = Load64(a);
  out.lo = Load64(a + 8);
  return true;
}

void MaskOf(int len, uint64_t& mhi, uint64_t& mlo) {
  mhi = len >= 64 ? ~0ULL : len == 0 ? 0 : ~0ULL << (64 - len);
  mlo = len <= 64 ? 0 : len >= 128 ? ~0ULL : ~0ULL << (128 - len);
}

Node* NewNode(Key k, int len) {
  auto* n = new Node();
  MaskOf(len, n->mhi, n->mlo);
  n->key = {k.hi & n->mhi, k.lo & n->mlo};
  n->len = len;
  return n;
}

// The number of leading bits on which a and b agree, at most `limit`.
int CommonBits(const Key& a, const Key& b, int limit) {
  int c;
  if (uint64_t x = a.hi ^ b.hi) {
    c = std::countl_zero(x);
  } else if (uint64_t y = a.lo ^ b.lo) {
    c = 64 + std::countl_zero(y);
  } else {
    c = 128;
  }
  return std::min(c, limit);
}

// An absent prefix is the default-constructed one; any other invalid prefix is refused too.
base::Status CheckPrefix(const base::IPPrefix& p) {
  if (!p.Addr().Valid() && p.Bits() < 0) return base::Fail("CIDR cannot be nil");
  if (!p.Valid()) return base::Fail(base::Errorf("invalid CIDR: {}/{}", p.Addr().String(), p.Bits()));
  return base::Ok();
}

// IPv4 prefixes live below the 96-bit IPv4-mapped branch.
int Depth(const base::IPPrefix& p) { return p.Bits() + (p.Addr().Is4() ? kMappedBits : 0); }

// Copy-on-write insertion below `n`; replaced nodes go to `garbage`.
Node* Insert(Node* n, const Key& k, int len, std::shared_ptr<const types::RouteEntry>& entry,
             std::vector<Node*>& garbage) {
  if (!n) {
    Node* leaf = NewNode(k, len);
    leaf->entry = std::move(entry);
    return leaf;
  }
  const int common = CommonBits(n->key, k, std::min(n->len, len));
  if (common == n->len) {
    Node* copy = new Node(*n);
    garbage.push_back(n);
    if (n->len == len) {
      copy->entry = std::move(entry);  // the same prefix: the new peer replaces the old one
    } else {
      const int b = k.Bit(n->len);
      copy->child[b] = Insert(n->child[b], k, len, entry, garbage);
    }
    return copy;
  }
  // The new prefix ends above `n`, or the two part ways: a new node takes n's place and `n`
  // moves below it unchanged.
  Node* top = NewNode(k, common);
  top->child[n->key.Bit(common)] = n;
  if (common == len) {
    top->entry = std::move(entry);
  } else {
    Node* leaf = NewNode(k, len);
    leaf->entry = std::move(entry);
    top->child[k.Bit(common)] = leaf;
  }
  return top;
}

// Drops a node that no longer carries a route: nothing when it has no children, its child when
// it has one; otherwise keeps `copy`.
Node* Compact(Node* copy) {
  if (copy->entry) return copy;
  Node* only = nullptr;
  int children = 0;
  for (Node* c : copy->child)
    if (c) only = c, ++children;
  if (children == 2) return copy;
  delete copy;  // never published
  return only;
}

// Copy-on-write removal below `n`. `found` reports whether the route existed; when it did not,
// nothing was copied and `n` is returned.
Node* Remove(Node* n, const Key& k, int len, bool& found, std::vector<Node*>& garbage) {
  found = false;
  if (!n || n->len > len || !n->Covers(k)) return n;
  if (n->len == len) {
    if (!n->entry) return n;
    found = true;
    garbage.push_back(n);
    Node* copy = new Node(*n);
    copy->entry.reset();
    return Compact(copy);
  }
  const int b = k.Bit(n->len);
  Node* c = Remove(n->child[b], k, len, found, garbage);
  if (!found) return n;
  garbage.push_back(n);
  Node* copy = new Node(*n);
  copy->child[b] = c;
  return Compact(copy);
}

void CollectAll(Node* root, std::vector<Node*>& out) {
  if (root) out.push_back(root);
  for (size_t i = out.size() - (root ? 1 : 0); i < out.size(); ++i)
    for (Node* c : out[i]->child)
      if (c) out.push_back(c);
}

}  // namespace

std::shared_ptr<Router> Router::NewRouter() { return std::make_shared<Router>(); }

Router::~Router() {
  std::vector<Node*> all;
  CollectAll(root_.load(), all);
  for (Node* n : all) delete n;
}

void Router::PublishLocked(Node* root, std::vector<Node*> garbage) {
  root_.store(root, std::memory_order_release);
  if (garbage.empty()) return;
  auto* g = new Garbage{std::move(garbage)};
  Epoch::Retire(g, [](void* p) {
    auto* g = static_cast<Garbage*>(p);
    for (Node* n : g->nodes) delete n;
    delete g;
  });
}

base::Status Router::AddRoute(const base::IPPrefix& prefix, const std::string& peer_id) {
  if (auto st = CheckPrefix(prefix); !st) return st;
  if (peer_id.empty()) return base::Fail("peer ID cannot be empty");
  auto entry = std::make_shared<const types::RouteEntry>(
      types::RouteEntry{std::make_shared<const base::IPPrefix>(prefix), peer_id, 0});
  Key k;
  ToKey(prefix.Addr(), k);
  const int depth = Depth(prefix);

  std::lock_guard lk(mu_);
  std::vector<Node*> garbage;
  Node* root = Insert(root_.load(std::memory_order_acquire), k, depth, entry, garbage);
  PublishLocked(root, std::move(garbage));
  return base::Ok();
}

void Router::ClearRoutes() {
  std::lock_guard lk(mu_);
  std::vector<Node*> garbage;
  CollectAll(root_.load(std::memory_order_acquire), garbage);
  PublishLocked(nullptr, std::move(garbage));
}

const types::RouteEntry* Router::Match(const Node* n, const Key& a) {
  const types::RouteEntry* best = nullptr;
  while (n && n->Covers(a)) {
    if (n->entry) best = n->entry.get();
    if (n->len == 128) break;
    n = n->child[a.Bit(n->len)];
  }
  return best;
}

bool Router::FindRouteInto(const base::IP& ip, std::string& peer_id) const {
  Key k;
  if (!ToKey(ip, k)) return false;
  Epoch::Guard g;
  const types::RouteEntry* e = Match(root_.load(std::memory_order_acquire), k);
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
    std::vector<const Node*> stack;
    if (const Node* root = root_.load(std::memory_order_acquire)) stack.push_back(root);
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
  Key k;
  ToKey(prefix.Addr(), k);
  const int depth = Depth(prefix);

  std::lock_guard lk(mu_);
  std::vector<Node*> garbage;
  bool found = false;
  Node* root = Remove(root_.load(std::memory_order_acquire), k, depth, found, garbage);
  if (!found) return base::Fail(base::Errorf("route not found: {}", prefix.String()));
  PublishLocked(root, std::move(garbage));
  return base::Ok();
}

}  // namespace vendral::routing
