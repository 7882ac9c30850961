#include "saascliRpc/stream_manager.h"

#include <gtest/gtest.h>


#include "base/mutex.h"
#include "saascliRpc/stream_testing.h"

namespace saascli {
namespace {

using namespace std::chrono_literals;
using clouddouble::StreamMode;
using testing::Eventually;

TEST(StreamStateTest, TextIsThePhaseThenTheFlagsSet) {
  using namespace streamstate;
  struct Case {
    uint32_t state;
    const char* text;
  };
  for (const auto& c : std::vector<Case>{{kStopped, "stopped"},
                                         {kRunning, "running"},
                                         {kConnected, "connected"},
                                         {kRunning | kReconnect, "running+reconnect"},
                                         {kStopped | kClosing, "stopped+closing"},
                                         {kConnecting | kReconnect | kClosing, "connecting+reconnect+closing"}})
    EXPECT_EQ(StateText(c.state), c.text) << c.state;
}

class StreamManagerTest : public testing::StreamTest {
 protected:
  std::shared_ptr<StreamManager> New(MessageHandler h = nullptr) {
    if (!h) h = [this](const pb::StreamResponse& r) { Handle(r); };
    auto m = StreamManager::NewStreamManagerWithPeerClientFactory(ctx_, Factory(), 15s, std::move(h), Opts());
    m->SetOutgoingContextProvider(&Provider);
    return m;
  }
  // Starts `m` on network 42 and waits for its call.
  void Connect(StreamManager& m, size_t streamIndex = 0) {
    m.SetNetworkID(42);
    m.Start();
    ASSERT_TRUE(WaitRequests(streamIndex, 1));
    ASSERT_TRUE(Eventually([&] { return m.IsActive(); }));
  }
};

TEST_F(StreamManagerTest, WithoutNumbersItPollsThenOpensAndResendsOnANumberChange) {
  auto m = New();
  m->Start();
  EXPECT_EQ(StateText(m->State()), "running");
  for (int i = 0; i < 3; ++i) Step(1s, 1);
  EXPECT_TRUE(double_->Streams().empty());
  EXPECT_EQ(dials_.load(), 0);

  // A number set: an open within one poll, its first request carrying the number and the call
  // the metadata.
  m->SetNetworkID(42);
  EXPECT_TRUE(log_.Has("tamsel-cli StreamManager networkID changed: 0 -> 42"));
  Step(1s, 1);
  ASSERT_TRUE(WaitRequests(0, 1));
  EXPECT_EQ(Stream(0).requests[0].network_id(), 42);
  EXPECT_EQ(Stream(0).requests[0].device_id(), 0);
  EXPECT_EQ(Stream(0).MD("node_id-bin"), "node-1");
  ASSERT_TRUE(Eventually([&] { return m->IsActive(); }));
  EXPECT_EQ(StateText(m->State()), "connected");
  EXPECT_TRUE(log_.Has("tamsel-cli StreamManager connected successfully"));

  // Every 15 s another request (the send task and the silence watch sleep meanwhile).
  Step(15s, 2);
  ASSERT_TRUE(WaitRequests(0, 2));

  // A changed number closes the call; the next one carries it, at once and on the same connection.
  m->SetDeviceID(7);
  EXPECT_TRUE(log_.Has("tamsel-cli StreamManager deviceID changed: 0 -> 7"));
  ASSERT_TRUE(WaitRequests(1, 1));
  EXPECT_EQ(Stream(1).requests[0].network_id(), 42);
  EXPECT_EQ(Stream(1).requests[0].device_id(), 7);
  ASSERT_TRUE(WaitClosed(0));
  EXPECT_EQ(Stream(1).peer, Stream(0).peer);
  // An equal number changes nothing.
  m->SetDeviceID(7);
  EXPECT_EQ(log_.Count("tamsel-cli StreamManager deviceID changed: 0 -> 7"), 1);
  EXPECT_EQ(double_->Streams().size(), 2u);
  EXPECT_TRUE(log_.Has("tamsel-cli StreamManager stream disconnected"));
}

// A number changed while the call is being opened closes that call too: the next call opens at
// once, and the one being opened does not go on as if nothing had changed. Each call is marked
// with its open's number ("attempt"), since under load the first open may fail before it reaches
// the cloud.
TEST_F(StreamManagerTest, ANumberChangedWhileTheCallOpensReopensIt) {
  auto m = New();
  std::atomic<int> attempts{0};
  m->SetOutgoingContextProvider([&, raw = m.get()](grpc::ClientContext& cc) {
    Provider(cc);
    const int n = ++attempts;
    cc.AddMetadata("attempt", std::to_string(n));
    if (n == 1) raw->SetDeviceID(7);
  });
  m->SetNetworkID(42);
  m->Start();
  Step(1s, 1);
  auto openWith7 = [&] {
    for (const auto& s : double_->Streams())
      if (s.open && s.MD("attempt") != "1" && !s.requests.empty() && s.requests[0].device_id() == 7) return true;
    return false;
  };
  ASSERT_TRUE(Eventually(openWith7)) << "no call opened after the change";
  for (const auto& s : double_->Streams())
    if (s.MD("attempt") == "1") {
      EXPECT_TRUE(s.requests.empty()) << "the call opened during the change went on";
      EXPECT_TRUE(Eventually([&] {
        for (const auto& t : double_->Streams())
          if (t.id == s.id) return !t.open;
        return false;
      }));
    }
}

TEST_F(StreamManagerTest, SilenceForTheLimitReopensOnANewConnectionAfterTheDelay) {
  u_ = 0.25;  // the reconnect delay is then 0.5 s + 0.25 × 2 s = 1 s
  auto m = New();
  Connect(*m);
  // A push 100 s in keeps the stream alive past the first 120 s.
  Step(100s, 2);
  ASSERT_TRUE(double_->PushTo(1, Msg("alive")));
  ASSERT_TRUE(Eventually([&] { return Got().size() == 1; }));
  Step(20s, 2);
  Step(99s, 2);
  EXPECT_FALSE(log_.Has("tamsel-cli StreamManager no server message for 2m0s, forcing stream reconnect"));
  Step(1s, 2);
  ASSERT_TRUE(log_.WaitFor("tamsel-cli StreamManager no server message for 2m0s, forcing stream reconnect"));
  ASSERT_TRUE(log_.WaitFor("tamsel-cli StreamManager stream disconnected"));
  ASSERT_TRUE(WaitClosed(0));
  // Nothing opens before the delay has passed.
  Step(999ms, 1);
  ASSERT_TRUE(clock_.WaitForSleepers(1, 20s));
  EXPECT_EQ(double_->Streams().size(), 1u);
  Step(1ms, 1);
  ASSERT_TRUE(WaitRequests(1, 1));
  EXPECT_EQ(dials_.load(), 2);
  EXPECT_NE(Stream(1).peer, Stream(0).peer);
}

TEST_F(StreamManagerTest, RefusedOpensBackOffDoublingToAMinuteAndADeliveringCallResetsIt) {
  double_->Stop();
  auto m = New();
  m->SetNetworkID(42);
  m->Start();
  const char* const retry = "tamsel-cli StreamManager will retry in ";
  auto waitRetry = [&](size_t n) {
    return Eventually([&] { return log_.Starting(retry).size() >= n; }, 20s);
  };
  struct Wait {
    const char* text;
    base::Duration d;
  };
  const std::vector<Wait> want = {{"1s", 1s},   {"2s", 2s},   {"4s", 4s},     {"8s", 8s},
                                  {"16s", 16s}, {"32s", 32s}, {"1m0s", 60s}, {"1m0s", 60s}};
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_TRUE(waitRetry(i + 1));
    ASSERT_EQ(log_.Starting(retry).back(), retry + std::string(want[i].text));
    // The jitter's ends on the next two: -25 % and just under +25 %.
    if (i + 1 == want.size()) u_ = 0.0;
    Step(want[i].d, 1);
  }
  EXPECT_FALSE(log_.Starting("tamsel-cli StreamManager connect failed: rpc error: code = Unavailable desc = ").empty());
  ASSERT_TRUE(waitRetry(want.size() + 1));
  EXPECT_EQ(log_.Starting(retry).back(), std::string(retry) + "45s");
  u_ = 0.999;
  Step(45s, 1);
  ASSERT_TRUE(waitRetry(want.size() + 2));
  EXPECT_EQ(log_.Starting(retry).back(), std::string(retry) + "1m14.97s");

