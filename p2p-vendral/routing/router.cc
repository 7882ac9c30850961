#include "p2p-vendral/routing/router.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "base/endian.h"
#include "base/mutex.h"
#include "p2p-vendral/pkg/xmap/epoch.h"

namespace vendral::routing {

using Epoch = xmap::detail::Epoch;

// The text of a peer ID. Routes to the same peer share one, so the answers of a large table
// take little cache; a lookup copies the ID from here. Freed through the reclamation once no
// route names the peer any more.
struct Router::Peer {
  uint32_t len = 0;

  const char* Text() const { return reinterpret_cast<const char*>(this + 1); }

  static Peer* Make(const std::string& id) {
    void* mem = ::operator new(sizeof(Peer) + id.size());
    auto* p = new (mem) Peer{static_cast<uint32_t>(id.size())};
    std::memcpy(reinterpret_cast<char*>(p + 1), id.data(), id.size());
    return p;
  }
  static void Free(Peer* p) {
    p->~Peer();
    ::operator delete(p);
  }
};

namespace {

using Peer = Router::Peer;
using Place = Router::Place;
using Table = Router::Table;
using It = Table::const_iterator;

// The trie. Two tries really: IPv4 routes (and IPv6 ones inside ::ffff:0:0/96 at least 96 bits
// long, which are the same routes) over 32 bits, kept at the top of `hi`; every other route over
// 128 bits. Splitting them saves an IPv4 lookup the twelve levels of the mapped prefix.
//
// A slot is a tagged pointer: a peer (the answer, possibly none), a full node or a small list.
// Answers are pushed down when the trie is built: the peer in a slot, and the fallback of a
// list, already is the one of the longest prefix covering all of it, so a lookup never tracks
// a best match on the way down and stops at the first answer. Nodes are immutable once
// published.
constexpr uintptr_t kAnswer = 0, kFull = 1, kList = 2, kTagMask = 3;
constexpr int kStride = 8;
constexpr size_t kListMax = 4;  // a region with at most this many routes is a list, not a node

// 256 slots, one per value of the next 8 address bits, stored as runs: neighbouring slots with
// the same answer share one entry, and `run` says which entry a slot uses. Most nodes have a
// few children among long runs, so this keeps a large table small enough to stay in cache.
struct Full {
  const Peer* inherit = nullptr;  // what covers the whole node from above (for rebuilding)
  uint32_t runs = 0;
  uint8_t run[1 << kStride];

  uintptr_t* Runs() { return reinterpret_cast<uintptr_t*>(this + 1); }
  const uintptr_t* Runs() const { return reinterpret_cast<const uintptr_t*>(this + 1); }
  uintptr_t Slot(unsigned s) const { return Runs()[run[s]]; }

  static constexpr std::align_val_t kAlign{64};
  static Full* Make(const Peer* inherit, const uintptr_t (&slot)[1 << kStride]);
  static void Free(const Full* f) { ::operator delete(const_cast<Full*>(f), kAlign); }
  void Expand(uintptr_t (&slot)[1 << kStride]) const {
    for (unsigned s = 0; s < std::size(run); ++s) slot[s] = Slot(s);
  }
};
static_assert(sizeof(Full) % alignof(uintptr_t) == 0);

// A region with few routes: checked one by one, longest first, else the fallback. Saves the
// chain of mostly empty nodes a lone long prefix would otherwise need.
struct List {
  struct Item {
    uint64_t hi, lo;  // the masked prefix
    uint32_t depth;
    const Peer* peer;
  };
  const Peer* fallback = nullptr;
  uint32_t n = 0;

  Item* Items() { return reinterpret_cast<Item*>(this + 1); }
  const Item* Items() const { return reinterpret_cast<const Item*>(this + 1); }

