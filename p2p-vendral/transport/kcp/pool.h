// Fixed-size byte blocks recycled through a free list, so datagram paths allocate only
// while the pool warms up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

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
      std::lock_guard lk(mu_);
      if (!free_.empty()) {
        uint8_t* b = free_.back();
        free_.pop_back();
        return b;
      }
    }
    return new uint8_t[size_];
  }

  void Put(uint8_t* b) {
    if (b == nullptr) return;
    {
      std::lock_guard lk(mu_);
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
  std::mutex mu_;
  std::vector<uint8_t*> free_;
};

}  // namespace vendral::transport::kcp
