#include "saascliRpc/rotating_stream_manager.h"

#include <gtest/gtest.h>

#include <thread>

#include "saascliRpc/stream_testing.h"

namespace saascli {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

class RotatingTest : public testing::StreamTest {
 protected:
  std::unique_ptr<RotatingStreamManager> New() {
    RotatingStreamManager::Config c;
    c.ctx = ctx_;
    c.peerClientFactory = Factory();
    c.onMessage = [this](const pb::StreamResponse& r) { Handle(r); };
    c.clock = &clock_;
    c.random = [this] { return u_.load(); };
    auto m = std::make_unique<RotatingStreamManager>(std::move(c));
    m->SetOutgoingContextProvider(&Provider);
    // Silence is the stream manager's own tests' subject: here it must not end a call when the
    // clock jumps to the rotation.
    m->SetRecvIdleTimeout(1h);
    return m;
  }
  void Connect(RotatingStreamManager& m) {
    m.SetNetworkID(42);
    m.Start();
    ASSERT_TRUE(WaitRequests(0, 1));
    ASSERT_TRUE(Eventually([&] { return m.IsActive(); }));
  }
  // Rotation at 200 s: the rotation task, the active call's send task and its silence watch sleep.
  void Rotate() { Step(200s, 3); }
};

TEST_F(RotatingTest, RotationSwitchesToANewConnectionOnceItIsUpWithoutLosingOrRepeatingPushes) {
  auto m = New();
  Connect(*m);
  auto first = m->Active();
  std::atomic<bool> sampling{true};
  std::atomic<int> inactive{0}, samples{0};
  std::jthread sampler([&] {
    while (sampling.load()) {
      if (!m->IsActive()) ++inactive;
      ++samples;
      std::this_thread::sleep_for(200us);
    }
  });
  struct StopSampling {
    std::atomic<bool>& on;
    ~StopSampling() { on = false; }
  } stopSampling{sampling};
  ASSERT_TRUE(double_->PushTo(1, Msg("a")));
  ASSERT_TRUE(Eventually([&] { return Got().size() == 1; }));

  Rotate();
  ASSERT_TRUE(log_.WaitFor("tamsel-cli RotatingStreamManager preparing standby stream, networkID=42, deviceID=0"));
  ASSERT_TRUE(WaitRequests(1, 1));
  ASSERT_TRUE(Eventually([&] { return m->Standby() && m->Standby()->IsActive(); }));
  EXPECT_EQ(m->Active(), first);
  EXPECT_NE(Stream(1).peer, Stream(0).peer);
  // A push to both calls (as a cloud pushing to every stream of the device does) and one that
  // only the new call gets (as a cloud pushing to the newest stream does).
  EXPECT_EQ(double_->Push("node-1", Msg("b")), 2);
  ASSERT_TRUE(Eventually([&] { return Got().size() == 2; }));
  ASSERT_TRUE(double_->PushTo(2, Msg("c")));
  ASSERT_TRUE(Eventually([&] { return Stream(1).pushes.size() == 2; }));
  EXPECT_EQ(Got().size(), 2u);  // held until the switch

  // The rotation polls every 100 ms; besides it both calls' send tasks and silence watches sleep.
  Step(100ms, 5);
  ASSERT_TRUE(log_.WaitFor("tamsel-cli RotatingStreamManager switched to new stream, networkID=42, deviceID=0"));
  EXPECT_NE(m->Active(), first);
  ASSERT_TRUE(WaitClosed(0));
  EXPECT_TRUE(Stream(1).open);
  ASSERT_TRUE(Eventually([&] { return Got().size() == 3; }));
  ASSERT_TRUE(double_->Push("node-1", Msg("d")));
  ASSERT_TRUE(Eventually([&] { return Got().size() == 4; }));
  EXPECT_EQ(Got(), (std::vector<std::string>{"a", "b", "c", "d"}));
  ASSERT_TRUE(Eventually([&] { return first->Idle(); }));
  EXPECT_FALSE(first->IsRunning());
  sampling = false;
  sampler.join();
  EXPECT_GT(samples.load(), 0);
  EXPECT_EQ(inactive.load(), 0);
  EXPECT_EQ(dials_.load(), 2);
}

TEST_F(RotatingTest, AStandbyThatCannotConnectWithinTenSecondsIsStoppedAndTheOldStreamStays) {
  auto m = New();
  Connect(*m);
  auto first = m->Active();
  refuseDials_ = true;
  Rotate();
  ASSERT_TRUE(log_.WaitFor("tamsel-cli RotatingStreamManager preparing standby stream, networkID=42, deviceID=0"));
  const char* const gaveUp =
      "tamsel-cli RotatingStreamManager standby stream did not become active within 10s, keeping old stream";
  // The rotation polling, the old call's two tasks and the standby's back-off sleep.
  for (int i = 0; i < 100 && !log_.Has(gaveUp); ++i) Step(100ms, 4);
  ASSERT_TRUE(log_.WaitFor(gaveUp));
  EXPECT_TRUE(log_.Has("tamsel-cli StreamManager connect failed: dial refused by the test"));
  EXPECT_EQ(m->Active(), first);
  // The line is written just before the standby is let go.
  EXPECT_TRUE(Eventually([&] { return m->Standby() == nullptr; }));
  EXPECT_TRUE(m->IsActive());
  EXPECT_TRUE(Stream(0).open);
  EXPECT_EQ(double_->Streams().size(), 1u);
  ASSERT_TRUE(log_.WaitFor("tamsel-cli StreamManager stopped"));
  ASSERT_TRUE(double_->PushTo(1, Msg("still here")));
  ASSERT_TRUE(Eventually([&] { return Got().size() == 1; }));
}

TEST_F(RotatingTest, WithoutNumbersRotationChangesNothing) {
  auto m = New();
  m->Start();
  ASSERT_TRUE(log_.WaitFor("tamsel-cli RotatingStreamManager rotation loop started, interval=3m20s"));
  // The rotation task and the active manager's 1 s poll.
  Step(200s, 2);
  ASSERT_TRUE(log_.WaitFor("tamsel-cli RotatingStreamManager skip rotation, networkID and deviceID are both zero"));
  EXPECT_EQ(m->Standby(), nullptr);
  EXPECT_TRUE(double_->Streams().empty());
  EXPECT_TRUE(m->IsRunning());
  EXPECT_FALSE(m->IsActive());
}

TEST_F(RotatingTest, LifecycleReconnectAndCloseStream) {
  auto m = New();
  m->Reconnect();
  EXPECT_TRUE(log_.Has("tamsel-cli RotatingStreamManager reconnect requested but active stream is nil"));
  m->Stop();
  EXPECT_TRUE(log_.Has("tamsel-cli RotatingStreamManager stop ignored, manager is not running"));
  EXPECT_FALSE(m->IsRunning());

  Connect(*m);
  EXPECT_TRUE(log_.Has("tamsel-cli RotatingStreamManager networkID changed: 0 -> 42"));
  EXPECT_TRUE(log_.Has("tamsel-cli RotatingStreamManager starting, interval=3m20s, sendInterval=15s, networkID=42, deviceID=0"));
  EXPECT_TRUE(log_.Has("tamsel-cli RotatingStreamManager creating active stream, networkID=42, deviceID=0"));
  auto first = m->Active();
  m->Start();
  EXPECT_TRUE(log_.Has("tamsel-cli RotatingStreamManager already running, ensure active stream started"));

  // A number passed on closes the call; the next carries it.
  m->SetDeviceID(9);
  EXPECT_TRUE(log_.Has("tamsel-cli RotatingStreamManager deviceID changed: 0 -> 9"));
  ASSERT_TRUE(WaitRequests(1, 1));
  EXPECT_EQ(Stream(1).requests[0].device_id(), 9);

  m->CloseStream();
  EXPECT_TRUE(log_.Has("tamsel-cli RotatingStreamManager closing streams, hasActive=true, hasStandby=false"));
  ASSERT_TRUE(WaitRequests(2, 1));

  m->Reconnect();
  EXPECT_TRUE(log_.Has("tamsel-cli RotatingStreamManager forcing active stream reconnect, networkID=42, deviceID=9"));
  ASSERT_TRUE(WaitClosed(2));
  // The third call's end, once its tasks are joined: only then is the delay the loop's sleep.
  ASSERT_TRUE(log_.WaitCount("tamsel-cli StreamManager stream disconnected", 3));
  // Reopened after the delay (0.5 s + 0.5 × 2 s): the rotation task and the delay sleep.
  Step(1500ms, 2);
  ASSERT_TRUE(WaitRequests(3, 1));
  EXPECT_EQ(Stream(3).peer, Stream(2).peer);

  m->Stop();
  EXPECT_TRUE(log_.Has("tamsel-cli RotatingStreamManager stopping..."));
  EXPECT_TRUE(log_.Has("tamsel-cli RotatingStreamManager rotation loop received stop signal"));
  EXPECT_TRUE(log_.Has("tamsel-cli RotatingStreamManager rotation loop exited"));
  EXPECT_TRUE(log_.Has("tamsel-cli RotatingStreamManager stopped"));
  EXPECT_FALSE(m->IsRunning());
  EXPECT_FALSE(m->IsActive());
  // Stop then Start: the same active manager and a new rotation task.
  m->Start();
  EXPECT_EQ(m->Active(), first);
  EXPECT_TRUE(log_.WaitCount("tamsel-cli RotatingStreamManager rotation loop started, interval=3m20s", 2));
  ASSERT_TRUE(Eventually([&] { return m->IsActive(); }));
  // The end of the client's context ends the rotation task.
  cancel_();
  ASSERT_TRUE(log_.WaitFor("tamsel-cli RotatingStreamManager rotation loop context done: context canceled"));
}

}  // namespace
}  // namespace saascli
