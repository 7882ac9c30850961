// The bridge between Boost.Beast and base::Conn for the opening handshake: a synchronous Asio
// stream over any of our connections, so Beast's HTTP code runs over TCP, TLS or a socket
// pair alike. The frames after the handshake are ours (conn.cc).
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <optional>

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

  explicit ConnStream(base::ConnPtr raw) : raw_(std::move(raw)) {}
  executor_type get_executor() { return IdleContext().get_executor(); }

  // The last error seen by reading and by writing.
  std::optional<base::Error> read_err, write_err;
  // The connection's own error for a failed Beast operation, if it has one.
  std::optional<base::Error> Own(const beast::error_code& ec) const {
    if (ec.category() != ConnCategory()) return std::nullopt;
    if (read_err) return read_err;
    if (write_err) return write_err;
    return base::Error(ec.message());
  }

  template <class MB>
  size_t read_some(const MB& bufs, beast::error_code& ec) {
    ec = {};
    for (auto it = net::buffer_sequence_begin(bufs); it != net::buffer_sequence_end(bufs); ++it) {
      net::mutable_buffer b = *it;
      if (b.size() == 0) continue;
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
    size_t done = 0;
    for (auto it = net::buffer_sequence_begin(bufs); it != net::buffer_sequence_end(bufs); ++it) {
      net::const_buffer b = *it;
      if (b.size() == 0) continue;
      auto r = raw_->Write({static_cast<const uint8_t*>(b.data()), b.size()});
      if (!r) {
        ec = ToCode(r.error(), write_err);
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
};

// Beast tears a connection down after a failed handshake; ours is closed by its owner.
inline void teardown(beast::role_type, ConnStream&, beast::error_code& ec) { ec = {}; }

}  // namespace vendral::transport::websocket::detail
