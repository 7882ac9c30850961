/*
 * Checks the concurrent map first on one thread, then under contention. Hand-written and random
 * step lists go through Replay, which applies each step to the map and to a std::map and compares
 * results as it goes, then contents at the end. Separate tests cover walks whose callback changes
 * the map, and values that are null pointers or empty types. The last test runs writers and
 * readers together and relies on every value carrying its own key, since no plain map could
 * predict the interleaving.
 */
#include "p2p-vendral/pkg/xmap/xmap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace vendral::xmap {
namespace {

// A table of operation sequences checked against a plain map: every operation's result and
// the map's final contents. The sequences drive the map through its states (complete,
// amended, promoted) and its entries through live, deleted and expunged.
enum class Op { Load, Store, LoadOrStore, LoadAndDelete, Delete, Swap, CAS, CAD, Range };
struct Step {
  Op op;
  std::string key;
  // The value to store, which for CAS is the replacement. CAD ignores it, so {O::CAD, "a", 0, 2}
  // means delete "a" if it holds 2.
  int value = 0;
  int expected = 0;  // for CAS/CAD
};

void Replay(const std::vector<Step>& steps) {
  Map<int> m;
  std::map<std::string, int> model;
  int i = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(::testing::Message() << "step " << i++ << " key " << s.key);
    auto it = model.find(s.key);
    // Taken before the step runs, because it is the result that Load, Swap and LoadAndDelete must
    // return and the model is changed afterwards.
    std::optional<int> present = it == model.end() ? std::nullopt : std::optional<int>(it->second);
    switch (s.op) {
      case Op::Load:
        EXPECT_EQ(m.Load(s.key), present);
        break;
      case Op::Store:
        m.Store(s.key, s.value);
        model[s.key] = s.value;
        break;
      case Op::LoadOrStore: {
        auto [v, loaded] = m.LoadOrStore(s.key, s.value);
        EXPECT_EQ(loaded, present.has_value());
        EXPECT_EQ(v, present.value_or(s.value));
        if (!present) model[s.key] = s.value;
        break;
      }
      case Op::LoadAndDelete:
        EXPECT_EQ(m.LoadAndDelete(s.key), present);
        model.erase(s.key);
        break;
      case Op::Delete:
        m.Delete(s.key);
        model.erase(s.key);
        break;
      case Op::Swap:
        EXPECT_EQ(m.Swap(s.key, s.value), present);
        model[s.key] = s.value;
        break;
      case Op::CAS: {
        // An absent key never matches, not even when the expected value is 0, so a map that
        // treated a missing entry as a zero value would fail here.
        bool want = present && *present == s.expected;
        EXPECT_EQ(m.CompareAndSwap(s.key, s.expected, s.value), want);
        if (want) model[s.key] = s.value;
        break;
      }
      case Op::CAD: {
        bool want = present && *present == s.expected;
        EXPECT_EQ(m.CompareAndDelete(s.key, s.expected), want);
        if (want) model.erase(s.key);
        break;
      }
      case Op::Range: {
        std::map<std::string, int> seen;
        // Besides reading, Range promotes an amended snapshot, so a Range step in a list also
        // moves the map to its complete state for the steps that follow.
        m.Range([&](const std::string& k, const int& v) {
          EXPECT_TRUE(seen.emplace(k, v).second) << "visited twice: " << k;
          return true;
        });
        EXPECT_EQ(seen, model);
        break;
      }
    }
  }
  // Catches wrong contents left by the last steps even when the list has no Range of its own.
  std::map<std::string, int> final_seen;
  m.Range([&](const std::string& k, const int& v) {
    final_seen[k] = v;
    return true;
  });
  EXPECT_EQ(final_seen, model);
}

