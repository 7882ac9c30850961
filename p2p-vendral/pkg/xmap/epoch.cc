#include "p2p-vendral/pkg/xmap/epoch.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "base/mutex.h"

namespace vendral::xmap::detail {

namespace {

struct alignas(64) Slot {
  std::atomic<uint64_t> epoch{0};  // 0: not inside a guard
  std::atomic<bool> in_use{false};
};

struct Retired {
  void* p;
  void (*del)(void*);
  uint64_t epoch;
};

class Domain {
 public:
  static Domain& Get() {
    static Domain* d = new Domain();  // lives for the process: threads may exit after statics die
    return *d;
  }

  Slot* Acquire() {
    base::MutexLock lk(mu_);
    for (Slot* s : slots_) {
      bool expected = false;
      if (s->in_use.compare_exchange_strong(expected, true)) return s;
    }
    auto* s = new Slot();
    s->in_use.store(true);
    slots_.push_back(s);
    return s;
  }

  void Release(Slot* s) {
    s->epoch.store(0);
    s->in_use.store(false);
  }

  uint64_t Current() const { return global_.load(std::memory_order_seq_cst); }

  void Retire(void* p, void (*del)(void*)) {
    uint64_t e = global_.fetch_add(1, std::memory_order_seq_cst);
    bool collect;
    {
      base::MutexLock lk(mu_);
      retired_.push_back({p, del, e});
      collect = retired_.size() >= kCollectAt;
    }
    if (collect) Collect();
  }

  void Collect() {
    std::vector<Retired> done;
    {
      base::MutexLock lk(mu_);
      uint64_t oldest = std::numeric_limits<uint64_t>::max();
      for (Slot* s : slots_) {
        uint64_t e = s->epoch.load(std::memory_order_seq_cst);
        if (e != 0) oldest = std::min(oldest, e);
      }
      // An object retired at epoch E may still be seen by a guard that announced E or less.
      auto keep = std::partition(retired_.begin(), retired_.end(), [&](const Retired& r) { return r.epoch >= oldest; });
      done.assign(keep, retired_.end());
      retired_.erase(keep, retired_.end());
    }
    // Deleters run outside the lock: destroying a value may run arbitrary code.
    for (auto& r : done) r.del(r.p);
  }

 private:
  static constexpr size_t kCollectAt = 64;
  std::atomic<uint64_t> global_{1};
  base::Mutex mu_;
  std::vector<Slot*> slots_ GUARDED_BY(mu_);
  std::vector<Retired> retired_ GUARDED_BY(mu_);
};

struct ThreadSlot {
  Slot* slot = nullptr;
  int depth = 0;
  ~ThreadSlot() {
    if (slot) Domain::Get().Release(slot);
  }
};

thread_local ThreadSlot t_slot;

}  // namespace

Epoch::Guard::Guard() {
  ThreadSlot& t = t_slot;
  if (t.depth++ > 0) return;
  if (!t.slot) t.slot = Domain::Get().Acquire();
  // seq_cst: the announcement is ordered before every pointer load of this guard.
  t.slot->epoch.store(Domain::Get().Current(), std::memory_order_seq_cst);
}

Epoch::Guard::~Guard() {
  ThreadSlot& t = t_slot;
  if (--t.depth > 0) return;
  t.slot->epoch.store(0, std::memory_order_release);
}

void Epoch::Retire(void* p, void (*del)(void*)) { Domain::Get().Retire(p, del); }

void Epoch::Collect() { Domain::Get().Collect(); }

}  // namespace vendral::xmap::detail
