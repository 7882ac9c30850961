// What the libFuzzer targets read outside bytes through: a connection whose peer sent exactly
// the fuzzer's input and then closed, and which keeps whatever is written back.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/net.h"

namespace vendral::fuzz {

// Reads and writes never wait: they finish at once with data or an error. One mutex guards the
// remaining input, the output and the closed flag.
class BytesConn final : public base::Conn {
 public:
  // Keeps only a view of the input, so the caller's bytes must outlive the connection.
  explicit BytesConn(std::span<const uint8_t> in) : in_(in) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    base::MutexLock lk(mu_);
    // Checked before the input, so a read after Close reports ErrClosed even when bytes are left.
    if (closed_) return base::Fail(base::ErrClosed);
    if (in_.empty()) return base::Fail(base::ErrEOF);
    // Ten bytes read through a 4-byte buffer come as 4, 4 and 2, then ErrEOF.
    const size_t n = std::min(buf.size(), in_.size());
    std::memcpy(buf.data(), in_.data(), n);
    in_ = in_.subspan(n);
    return n;
  }
  base::Result<size_t> Write(std::span<const uint8_t> buf) override {
    base::MutexLock lk(mu_);
    if (closed_) return base::Fail(base::ErrClosed);
    written_.insert(written_.end(), buf.begin(), buf.end());
    return buf.size();
  }
  base::Status Close() override {
    base::MutexLock lk(mu_);
    closed_ = true;
    return base::Ok();
  }
  std::string LocalAddr() const override { return "127.0.0.1:1"; }
  std::string RemoteAddr() const override { return "127.0.0.1:2"; }
  std::string Network() const override { return "tcp"; }
  // Deadlines are accepted and ignored, as no call here can block.
  base::Status SetReadDeadline(base::TimePoint) override { return base::Ok(); }
  base::Status SetWriteDeadline(base::TimePoint) override { return base::Ok(); }
  // Returns a copy taken under the lock; it still works after Close, which leaves the output in
  // place.
  std::vector<uint8_t> Written() const {
    base::MutexLock lk(mu_);
    return written_;
  }

 private:
  mutable base::Mutex mu_;
  std::span<const uint8_t> in_ GUARDED_BY(mu_);
  std::vector<uint8_t> written_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace vendral::fuzz
