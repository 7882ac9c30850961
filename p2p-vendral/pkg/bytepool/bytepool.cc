/*
 * Hands out byte buffers from per-class free lists and takes them back, so steady traffic avoids
 * the heap. Get and Put both map a length to a class index through ClassOf, then hold only that
 * class's mutex. The class table is sized once in the constructor, so it is indexed without a
 * lock.
 */
#include "p2p-vendral/pkg/bytepool/bytepool.h"

#include <bit>
#include <utility>

#include "base/mutex.h"

namespace vendral::bytepool {

Buffer::Buffer(Buffer&& o) noexcept
    : data_(std::move(o.data_)), size_(std::exchange(o.size_, 0)), cap_(std::exchange(o.cap_, 0)) {}

Buffer& Buffer::operator=(Buffer&& o) noexcept {
  if (this != &o) {
    data_ = std::move(o.data_);
    size_ = std::exchange(o.size_, 0);
    cap_ = std::exchange(o.cap_, 0);
  }
  return *this;
}

Pool::Pool(size_t max_idle_bytes_per_class) {
  const int n = ClassOf(kMaxClass) + 1;
  classes_ = std::vector<Class>(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    Class& c = classes_[static_cast<size_t>(i)];
    c.size = kMinClass << i;
    c.max_idle = max_idle_bytes_per_class / c.size;
    // A class larger than the budget still keeps one buffer.
    if (c.max_idle == 0) c.max_idle = 1;
    // Reserved now so that Put never allocates on a hot path.
    c.free.reserve(c.max_idle);
  }
}

int Pool::ClassOf(size_t n) {
  if (n <= kMinClass) return 0;
  if (n > kMaxClass) return -1;
  // Rounds up to a power of two: 3000 gives 12 - 6 = 6, and 64 << 6 is 4096.
  return std::bit_width(n - 1) - std::bit_width(kMinClass - 1);
}

Buffer Pool::Get(size_t n) {
  const int ci = ClassOf(n);
  if (ci < 0) return Buffer(std::make_unique_for_overwrite<uint8_t[]>(n), n, n);
  Class& c = classes_[static_cast<size_t>(ci)];
  {
    base::MutexLock lk(c.mu);
    if (!c.free.empty()) {
      auto d = std::move(c.free.back());
      c.free.pop_back();
      return Buffer(std::move(d), n, c.size);
    }
  }
  return Buffer(std::make_unique_for_overwrite<uint8_t[]>(c.size), n, c.size);
}

void Pool::Put(Buffer&& b) {
  // Declared before the lock, so a buffer that is not kept is freed after the mutex is released.
  Buffer take = std::move(b);
  if (!take.data_) return;
  const int ci = ClassOf(take.cap_);
  if (ci < 0) return;
  Class& c = classes_[static_cast<size_t>(ci)];
  // A capacity of 100 maps to the 128 class but could not serve 128 bytes.
  if (c.size != take.cap_) return;
  base::MutexLock lk(c.mu);
  if (c.free.size() < c.max_idle) c.free.push_back(std::move(take.data_));
}

size_t Pool::Idle(size_t n) {
  const int ci = ClassOf(n);
  if (ci < 0) return 0;
  Class& c = classes_[static_cast<size_t>(ci)];
  base::MutexLock lk(c.mu);
  return c.free.size();
}

Pool& Pool::Default() {
  static Pool* p = new Pool();  // never destroyed: buffers may be returned during exit
  return *p;
}

}  // namespace vendral::bytepool
