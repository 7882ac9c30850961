/*
 * Hands out fixed-size packet buffers carved from mmap'd slabs, with an optional cap on how many
 * are out at once. The Get variants go through GetUntil, which waits for room under the cap, takes
 * a slot from the free list and maps a new slab when that list is empty. PutMany returns slots and
 * wakes waiters; Close makes waiting and later requests fail. The free list, slot flags and
 * counters are guarded by mu_.
 */
#include "p2p-vendral/pkg/buffer/pool.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>

#include "base/mutex.h"

namespace vendral::buffer {

const base::Error& ErrPoolClosed = base::Sentinel("packet pool is closed");
const base::Error& ErrPoolExhausted = base::Sentinel("packet pool is exhausted");

namespace {
constexpr size_t kStride = types::kPacketBufferSize;
}

std::shared_ptr<WaitPool> WaitPool::NewWaitPool(int max) { return std::make_shared<WaitPool>(max); }

// Zero or less means no cap, since GetUntil enters its limit check only for a positive max.
WaitPool::WaitPool(int max) : max_(max) {}

WaitPool::~WaitPool() {
  // Unmaps slabs even if some buffers are still out, so none may be used once the pool is gone.
  for (const Slab& s : slabs_) munmap(s.base, kSlabBuffers * kStride);
}

base::Status WaitPool::GrowLocked() {
  // Untouched pages of a slab cost no memory, so mapping a few buffers ahead is cheap.
  void* p = mmap(nullptr, kSlabBuffers * kStride, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return base::Fail(base::Error::FromErrno(errno, "packet pool: " + base::ErrnoText(errno)));
  Slab s{static_cast<uint8_t*>(p), static_cast<uint32_t>(out_.size())};
  // Kept sorted by address for the binary search in PutLocked, whereas slab_of_slot_ stays in
  // creation order so that a slot number leads to its slab.
  slabs_.insert(std::upper_bound(slabs_.begin(), slabs_.end(), s.base,
                                 [](const uint8_t* b, const Slab& x) { return b < x.base; }),
                s);
  out_.resize(out_.size() + kSlabBuffers, 0);
  slab_of_slot_.push_back(s.base);
  // Lowest slot last, so it is handed out first.
  for (size_t i = kSlabBuffers; i-- > 0;) free_.push_back(s.first_slot + static_cast<uint32_t>(i));
  return base::Ok();
}

base::Result<types::PacketBuffer> WaitPool::Get() { return GetUntil(nullptr); }

base::Result<types::PacketBuffer> WaitPool::Get(const base::Context& ctx) { return GetUntil(&ctx); }

base::Result<types::PacketBuffer> WaitPool::TryGet() { return GetUntil(nullptr, false); }

base::Result<types::PacketBuffer> WaitPool::GetUntil(const base::Context* ctx, bool wait) {
  // Declared before the lock so that it is released after it: unregistering waits for a
  // running callback, which takes the lock.
  base::CancelRegistration reg;
  base::ReleasableLock lk(mu_);
  if (max_ > 0 && count_ >= static_cast<size_t>(max_) && !closed_) {
    if (!wait) return base::Fail(ErrPoolExhausted);
    if (ctx) {
      lk.Unlock();
      // Registered before waiting, so a cancellation cannot slip between the check and the wait.
      reg = ctx->OnCancel([this] {
        { base::MutexLock g(mu_); }
        // A waiter holds mu_ from its test until it sleeps, so the empty locked section above
        // cannot fall between the two and this notification is not lost.
        cond_.notify_all();
      });
      lk.Lock();
    }
    ++waiting_;
    while (count_ >= static_cast<size_t>(max_) && !closed_ && !(ctx && ctx->Done())) cond_.Wait(mu_);
    --waiting_;
    // A cancelled waiter still takes a buffer if there is room, so the single wake-up sent by
    // PutMany is not wasted on it.
    if (ctx && ctx->Done() && !closed_ && count_ >= static_cast<size_t>(max_)) return base::Fail(*ctx->Err());
  }
  if (closed_) return base::Fail(ErrPoolClosed);
  if (free_.empty()) {
    if (auto st = GrowLocked(); !st) return base::Fail(st.error());
  }
  const uint32_t slot = free_.back();
  free_.pop_back();
  out_[slot] = 1;
  ++count_;
  // Slot kSlabBuffers + 2, for example, is the third buffer of the second slab mapped.
  return types::PacketBuffer{slab_of_slot_[slot / kSlabBuffers] + (slot % kSlabBuffers) * kStride, kStride};
}

bool WaitPool::PutLocked(const types::PacketBuffer& buf) {
  if (buf.data == nullptr) return false;
  auto it = std::upper_bound(slabs_.begin(), slabs_.end(), buf.data,
                             [](const uint8_t* b, const Slab& x) { return b < x.base; });
  if (it == slabs_.begin()) return false;
  --it;
  // Compare as integers: the pointer may belong to another allocation.
  const auto off = reinterpret_cast<uintptr_t>(buf.data) - reinterpret_cast<uintptr_t>(it->base);
  // Refuses pointers past the slab's end or not at the start of a buffer.
  if (off >= kSlabBuffers * kStride || off % kStride != 0) return false;
  const uint32_t slot = it->first_slot + static_cast<uint32_t>(off / kStride);
  if (!out_[slot]) return false;  // given back twice
  out_[slot] = 0;
  free_.push_back(slot);
  --count_;
  return true;
}

void WaitPool::Put(types::PacketBuffer buf) { PutMany(std::span<const types::PacketBuffer>(&buf, 1)); }

void WaitPool::PutMany(std::span<const types::PacketBuffer> bufs) {
  size_t back = 0;
  bool wake = false;
  {
    base::MutexLock lk(mu_);
    for (const auto& b : bufs) back += PutLocked(b) ? 1 : 0;
    wake = back > 0 && waiting_ > 0;
  }
  if (!wake) return;
  if (back == 1)
    cond_.notify_one();
  else
    cond_.notify_all();
}

void WaitPool::Close() {
  {
    base::MutexLock lk(mu_);
    // Set under the lock so that a waiter cannot test the old value and then sleep through the
    // notification.
    closed_ = true;
  }
  cond_.notify_all();
}

size_t WaitPool::Outstanding() const {
  base::MutexLock lk(mu_);
  return count_;
}

size_t WaitPool::Waiting() const {
  base::MutexLock lk(mu_);
  return waiting_;
}

}  // namespace vendral::buffer
