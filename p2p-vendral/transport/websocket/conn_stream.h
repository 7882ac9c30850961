// The bridge between Boost.Beast and base::Conn: a synchronous Asio stream over any of our
// connections, so Beast's WebSocket code runs over TCP, TLS or a socket pair alike.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/net.h"

namespace vendral::transport::websocket::detail {

namespace net = boost::asio;
namespace beast = boost::beast;

// Errors of base::Conn travel through Beast as codes of this category; the base::Error
// itself is kept by the stream and handed back to the caller.
const boost::system::error_category& ConnCategory();
enum ConnErrc { kConnClosed = 1, kConnTimeout, kConnOther };

// The io_context that Beast's (unused) timers belong to. It never runs: every operation
// here is synchronous.
net::io_context& IdleContext();

class ConnStream {
 public:
  using executor_type = net::io_context::executor_type;

  explicit ConnStream(base::ConnPtr raw)
      : raw_(std::move(raw)), sock_(dynamic_cast<base::SocketConn*>(raw_.get())) {}
  executor_type get_executor() { return IdleContext().get_executor(); }
  base::Conn& Raw() { return *raw_; }
  const base::ConnPtr& RawPtr() const { return raw_; }

  // Bytes read ahead of the stream (after an HTTP request) that Beast must see first.
  void Prepend(net::const_buffer b) {
    auto p = static_cast<const uint8_t*>(b.data());
    prefix_.insert(prefix_.end(), p, p + b.size());
  }

  // Frames are written whole: the writer holds `write_mu` for a whole message; a control
  // frame that Beast sends from the reading thread (a pong, a close reply) takes it for
  // its single write, so frames never interleave on the wire.
  std::mutex write_mu;
  std::atomic<std::thread::id> write_owner{};

  // The last error seen by the reading side and by the writing side.
  std::optional<base::Error> read_err, write_err;

  template <class MB>
  size_t read_some(const MB& bufs, beast::error_code& ec) {
    ec = {};
    for (auto it = net::buffer_sequence_begin(bufs); it != net::buffer_sequence_end(bufs); ++it) {
      net::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      if (!prefix_.empty()) {
        size_t n = std::min(b.size(), prefix_.size() - prefix_off_);
        std::memcpy(b.data(), prefix_.data() + prefix_off_, n);
        prefix_off_ += n;
        if (prefix_off_ == prefix_.size()) {
          prefix_.clear();
          prefix_off_ = 0;
        }
        return n;
      }
      auto r = raw_->Read({static_cast<uint8_t*>(b.data()), b.size()});
      if (!r) {
        ec = ToCode(r.error(), read_err);
        return 0;
      }
      return *r;
    }
    return 0;
  }
  template <class MB>
  size_t read_some(const MB& bufs) {
    beast::error_code ec;
    size_t n = read_some(bufs, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  template <class CB>
  size_t write_some(const CB& bufs, beast::error_code& ec) {
    ec = {};
    bool owner = write_owner.load() == std::this_thread::get_id();
    std::unique_lock<std::mutex> lk;
    if (!owner) lk = std::unique_lock(write_mu);
    auto& slot = owner ? write_err : read_err;
    iovec iov[8];
    int cnt = 0;
    size_t total = 0;
    bool fits = true;
    for (auto it = net::buffer_sequence_begin(bufs); it != net::buffer_sequence_end(bufs); ++it) {
      net::const_buffer b = *it;
      if (b.size() == 0) continue;
      if (cnt == 8) {
        fits = false;
        break;
      }
      iov[cnt++] = {const_cast<void*>(b.data()), b.size()};
      total += b.size();
    }
    if (sock_ != nullptr && fits) {
      // One system call for a frame header and its payload.
      int first = 0;
      size_t left = total;
      while (left > 0) {
        auto r = sock_->Poll().DoWrite([&](int fd) {
          msghdr m{};
          m.msg_iov = iov + first;
          m.msg_iovlen = static_cast<size_t>(cnt - first);
          return ::sendmsg(fd, &m, MSG_NOSIGNAL);
        });
        if (!r) {
          ec = ToCode(r.error(), slot);
          return 0;
        }
        size_t n = static_cast<size_t>(*r);
        left -= n;
        while (n > 0 && first < cnt) {
          if (n >= iov[first].iov_len) {
            n -= iov[first].iov_len;
            first++;
          } else {
            iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + n;
            iov[first].iov_len -= n;
            n = 0;
          }
        }
      }
      return total;
    }
    size_t done = 0;
    for (auto it = net::buffer_sequence_begin(bufs); it != net::buffer_sequence_end(bufs); ++it) {
      net::const_buffer b = *it;
      if (b.size() == 0) continue;
      auto r = raw_->Write({static_cast<const uint8_t*>(b.data()), b.size()});
      if (!r) {
        ec = ToCode(r.error(), slot);
        return done;
      }
      done += b.size();
    }
    return done;
  }
  template <class CB>
  size_t write_some(const CB& bufs) {
    beast::error_code ec;
    size_t n = write_some(bufs, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  static beast::error_code ToCode(const base::Error& e, std::optional<base::Error>& slot) {
    slot = e;
    if (e.Is(base::ErrEOF)) return net::error::eof;
    if (e.Is(base::ErrClosed)) return {kConnClosed, ConnCategory()};
    if (e.Is(base::ErrTimeout)) return {kConnTimeout, ConnCategory()};
    return {kConnOther, ConnCategory()};
  }

  base::ConnPtr raw_;
  base::SocketConn* sock_;
  std::vector<uint8_t> prefix_;
  size_t prefix_off_ = 0;
};

// Beast tears a connection down after a close handshake; ours is closed by its owner.
inline void teardown(beast::role_type, ConnStream&, beast::error_code& ec) { ec = {}; }

}  // namespace vendral::transport::websocket::detail
