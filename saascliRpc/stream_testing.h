// What the stream manager tests share: a cloud double over TLS without the harmless push, a
// fake clock the managers sleep on, a pinned random source, a connection factory that counts
// its dials and can be told to fail, and a handler that records what reached it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "saascliRpc/stream_manager.h"
#include "saascliRpc/testing.h"
#include "tests/support/eventually.h"
#include "tests/tools/cloud_double/cloud_double.h"

namespace saascli::testing {

using namespace std::chrono_literals;
using vendral::testsupport::Eventually;

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = clouddouble::StartTrusted({.harmlessPushInterval = clouddouble::Duration(0)});
    ASSERT_TRUE(d) << d.error().Message();
    double_ = std::move(*d);
    log_.Attach();
    std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
  }
  void TearDown() override { cancel_(); }

  PeerClientFactory Factory() {
    return [this](const base::Context&) -> base::Result<PeerClientHandle> {
      if (refuseDials_.load()) return base::Fail("dial refused by the test");
      ++dials_;
      return DialPeerClient(double_->Address(), FastDial());
    };
  }
  StreamManagerOptions Opts() {
    return {.clock = &clock_, .random = [this] { return u_.load(); }};
  }
  // Attaches the node id, as the client's metadata does.
  static void Provider(grpc::ClientContext& cc) { cc.AddMetadata("node_id-bin", "node-1"); }

  void Handle(const pb::StreamResponse& r) {
    base::MutexLock lk(mu_);
    got_.push_back(r.msg());
  }
  std::vector<std::string> Got() {
    base::MutexLock lk(mu_);
    return got_;
  }

  // Advances the clock by `d` once at least `sleepers` tasks sleep on it.
  void Step(base::Duration d, int sleepers) {
    ASSERT_TRUE(clock_.WaitForSleepers(sleepers, 20s)) << clock_.Sleepers() << " sleepers";
    clock_.Advance(d);
  }

  static pb::StreamResponse Msg(const std::string& text) {
    pb::StreamResponse r;
    r.set_msg(text);
    return r;
  }
  clouddouble::StreamRecord Stream(size_t i) { return double_->Streams().at(i); }
  // Waits until stream `i` was recorded with at least `n` requests.
  bool WaitRequests(size_t i, size_t n) {
    return Eventually([&] {
      auto s = double_->Streams();
      return s.size() > i && s[i].requests.size() >= n;
    }, 20s);
  }
  bool WaitClosed(size_t i) {
    return Eventually([&] {
      auto s = double_->Streams();
      return s.size() > i && !s[i].open;
    }, 20s);
  }

  Lines log_;
  std::unique_ptr<clouddouble::CloudDouble> double_;
  base::FakeClock clock_;
  std::atomic<double> u_{0.5};
  std::atomic<bool> refuseDials_{false};
  std::atomic<int> dials_{0};
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Mutex mu_;
  std::vector<std::string> got_;
};

}  // namespace saascli::testing
