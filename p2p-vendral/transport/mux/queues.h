// The bounded queues of the session: frames and ping answers waiting for the writer, and
// received payload waiting for a stream's reader.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "p2p-vendral/pkg/bytepool/bytepool.h"

namespace vendral::transport::mux::detail {

// A ring of at most `cap` entries. Its slots grow by doubling as the queue first gets longer
// and are kept from then on: an idle session, which never queues more than a few frames, holds
// a few slots instead of all of them (the session's frame queue at its full 256 slots was
// 18 KiB, the largest part of an idle session), and a busy one stops allocating once it has
// reached its longest queue.
template <class T>
class Ring {
 public:
  explicit Ring(size_t cap) : cap_(cap) {}
  bool Full() const { return count_ == cap_; }
  bool Empty() const { return count_ == 0; }
  size_t Size() const { return count_; }
  // Slots allocated so far (for tests).
  size_t Slots() const { return slots_.size(); }
  void Push(T v) {
    if (count_ == slots_.size()) Grow();
    slots_[(head_ + count_) % slots_.size()] = std::move(v);
    ++count_;
  }
  T Pop() {
    T v = std::move(slots_[head_]);
    head_ = (head_ + 1) % slots_.size();
    --count_;
    return v;
  }

 private:
  static constexpr size_t kFirstSlots = 4;
  void Grow() {
    std::vector<T> n(std::min(cap_, slots_.empty() ? kFirstSlots : slots_.size() * 2));
    for (size_t i = 0; i < count_; ++i) n[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_ = std::move(n);
    head_ = 0;
  }
  size_t cap_;
  std::vector<T> slots_;
  size_t head_ = 0, count_ = 0;
};

// Received payload as a queue of pooled chunks; grows by doubling and never shrinks, so a
// stream in steady state does not allocate per frame.
class ChunkQueue {
 public:
  struct Chunk {
    bytepool::Buffer buf;
    size_t off = 0;
  };
  bool Empty() const { return count_ == 0; }
  void Push(bytepool::Buffer b) {
    if (count_ == slots_.size()) Grow();
    slots_[(head_ + count_) % slots_.size()] = Chunk{std::move(b), 0};
    ++count_;
  }
  Chunk& Front() { return slots_[head_]; }
  bytepool::Buffer PopFront() {
    bytepool::Buffer b = std::move(slots_[head_].buf);
    head_ = (head_ + 1) % slots_.size();
    --count_;
    return b;
  }

 private:
  void Grow() {
    std::vector<Chunk> n(slots_.empty() ? 8 : slots_.size() * 2);
    for (size_t i = 0; i < count_; ++i) n[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_ = std::move(n);
    head_ = 0;
  }
  std::vector<Chunk> slots_;
  size_t head_ = 0, count_ = 0;
};

}  // namespace vendral::transport::mux::detail
