// A bounded queue of packet copies whose slots keep their storage: after warm-up, putting a
// packet in copies its bytes into a slot's existing buffer and taking one out swaps buffers
// with the taker, so the packet path allocates nothing per packet. Putting never waits: a
// full queue refuses the packet, and the caller decides how to report the drop.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "base/mutex.h"
#include "base/context.h"

namespace vendral::gateway {

class PacketQueue {
 public:
  enum class Put { kOk, kFull, kClosed };

  explicit PacketQueue(size_t capacity);
  PacketQueue(const PacketQueue&) = delete;
  PacketQueue& operator=(const PacketQueue&) = delete;

  // Copies `pkt` into the queue without waiting.
  Put TryPut(std::span<const uint8_t> pkt);
  // Waits for a packet and swaps it into `out` (whose old storage the slot keeps). False
  // once the queue is closed (what it still holds is dropped) or `ctx` ended.
  bool Take(const base::Context& ctx, std::vector<uint8_t>& out);
  // As Take, then moves further waiting packets into batch[1..] without waiting, up to
  // batch.size() in all. Returns how many were taken (0: closed or cancelled).
  size_t TakeBatch(const base::Context& ctx, std::span<std::vector<uint8_t>> batch);
  void Close();

  size_t Len() const;
  size_t Cap() const { return slots_.size(); }

 private:
  size_t PopLocked(std::span<std::vector<uint8_t>> batch) REQUIRES(mu_);

  mutable base::Mutex mu_;
  base::CondVar cv_;
  std::vector<std::vector<uint8_t>> slots_;  // its size is fixed; the packets in it are under mu_
  size_t head_ GUARDED_BY(mu_) = 0;
  size_t count_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace vendral::gateway
