/*
 * Checks the device mesh service against a cloud double and a recording application: binding,
 * connecting, unbinding, the plain reads and the reply after an exception. Each test builds a
 * service whose hooks lead back into the fixture, calls it, then compares the reply code (1 for
 * success, 2 for failure) with the recorded state moves, the reset count and the calls that
 * reached the double. Where a test needs the connection itself to fail or throw, it replaces the
 * process-wide OnLineDeviceFn, which the fixture puts back afterwards.
 */
#include "internal/app/service/device_mesh_service.h"

#include <thread>

#include "base/mutex.h"
#include "internal/app/saas/testing.h"
#include "internal/app/service/recording_app.h"

namespace pellora::service {
namespace {

using testing::RecordingApp;
using ::vendral::testsupport::Eventually;

class DeviceMeshServiceTest : public saas::testing::SessionFixture {
 protected:
  // A test's replacement may capture that test's locals by reference, so it must not stay
  // installed once the test has ended.
  void TearDown() override {
    OnLineDeviceFn() = saas::OnLineDevice;
    SessionFixture::TearDown();
  }
  // The hooks capture the fixture, so a service must not outlive the test that made it.
  DeviceMeshService Service() {
    return DeviceMeshService({.changeState = [this](int s) { return app_->ChangeState(s); },
                              .resetState = [this] { ++resets_; },
                              .markLocalClose = [this] { app_->MarkLocalClose(); }});
  }

