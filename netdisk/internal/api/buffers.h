// The disk's I/O buffers: chunk bodies on their way to a file, file ranges on their way to a
// reply, bytes on their way to a digest. One size for all, lent to a request and given back
// when it ends, so that
// - a buffer is not faulted in afresh for every request (about 10 µs a page on this kind of
//   VM: a fresh 256 KiB buffer per 4 MiB chunk cost the chunk downloads 10-25 %), and
// - what is held stays bounded by the requests running at once, not by the number of request
//   threads: buffers kept per thread, or freed into each thread's malloc arena, made the
//   server's peak memory grow with every thread a long run touched.
#pragma once

#include <cstddef>
#include <memory>

namespace netdisk::api {

class Buffer {
 public:
  static constexpr size_t kSize = 256 << 10;

  // A free buffer, or a new one when none is free.
  static Buffer Take();
  Buffer(Buffer&&) noexcept = default;
  Buffer& operator=(Buffer&&) noexcept;
  // Gives the bytes back: kept for the next request while few are free, released otherwise.
  ~Buffer();

  char* data() { return bytes_.get(); }
  static constexpr size_t size() { return kSize; }

 private:
  explicit Buffer(std::unique_ptr<char[]> bytes) : bytes_(std::move(bytes)) {}
  void GiveBack();
  std::unique_ptr<char[]> bytes_;
};

}  // namespace netdisk::api