TEST(Map, OperationSequencesMatchAPlainMap) {
  using O = Op;
  // Steps read as op, key, value, expected. In "misses promote dirty", the two stores leave "a"
  // and "b" only in the dirty table. Load "a" is miss 1 of 2, and Load "zz" is miss 2, which
  // reaches the table's size and promotes it even though the key is absent. Load "b" is then
  // answered by the snapshot, and storing "c" starts a new dirty table.
  std::vector<std::pair<const char*, std::vector<Step>>> cases = {
      {"zero map", {{O::Load, "a"}, {O::Delete, "a"}, {O::LoadAndDelete, "a"}, {O::Range, ""}, {O::CAS, "a", 1, 0}}},
      {"stored zero value is found", {{O::Store, "a", 0}, {O::Load, "a"}, {O::Range, ""}}},
      {"load-or-store keeps the present value",
       {{O::Store, "a", 1}, {O::LoadOrStore, "a", 2}, {O::Load, "a"}, {O::Range, ""}, {O::LoadOrStore, "a", 3}}},
      {"swap on an absent key", {{O::Swap, "a", 5}, {O::Swap, "a", 6}, {O::Load, "a"}}},
      {"delete then store again through the snapshot",
       {{O::Store, "a", 1}, {O::Range, ""}, {O::Delete, "a"}, {O::Load, "a"}, {O::Store, "a", 2}, {O::Load, "a"}}},
      {"expunged entry comes back",
       // Promote "a", delete it, then add "b": rebuilding dirty expunges "a"; storing "a" revives it.
       {{O::Store, "a", 1},
        {O::Range, ""},
        {O::Delete, "a"},
        {O::Store, "b", 2},
        {O::Load, "a"},
        {O::Store, "a", 3},
        {O::Load, "a"},
        {O::LoadOrStore, "a", 9},
        {O::Range, ""},
        {O::Load, "b"}}},
      {"expunged entry revived by load-or-store",
       {{O::Store, "a", 1}, {O::Range, ""}, {O::Delete, "a"}, {O::Store, "b", 2}, {O::LoadOrStore, "a", 4}, {O::Range, ""}}},
      {"misses promote dirty",
       {{O::Store, "a", 1}, {O::Store, "b", 2}, {O::Load, "a"}, {O::Load, "zz"}, {O::Load, "b"}, {O::Store, "c", 3},
        {O::Load, "c"}, {O::Range, ""}}},
      {"compare-and-swap compares",
       {{O::CAS, "a", 1, 0}, {O::Store, "a", 1}, {O::CAS, "a", 2, 7}, {O::CAS, "a", 2, 1}, {O::Load, "a"},
        {O::Range, ""}, {O::CAS, "a", 3, 2}, {O::Load, "a"}}},
      {"compare-and-delete compares",
       {{O::Store, "a", 1}, {O::CAD, "a", 0, 2}, {O::CAD, "a", 0, 1}, {O::Load, "a"}, {O::Store, "b", 5},
        {O::Range, ""}, {O::CAD, "b", 0, 5}, {O::Range, ""}}},
      {"load-and-delete of a dirty-only key",
       {{O::Store, "a", 1}, {O::Range, ""}, {O::Store, "b", 2}, {O::LoadAndDelete, "b"}, {O::Load, "b"},
        {O::Range, ""}}},
  };
  for (const auto& [name, steps] : cases) {
    SCOPED_TRACE(name);
    Replay(steps);
  }
}

TEST(Map, RandomSequencesMatchAPlainMap) {
  // The fixed seed makes every run replay the same sequences, so a failing step number can be
  // reproduced.
  std::mt19937 rng(7);
  for (int round = 0; round < 50; round++) {
    std::vector<Step> steps;
    for (int i = 0; i < 200; i++) {
      // Must equal the number of Op enumerators, or the cast yields an unknown op or leaves some
      // out.
      auto op = static_cast<Op>(rng() % 9);
      // Six keys and four values keep collisions frequent, so steps often hit deleted keys and
      // compares often match.
      std::string key(1, static_cast<char>('a' + rng() % 6));
      steps.push_back({op, key, static_cast<int>(rng() % 4), static_cast<int>(rng() % 4)});
    }
    Replay(steps);
    if (HasFailure()) return;
  }
}

TEST(Map, RangeStopsAndSkipsKeysAddedOrDeletedDuringTheWalk) {
  Map<int> m;
  for (int i = 0; i < 10; i++) m.Store("k" + std::to_string(i), i);
  int calls = 0;
  m.Range([&](const std::string&, const int&) {
    calls++;
    return false;
  });
  EXPECT_EQ(calls, 1);

  // Adding during the walk: not visited now, visited next time.
  std::set<std::string> seen;
  m.Range([&](const std::string& k, const int&) {
    seen.insert(k);
    // Works inside the callback because Range releases the mutex before walking. The first call
    // builds a new dirty table, while the walk stays on the table it already holds.
    m.Store("new", 1);
    return true;
  });
  EXPECT_EQ(seen.count("new"), 0u);
  EXPECT_EQ(seen.size(), 10u);
  seen.clear();
  m.Range([&](const std::string& k, const int&) {
    seen.insert(k);
    return true;
  });
  EXPECT_EQ(seen.count("new"), 1u);

  // Deleting the key being visited (and one not yet reached) leaves the rest of the walk whole.
  std::set<std::string> visited;
  std::string victim;
  m.Range([&](const std::string& k, const int&) {
    visited.insert(k);
    // Deleting only nulls the entry's cell and leaves the table's nodes in place, so the walk's
    // iterator stays valid.
    m.Delete(k);
    // Runs on the first call only. If that call visits "k0" the victim is "k1", otherwise it is
    // "k0".
    if (victim.empty()) {
      for (int i = 0; i < 10; i++) {
        std::string other = "k" + std::to_string(i);
        if (other != k && !visited.count(other)) {
          victim = other;
          break;
        }
      }
      m.Delete(victim);
    }
    return true;
  });
  EXPECT_EQ(visited.size(), 10u);  // 11 keys, one deleted before the walk reached it
  EXPECT_EQ(visited.count(victim), 0u);
}

