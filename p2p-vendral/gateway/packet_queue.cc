/*
 * A ring buffer under one mutex: head_ is the oldest packet, the next put goes count_ slots after
 * it, and takers sleep on cv_ until a packet, Close or a cancelled context wakes them.
 */
#include "p2p-vendral/gateway/packet_queue.h"

namespace vendral::gateway {

PacketQueue::PacketQueue(size_t capacity) : slots_(capacity == 0 ? 1 : capacity) {}

PacketQueue::Put PacketQueue::TryPut(std::span<const uint8_t> pkt) {
  base::ReleasableLock lk(mu_);
  if (closed_) return Put::kClosed;
  if (count_ == slots_.size()) return Put::kFull;
  // The index wraps: with 4 slots, head_ 3 and count_ 2 it is (3 + 2) % 4 = 1.
  slots_[(head_ + count_) % slots_.size()].assign(pkt.begin(), pkt.end());
  ++count_;
  lk.Unlock();
  cv_.notify_one();
  return Put::kOk;
}

size_t PacketQueue::PopLocked(std::span<std::vector<uint8_t>> batch) {
  size_t n = 0;
  while (n < batch.size() && count_ > 0) {
    slots_[head_].swap(batch[n++]);
    head_ = (head_ + 1) % slots_.size();
    --count_;
  }
  return n;
}

size_t PacketQueue::TakeBatch(const base::Context& ctx, std::span<std::vector<uint8_t>> batch) {
  if (batch.empty()) return 0;
  auto reg = ctx.OnCancel([this] {
    { base::MutexLock lk(mu_); }
    cv_.notify_all();
  });
  base::MutexLock lk(mu_);
  while (!closed_ && count_ == 0 && !ctx.Done()) cv_.Wait(mu_);
  if (closed_ || ctx.Done()) return 0;
  return PopLocked(batch);
}

bool PacketQueue::Take(const base::Context& ctx, std::vector<uint8_t>& out) {
  return TakeBatch(ctx, {&out, 1}) == 1;
}

void PacketQueue::Close() {
  {
    base::MutexLock lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

size_t PacketQueue::Len() const {
  base::MutexLock lk(mu_);
  return count_;
}

}  // namespace vendral::gateway