  // The cloud back: an open succeeds once the connection has come back by itself.
  u_ = 0.5;
  ASSERT_TRUE(double_->Restart());
  ASSERT_TRUE(Eventually([&] {
    if (clock_.Sleepers() >= 1 && !m->IsActive()) clock_.Advance(75s);
    return m->IsActive();
  }, 30s));
  ASSERT_TRUE(WaitRequests(0, 1));
  // A message delivered makes the open a success.
  ASSERT_TRUE(double_->PushTo(Stream(0).id, Msg("back")));
  ASSERT_TRUE(Eventually([&] { return Got().size() == 1; }));
  // Lost again: the back-off starts from 1 s.
  size_t before = log_.Starting(retry).size();
  double_->Stop();
  ASSERT_TRUE(waitRetry(before + 1));
  EXPECT_EQ(log_.Starting(retry).back(), std::string(retry) + "1s");
}

// A call the cloud ends before it delivered anything is a refused open and backs off like one;
// a call that delivered a message reopens at once when it ends, and resets the back-off.
TEST_F(StreamManagerTest, ACallEndedBeforeAnyMessageBacksOffOneThatDeliveredReopensAtOnce) {
  double_->SetStreamMode(StreamMode::End);
  auto m = New();
  m->SetNetworkID(42);
  m->Start();
  const std::string retry = "tamsel-cli StreamManager will retry in ";
  auto waitRetries = [&](size_t n) { return Eventually([&] { return log_.Starting(retry).size() >= n; }, 20s); };
  const std::vector<std::pair<const char*, base::Duration>> waits = {{"1s", 1s}, {"2s", 2s}, {"4s", 4s}};
  for (size_t i = 0; i < waits.size(); ++i) {
    ASSERT_TRUE(waitRetries(i + 1));
    EXPECT_EQ(log_.Starting(retry).back(), retry + waits[i].first);
    // Nothing reopens before the back-off has passed.
    ASSERT_TRUE(clock_.WaitForSleepers(1, 20s));
    EXPECT_EQ(double_->Streams().size(), i + 1);
    if (i + 1 == waits.size()) double_->SetStreamMode(StreamMode::Normal);
    Step(waits[i].second, 1);
  }
  EXPECT_TRUE(log_.Has("tamsel-cli StreamManager recv failed: rpc error: code = Unavailable desc = stream ended by the double"));
  EXPECT_TRUE(log_.Has("tamsel-cli StreamManager connect failed: stream ended before any message: rpc error: code = "
                       "Unavailable desc = stream ended by the double"));

  // A call that delivered a message: its end reopens at once, without the clock moving.
  ASSERT_TRUE(WaitRequests(3, 1));
  ASSERT_TRUE(Eventually([&] { return m->IsActive(); }));
  ASSERT_TRUE(double_->PushTo(Stream(3).id, Msg("hello")));
  ASSERT_TRUE(Eventually([&] { return Got().size() == 1; }));
  double_->EndStreams();
  ASSERT_TRUE(WaitRequests(4, 1));
  EXPECT_EQ(log_.Starting(retry).size(), waits.size());
  // ... and the back-off starts from 1 s again.
  double_->SetStreamMode(StreamMode::End);
  double_->EndStreams();
  ASSERT_TRUE(waitRetries(waits.size() + 1));
  EXPECT_EQ(log_.Starting(retry).back(), retry + "1s");
  EXPECT_EQ(dials_.load(), 1);
}

TEST_F(StreamManagerTest, StartTwiceStopTwiceAndARestartTheOldCleanUpLeavesAlone) {
  // The handler holds the first call's receive task, so the first run cannot end before the
  // second start.
  base::Mutex mu;
  base::CondVar cv;
  bool release = false;
  std::atomic<bool> held{false};
  auto m = New([&](const pb::StreamResponse&) {
    held = true;
    base::MutexLock lk(mu);
    cv.Wait(mu, [&] { return release; });
  });
  Connect(*m);
  m->Start();
  EXPECT_TRUE(log_.Has("tamsel-cli StreamManager already running, state: connected"));
  ASSERT_TRUE(double_->PushTo(1, Msg("hold")));
  ASSERT_TRUE(Eventually([&] { return held.load(); }));

  m->Stop();
  m->Stop();
  EXPECT_EQ(log_.Count("tamsel-cli StreamManager stopping..."), 1);
  EXPECT_FALSE(m->IsRunning());
  EXPECT_TRUE(m->IsClosing());
  m->Start();
  EXPECT_FALSE(m->IsClosing());
  ASSERT_TRUE(WaitRequests(1, 1));
  ASSERT_TRUE(Eventually([&] { return m->IsActive(); }));
  {
    base::MutexLock lk(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(log_.WaitFor("tamsel-cli StreamManager stopped"));
  // The old run's clean-up kept its hands off the new call and its connection.
  EXPECT_TRUE(m->IsActive());
  EXPECT_TRUE(Stream(1).open);
  EXPECT_EQ(Stream(1).peer, Stream(0).peer);
  Step(15s, 2);
  ASSERT_TRUE(WaitRequests(1, 2));
}

TEST_F(StreamManagerTest, ReconnectKeepsTheConnectionAndWaitsTheDelay) {
  auto m = New();
  Connect(*m);
  m->Reconnect();  // 0.5 s + 0.5 × 2 s
  EXPECT_TRUE(log_.Has("tamsel-cli StreamManager forcing reconnect..."));
  EXPECT_FALSE(m->NeedReconnect());
  ASSERT_TRUE(log_.WaitFor("tamsel-cli StreamManager stream disconnected"));
  Step(1499ms, 1);
  ASSERT_TRUE(clock_.WaitForSleepers(1, 20s));
  EXPECT_EQ(double_->Streams().size(), 1u);
  Step(1ms, 1);
  ASSERT_TRUE(WaitRequests(1, 1));
  EXPECT_EQ(Stream(1).peer, Stream(0).peer);
  EXPECT_EQ(dials_.load(), 1);
  // CloseStream reopens at once.
  m->CloseStream();
  ASSERT_TRUE(WaitRequests(2, 1));
}

TEST_F(StreamManagerTest, StopFromTheHandlerEndsEveryTaskAndClosesTheConnection) {
  std::shared_ptr<StreamManager> m;
  m = New([&](const pb::StreamResponse&) { m->Stop(); });
  Connect(*m);
  ASSERT_TRUE(double_->PushTo(1, Msg("close")));
  ASSERT_TRUE(log_.WaitFor("tamsel-cli StreamManager stopped"));
  ASSERT_TRUE(Eventually([&] { return m->Idle(); }));
  EXPECT_EQ(m->State(), streamstate::kStopped);
  ASSERT_TRUE(WaitClosed(0));
  EXPECT_TRUE(log_.Has("tamsel-cli StreamManager run loop exited"));
  EXPECT_TRUE(log_.Has("tamsel-cli StreamManager peer client closed"));
  // Started again, it dials a new connection.
  m->Start();
  ASSERT_TRUE(WaitRequests(1, 1));
  EXPECT_EQ(dials_.load(), 2);
  EXPECT_NE(Stream(1).peer, Stream(0).peer);
}

TEST_F(StreamManagerTest, FactoryFailuresAreOpenFailures) {
  refuseDials_ = true;
  auto m = New();
  m->SetNetworkID(42);
  m->Start();
  ASSERT_TRUE(log_.WaitFor("tamsel-cli StreamManager connect failed: dial refused by the test"));
  ASSERT_TRUE(log_.WaitFor("tamsel-cli StreamManager will retry in 1s"));
  auto nil = StreamManager::NewStreamManagerWithPeerClientFactory(
      ctx_, [](const base::Context&) -> base::Result<PeerClientHandle> { return PeerClientHandle{}; }, 15s, nullptr,
      Opts());
  nil->SetNetworkID(1);
  nil->Start();
  ASSERT_TRUE(log_.WaitFor("tamsel-cli StreamManager connect failed: stream peer client factory returned nil client"));
  auto none = StreamManager::NewStreamManagerWithPeerClientFactory(ctx_, nullptr, 15s, nullptr, Opts());
  none->SetNetworkID(1);
  none->Start();
  ASSERT_TRUE(log_.WaitFor("tamsel-cli StreamManager connect failed: stream peer client is nil"));
}

}  // namespace
}  // namespace saascli
