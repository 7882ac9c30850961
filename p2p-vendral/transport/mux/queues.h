// The fixed-size queues of the session: frames and ping answers waiting for the writer, and
// received payload waiting for a stream's reader.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "p2p-vendral/pkg/bytepool/bytepool.h"

namespace vendral::transport::mux::detail {

// A fixed ring that never allocates after construction.
template <class T>
class Ring {
 public:
  explicit Ring(size_t cap) : slots_(cap) {}
  bool Full() const { return count_ == slots_.size(); }
  bool Empty() const { return count_ == 0; }
  size_t Size() const { return count_; }
  void Push(T v) {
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
