// Shared by the multiplexer's tests: a peer that speaks raw frames, a connection whose writes a
// test can hold or watch, and session pairs over each kind of link.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/net.h"
#include "p2p-vendral/transport/mux/mux.h"
#include "p2p-vendral/transport/mux/test_pattern.h"
#include "tests/support/eventually.h"

namespace vendral::transport::mux::testutil {

using namespace std::chrono_literals;
inline constexpr auto kBound = 10s;  // generous bound for events that should come at once

inline Config TestConfig() {
  Config c = DefaultConfig();
  c.EnableKeepAlive = false;
  return c;
}

// A hand-driven peer that speaks raw frames, for the cases a well-behaved multiplexer never produces.
struct RawPeer {
  base::ConnPtr c;

  // Write errors are ignored: a session that rejects a frame may close before all of it arrived.
  void Send(Header h, std::span<const uint8_t> payload = {}) {
    uint8_t b[kHeaderSize];
    h.Encode(b);
    if (c->Write(b) && !payload.empty()) (void)c->Write(payload);
  }
  void Send(FrameType t, uint16_t flags, uint32_t id, uint32_t len, std::span<const uint8_t> payload = {}) {
    Send(Header{0, static_cast<uint8_t>(t), flags, id, len}, payload);
  }
  struct Frame {
    Header h;
    std::vector<uint8_t> body;
  };
  // The next frame other than a ping; pings are answered when `answer_pings`.
  base::Result<Frame> Recv(bool answer_pings = false) {
    (void)c->SetReadDeadline(base::SteadyClock::now() + kBound);
    for (;;) {
      uint8_t b[kHeaderSize];
      if (auto st = base::ReadFull(*c, b); !st) return base::Fail(st.error());
      Frame f{Header::Decode(b), {}};
      if (f.h.type == static_cast<uint8_t>(FrameType::kData) && f.h.length > 0) {
        f.body.resize(f.h.length);
        if (auto st = base::ReadFull(*c, f.body); !st) return base::Fail(st.error());
      }
      if (f.h.type == static_cast<uint8_t>(FrameType::kPing)) {
        if (answer_pings && (f.h.flags & kFlagSYN)) Send(FrameType::kPing, kFlagACK, 0, f.h.length);
        continue;
      }
      return f;
    }
  }
  // Reads until the connection ends; returns the go-away codes seen.
  std::vector<uint32_t> DrainGoAways() {
    std::vector<uint32_t> codes;
    for (;;) {
      auto f = Recv();
      if (!f) return codes;
      if (f->h.type == static_cast<uint8_t>(FrameType::kGoAway)) codes.push_back(f->h.length);
    }
  }
};

// A connection that is not a plain socket, passing everything through to one: it records the
// write deadlines set on it and can hold writes back until released.
class TapConn : public base::Conn {
 public:
  explicit TapConn(base::ConnPtr c) : c_(std::move(c)) {}
  base::Result<size_t> Read(std::span<uint8_t> b) override { return c_->Read(b); }
  base::Result<size_t> Write(std::span<const uint8_t> b) override {
    {
      base::MutexLock lk(mu);
      ++writes_held;
      cv.notify_all();
      cv.Wait(mu, [&] { return !hold; });
      --writes_held;
    }
    return c_->Write(b);
  }
  base::Status Close() override {
    Release();
    return c_->Close();
  }
  std::string LocalAddr() const override { return c_->LocalAddr(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }
  std::string Network() const override { return c_->Network(); }
  base::Status SetReadDeadline(base::TimePoint t) override { return c_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::TimePoint t) override {
    base::MutexLock lk(mu);
    set.push_back(t);
    return c_->SetWriteDeadline(t);
  }
  void Hold() {
    base::MutexLock lk(mu);
    hold = true;
  }
  // Waits until a write is held back.
  bool WaitHeld() {
    base::MutexLock lk(mu);
    return cv.WaitFor(mu, kBound, [&] { return writes_held > 0; });
  }
  void Release() {
    base::MutexLock lk(mu);
    hold = false;
    cv.notify_all();
  }
  base::Mutex mu;
  base::CondVar cv;
  bool hold = false;
  int writes_held = 0;
  std::vector<base::TimePoint> set;

 private:
  base::ConnPtr c_;
};

struct RawPair {
  SessionPtr sess;
  RawPeer peer;
  std::shared_ptr<TapConn> tap;  // with WithTappedRawPeer
};

inline RawPair WithRawPeer(bool client, Config cfg = TestConfig()) {
  auto sp = base::SocketPair();
  EXPECT_TRUE(sp);
  auto s = client ? Session::Client(sp->first, cfg) : Session::Server(sp->first, cfg);
  EXPECT_TRUE(s);
  return {*s, RawPeer{sp->second}, nullptr};
}

// A client session over a TapConn; `socket_buffers` > 0 shrinks its socket's buffers.
inline RawPair WithTappedRawPeer(Config cfg, int socket_buffers = 0) {
  auto sp = base::SocketPair();
  EXPECT_TRUE(sp);
  if (socket_buffers > 0) {
    EXPECT_TRUE(sp->first->SetBuffers(socket_buffers, socket_buffers));
  }
  auto tap = std::make_shared<TapConn>(sp->first);
  auto s = Session::Client(tap, cfg);
  EXPECT_TRUE(s);
  return {*s, RawPeer{sp->second}, tap};
}

struct Pair {
  SessionPtr client, server;
};

// kWrapped: a socket pair behind TapConn, so the multiplexer takes its paths for any connection.
enum class Link { kSocketPair, kTCP, kWrapped };

inline Pair MakePair(Link link, Config cfg = TestConfig()) {
  base::ConnPtr a, b;
  if (link != Link::kTCP) {
    auto sp = base::SocketPair();
    EXPECT_TRUE(sp);
    a = sp->first;
    b = sp->second;
    if (link == Link::kWrapped) {
      a = std::make_shared<TapConn>(a);
      b = std::make_shared<TapConn>(b);
    }
  } else {
    auto ln = base::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(ln);
    std::thread t([&] {
      auto c = (*ln)->Accept();
      EXPECT_TRUE(c);
      b = *c;
    });
    auto d = base::DialTCP(base::Background(), (*ln)->Addr(), 5s);
    EXPECT_TRUE(d);
    a = *d;
    t.join();
  }
  auto c = Session::Client(a, cfg);
  auto s = Session::Server(b, cfg);
  EXPECT_TRUE(c && s);
  return {*c, *s};
}

inline base::Status ReadExactly(base::Conn& c, std::span<uint8_t> out) { return base::ReadFull(c, out); }

}  // namespace vendral::transport::mux::testutil
