// Fixed-size byte blocks recycled through a free list, so datagram paths allocate only
// while the pool warms up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/mutex.h"

namespace vendral::transport::kcp {

class BlockPool {
 public:
  explicit BlockPool(size_t block_size, size_t max_idle = 8192) : size_(block_size), max_idle_(max_idle) {}
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;
  ~BlockPool() {
    for (uint8_t* b : free_) delete[] b;
  }

  size_t BlockSize() const { return size_; }

  uint8_t* Get() {
    {
      base::MutexLock lk(mu_);
      if (!free_.empty()) {
        uint8_t* b = free_.back();
        free_.pop_back();
        return b;
      }
    }
    return new uint8_t[size_];
  }

  // Fills every empty slot of `slots`, taking the lock once.
  void Refill(std::span<uint8_t*> slots) {
    {
      base::MutexLock lk(mu_);
      for (uint8_t*& b : slots)
        if (b == nullptr && !free_.empty()) {
          b = free_.back();
          free_.pop_back();
        }
    }
    for (uint8_t*& b : slots)
      if (b == nullptr) b = new uint8_t[size_];
  }

  // Puts back the block `block_of(item)` of every item, taking the lock once.
  template <class Items, class BlockOf>
  void PutMany(const Items& items, BlockOf block_of) {
    std::vector<uint8_t*> extra;
    {
      base::MutexLock lk(mu_);
      for (const auto& it : items) {
        uint8_t* b = block_of(it);
        if (b == nullptr) continue;
        if (free_.size() < max_idle_)
          free_.push_back(b);
        else
          extra.push_back(b);
      }
    }
    for (uint8_t* b : extra) delete[] b;
  }

  void Put(uint8_t* b) {
    if (b == nullptr) return;
    {
      base::MutexLock lk(mu_);
      if (free_.size() < max_idle_) {
        free_.push_back(b);
        return;
      }
    }
    delete[] b;
  }

 private:
  const size_t size_;
  const size_t max_idle_;
  base::Mutex mu_;  // a leaf
  std::vector<uint8_t*> free_ GUARDED_BY(mu_);
};

}  // namespace vendral::transport::kcp