  std::shared_ptr<RecordingApp> app_ = std::make_shared<RecordingApp>();
  // Atomic because AutoLinkDevice, which can trigger the reset, also runs on a second thread in
  // the timeout test.
  std::atomic<int> resets_{0};
};

TEST_F(DeviceMeshServiceTest, ABindConnectsTheMeshAtOnceAndSucceedsWhateverTheConnectionDoes) {
  double_->SetBindCode("B-31", 31);
  double_->SetBindCode("B-0", 0);
  std::vector<int64_t> onlines;
  OnLineDeviceFn() = [&](int64_t id) -> base::Status {
    onlines.push_back(id);
    return base::Fail("offline");
  };
  saas::Init();
  auto svc = Service();

  Result r = svc.BindDevice("B-31");
  EXPECT_EQ(r.Code, 1);
  EXPECT_EQ(onlines, (std::vector<int64_t>{31}));
  EXPECT_EQ(resets_, 1);
  // State 1 was entered but 4 never followed, since the connection failed; the bind still replied
  // 1.
  EXPECT_EQ(app_->Moves(), (std::vector<int>{1}));

  EXPECT_EQ(svc.BindDevice("B-0").Code, 1);
  EXPECT_EQ(onlines.size(), 1u) << "a device number 0 connects nothing";

  r = svc.BindDevice("B-none");
  EXPECT_EQ(r.Code, 2);
  EXPECT_NE(r.Msg.find("bind code not found"), std::string::npos) << r.Msg;
}

TEST_F(DeviceMeshServiceTest, AControlStreamThatStaysDownTimesOutAndResets) {
  saas::Init();
  ASSERT_TRUE(StopCloud(saas::CurrentClient()));
  base::FakeClock clock;
  UseClock(clock);
  auto svc = Service();
  Result r;
  std::atomic<bool> done{false};
  // AutoLinkDevice blocks until its wait ends, so it runs on its own thread while this one drives
  // the fake clock. The reply is read only after the join.
  std::thread t([&] {
    r = svc.AutoLinkDevice(12);
    done = true;
  });
  ASSERT_TRUE(saas::testing::DriveClock(clock, std::chrono::milliseconds(200), [&] { return done.load(); }));
  t.join();
  EXPECT_EQ(r.Code, 2);
  EXPECT_EQ(r.Msg, "等待 grpc/长连接就绪超时(15s)");
  EXPECT_EQ(resets_, 1);
  EXPECT_EQ(app_->Moves(), (std::vector<int>{1}));
}

TEST_F(DeviceMeshServiceTest, ConnectingRestoresTheNameOfTheLatestNamedNetworkOnly) {
  auto svc = Service();
  ASSERT_EQ(svc.AutoLinkDevice(5).Code, 1);
  EXPECT_EQ(app_->Moves(), (std::vector<int>{1, 4}));
  EXPECT_TRUE(double_->Calls("UpdateName").empty()) << "no remembered name: the device keeps its own";
  EXPECT_EQ(saas::ConnectType(), 2);
  EXPECT_EQ(saas::GetDeviceId(), 5);

  models::Token older, newer, unnamed;
  const std::string addr = saas::GetGrpcAddress();
  older.AreaId = "n1";
  older.DeviceName = "desk-old";
  older.LastLink = base::WallTime(std::chrono::seconds(1'700'000'000));
  newer.AreaId = "n2";
  newer.DeviceName = "desk-new";
  newer.LastLink = base::WallTime(std::chrono::seconds(1'700'000'100));
  unnamed.AreaId = "n3";
  unnamed.LastLink = base::WallTime(std::chrono::seconds(1'700'000'200));
  // The newest named network is stored first and the unnamed one has the latest link time, so
  // neither insertion order nor time alone picks desk-new: n3 (…200) is passed over for lack of a
  // name, then n2 (…100) beats n1 (…000).
  for (auto* t : {&newer, &older, &unnamed}) {
    t->GrpcAddress = addr;
    ASSERT_TRUE(models::CreateToken(*db_, *t));
  }
  ASSERT_EQ(svc.AutoLinkDevice(5).Code, 1);
  auto renames = double_->Calls("UpdateName");
  ASSERT_EQ(renames.size(), 1u);
  EXPECT_EQ(saas::CurrentClient()->Name(), "desk-new");
}

TEST_F(DeviceMeshServiceTest, UnbindStopsWhenTheStateChangeFails) {
  saas::Init();
  auto svc = Service();
  app_->RefuseNext("still leaving");
  Result r = svc.UnbindDevice();
  EXPECT_EQ(r.Code, 2);
  EXPECT_EQ(r.Msg, "断开网络失败: still leaving");
  // The local close is marked before the state change is tried, so it counts even when that change
  // is refused; the cloud is not asked to unbind.
  EXPECT_EQ(app_->LocalCloses(), 1);
  EXPECT_TRUE(double_->Calls("UnbindDevice").empty());

  saas::SetConnectType(2);
  saas::SetDeviceId(9);
  EXPECT_EQ(svc.UnbindDevice().Code, 1);
  EXPECT_EQ(double_->Calls("UnbindDevice").size(), 1u);
  // A completed unbind clears the stored connect type (2) and device number (9) back to 0.
  EXPECT_EQ(svc.GetConnectType().Date, 0);
  EXPECT_EQ(svc.GetDeviceId().Date, 0);
}

TEST_F(DeviceMeshServiceTest, ReadsBeforeAnyConnection) {
  auto svc = Service();
  EXPECT_EQ(svc.ResetConnect().ToJSON().dump(), R"({"Code":2,"Msg":"客户端未初始化","Date":{}})");
  EXPECT_EQ(svc.DeviceNetWorkCount().Date, (nlohmann::json{{"count", "0"}, {"sum", "0"}, {"ip", ""}, {"nodeId", ""}}));
  saas::Init();
  EXPECT_EQ(svc.GetQuickAccess().ToJSON().dump(), R"({"Code":1,"Msg":"获取成功","Date":[]})");
}

TEST_F(DeviceMeshServiceTest, AnExceptionRepliesTheEmptyResultAndResets) {
  saas::Init();  // installs its own reporter, replaced here
  std::vector<std::string> reported;
  base::Mutex mu;
  // The reporter may be called from another thread, hence the lock here and the WaitReports before
  // the list is compared.
  panicreport::SetReporter([&](const std::string& source, const std::string& value, const auto&) {
    base::MutexLock lk(mu);
    reported.push_back(source + " " + value);
  });
  OnLineDeviceFn() = [](int64_t) -> base::Status { throw std::runtime_error("bad state"); };
  Result r = Service().AutoLinkDevice(3);
  // Code 0 is neither the success nor the failure code: the exception leaves a default reply, with
  // null data.
  EXPECT_EQ(r.ToJSON().dump(), R"({"Code":0,"Msg":"","Date":null})");
  EXPECT_EQ(resets_, 1);
  panicreport::WaitReports();
  base::MutexLock lk(mu);
  EXPECT_EQ(reported, (std::vector<std::string>{"app bad state"}));
}

}  // namespace
}  // namespace pellora::service
