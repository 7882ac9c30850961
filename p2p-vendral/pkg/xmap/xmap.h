// A concurrent map with text keys for read-mostly tables.
//
// Lookups, and changes of keys that are present in the published snapshot, take no lock:
// they load the snapshot atomically and work on the entry's atomic cell pointer. Adding keys,
// and lookups that miss an amended snapshot, take the mutex and go to the dirty table, which
// holds every live key and replaces the snapshot once those misses reach its size. A
// default-constructed Map is empty and ready for use.
//
// Memory: snapshots and replaced value cells are retired through epoch-based reclamation
// (epoch.h), so a lock-free reader never touches freed memory.
//
// Unlike the form this map follows, CompareAndSwap and CompareAndDelete compare the present
// value with the expected one (V must then have operator==).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "base/mutex.h"
#include "p2p-vendral/pkg/xmap/epoch.h"

namespace vendral::xmap {

template <class V>
class Map {
 public:
  Map() = default;
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;
  ~Map() {
    // The owner ends all use before destroying the map: no reader can be inside.
    delete read_.load();
  }

  std::optional<V> Load(const std::string& key) const {
    detail::Epoch::Guard g;
    std::shared_ptr<Entry> held;
    Entry* e = FindEntry(key, held, /*remove_from_dirty=*/false);
    if (!e) return std::nullopt;
    return LoadEntry(e);
  }

  void Store(const std::string& key, V value) { Swap(key, std::move(value)); }

  // The previous value, if the key had one.
  std::optional<V> Swap(const std::string& key, V value) {
    detail::Epoch::Guard g;
    Cell* nc = NewCell(std::move(value));
    const ReadOnly* r = read_.load();
    if (Entry* e = Find(r, key)) {
      Cell* old = nullptr;
      if (TrySwap(e, nc, old)) return TakeOld(old);
    }
    Cell* old = nullptr;
    {
      base::MutexLock lk(mu_);
      r = read_.load();
      if (auto it = FindShared(r, key)) {
        if (UnexpungeLocked(it->get())) (*dirty_)[key] = *it;
        old = it->get()->p.exchange(nc);
      } else if (auto d = DirtyLocked(key)) {
        old = d->p.exchange(nc);
      } else {
        AmendLocked(r);
        dirty_->emplace(key, std::make_shared<Entry>(nc));
      }
    }
    return TakeOld(old);
  }

  // The present value and true, or the given value (now stored) and false.
  std::pair<V, bool> LoadOrStore(const std::string& key, V value) {
    detail::Epoch::Guard g;
    const ReadOnly* r = read_.load();
    if (Entry* e = Find(r, key)) {
      std::pair<V, bool> out;
      if (TryLoadOrStore(e, value, out)) return out;
    }
    base::MutexLock lk(mu_);
    r = read_.load();
    std::pair<V, bool> out;
    if (auto it = FindShared(r, key)) {
      if (UnexpungeLocked(it->get())) (*dirty_)[key] = *it;
      TryLoadOrStore(it->get(), value, out);
    } else if (auto e = DirtyLocked(key)) {
      TryLoadOrStore(e.get(), value, out);
      MissLocked();
    } else {
      AmendLocked(r);
      dirty_->emplace(key, std::make_shared<Entry>(NewCell(value)));
      out = {std::move(value), false};
    }
    return out;
  }

  std::optional<V> LoadAndDelete(const std::string& key) {
    detail::Epoch::Guard g;
    std::shared_ptr<Entry> held;
    Entry* e = FindEntry(key, held, /*remove_from_dirty=*/true);
    if (!e) return std::nullopt;
    for (;;) {
      Cell* c = e->p.load();
      if (c == nullptr || c == Expunged()) return std::nullopt;
      if (e->p.compare_exchange_weak(c, nullptr)) return TakeOld(c);
    }
  }

  void Delete(const std::string& key) { LoadAndDelete(key); }