  static constexpr std::align_val_t kAlign{64};
  static List* Make(const Peer* fallback, It first, It last);
  static void Free(const List* l) { ::operator delete(const_cast<List*>(l), kAlign); }
};
static_assert(sizeof(List) % alignof(List::Item) == 0);

uintptr_t Tag(const Peer* p) { return reinterpret_cast<uintptr_t>(p); }
uintptr_t Tag(const Full* f) { return reinterpret_cast<uintptr_t>(f) | kFull; }
uintptr_t Tag(const List* l) { return reinterpret_cast<uintptr_t>(l) | kList; }
const Peer* AsPeer(uintptr_t s) { return reinterpret_cast<const Peer*>(s); }
const Full* AsFull(uintptr_t s) { return reinterpret_cast<const Full*>(s - kFull); }
const List* AsList(uintptr_t s) { return reinterpret_cast<const List*>(s - kList); }

uint64_t MaskHi(int depth) { return depth >= 64 ? ~0ULL : depth == 0 ? 0 : ~0ULL << (64 - depth); }
uint64_t MaskLo(int depth) { return depth <= 64 ? 0 : depth >= 128 ? ~0ULL : ~0ULL << (128 - depth); }

// The 8 bits of the key that start at bit `d` (a multiple of 8).
unsigned ByteAt(uint64_t hi, uint64_t lo, int d) {
  return static_cast<unsigned>(d < 64 ? hi >> (56 - d) : lo >> (120 - d)) & 0xff;
}

Place WithByte(Place p, int d, unsigned b) {
  if (d < 64) {
    p.hi |= uint64_t{b} << (56 - d);
  } else {
    p.lo |= uint64_t{b} << (120 - d);
  }
  return p;
}

Full* Full::Make(const Peer* inherit, const uintptr_t (&slot)[1 << kStride]) {
  uint32_t runs = 1;
  for (unsigned s = 1; s < std::size(slot); ++s) runs += slot[s] != slot[s - 1];
  void* mem = ::operator new(sizeof(Full) + runs * sizeof(uintptr_t), kAlign);
  auto* f = new (mem) Full{inherit, runs, {}};
  uintptr_t* out = f->Runs();
  uint32_t r = 0;
  out[0] = slot[0];
  for (unsigned s = 0; s < std::size(slot); ++s) {
    if (s > 0 && slot[s] != slot[s - 1]) out[++r] = slot[s];
    f->run[s] = static_cast<uint8_t>(r);
  }
  return f;
}

List* List::Make(const Peer* fallback, It first, It last) {
  const auto n = static_cast<size_t>(std::distance(first, last));
  void* mem = ::operator new(sizeof(List) + n * sizeof(Item), kAlign);
  auto* l = new (mem) List{fallback, static_cast<uint32_t>(n)};
  Item* item = l->Items();
  for (It it = first; it != last; ++it, ++item)
    new (item) Item{it->first.hi, it->first.lo, static_cast<uint32_t>(it->first.depth), it->second.peer};
  std::stable_sort(l->Items(), l->Items() + n, [](const Item& a, const Item& b) { return a.depth > b.depth; });
  return l;
}

const Peer* Walk(uintptr_t s, uint64_t hi, uint64_t lo) {
  for (int d = 0;; d += kStride) {
    switch (s & kTagMask) {
      case kFull:
        s = AsFull(s)->Slot(ByteAt(hi, lo, d));
        break;
      case kList: {
        const List* l = AsList(s);
        const List::Item* item = l->Items();
        for (uint32_t i = 0; i < l->n; ++i) {
          const int depth = static_cast<int>(item[i].depth);
          if ((((hi ^ item[i].hi) & MaskHi(depth)) | ((lo ^ item[i].lo) & MaskLo(depth))) == 0) return item[i].peer;
        }
        return l->fallback;
      }
      default:
        return AsPeer(s);
    }
  }
}

const Peer* InheritOf(uintptr_t s) {
  switch (s & kTagMask) {
    case kFull:
      return AsFull(s)->inherit;
    case kList:
      return AsList(s)->fallback;
    default:
      return AsPeer(s);
  }
}

void CollectNodes(uintptr_t s, std::vector<uintptr_t>& out) {
  if ((s & kTagMask) == kAnswer) return;
  out.push_back(s);
  if ((s & kTagMask) != kFull) return;
  const Full* f = AsFull(s);
  for (uint32_t i = 0; i < f->runs; ++i) CollectNodes(f->Runs()[i], out);
}

void FreeNode(uintptr_t s) {
  if ((s & kTagMask) == kFull) Full::Free(AsFull(s));
  if ((s & kTagMask) == kList) List::Free(AsList(s));
}

bool AtMost(It first, It last, size_t n) {
  for (size_t i = 0; i <= n; ++i, ++first)
    if (first == last) return true;
  return false;
}

// The routes strictly inside `region` (a prefix of `d` bits): longer than d bits and agreeing
// on the first d. The table's order (masked prefix, then length) keeps them together.
std::pair<It, It> Inside(const Table& t, const Place& region, int d) {
  const Place end{region.hi | ~MaskHi(d), region.lo | ~MaskLo(d), std::numeric_limits<int>::max()};
  return {t.lower_bound({region.hi, region.lo, d + 1}), t.upper_bound(end)};
}

// The slot for the routes [first, last), all inside a region of `d` bits, which `inherit`
// covers from above.
uintptr_t Build(int d, const Peer* inherit, It first, It last) {
  if (first == last) return Tag(inherit);
  if (AtMost(first, last, kListMax)) return Tag(List::Make(inherit, first, last));
  uintptr_t slot[1 << kStride];
  std::fill(std::begin(slot), std::end(slot), Tag(inherit));
  // In table order a prefix that ends within this node's 8 bits comes before everything longer
  // in the slots it covers, and a shorter one before a longer one: painting them in order
  // leaves the longest in each slot before that slot's own subtree is built on top.
  for (It it = first; it != last;) {
    const Place& p = it->first;
    const unsigned s = ByteAt(p.hi, p.lo, d);
    if (p.depth <= d + kStride) {
      const unsigned span = 1u << (d + kStride - p.depth);
      std::fill(slot + s, slot + s + span, Tag(it->second.peer));
      ++it;
      continue;
    }
    It run = it;
    while (it != last && it->first.depth > d + kStride && ByteAt(it->first.hi, it->first.lo, d) == s) ++it;
    slot[s] = Build(d + kStride, AsPeer(slot[s]), run, it);
  }
  return Tag(Full::Make(inherit, slot));
}

// The peer of the longest route of d+1 to d+8 bits covering the slot `sub` (a region of d+8
// bits), or `inherit` when there is none.
const Peer* CoveringWithin(const Table& t, const Place& sub, int d, const Peer* inherit) {
  for (int len = d + kStride; len > d; --len) {
    auto it = t.find({sub.hi & MaskHi(len), sub.lo & MaskLo(len), len});
    if (it != t.end()) return it->second.peer;
  }
  return inherit;
}

// Copy-on-write: the new slot for `region` (d bits) after the table changed at `changed`,
// which lies strictly inside it. Only the nodes on the way to the change are copied; what the
// change touches is rebuilt from the table. Replaced nodes go to `garbage`.
uintptr_t Update(const Table& t, uintptr_t old, const Place& region, int d, const Peer* inherit,
                 const Place& changed, std::vector<uintptr_t>& garbage) {
  auto [first, last] = Inside(t, region, d);
  if ((old & kTagMask) != kFull || AtMost(first, last, kListMax)) {
    CollectNodes(old, garbage);
    return Build(d, inherit, first, last);
  }
  const Full* o = AsFull(old);
  uintptr_t slot[1 << kStride];
  o->Expand(slot);
  garbage.push_back(old);
  const unsigned s0 = ByteAt(changed.hi, changed.lo, d);
  if (changed.depth <= d + kStride) {
    // The change covers whole slots: their answers and subtrees are rebuilt.
    const unsigned span = 1u << (d + kStride - changed.depth);
    for (unsigned s = s0; s < s0 + span; ++s) {
      CollectNodes(slot[s], garbage);
      const Place sub = WithByte(region, d, s);
      auto [f, l] = Inside(t, sub, d + kStride);
      slot[s] = Build(d + kStride, CoveringWithin(t, sub, d, inherit), f, l);
    }
  } else {
    slot[s0] = Update(t, slot[s0], WithByte(region, d, s0), d + kStride, InheritOf(slot[s0]), changed, garbage);
  }
  return Tag(Full::Make(o->inherit, slot));
}

constexpr uint64_t kMappedHi = 0, kMappedLo = 0x0000ffff00000000ULL;

// Where `prefix` lives: family (0 IPv4, 1 IPv6) and its masked place there.
std::pair<int, Place> PlaceOf(const base::IPPrefix& prefix) {
  auto b = prefix.Addr().Bytes();
  const int depth = prefix.Bits();
  if (prefix.Addr().Is4()) return {0, {(uint64_t{base::GetU32(b.data())} << 32) & MaskHi(depth), 0, depth}};
  const uint64_t hi = base::GetU64(b.data()), lo = base::GetU64(b.data() + 8);
  if (depth >= 96 && hi == kMappedHi && (lo >> 32) == (kMappedLo >> 32))
    return {0, {(lo << 32) & MaskHi(depth - 96), 0, depth - 96}};
  return {1, {hi & MaskHi(depth), lo & MaskLo(depth), depth}};
}

// An absent prefix is the default-constructed one; any other invalid prefix is refused too.
base::Status CheckPrefix(const base::IPPrefix& p) {
  if (!p.Addr().Valid() && p.Bits() < 0) return base::Fail("CIDR cannot be nil");
  if (!p.Valid()) return base::Fail(base::Errorf("invalid CIDR: {}/{}", p.Addr().String(), p.Bits()));
  return base::Ok();
}

}  // namespace

// What a lookup loads: both tries, and the answer for an IPv4 address that no IPv4 route
// covers (the longest IPv6 route shorter than 96 bits covering ::ffff:0:0/96, such as ::/0).
struct Router::Version {
  uintptr_t root[2] = {0, 0};  // no route
  const Peer* v4_fallback = nullptr;
};

namespace {

// What one change replaced: freed once no reader can still hold it.
struct Garbage {
  std::vector<uintptr_t> nodes;
  std::vector<Peer*> peers;
  Router::Version* version = nullptr;

