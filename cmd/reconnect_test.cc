// The reconnection at start over a real tamsel.db, its waits on a fake clock.
#include "cmd/reconnect.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "pkg/testdata/app_log_capture.h"
#include "internal/models/records.h"
#include "internal/models/startup.h"
#include "tests/support/files.h"

namespace pellora::cmd {
namespace {

namespace ts = ::vendral::testsupport;
using namespace std::chrono_literals;

// Each test gets a fresh migrated database holding an identity row. Both link calls are replaced
// by recorders that take their outcome from next_, and the fake clock lets the waits of 3 s and 6
// s pass without real time.
class Reconnect : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = models::DB::Open(dir_.path() + "/tamsel.db", clock_);
    ASSERT_TRUE(db) << db.error().Message();
    db_ = *db;
    ASSERT_TRUE(models::Migrate(*db_));
    ASSERT_TRUE(models::EnsureIdentity(*db_));
  }
  void Identity(int64_t type, int64_t device) {
    auto row = models::FirstUuid(*db_);
    ASSERT_TRUE(row && *row);
    ASSERT_TRUE(models::UpdateUUID(*db_, (*row)->ID, {{"connect_type", type}, {"device_id", device}}));
  }
  // lastSeconds counts from a fixed base time, so only the order matters; nullopt leaves LastLink
  // unset, as for a network never connected.
  void Remember(const std::string& area, const std::string& address, std::optional<int> lastSeconds) {
    models::Token t;
    t.AreaId = area;
    t.AreaName = "net " + area;
    t.GrpcAddress = address;
    if (lastSeconds) t.LastLink = base::WallTime(std::chrono::seconds(1'700'000'000 + *lastSeconds));
    ASSERT_TRUE(models::CreateToken(*db_, t));
  }

  // Runs the reconnection on a task of its own, as the application does; every wait is
  // passed by advancing the clock by exactly the wait expected next.
  void Run(const std::vector<base::Duration>& waits) {
    AutoConnect ac;
    ac.db = db_;
    ac.clock = &clock_;
    ac.grpcAddress = [] { return std::string("cloud:443"); };
    ac.state = [this] { return state_.load(); };
    ac.autoLinkDevice = [this](int64_t id) {
      base::MutexLock lk(mu_);
      calls_.push_back({"device " + std::to_string(id), clock_.Now()});
      return next_();
    };
    ac.autoLinkNetWorks = [this](const std::string& id) {
      base::MutexLock lk(mu_);
      calls_.push_back({"network " + id, clock_.Now()});
      // The outcome goes into the state while the call itself reports success, so a test passes
      // only if the code judges by the state.
      state_ = next_().Code == 1 ? 2 : 0;
      return service::Success();
    };
    std::thread t([&] { autoConnectWithRetry(ac, base::Background()); });
    for (auto w : waits) {
      // The thread must be asleep before the clock moves, or the advance could come before the
      // wait begins and be lost on it.
      ASSERT_TRUE(clock_.WaitForSleepers(1, 30s));
      // For 3 s this stops at 2.999 s, where the sleeper must still be there; the last millisecond
      // then wakes it.
      clock_.Advance(w - 1ms);
      EXPECT_EQ(clock_.Sleepers(), 1) << "woke before its wait ended";
      clock_.Advance(1ms);
    }
    // Returns once the reconnection has ended by itself. After the join no other thread touches
    // calls_, so the tests read it without the lock.
    t.join();
  }
  std::vector<std::string> Called() {
    std::vector<std::string> out;
    for (auto& c : calls_) out.push_back(c.what);
    return out;
  }

  struct Call {
    std::string what;
    base::TimePoint at;
  };
  ts::TempDir dir_;
  base::FakeClock clock_;
  std::shared_ptr<models::DB> db_;
  base::Mutex mu_;
  std::vector<Call> calls_;
  std::atomic<int> state_{0};
  // Failure by default, so a test that sets nothing sees all three attempts.
  std::function<service::Result()> next_ = [] { return service::Failure("连接失败"); };
  pkg::testing::AppLogCapture log_;
};

// Two waits serve three attempts, as none follows the last.
TEST_F(Reconnect, DeviceMeshIsTriedThreeTimesThreeThenSixSecondsApart) {
  Identity(2, 5);
  Run({3s, 6s});
  ASSERT_EQ(Called(), (std::vector<std::string>{"device 5", "device 5", "device 5"}));
  EXPECT_EQ(calls_[1].at - calls_[0].at, 3s);
  EXPECT_EQ(calls_[2].at - calls_[1].at, 6s);
  EXPECT_TRUE(log_.Has("自动连接(第3次): connectType=2, deviceId=5")) << log_.Text();
  EXPECT_TRUE(log_.Has("自动连接设备组网失败(第2次): 连接失败")) << log_.Text();
  EXPECT_TRUE(log_.Has("自动连接失败，已重试3次")) << log_.Text();
}

TEST_F(Reconnect, ASuccessEndsTheAttempts) {
  Identity(2, 5);
  int n = 0;
  // Fails first and succeeds second, so one 3 s wait is passed and the third attempt never comes.
  next_ = [&] { return ++n == 2 ? service::Success() : service::Failure("连接失败"); };
  Run({3s});
  EXPECT_EQ(Called().size(), 2u);
  EXPECT_TRUE(log_.Has("自动连接设备组网成功")) << log_.Text();
  EXPECT_FALSE(log_.Has("已重试")) << log_.Text();
}

TEST_F(Reconnect, NothingToConnect) {
  struct Case {
    const char* name;
    int64_t type, device;
    const char* log;
  };
  // A device id of 0 fails the check for a positive id and type 7 matches no branch, so both end
  // after the first log line; type 0 gets as far as looking for a network.
  const Case cases[] = {
      {"device mesh without a device", 2, 0, "自动连接(第1次): connectType=2, deviceId=0"},
      {"an unknown connection type", 7, 3, "自动连接(第1次): connectType=7, deviceId=3"},
      {"a network without a record of this cloud", 0, 0, "自动连接：无可用网络记录: record not found"},
  };
  Remember("u-other", "elsewhere:443", 50);
  Remember("", "cloud:443", 60);  // names no network
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Identity(c.type, c.device);
    Run({});
    EXPECT_TRUE(Called().empty());
    EXPECT_TRUE(log_.Has(c.log)) << log_.Text();
    EXPECT_FALSE(log_.Has("已重试")) << log_.Text();
    // Nothing to reconnect is no fault: a clean first start logs no error.
    EXPECT_FALSE(log_.Has(R"("level":"ERROR")")) << log_.Text();
  }
}

TEST_F(Reconnect, TheNewestNetworkOfThisCloudIsJoined) {
  Identity(1, 0);
  Remember("u-old", "cloud:443", 10);
  Remember("u-never", "cloud:443", std::nullopt);
  Remember("u-new", "cloud:443", 20);
  // The newest of all at 90, but for another address, so u-new at 20 wins over u-old at 10 and the
  // one never connected.
  Remember("u-other", "elsewhere:443", 90);
  next_ = [] { return service::Success(); };
  Run({});
  EXPECT_EQ(Called(), std::vector<std::string>{"network u-new"});
  EXPECT_TRUE(log_.Has("自动连接网络组网成功")) << log_.Text();

  // Still idle afterwards: a failed attempt, retried.
  calls_.clear();
  // Makes the recorder set the state back to 0, so each attempt counts as failed.
  next_ = [] { return service::Failure("x"); };
  Run({3s, 6s});
  EXPECT_EQ(Called().size(), 3u);
  EXPECT_TRUE(log_.Has("自动连接网络组网失败(第1次)")) << log_.Text();
}

TEST_F(Reconnect, AnUnreadableIdentityStops) {
  // Without the row the read itself succeeds but yields nothing, which ends the loop before any
  // call or wait.
  ASSERT_TRUE(models::DeleteUuid(*db_, (*models::FirstUuid(*db_))->ID));
  Run({});
  EXPECT_TRUE(Called().empty());
  EXPECT_TRUE(log_.Has("自动连接：读取配置失败: record not found")) << log_.Text();
}

}  // namespace
}  // namespace pellora::cmd
