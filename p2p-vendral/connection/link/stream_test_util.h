// Test helpers of the stream layer: a log capture, a connection that records its writes and can
// hold or fail them, and a pair of sessions over a socket pair.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/net.h"
#include "p2p-vendral/connection/link/session.h"
#include "p2p-vendral/logger/logger.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"

namespace vendral::connection::testing {

using namespace std::chrono_literals;
inline constexpr auto kBound = 10s;

using testsupport::Eventually;

// The stream and session tests read the loggers' debug lines as "<level> <message>".
struct LogCapture : testsupport::LogCapture {
  LogCapture() : testsupport::LogCapture("debug") {}
};

// A connection over another one that records the size of every write, can hold writes until
// released, and can fail writes.
class RecordingConn : public base::Conn {
 public:
  explicit RecordingConn(base::ConnPtr inner) : inner_(std::move(inner)) {}

  base::Result<size_t> Read(std::span<uint8_t> buf) override { return inner_->Read(buf); }
  base::Result<size_t> Write(std::span<const uint8_t> buf) override {
    base::ReleasableLock lk(mu_);
    writes_.push_back(buf.size());
    cv_.notify_all();
    if (hold_) {
      ++held_;
      cv_.notify_all();
      cv_.Wait(mu_, [&] { return !hold_; });
      --held_;
    }
    if (fail_) return base::Fail(base::ErrClosed);
    lk.Unlock();
    return inner_->Write(buf);
  }
  base::Status Close() override { return inner_->Close(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  std::string Network() const override { return inner_->Network(); }
  base::Status SetReadDeadline(base::TimePoint t) override { return inner_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::TimePoint t) override { return inner_->SetWriteDeadline(t); }

  void Hold() {
    base::MutexLock lk(mu_);
    hold_ = true;
  }
  void Release() {
    base::MutexLock lk(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  void FailWrites() {
    base::MutexLock lk(mu_);
    fail_ = true;
  }
  bool WaitHeld() {
    base::MutexLock lk(mu_);
    return cv_.WaitFor(mu_, kBound, [&] { return held_ > 0; });
  }
  bool WaitWrites(size_t n) {
    base::MutexLock lk(mu_);
    return cv_.WaitFor(mu_, kBound, [&] { return writes_.size() >= n; });
  }
  std::vector<size_t> Writes() {
    base::MutexLock lk(mu_);
    return writes_;
  }

 private:
  base::ConnPtr inner_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<size_t> writes_;
  bool hold_ = false;
  bool fail_ = false;
  int held_ = 0;
};

struct SessionPair {
  SessionPtr client, server;
};

// Two ends of one session over a Unix socket pair, or over loopback TCP.
inline SessionPair MakeSessionPair(const std::string& protocol, const std::string& clientPeer = "peer-b",
                                   const std::string& serverPeer = "peer-a", bool tcp = false) {
  base::ConnPtr a, b;
  if (tcp) {
    auto ln = base::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(ln);
    std::thread t([&] {
      auto c = (*ln)->Accept();
      EXPECT_TRUE(c);
      if (c) b = *c;
    });
    auto d = base::DialTCP(base::Background(), (*ln)->Addr(), std::chrono::seconds(5));
    EXPECT_TRUE(d);
    if (d) a = *d;
    t.join();
  } else {
    auto sp = base::SocketPair();
    EXPECT_TRUE(sp);
    a = sp->first;
    b = sp->second;
  }
  auto c = newSession(base::Background(), a, clientPeer, protocol, true);
  auto s = newSession(base::Background(), b, serverPeer, protocol, false);
  EXPECT_TRUE(c && s);
  return {*c, *s};
}

}  // namespace vendral::connection::testing
