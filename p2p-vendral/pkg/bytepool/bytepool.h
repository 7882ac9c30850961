// A general pool of byte buffers in power-of-two size classes, safe for concurrent use.
//
// Used where buffers of varying length come and go at a high rate: frames of the stream
// multiplexer, handshake messages, control messages of the stream layer. It is separate from
// the packet pool, whose buffers have one fixed shape.
//
//   bytepool::Buffer b = pool.Get(n);   // b.size() == n, capacity of n's class
//   ... fill b.data() ...
//   pool.Put(std::move(b));             // hand it back; dropping it instead just frees it
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/mutex.h"

namespace vendral::bytepool {

// A move-only owned byte buffer. Its contents are not cleared between uses.
class Buffer {
 public:
  Buffer() = default;
  Buffer(Buffer&& o) noexcept;
  Buffer& operator=(Buffer&& o) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() = default;

  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }
  bool empty() const { return size_ == 0; }
  // Changes the length within the capacity (larger lengths are clamped to it).
  void resize(size_t n) { size_ = n < cap_ ? n : cap_; }

  std::span<uint8_t> span() { return {data_.get(), size_}; }
  std::span<const uint8_t> span() const { return {data_.get(), size_}; }
  uint8_t& operator[](size_t i) { return data_[i]; }
  const uint8_t& operator[](size_t i) const { return data_[i]; }

 private:
  friend class Pool;
  Buffer(std::unique_ptr<uint8_t[]> d, size_t size, size_t cap) : data_(std::move(d)), size_(size), cap_(cap) {}
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
  size_t cap_ = 0;
};

class Pool {
 public:
  // Smallest and largest pooled class; larger requests are served and freed directly.
  static constexpr size_t kMinClass = 64;
  static constexpr size_t kMaxClass = 1 << 20;

  // `max_idle_bytes` bounds the memory each class keeps idle.
  explicit Pool(size_t max_idle_bytes_per_class = 4 << 20);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A buffer of exactly `n` bytes (its capacity is that of n's size class).
  Buffer Get(size_t n);
  // Takes a buffer back. Buffers of a foreign shape (not a class size) are freed.
  void Put(Buffer&& b);

  // Buffers held idle in the class that serves `n` bytes (for tests and statistics).
  size_t Idle(size_t n);

  // A process-wide pool for components that are not given one.
  static Pool& Default();

 private:
  static int ClassOf(size_t n);  // -1 when above kMaxClass
  struct Class {
    base::Mutex mu;
    std::vector<std::unique_ptr<uint8_t[]>> free GUARDED_BY(mu);
    size_t size = 0;  // fixed once the pool is made
    size_t max_idle GUARDED_BY(mu) = 0;
  };
  std::vector<Class> classes_;
};

}  // namespace vendral::bytepool
