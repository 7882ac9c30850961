// The packet pool: fixed 65,552-byte buffers for the packet path, at most `max` out at once.
//
//   auto pool = buffer::WaitPool::NewWaitPool(4096);
//   auto buf = pool->Get();            // waits while 4,096 are out; fails once the pool is closed
//   ... packet at buf->data + types::kPacketOffset ...
//   pool->Put(*buf);                   // whoever consumes the packet last gives it back, once
//
// Buffers live in slabs of anonymous memory that are mapped as the pool grows, so Put can tell
// a buffer of this pool from any other pointer without touching it: a foreign pointer, a
// pointer into the middle of a buffer, or a buffer that is already back are ignored instead of
// corrupting the free list. After warm-up Get and Put allocate nothing.
//
// The pool must outlive every buffer it lent: components share it through a shared_ptr.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "p2p-vendral/types/types.h"

namespace vendral::buffer {

extern const base::Error& ErrPoolClosed;     // "packet pool is closed"
extern const base::Error& ErrPoolExhausted;  // "packet pool is exhausted"

class WaitPool {
 public:
  // `max` of 0 or less: no limit.
  static std::shared_ptr<WaitPool> NewWaitPool(int max);

  explicit WaitPool(int max);
  WaitPool(const WaitPool&) = delete;
  WaitPool& operator=(const WaitPool&) = delete;
  ~WaitPool();

  // A buffer of kPacketBufferSize bytes with arbitrary contents. Waits while `max` buffers are
  // out; fails with ErrPoolClosed once the pool is closed (waiting takers are woken).
  base::Result<types::PacketBuffer> Get();
  // As Get, but also gives up with the context's error when it ends.
  base::Result<types::PacketBuffer> Get(const base::Context& ctx);
  // As Get, but fails with ErrPoolExhausted instead of waiting, for threads that must not block.
  base::Result<types::PacketBuffer> TryGet();
  // Gives a buffer back; its length does not matter. Anything that is not a buffer of this
  // pool that is currently out is ignored.
  void Put(types::PacketBuffer buf);
  // Put for each buffer, under one lock.
  void PutMany(std::span<const types::PacketBuffer> bufs);

  // Wakes every waiting taker; later Gets fail. Buffers may still be given back.
  void Close();

  int Max() const { return max_; }
  // Buffers handed out and not yet given back.
  size_t Outstanding() const;
  // Takers currently waiting for a buffer.
  size_t Waiting() const;

 private:
  struct Slab {
    uint8_t* base;
    uint32_t first_slot;
  };
  static constexpr size_t kSlabBuffers = 16;

  base::Result<types::PacketBuffer> GetUntil(const base::Context* ctx, bool wait = true);
  // Maps one more slab and puts its buffers on the free list.
  base::Status GrowLocked() REQUIRES(mu_);
  // Takes `buf` back when it is one of this pool's lent buffers; whether it was.
  bool PutLocked(const types::PacketBuffer& buf) REQUIRES(mu_);

  const int max_;
  mutable base::Mutex mu_;
  base::CondVar cond_;
  bool closed_ GUARDED_BY(mu_) = false;
  size_t count_ GUARDED_BY(mu_) = 0;
  size_t waiting_ GUARDED_BY(mu_) = 0;
  std::vector<Slab> slabs_ GUARDED_BY(mu_);      // sorted by base address
  std::vector<uint32_t> free_ GUARDED_BY(mu_);   // free slot numbers, most recently returned last
  std::vector<uint8_t> out_ GUARDED_BY(mu_);     // per slot: 1 while lent out
  std::vector<uint8_t*> slab_of_slot_ GUARDED_BY(mu_);  // slab base by slot / kSlabBuffers
};

}  // namespace vendral::buffer