  static void Free(void* p) {
    auto* g = static_cast<Garbage*>(p);
    for (uintptr_t n : g->nodes) FreeNode(n);
    for (Peer* peer : g->peers) Peer::Free(peer);
    delete g->version;
    delete g;
  }
};

}  // namespace

std::shared_ptr<Router> Router::NewRouter() { return std::make_shared<Router>(); }

Router::Router() : version_(new Version()) {}

Router::~Router() {
  Version* v = version_.load();
  std::vector<uintptr_t> nodes;
  for (uintptr_t r : v->root) CollectNodes(r, nodes);
  for (uintptr_t n : nodes) FreeNode(n);
  for (auto& [id, ref] : peers_) Peer::Free(ref.peer);
  delete v;
}

const Router::Peer* Router::InternLocked(const std::string& id) {
  auto [it, added] = peers_.try_emplace(id, PeerRef{nullptr, 0});
  if (added) it->second.peer = Peer::Make(id);
  it->second.routes++;
  return it->second.peer;
}

void Router::ReleaseLocked(const Peer* peer, std::vector<Peer*>& dead) {
  auto it = peers_.find(std::string_view(peer->Text(), peer->len));
  if (--it->second.routes > 0) return;
  dead.push_back(it->second.peer);
  peers_.erase(it);
}

void Router::PublishLocked(int family, const Place& changed, std::vector<Peer*> dead) {
  Version* old = version_.load(std::memory_order_relaxed);
  auto* v = new Version(*old);
  auto* g = new Garbage();
  const Table& t = tables_[family];
  auto top = t.find({0, 0, 0});
  const Peer* cover = top == t.end() ? nullptr : top->second.peer;
  if (changed.depth == 0) {
    // The family's default route changed: every pushed-down copy of it is rebuilt.
    CollectNodes(old->root[family], g->nodes);
    v->root[family] = Build(0, cover, t.lower_bound({0, 0, 1}), t.end());
  } else {
    v->root[family] = Update(t, old->root[family], {}, 0, cover, changed, g->nodes);
  }
  v->v4_fallback = Walk(v->root[1], kMappedHi, kMappedLo);
  version_.store(v, std::memory_order_release);
  g->peers = std::move(dead);
  g->version = old;
  Epoch::Retire(g, &Garbage::Free);
}

base::Status Router::AddRoute(const base::IPPrefix& prefix, const std::string& peer_id) {
  if (auto st = CheckPrefix(prefix); !st) return st;
  if (peer_id.empty()) return base::Fail("peer ID cannot be empty");
  auto entry = std::make_shared<const types::RouteEntry>(
      types::RouteEntry{std::make_shared<const base::IPPrefix>(prefix), peer_id, 0});
  auto [family, place] = PlaceOf(prefix);

  base::MutexLock lk(mu_);
  std::vector<Peer*> dead;
  Route route{std::move(entry), InternLocked(peer_id)};
  auto [it, added] = tables_[family].try_emplace(place, route);
  if (!added) {
    // The same prefix: the new peer replaces the old one.
    ReleaseLocked(it->second.peer, dead);
    it->second = std::move(route);
  }
  PublishLocked(family, place, std::move(dead));
  return base::Ok();
}

void Router::ClearRoutes() {
  base::MutexLock lk(mu_);
  Version* old = version_.load(std::memory_order_relaxed);
  auto* g = new Garbage();
  for (uintptr_t r : old->root) CollectNodes(r, g->nodes);
  for (auto& [id, ref] : peers_) g->peers.push_back(ref.peer);
  peers_.clear();
  for (auto& t : tables_) t.clear();
  g->version = old;
  version_.store(new Version(), std::memory_order_release);
  Epoch::Retire(g, &Garbage::Free);
}

bool Router::FindRouteInto(const base::IP& ip, std::string& peer_id) const {
  auto b = ip.Bytes();
  uint64_t hi, lo = 0;
  int family = 0;
  if (b.size() == 4) {
    hi = uint64_t{base::GetU32(b.data())} << 32;
  } else if (b.size() == 16) {
    hi = base::GetU64(b.data());
    lo = base::GetU64(b.data() + 8);
    if (hi == kMappedHi && (lo >> 32) == (kMappedLo >> 32)) {
      hi = lo << 32;  // the IPv4-mapped form finds the IPv4 routes
      lo = 0;
    } else {
      family = 1;
    }
  } else {
    return false;
  }
  Epoch::Guard g;
  const Version* v = version_.load(std::memory_order_acquire);
  const Peer* peer = Walk(v->root[family], hi, lo);
  if (!peer && family == 0) peer = v->v4_fallback;
  if (!peer) return false;
  peer_id.assign(peer->Text(), peer->len);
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
    base::MutexLock lk(mu_);
    const Table& v4 = tables_[0];
    const Table& v6 = tables_[1];
    out.reserve(v4.size() + v6.size());
    // Address order over the one 128-bit space (IPv4 sits at ::ffff:0:0/96), shorter first
    // where prefixes start alike, as a walk of a binary trie gives them.
    auto split = v6.lower_bound({kMappedHi, kMappedLo, 96});
    for (auto it = v6.begin(); it != split; ++it) out.push_back(*it->second.entry);
    for (const auto& [place, route] : v4) out.push_back(*route.entry);
    for (auto it = split; it != v6.end(); ++it) out.push_back(*it->second.entry);
  }
  std::stable_sort(out.begin(), out.end(), [](const types::RouteEntry& a, const types::RouteEntry& b) {
    return a.CIDR->Bits() > b.CIDR->Bits();
  });
  return out;
}

base::Status Router::RemoveRoute(const base::IPPrefix& prefix) {
  if (auto st = CheckPrefix(prefix); !st) return st;
  auto [family, place] = PlaceOf(prefix);

  base::MutexLock lk(mu_);
  auto it = tables_[family].find(place);
  if (it == tables_[family].end()) return base::Fail(base::Errorf("route not found: {}", prefix.String()));
  std::vector<Peer*> dead;
  ReleaseLocked(it->second.peer, dead);
  tables_[family].erase(it);
  PublishLocked(family, place, std::move(dead));
  return base::Ok();
}

}  // namespace vendral::routing
