// The session reader's view of the connection.
#pragma once

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/error.h"
#include "base/net.h"
#include "p2p-vendral/pkg/bytepool/bytepool.h"

namespace vendral::transport::mux::detail {

using base::Status;

// Told before the reader may block on the connection.
struct BeforeBlocking {
  virtual void Run() = 0;
};

// Buffered reading of the connection: headers through a small buffer, payloads straight into
// their destination.
class BufReader {
 public:
  BufReader(base::Conn& c, base::SocketConn* sock, bytepool::Buffer buf, BeforeBlocking& hook)
      : c_(c), sock_(sock), buf_(std::move(buf)), hook_(hook) {}
  // The buffer goes back (nothing may be buffered) and a new one comes when the reader wakes:
  // a parked reader keeps this object, not its buffer.
  bytepool::Buffer Release() {
    r_ = w_ = 0;
    return std::move(buf_);
  }
  bool HasBuffer() const { return buf_.size() > 0; }
  void Attach(bytepool::Buffer buf) { buf_ = std::move(buf); }
  // Bytes read from the connection and not yet taken, and the first of them.
  size_t Buffered() const { return w_ - r_; }
  const uint8_t* Peek() const { return buf_.data() + r_; }
  size_t Capacity() const { return buf_.size(); }

  // Where the next bytes of a read go.
  struct Dest {
    uint8_t* p;
    size_t n;  // at least 1
  };

  // Reads at least one byte and at most `n`. `acquire(n)` names the destination right before
  // each attempt and `landed(k)` follows every acquire with the bytes that arrived there (0 when
  // none did); no wait for the connection ever comes between the two, so a destination handed
  // out by acquire is only ever busy for one system call. ErrEOF when the connection ended.
  template <class Acquire, class Landed>
  Status ReadSome(size_t n, Acquire&& acquire, Landed&& landed) {
    if (r_ < w_) {
      const Dest d = acquire(std::min(n, w_ - r_));
      std::memcpy(d.p, buf_.data() + r_, d.n);
      r_ += d.n;
      landed(d.n);
      return {};
    }
    if (sock_) {
      // Whatever follows the wanted bytes goes to the buffer, so the next header usually costs
      // no read of its own. The hook runs before the first wait, only when nothing is there.
      bool ran = false;
      auto res = sock_->Poll().DoRead([&](int fd) {
        const Dest d = acquire(n);
        iovec iov[2] = {{d.p, d.n}, {buf_.data(), buf_.size()}};
        const ssize_t r = ::readv(fd, iov, 2);
        const int e = errno;
        const size_t mine = r > 0 ? std::min(static_cast<size_t>(r), d.n) : 0;
        landed(mine);
        if (r > 0) {
          r_ = 0;
          w_ = static_cast<size_t>(r) - mine;
        } else if (r < 0 && (e == EAGAIN || e == EWOULDBLOCK) && !ran) {
          ran = true;
          hook_.Run();
        }
        errno = e;  // the poll-and-retry of the descriptor follows on EAGAIN
        return r;
      });
      if (res && *res > 0) return {};
      // Ends and failures are reported by a plain read, as the connection words them.
    } else {
      hook_.Run();
      if (n < buf_.size()) {
        // Small reads (headers) fill the buffer, so the next ones need no read of their own.
        auto r = c_.Read({buf_.data(), buf_.size()});
        if (!r) return base::Fail(r.error());
        r_ = 0;
        w_ = *r;
        return ReadSome(n, acquire, landed);
      }
    }
    const Dest d = acquire(n);
    auto r = c_.Read({d.p, d.n});
    landed(r ? *r : 0);
    if (!r) return base::Fail(r.error());
    return {};
  }

  // Makes `need` bytes available without waiting for the connection: true when they are here
  // (or a read failed, which the read that follows reports as the connection words it), false
  // when a read would wait. What arrived stays buffered either way.
  bool Ready(base::ReadReadiness& rd, size_t need) {
    while (w_ - r_ < need) {
      if (r_ > 0) {
        std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
        w_ -= r_;
        r_ = 0;
      }
      auto n = rd.ReadReady({buf_.data() + w_, buf_.size() - w_});
      if (!n) return true;
      if (!*n) return false;
      w_ += **n;
    }
    return true;
  }

  // `at_boundary`: a clean end before the first byte is ErrEOF, later ErrUnexpectedEOF.
  Status ReadFull(uint8_t* dst, size_t n, bool at_boundary) {
    size_t got = 0;
    while (got < n) {
      auto st = ReadSome(
          n - got, [&](size_t m) { return Dest{dst + got, m}; }, [&](size_t k) { got += k; });
      if (!st) return Ended(st, got > 0 || !at_boundary);
    }
    return {};
  }

  Status Discard(size_t n) {
    uint8_t scratch[512];
    while (n > 0) {
      size_t k = std::min(n, sizeof scratch);
      if (auto s = ReadFull(scratch, k, false); !s) return s;
      n -= k;
    }
    return {};
  }

  // A failed read in the middle of something: a clean end there is an unexpected one.
  static Status Ended(const Status& st, bool midway) {
    if (!st && midway && st.error().Is(base::ErrEOF)) return base::Fail(base::ErrUnexpectedEOF);
    return st;
  }

 private:
  base::Conn& c_;
  base::SocketConn* sock_;
  bytepool::Buffer buf_;
  BeforeBlocking& hook_;
  size_t r_ = 0, w_ = 0;
};

}  // namespace vendral::transport::mux::detail
