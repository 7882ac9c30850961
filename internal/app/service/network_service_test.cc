/*
 * Runs NetworkService against the in-process cloud double, with RecordingApp standing in for the
 * shell's state. A case usually sets a starting state, calls one operation, then compares the
 * reply, the recorded state moves and the calls the double received. In the moves, 1 is
 * connecting, 2 connected and 0 idle, so {1, 2} is a completed join and {1, 0} one that was given
 * up. Joins that pause between attempts run on a second thread while the test holds a fake clock.
 */
#include "internal/app/service/network_service.h"

#include <future>
#include <thread>

#include "internal/app/saas/testing.h"
#include "internal/app/service/recording_app.h"

namespace pellora::service {
namespace {

namespace cpb = saas::testing::cpb;
using testing::RecordingApp;
using ::vendral::testsupport::Eventually;

class NetworkServiceTest : public saas::testing::SessionFixture {
 protected:
  std::shared_ptr<RecordingApp> app_ = std::make_shared<RecordingApp>();
  std::shared_ptr<SharedText> name_ = std::make_shared<SharedText>();
  // Declared after app_ and name_, since members are initialised in declaration order and this one
  // copies both pointers.
  NetworkService svc_{app_, name_};

  // Remembered networks are looked up by uid together with the cloud address, so the tests query
  // with the address in use.
  std::string Address() { return saas::GetGrpcAddress(); }
};

TEST_F(NetworkServiceTest, EntryChecksReplyWithoutTouchingTheCloud) {
  struct Case {
    const char* name;
    int state;
    std::function<Result(NetworkService&)> op;
    int code;
    std::string msg;
    std::vector<int> moves;
  };
  // An accepted code has nine bytes. A code of the wrong length is refused after the move to
  // connecting, hence {1, 0}, while a refusal because of the current state records no move at all.
  const Case cases[] = {
      {"8-byte code", 0, [](auto& s) { return s.Login("IDA00000"); }, 2, "识别码错误", {1, 0}},
      {"10-byte code", 0, [](auto& s) { return s.Login("IDA0000011"); }, 2, "识别码错误", {1, 0}},
      {"login while connected", 2, [](auto& s) { return s.Login("IDA000001"); }, 2, "请先断开连接", {}},
      {"link while connecting", 1, [](auto& s) { return s.LinkNets("u-a"); }, 2, "正在连接中,请稍后", {}},
      {"link while connected", 2, [](auto& s) { return s.LinkNets("u-a"); }, 2, "请先断开当前连接", {}},
      {"logout in the device mesh", 4, [](auto& s) { return s.Logout(); }, 2, "连接未开始", {}},
      {"logout when idle", 0, [](auto& s) { return s.Logout(); }, 2, "连接未开始", {}},
      {"auto link when idle", 0, [](auto& s) { return s.AutoLink(); }, 1, "获取成功", {}},
      {"auto link when connected", 2, [](auto& s) { return s.AutoLink(); }, 2, "已开始连接", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = std::make_shared<RecordingApp>();
    app->Put(c.state);
    NetworkService svc(app, name_);
    Result r = c.op(svc);
    EXPECT_EQ(r.Code, c.code);
    EXPECT_EQ(r.Msg, c.msg);
    if (c.code == 2) {
      EXPECT_EQ(r.Date, nlohmann::json::object());
    }
    EXPECT_EQ(app->Moves(), c.moves);
    EXPECT_EQ(app->LocalCloses(), 0);
  }
  // Neither a cloud call nor a published client may result from these cases, so the checks have to
  // come before the client is set up.
  EXPECT_TRUE(double_->Calls().empty());
  EXPECT_FALSE(saas::CurrentClient());
}

TEST_F(NetworkServiceTest, LoginJoinsAndRemembersTheNetworkAndARejoinRenamesTheDevice) {
  Result r = svc_.Login("IDA000001");
  // The dumped text pins the key order as well as the values, and shows that a login replies an
  // empty object, not null.
  EXPECT_EQ(r.ToJSON().dump(), R"({"Code":1,"Msg":"连接成功","Date":{}})");
  EXPECT_EQ(app_->Moves(), (std::vector<int>{1, 2}));
  EXPECT_EQ(app_->GetNetworkId(), "u-a");
  EXPECT_EQ(name_->Get(), "office");
  EXPECT_EQ(saas::ConnectType(), 1);
  auto row = models::FindToken(*db_, "u-a", Address());
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->AreaName, "office");
  const auto firstLink = (*row)->LastLink;
  EXPECT_EQ(svc_.GetNowState().Date, 2);

  EXPECT_EQ(svc_.Logout().Code, 1);
  EXPECT_EQ(app_->LocalCloses(), 1);
  EXPECT_EQ(app_->GetState(), 0);

  models::Token named;
  named.DeviceName = "desk-7";
  ASSERT_TRUE(models::UpdateToken(*db_, (*row)->ID, named));
  // Without this wait the rejoin could get the same timestamp as the first join, and the strict
  // comparison of LastLink below would fail.
  ASSERT_TRUE(Eventually([&] { return db_->Now() > *firstLink; }));
  EXPECT_EQ(svc_.LinkNets("u-a").Code, 1);
  EXPECT_EQ(app_->GetState(), 2);
  auto tokens = models::TokensOf(*db_, Address());
  ASSERT_EQ(tokens->size(), 1u) << "the same row, updated";
  EXPECT_GT(*(*tokens)[0].LastLink, *firstLink);
  auto renames = double_->Calls("UpdateName");
  // The count covers both joins: the first login, with no stored device name, sent no rename, and
  // the rejoin sent one.
  ASSERT_EQ(renames.size(), 1u);
  EXPECT_EQ(saas::CurrentClient()->Name(), "desk-7");
}

// A code pasted with blanks around it is the code: the page trims it, and so does the service.
TEST_F(NetworkServiceTest, BlanksAroundTheCodeAreDropped) {
  struct Case {
    const char* name;
    std::string code;
    int result;
  };
  const Case cases[] = {
      {"a blank before", " IDA000001", 1},
      {"a blank after", "IDA000001 ", 1},
      {"tabs and line ends around", "\t IDA000001\r\n", 1},
      {"eight characters within blanks", "  IDA00000  ", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The double keeps its calls across the cases, so each case compares with the count taken
    // before it.
    const size_t lookups = double_->Calls("GetNetworkByIdentifier").size();
    Result r = svc_.Login(c.code);
    ASSERT_EQ(r.Code, c.result) << r.Msg;
    if (c.result == 2) {
      EXPECT_EQ(r.Msg, "识别码错误");
      EXPECT_EQ(double_->Calls("GetNetworkByIdentifier").size(), lookups);
      continue;
    }
    auto calls = double_->Calls("GetNetworkByIdentifier");
    ASSERT_EQ(calls.size(), lookups + 1);
    EXPECT_EQ(calls.back().Request<cpb::GetNetworkByIdentifierRequest>().identifier(), "IDA000001");
    EXPECT_EQ(app_->GetNetworkId(), "u-a");
    // Brings the shared service back to idle; the next case's login would otherwise be refused as
    // already connected.
    EXPECT_EQ(svc_.Logout().Code, 1);
  }
}

TEST_F(NetworkServiceTest, AJoinFailingFourTimesEndsIdle) {
  base::FakeClock clock;
  UseClock(clock);
  struct Case {
    const char* name;
    std::function<Result(NetworkService&)> op;
    std::string msg;
  };
  const Case cases[] = {
      {"frozen", [](auto& s) { return s.Login("IDF000001"); }, "当前设备已被冻结"},
      {"unknown network", [](auto& s) { return s.LinkNets("u-none"); }, "加入网络失败:加入网络失败:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = double_->Calls("JoinNetwork").size();
    auto app = std::make_shared<RecordingApp>();
    NetworkService svc(app, name_);
    Result r;
    std::atomic<bool> done{false};
    // The join sleeps on the fake clock, so it needs its own thread while this one moves the time.
    std::thread t([&] {
      r = c.op(svc);
      done = true;
    });
    int advanced = 0;
    ASSERT_TRUE(Eventually(
        [&] {
          // Time moves only once the join is really asleep, so `advanced` counts its pauses: four
          // attempts have three pauses between them, 3 x 2 s = 6 s of fake time.
          if (!done && clock.WaitForSleepers(1, std::chrono::milliseconds(20))) {
            clock.Advance(std::chrono::seconds(2));
            ++advanced;
          }
          return done.load();
        },
        std::chrono::seconds(60)));
    t.join();
    EXPECT_EQ(advanced, 3);
    EXPECT_EQ(double_->Calls("JoinNetwork").size() - before, 4u);
    EXPECT_EQ(r.Code, 2);
    EXPECT_TRUE(r.Msg.starts_with(c.msg)) << r.Msg;
    EXPECT_EQ(app->GetState(), 0);
  }
}

// A join waits 2 s between attempts; a quit (saas::EndCallWaits) ends that wait, so the page's
// call under way does not hold the quit. The clock never moves here.
TEST_F(NetworkServiceTest, AQuitEndsTheWaitBetweenJoinAttempts) {
  base::FakeClock clock;
  UseClock(clock);
  auto app = std::make_shared<RecordingApp>();
  NetworkService svc(app, name_);
  auto login = std::async(std::launch::async, [&] { return svc.Login("IDF000001"); });
  // A sleeper on the clock proves the first attempt has failed and the pause has begun, so the
  // quit lands inside it.
  ASSERT_TRUE(clock.WaitForSleepers(1, std::chrono::seconds(30)));
  saas::EndCallWaits();
  const bool ended = login.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Comes before the assertions, so that a failing one cannot return with the waits still ended
  // for later tests.
  saas::ResumeCallWaits();
  // A future from std::async blocks in its destructor until the call returns, so a join still
  // pausing must be moved on before the assertion can leave the test.
  while (!ended && login.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
    clock.Advance(std::chrono::seconds(2));  // lets the call go before the test ends
  ASSERT_TRUE(ended) << "the join waited out its pause after the quit";
  EXPECT_EQ(login.get().Code, 2);
  EXPECT_EQ(app->GetState(), 0);
}

TEST_F(NetworkServiceTest, OfTwoLoginsAtOnceOneJoins) {
  Result a, b;
  std::thread ta([&] { a = svc_.Login("IDA000001"); });
  std::thread tb([&] { b = svc_.Login("IDA000001"); });
  ta.join();
  tb.join();
  // Either thread may win, so the replies are compared without order. The loser must get the same
  // text whether it meets state 1 or 2.
  std::multiset<std::string> msgs = {a.Msg, b.Msg};
  EXPECT_EQ(msgs, (std::multiset<std::string>{"连接成功", "请先断开连接"}));
  EXPECT_EQ(app_->Moves(), (std::vector<int>{1, 2}));
  EXPECT_EQ(double_->Calls("JoinNetwork").size(), 1u);
}

TEST_F(NetworkServiceTest, ADisconnectDuringTheJoinCancelsIt) {
  auto client = Start();
  // The join succeeds, but 1.5 s late, which leaves time to disconnect while it is under way.
  double_->SetFault("JoinNetwork", {grpc::StatusCode::OK, "", std::chrono::milliseconds(1500)});
  Result r;
  std::thread t([&] { r = svc_.Login("IDA000001"); });
  // Once the lookup has arrived the state is already 1, so the disconnect below cannot come before
  // the join's own first move.
  ASSERT_TRUE(double_->WaitCalls("GetNetworkByIdentifier", 1));
  ASSERT_TRUE(app_->ChangeState(0));  // the user disconnects
  t.join();
  EXPECT_EQ(r.Code, 2);
  EXPECT_EQ(r.Msg, "连接已取消");
  EXPECT_EQ(app_->Moves(), (std::vector<int>{1, 0}));
  EXPECT_EQ(app_->GetState(), 0);
  EXPECT_FALSE(client->Cur()) << "the network joined meanwhile is left again";
  EXPECT_TRUE(models::TokensOf(*db_, Address())->empty());
}

TEST_F(NetworkServiceTest, GetAutoJoinsTheNewestNetworkOnlyWhenIdle) {
  models::Token old, newest;
  old.AreaId = "u-f";
  old.GrpcAddress = newest.GrpcAddress = Address();
  newest.AreaId = "u-a";
  ASSERT_TRUE(models::CreateToken(*db_, old));
  // Keeps the two creation times apart, so that "newest" has one answer.
  ASSERT_TRUE(Eventually([&] { return db_->Now() > old.CreatedAt; }));
  ASSERT_TRUE(models::CreateToken(*db_, newest));

  app_->Put(2);
  EXPECT_EQ(svc_.GetAuto().Code, 1);
  EXPECT_TRUE(app_->Moves().empty());
  EXPECT_TRUE(double_->Calls("JoinNetwork").empty());

  app_->Put(0);
  EXPECT_EQ(svc_.GetAuto().Code, 1);
  EXPECT_EQ(app_->Moves(), (std::vector<int>{1, 2}));
  auto joins = double_->Calls("JoinNetwork");
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0].Request<cpb::JoinNetworkRequest>().uuid(), "u-a");
}

TEST_F(NetworkServiceTest, ReStartRepliesTheRejoinAndLeavesTheDeviceMeshWithoutNumberAlone) {
  ASSERT_EQ(svc_.Login("IDA000001").Code, 1);
  name_->Set("");  // what leaving does to it
  EXPECT_EQ(svc_.ReStart().Code, 1);
  // The login gives 1, 2; the restart adds 0, 1, 2 by leaving before it joins again.
  EXPECT_EQ(app_->Moves(), (std::vector<int>{1, 2, 0, 1, 2}));
  EXPECT_EQ(name_->Get(), "office") << "the rejoined network's name is shown again";
  // A recent-connection entry joins the same way.
  ASSERT_EQ(svc_.Logout().Code, 1);
  name_->Set("");
  ASSERT_EQ(svc_.LinkNets("u-a").Code, 1);
  EXPECT_EQ(name_->Get(), "office");

  // The restart needs the network list, so a failing GetNetworks must reach the reply as a
  // failure.
  double_->SetFault("GetNetworks", {grpc::StatusCode::UNAVAILABLE, "down", {}});
  Result r = svc_.ReStart();
  EXPECT_EQ(r.Code, 2);
  EXPECT_TRUE(r.Msg.starts_with("获取网络失败:")) << r.Msg;

  auto app = std::make_shared<RecordingApp>();
  app->Put(4);
  // Connection type 2 with device number 0 leaves nothing to rejoin: the reply is a success and
  // state 4 stays.
  saas::SetConnectType(2);
  saas::SetDeviceId(0);
  NetworkService mesh(app, name_);
  EXPECT_EQ(mesh.ReStart().Code, 1);
  EXPECT_TRUE(app->Moves().empty());
}

TEST_F(NetworkServiceTest, LinkStateFollowsTheClient) {
  EXPECT_EQ(svc_.GetLinkState().Date, (nlohmann::json{{"grpc", false}, {"stream", false}}));
  ASSERT_EQ(svc_.Login("IDA000001").Code, 1);
  // The stream may come up after Login has returned, so it is awaited before both flags are
  // expected true.
  ASSERT_TRUE(WaitStream(saas::CurrentClient()));
  EXPECT_EQ(svc_.GetLinkState().Date, (nlohmann::json{{"grpc", true}, {"stream", true}}));
}

}  // namespace
}  // namespace pellora::service