  // Replaces the value with `nu` when the key holds a value equal to `old`.
  bool CompareAndSwap(const std::string& key, const V& old, V nu) {
    detail::Epoch::Guard g;
    const ReadOnly* r = read_.load();
    if (Entry* e = Find(r, key)) return TryCompareAndSwap(e, old, std::move(nu));
    if (!r || !r->amended) return false;
    base::MutexLock lk(mu_);
    r = read_.load();
    if (Entry* e = Find(r, key)) return TryCompareAndSwap(e, old, std::move(nu));
    auto e = DirtyLocked(key);
    if (!e) return false;
    bool swapped = TryCompareAndSwap(e.get(), old, std::move(nu));
    MissLocked();
    return swapped;
  }

  // Deletes the key when it holds a value equal to `old`.
  bool CompareAndDelete(const std::string& key, const V& old) {
    detail::Epoch::Guard g;
    std::shared_ptr<Entry> held;
    Entry* e = FindEntry(key, held, /*remove_from_dirty=*/false);
    if (!e) return false;
    for (;;) {
      Cell* c = e->p.load();
      if (c == nullptr || c == Expunged() || !(c->value == old)) return false;
      if (e->p.compare_exchange_weak(c, nullptr)) {
        TakeOld(c);
        return true;
      }
    }
  }

  // Calls f with each key and its value until f returns false. Keys added during the walk are
  // not visited; a key deleted before the walk reaches it is skipped. f may use the map.
  void Range(const std::function<bool(const std::string&, const V&)>& f) const {
    detail::Epoch::Guard g;
    const ReadOnly* r = read_.load();
    if (r && r->amended) {
      base::MutexLock lk(mu_);
      r = read_.load();
      if (r && r->amended) PromoteLocked();
      r = read_.load();
    }
    if (!r) return;
    auto table = r->m;  // the walk holds this table even if a promotion replaces it
    for (const auto& [k, e] : *table) {
      auto v = LoadEntry(e.get());
      if (!v) continue;
      if (!f(k, *v)) break;
    }
  }

 private:
  struct Cell {
    V value;
  };
  struct Entry {
    explicit Entry(Cell* c) : p(c) {}
    ~Entry() { FreeCell(p.load()); }
    std::atomic<Cell*> p;
  };
  using Table = std::unordered_map<std::string, std::shared_ptr<Entry>>;
  struct ReadOnly {
    std::shared_ptr<const Table> m;
    bool amended = false;
  };

  static Cell* Expunged() {
    static char marker;
    return reinterpret_cast<Cell*>(&marker);
  }
  // Cells of an empty value type share one address: only null, expunged and "other" matter.
  static Cell* EmptyCell() {
    static Cell cell{};
    return &cell;
  }
  static Cell* NewCell(V v) {
    if constexpr (std::is_empty_v<V>) {
      return EmptyCell();
    } else {
      return new Cell{std::move(v)};
    }
  }
  static void FreeCell(Cell* c) {
    if constexpr (!std::is_empty_v<V>) {
      if (c != nullptr && c != Expunged()) delete c;
    }
  }
  static void RetireCell(Cell* c) {
    if constexpr (!std::is_empty_v<V>) {
      if (c != nullptr && c != Expunged()) detail::Epoch::Retire(c, [](void* p) { delete static_cast<Cell*>(p); });
    }
  }
  static void RetireReadOnly(const ReadOnly* r) {
    if (r) detail::Epoch::Retire(const_cast<ReadOnly*>(r), [](void* p) { delete static_cast<ReadOnly*>(p); });
  }

  // The old cell's value when it was live; the cell is retired.
  static std::optional<V> TakeOld(Cell* old) {
    if (old == nullptr || old == Expunged()) return std::nullopt;
    std::optional<V> v(old->value);
    RetireCell(old);
    return v;
  }

  std::shared_ptr<Entry> DirtyLocked(const std::string& key) const REQUIRES(mu_) {
    if (!dirty_) return nullptr;
    auto it = dirty_->find(key);
    return it == dirty_->end() ? nullptr : it->second;
  }

  static Entry* Find(const ReadOnly* r, const std::string& key) {
    if (!r) return nullptr;
    auto it = r->m->find(key);
    return it == r->m->end() ? nullptr : it->second.get();
  }
  static const std::shared_ptr<Entry>* FindShared(const ReadOnly* r, const std::string& key) {
    if (!r) return nullptr;
    auto it = r->m->find(key);
    return it == r->m->end() ? nullptr : &it->second;
  }