TEST(Map, PointerAndSetValues) {
  Map<std::shared_ptr<int>> ptrs;
  ptrs.Store("null", nullptr);
  auto got = ptrs.Load("null");
  // A stored null pointer sits in a non-null cell, so the key counts as present.
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, nullptr);
  auto v = std::make_shared<int>(3);
  ptrs.Store("v", v);
  EXPECT_EQ(v.use_count(), 2);
  // The cell is retired, not freed, and still owns a reference. Collect can free it because the
  // guard inside Delete has ended by then.
  ptrs.Delete("v");
  // The replaced cell is reclaimed once no reader can see it.
  detail::Epoch::Collect();
  EXPECT_EQ(v.use_count(), 1);

  struct Empty {
    bool operator==(const Empty&) const { return true; }
  };
  // Cells of an empty type share one static address and are never freed, so presence rests only on
  // the entry's pointer being neither null nor expunged.
  Map<Empty> set;
  set.Store("a", {});
  EXPECT_TRUE(set.Load("a").has_value());
  EXPECT_TRUE(set.CompareAndDelete("a", {}));
  EXPECT_FALSE(set.Load("a").has_value());
}

// Readers, writers and rangers at once; run under ThreadSanitizer too. Each writer owns its
// keys, so every value a reader sees must be one its writer stored.
TEST(Map, ConcurrentReadersWritersAndRanges) {
  Map<std::shared_ptr<const std::string>> m;
  constexpr int kWriters = 3, kKeys = 40, kRounds = 300;
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (int w = 0; w < kWriters; w++)
    ts.emplace_back([&, w] {
      for (int r = 0; r < kRounds; r++)
        for (int k = 0; k < kKeys; k++) {
          std::string key = std::to_string(w) + ":" + std::to_string(k);
          auto val = std::make_shared<const std::string>(key + "=" + std::to_string(r));
          switch ((r + k) % 4) {
            case 0: m.Store(key, val); break;
            case 1: m.Swap(key, val); break;
            case 2: m.LoadOrStore(key, val); break;
            case 3: m.Delete(key); break;
          }
        }
    });
  std::atomic<long> checked{0};
  for (int r = 0; r < 3; r++)
    ts.emplace_back([&] {
      while (!stop.load()) {
        for (int k = 0; k < kKeys; k++) {
          std::string key = "1:" + std::to_string(k);
          if (auto v = m.Load(key); v && *v) {
            // The "=" keeps "1:1" from accepting a value of "1:10". The round number is left
            // unchecked, as any round may be current.
            EXPECT_EQ((*v)->rfind(key + "=", 0), 0u) << **v;
            checked++;
          }
        }
        m.Range([&](const std::string& k, const std::shared_ptr<const std::string>& v) {
          EXPECT_EQ(v->rfind(k + "=", 0), 0u);
          return true;
        });
      }
    });
  // Writers fill the first kWriters slots and end by themselves. Readers loop until stop is set,
  // so joining them earlier would hang.
  for (int w = 0; w < kWriters; w++) ts[w].join();
  stop.store(true);
  for (size_t i = kWriters; i < ts.size(); i++) ts[i].join();
  // A key whose last operation was a delete is gone; every other key holds its own value.
  for (int w = 0; w < kWriters; w++)
    for (int k = 0; k < kKeys; k++) {
      std::string key = std::to_string(w) + ":" + std::to_string(k);
      auto v = m.Load(key);
      // The last round is 299, so keys with k % 4 == 0 end deleted: k = 4 gives 303 % 4 == 3. For
      // k = 3 the last operation is LoadOrStore, which keeps the value swapped in during round
      // 298.
      if ((kRounds - 1 + k) % 4 == 3) {
        EXPECT_FALSE(v.has_value()) << key;
      } else {
        ASSERT_TRUE(v.has_value()) << key;
        EXPECT_EQ((*v)->rfind(key + "=", 0), 0u);
      }
    }
  // Without this the test could pass with readers that never saw a value.
  EXPECT_GT(checked.load(), 0);
}

}  // namespace
}  // namespace vendral::xmap