  // The entry for key as a lookup finds it: the snapshot first, then (past an amended
  // snapshot, under the mutex) the dirty table, counting a miss either way. `held` keeps a
  // dirty-only entry alive after the mutex is released.
  Entry* FindEntry(const std::string& key, std::shared_ptr<Entry>& held, bool remove_from_dirty) const {
    const ReadOnly* r = read_.load();
    Entry* e = Find(r, key);
    if (e || !r || !r->amended) return e;
    base::MutexLock lk(mu_);
    r = read_.load();
    e = Find(r, key);
    if (!e && r && r->amended) {
      if (auto d = dirty_->find(key); d != dirty_->end()) {
        held = d->second;
        e = held.get();
        if (remove_from_dirty) dirty_->erase(d);
      }
      MissLocked();
    }
    return e;
  }

  static std::optional<V> LoadEntry(Entry* e) {
    Cell* c = e->p.load();
    if (c == nullptr || c == Expunged()) return std::nullopt;
    return c->value;
  }

  static bool TrySwap(Entry* e, Cell* nc, Cell*& old) {
    Cell* c = e->p.load();
    for (;;) {
      if (c == Expunged()) return false;
      if (e->p.compare_exchange_weak(c, nc)) {
        old = c;
        return true;
      }
    }
  }

  static bool UnexpungeLocked(Entry* e) {
    Cell* x = Expunged();
    return e->p.compare_exchange_strong(x, nullptr);
  }

  static bool TryExpungeLocked(Entry* e) {
    Cell* c = e->p.load();
    while (c == nullptr) {
      if (e->p.compare_exchange_weak(c, Expunged())) return true;
    }
    return c == Expunged();
  }

  // False when the entry is expunged; else `out` holds (present value, true) or (stored, false).
  static bool TryLoadOrStore(Entry* e, const V& value, std::pair<V, bool>& out) {
    Cell* c = e->p.load();
    if (c == Expunged()) return false;
    if (c != nullptr) {
      out = {c->value, true};
      return true;
    }
    Cell* nc = NewCell(value);
    for (;;) {
      Cell* expected = nullptr;
      if (e->p.compare_exchange_strong(expected, nc)) {
        out = {value, false};
        return true;
      }
      c = expected;
      if (c == Expunged()) {
        FreeCell(nc);
        return false;
      }
      if (c != nullptr) {
        FreeCell(nc);
        out = {c->value, true};
        return true;
      }
    }
  }

  static bool TryCompareAndSwap(Entry* e, const V& old, V nu) {
    Cell* c = e->p.load();
    if (c == nullptr || c == Expunged() || !(c->value == old)) return false;
    Cell* nc = NewCell(std::move(nu));
    for (;;) {
      if (e->p.compare_exchange_weak(c, nc)) {
        RetireCell(c);
        return true;
      }
      if (c == nullptr || c == Expunged() || !(c->value == old)) {
        FreeCell(nc);
        return false;
      }
    }
  }

  void MissLocked() const REQUIRES(mu_) {
    misses_++;
    if (dirty_ && misses_ >= static_cast<long>(dirty_->size())) PromoteLocked();
  }

  void PromoteLocked() const REQUIRES(mu_) {
    auto* next = new ReadOnly{std::shared_ptr<const Table>(std::move(dirty_)), false};
    RetireReadOnly(read_.exchange(next));
    misses_ = 0;
  }

  // Makes sure the dirty table exists and the published snapshot says it is amended.
  void AmendLocked(const ReadOnly* r) REQUIRES(mu_) {
    if (r && r->amended) return;
    if (!dirty_) {
      dirty_ = std::make_unique<Table>();
      if (r) {
        dirty_->reserve(r->m->size());
        for (const auto& [k, e] : *r->m)
          if (!TryExpungeLocked(e.get())) dirty_->emplace(k, e);
      }
    }
    auto table = r ? r->m : std::make_shared<const Table>();
    RetireReadOnly(read_.exchange(new ReadOnly{std::move(table), true}));
  }

  mutable base::Mutex mu_;
  mutable std::atomic<const ReadOnly*> read_{nullptr};
  mutable std::unique_ptr<Table> dirty_ GUARDED_BY(mu_);
  mutable long misses_ GUARDED_BY(mu_) = 0;
};

}  // namespace vendral::xmap
