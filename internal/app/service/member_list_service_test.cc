// The member list against the cloud double's network map. The core daemon's answers come from a
// scripted attachment here (the mode table and the refresh rules need peers in every state), and
// from a real HTTP server speaking the daemon's control API where the questions are counted;
// member_list_e2e_test.cc reads them from real daemons.
#include "internal/app/service/member_list_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/mutex.h"
#include "base/workers.h"
#include "internal/app/appstate/daemon.h"
#include "internal/app/vendral/client.h"
#include "internal/app/service/service_test_support.h"
#include "pkg/panicreport/reporter.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/http_server.h"
#include "tests/support/threads.h"

namespace pellora::service {
namespace {

using namespace std::chrono_literals;
using namespace testing;
namespace ts = ::vendral::testsupport;

class ScriptedDaemon : public saascli::Daemon {
 public:
  std::shared_ptr<saascli::DeviceInfo> Device() override { return nullptr; }
  std::string LocalID() override { return "p-me"; }
  base::Result<saascli::PeerStatusResult> PeerStatus(const std::string& peerId) override {
    base::MutexLock lk(mu);
    asked.push_back(peerId);
    auto it = status.find(peerId);
    if (it == status.end()) return base::Fail("vendral 返回错误状态 404");
    return saascli::PeerStatusResult{it->second, "", {}};
  }
  // As the daemon: a peer whose status is a link up has a session; `alsoUp` have one too.
  base::Result<std::vector<std::string>> Connections() override {
    base::MutexLock lk(mu);
    ++connections;
    std::vector<std::string> out(alsoUp.begin(), alsoUp.end());
    for (const auto& [id, st] : status)
      if ((st == "P2P" || st == "Relay") && !alsoUp.contains(id)) out.push_back(id);
    return out;
  }
  std::vector<std::string> Take() {
    base::MutexLock lk(mu);
    auto out = std::move(asked);
    asked.clear();
    std::sort(out.begin(), out.end());
    return out;
  }
  base::Mutex mu;
  std::map<std::string, std::string> status;
  std::set<std::string> alsoUp;  // with a session whose mode cannot be read
  std::vector<std::string> asked;
  int connections = 0;
};

class NetListTest : public CloudFixture {
 protected:
  void SetUp() override {
    CloudFixture::SetUp();
    daemon_ = std::make_shared<ScriptedDaemon>();
  }

  NetListService& Service() {
    svc_ = std::make_unique<NetListService>(NetListService::Deps{
        .state = [this] { return state_.load(); },
        .initDaemonFn = [this] { inits_++; },
        .clock = &clock_,
        .rtt = [this](const std::vector<std::string>& ips, const std::string& dev) {
          base::MutexLock lk(pingMu_);
          std::vector<base::Result<std::string>> out;
          for (const auto& ip : ips) {
            pinged_.insert(dev == "tun0" ? ip : ip + "%" + dev);
            out.push_back(ip.starts_with("bad") ? base::Result<std::string>(base::Fail("lookup bad: no such host"))
                                                : base::Result<std::string>(std::string("7")));
          }
          ++pings_;
          return out;
        },
        .adapter_name = [this] {
          base::MutexLock lk(pingMu_);
          return adapter_;
        }});
    return *svc_;
  }
  void Map(const std::vector<cpb::OnlineMember>& members) {
    cpb::GetNetworkMapResponse r;
    for (const auto& m : members) (*r.mutable_members())["node-" + m.p2p_id()] = m;
    double_->SetReplyMessage("GetNetworkMap", r);
    clock_.Advance(5s);  // past the client's 4 s cache of the map
  }
  std::set<std::string> Pinged() {
    base::MutexLock lk(pingMu_);
    return std::exchange(pinged_, {});
  }

  std::atomic<int> state_{2};
  std::atomic<int> inits_{0};
  std::shared_ptr<ScriptedDaemon> daemon_;
  base::Mutex pingMu_;
  std::set<std::string> pinged_;
  int pings_ = 0;  // calls of the ping, each for a whole list
  std::string adapter_ = "tun0";
  std::unique_ptr<NetListService> svc_;
};

TEST_F(NetListTest, RepliesOnlyWhenConnected) {
  auto& s = Service();
  Join();
  for (int st : {0, 1, 3}) {
    state_ = st;
    EXPECT_EQ(s.GetNetList().ToJSON().dump(), R"({"Code":2,"Msg":"请等待连接成功再获取列表","Date":{}})") << st;
  }
  state_ = 4;
  Map({});
  EXPECT_EQ(s.GetNetList().Code, 1);

  // Without a current network: an empty list; without a client: the failure.
  client_->SetCur(nullptr);
  auto r = s.GetNetList();
  EXPECT_EQ(r.ToJSON().dump(), R"({"Code":1,"Msg":"获取成功","Date":[]})");
  saas::PublishClient(nullptr);
  EXPECT_EQ(s.GetNetList().ToJSON().dump(),
            R"({"Code":2,"Msg":"获取列表失败,错误信息:客户端尚未初始化","Date":{}})");
}

// Every kind of row in one network: this device, peers reached directly, through a relay, not
// at all and of unknown state, one whose daemon has not told the cloud its peer id yet, an
// offline member, and a member the cloud has frozen.
TEST_F(NetListTest, RowsFromTheNetworkMap) {
  auto cur = Join();
  cur->SetDaemon(daemon_);
  daemon_->status = {{"p-direct", "P2P"}, {"p-relay", "Relay"}, {"p-down", "Disconnected"}};
  daemon_->alsoUp = {"p-lost", "p-v6"};
  cur->SetOtherMembers({{"node-p-frozen", [] {
                           cpb::OtherMember o;
                           o.set_name("frozen-box");
                           o.set_ip("10.26.1.5/24");
                           o.set_os("windows");
                           o.set_arch("arm64");
                           o.set_status("frozen");
                           return o;
                         }()}});
  Map({Online("me", "10.26.1.7/24", "p-me"), Online("direct", "10.26.1.12/24", "p-direct"),
       Online("relay", "10.26.1.3/24", "p-relay"), Online("down", "10.26.1.200/24", "p-down"),
       Online("lost", "10.26.1.9/24", "p-lost"), Online("off", "10.26.1.4/24", "p-off", "offline"),
       Online("frozen-online", "10.26.1.5/24", "p-frozen"), Online("v6", "fd00::5/64", "p-v6"),
       Online("fresh", "10.26.1.10/24", "")});
  auto r = Service().GetNetList();
  ASSERT_EQ(r.Code, 1) << r.Msg;
  ASSERT_EQ(r.Date.size(), 9u) << r.Date.dump();
  // Local first, then by address byte by byte, the address that is not IPv4 last; the frozen
  // member once, at the end, though the map also lists it.
  EXPECT_EQ(r.Date[0].dump(),
            R"({"name":"me","OsName":"linux","arch":"amd64","ip":"10.26.1.7/24","rtt":"","linkStatus":false,)"
            R"("status":"在线","mode":"","local":true,"wait":false,"endpoint":"10.26.1.7:18090","peerId":"p-me"})");
  auto row = [&](size_t i) {
    const auto& j = r.Date[i];
    return j["ip"].get<std::string>() + " " + j["status"].get<std::string>() + " " + j["mode"].get<std::string>() +
           " " + (j["linkStatus"].get<bool>() ? "up" : "-") + " rtt=" + j["rtt"].get<std::string>();
  };
  EXPECT_EQ(row(1), "10.26.1.3/24 在线 中继 up rtt=7");
  EXPECT_EQ(row(2), "10.26.1.4/24 离线 未连接 - rtt=");
  EXPECT_EQ(row(3), "10.26.1.9/24 在线  - rtt=7");  // status unreadable: mode unknown
  EXPECT_EQ(row(4), "10.26.1.10/24 在线  - rtt=7");  // no peer id: nothing to ask the daemon
  EXPECT_EQ(row(5), "10.26.1.12/24 在线 直连 up rtt=7");
  EXPECT_EQ(row(6), "10.26.1.200/24 在线 连接失败 - rtt=7");
  EXPECT_EQ(row(7), "fd00::5/64 在线  - rtt=7");
  EXPECT_EQ(r.Date[8].dump(),
            R"({"name":"frozen-box","OsName":"windows","arch":"arm64","ip":"10.26.1.5","rtt":"","linkStatus":false,)"
            R"("status":"已冻结","mode":"","local":false,"wait":false,"endpoint":"","peerId":""})");
  // Neither this device nor the offline member is pinged; the others at their address alone.
  EXPECT_EQ(Pinged(), (std::set<std::string>{"10.26.1.3", "10.26.1.9", "10.26.1.10", "10.26.1.12", "10.26.1.200",
                                             "10.26.1.5", "fd00::5"}));
  // Only the peers with a session are asked their mode; the rest are known down from the one
  // question for the sessions.
  EXPECT_EQ(daemon_->Take(), (std::vector<std::string>{"p-direct", "p-lost", "p-relay", "p-v6"}));
  EXPECT_EQ(daemon_->connections, 1);
  EXPECT_EQ(inits_.load(), 0);  // a daemon is attached

  // The tunnel's adapter is gone (a reconnect): nobody is pinged, and no row has a number.
  {
    base::MutexLock lk(pingMu_);
    adapter_.clear();
  }
  r = Service().GetNetList();
  ASSERT_EQ(r.Code, 1) << r.Msg;
  for (const auto& j : r.Date) EXPECT_EQ(j["rtt"], "") << j.dump();
  EXPECT_EQ(Pinged(), std::set<std::string>{});
}

TEST_F(NetListTest, ThisDeviceAloneAndTheSortingCase) {
  Join();
  Map({Online("me", "10.26.1.7/24", "p-me")});
  auto& s = Service();
  auto r = s.GetNetList();
  ASSERT_EQ(r.Date.size(), 1u);
  EXPECT_TRUE(r.Date[0]["local"].get<bool>());
  EXPECT_TRUE(Pinged().empty());
  EXPECT_TRUE(ts::Eventually([&] { return inits_.load() == 1; }));  // no daemon attached: the shell sets one up

  // An empty map: this device's own row from the client.
  Map({});
  r = s.GetNetList();
  EXPECT_EQ(r.Date.dump(), R"([{"name":"my-pc","OsName":"","arch":"","ip":"10.26.1.7","rtt":"","linkStatus":false,)"
                           R"("status":"离线","mode":"未连接","local":true,"wait":false,"endpoint":"","peerId":""}])");

  Map({Online("a", "10.26.1.12", "p-a"), Online("b", "10.26.1.3", "p-b"), Online("me", "10.26.1.7", "p-me")});
  r = s.GetNetList();
  std::vector<std::string> ips;
  for (const auto& j : r.Date) ips.push_back(j["ip"]);
  EXPECT_EQ(ips, (std::vector<std::string>{"10.26.1.7", "10.26.1.3", "10.26.1.12"}));
}

TEST_F(NetListTest, LinkModesAreReadAgainOnlyWhenThePeersChangeOrAfter15s) {
  auto cur = Join();
  cur->SetDaemon(daemon_);
  daemon_->status = {{"p-a", "P2P"}, {"p-b", "Relay"}, {"p-c", "P2P"}};
  auto& s = Service();
  Map({Online("a", "10.26.1.1", "p-a"), Online("b", "10.26.1.2", "p-b"), Online("x", "10.26.1.3", "p-x")});
  ASSERT_EQ(s.GetNetList().Code, 1);
  EXPECT_EQ(daemon_->Take(), (std::vector<std::string>{"p-a", "p-b"}));  // p-x has no session

  // p-x's session comes up: it alone is asked at the next list, the others' modes are held.
  daemon_->status["p-x"] = "Relay";
  clock_.Advance(1s);
  auto r = s.GetNetList();
  EXPECT_EQ(daemon_->Take(), (std::vector<std::string>{"p-x"}));
  EXPECT_EQ(r.Date[2]["mode"], "中继");

  // The same peers within 15 s of the first list: the snapshot serves, the modes stay on the rows.
  clock_.Advance(13s);
  r = s.GetNetList();
  EXPECT_TRUE(daemon_->Take().empty());
  EXPECT_EQ(r.Date[0]["mode"], "直连");
  EXPECT_EQ(r.Date[1]["mode"], "中继");

  // A new peer: every peer is read again at once.
  Map({Online("a", "10.26.1.1", "p-a"), Online("b", "10.26.1.2", "p-b"), Online("x", "10.26.1.3", "p-x"),
       Online("c", "10.26.1.4", "p-c")});
  s.GetNetList();
  EXPECT_EQ(daemon_->Take(), (std::vector<std::string>{"p-a", "p-b", "p-c", "p-x"}));
  s.GetNetList();
  EXPECT_TRUE(daemon_->Take().empty());
  clock_.Advance(15s);
  s.GetNetList();
  EXPECT_EQ(daemon_->Take().size(), 4u);

  // A peer gone offline leaves the modes; the rest keep being served from the snapshot.
  Map({Online("a", "10.26.1.1", "p-a"), Online("b", "10.26.1.2", "p-b"), Online("x", "10.26.1.3", "p-x"),
       Online("c", "10.26.1.4", "p-c", "offline")});
  s.GetNetList();
  EXPECT_EQ(daemon_->Take().size(), 3u);  // the size changed
  s.GetNetList();
  EXPECT_TRUE(daemon_->Take().empty());
}

// After a reconnect or a restart of the daemon's process the card follows the daemon's sessions
// at the next list: a peer not reached yet is asked again each time, and a daemon set up anew
// is asked about every peer whatever the old one said.
TEST_F(NetListTest, ACardFollowsTheDaemonAtTheNextListAfterARestart) {
  auto cur = Join();
  cur->SetDaemon(daemon_);
  daemon_->status = {{"p-a", "P2P"}, {"p-b", "P2P"}};
  auto& s = Service();
  Map({Online("a", "10.26.1.1", "p-a"), Online("b", "10.26.1.2", "p-b")});
  auto modes = [&] {
    auto r = s.GetNetList();
    return r.Date[0]["mode"].get<std::string>() + " " + r.Date[1]["mode"].get<std::string>();
  };
  ASSERT_EQ(modes(), "直连 直连");
  daemon_->Take();

  // The process restarted: a new daemon whose sessions are not up yet.
  auto fresh = std::make_shared<ScriptedDaemon>();
  fresh->status = {{"p-a", "Disconnected"}, {"p-b", "Disconnected"}};
  cur->SetDaemon(fresh);
  clock_.Advance(1s);
  EXPECT_EQ(modes(), "连接失败 连接失败");
  EXPECT_TRUE(fresh->Take().empty());  // no session: nothing to ask one by one

  // A second later one session is up: that card shows it now; the one up is no longer asked.
  fresh->status["p-a"] = "Relay";
  clock_.Advance(1s);
  EXPECT_EQ(modes(), "中继 连接失败");
  EXPECT_EQ(fresh->Take(), (std::vector<std::string>{"p-a"}));
  fresh->status["p-b"] = "P2P";
  clock_.Advance(1s);
  EXPECT_EQ(modes(), "中继 直连");
  EXPECT_EQ(fresh->Take(), (std::vector<std::string>{"p-b"}));
  clock_.Advance(1s);
  EXPECT_EQ(modes(), "中继 直连");
  EXPECT_TRUE(fresh->Take().empty());
  EXPECT_TRUE(daemon_->Take().empty());
}

TEST_F(NetListTest, AFailedReadIsCoveredByTheLastListFor15s) {
  Join();
  Map({Online("me", "10.26.1.7", "p-me"), Online("a", "10.26.1.1", "p-a")});
  auto& s = Service();
  auto first = s.GetNetList();
  ASSERT_EQ(first.Code, 1);
  double_->SetFault("GetNetworkMap", {grpc::StatusCode::UNAVAILABLE, "cloud down"});

  clock_.Advance(10s);
  auto again = s.GetNetList();
  EXPECT_EQ(again.ToJSON(), first.ToJSON());
  clock_.Advance(10s);  // 20 s after the last list
  auto failed = s.GetNetList();
  EXPECT_EQ(failed.Code, 2);
  EXPECT_TRUE(failed.Msg.starts_with("获取列表失败,错误信息:")) << failed.Msg;
  EXPECT_NE(failed.Msg.find("cloud down"), std::string::npos) << failed.Msg;

  // A reset forgets the list: the failure shows at once.
  double_->ClearFault("GetNetworkMap");
  clock_.Advance(5s);
  ASSERT_EQ(s.GetNetList().Code, 1);
  s.ResetNetList();
  double_->SetFault("GetNetworkMap", {grpc::StatusCode::UNAVAILABLE, "cloud down"});
  clock_.Advance(5s);
  EXPECT_EQ(s.GetNetList().Code, 2);
}

// A panic while a peer's link mode is read, or in the echoes, is reported and the list still
// comes, with what the other steps found.
TEST_F(NetListTest, APanicInAStepIsReportedAndTheListStillComes) {
  class PanickingDaemon : public ScriptedDaemon {
   public:
    base::Result<saascli::PeerStatusResult> PeerStatus(const std::string& peerId) override {
      if (peerId == "p-b") throw std::runtime_error("boom");
      return ScriptedDaemon::PeerStatus(peerId);
    }
  };
  struct Case {
    const char* name;
    bool daemonPanics, echoPanics;
    const char* rows;  // mode/rtt of a, then b
  } cases[] = {
      {"link mode", true, false, "直连/3 /3"},
      {"echo", false, true, "直连/ 直连/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cur = Join();
    auto daemon = c.daemonPanics ? std::make_shared<PanickingDaemon>() : std::make_shared<ScriptedDaemon>();
    daemon->status = {{"p-a", "P2P"}, {"p-b", "P2P"}};
    cur->SetDaemon(daemon);
    Map({Online("a", "10.26.1.1", "p-a"), Online("b", "10.26.1.2", "p-b")});
    base::Mutex mu;
    std::vector<std::string> reports;
    panicreport::SetReporter([&](const std::string& source, const std::string& value, const auto&) {
      base::MutexLock lk(mu);
      reports.push_back(source + ":" + value);
    });
    NetListService s({.state = [] { return 2; }, .clock = &clock_,
                      .rtt = [&](const std::vector<std::string>& ips, const std::string&) {
                        if (c.echoPanics) throw std::runtime_error("boom");
                        return std::vector<base::Result<std::string>>(ips.size(), std::string("3"));
                      },
                      .adapter_name = [] { return std::string("tun0"); }});
    auto r = s.GetNetList();
    panicreport::WaitReports();
    panicreport::SetReporter(nullptr);
    ASSERT_EQ(r.Code, 1);
    ASSERT_EQ(r.Date.size(), 2u);
    std::string rows;
    for (const auto& j : r.Date)
      rows += (rows.empty() ? "" : " ") + j["mode"].get<std::string>() + "/" + j["rtt"].get<std::string>();
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(reports, std::vector<std::string>{"app:boom"});
  }
}

// Holds every question about a peer's link until released, counting those waiting at once.
class HeldDaemon : public ScriptedDaemon {
 public:
  base::Result<saascli::PeerStatusResult> PeerStatus(const std::string& peerId) override {
    base::MutexLock g(mu);
    asked.push_back(peerId);
    most_ = std::max(most_, ++inFlight_);
    cv_.WaitFor(mu, 60s, [&] { return !held_; });
    --inFlight_;
    return saascli::PeerStatusResult{"P2P", "", {}};
  }
  void Hold(bool on) {
    base::MutexLock g(mu);
    held_ = on;
    cv_.notify_all();
  }
  int InFlight() {
    base::MutexLock g(mu);
    return inFlight_;
  }
  // The most at once since the last call.
  int TakeMost() {
    base::MutexLock g(mu);
    return std::exchange(most_, inFlight_);
  }

 private:
  base::CondVar cv_;
  bool held_ = true;
  int inFlight_ = 0, most_ = 0;
};

// A hub's list has hundreds of peers, and the page may ask again before a list is done. With
// every question to the daemon held: a list of 200 holds no more threads outside the shared pool
// than a list of 3, one list asks about at most kPeersAtOnce peers at once, and two lists under
// way hold at most kPeersAtOnce pool tasks between them (each caller asks too). Each list pings
// all its peers in one call. Released, each list comes whole, every peer asked about once.
TEST_F(NetListTest, ManyPeersAreListedWithoutAThreadEach) {
  constexpr int kMany = 200;
  constexpr int kLimit = static_cast<int>(NetListService::kPeersAtOnce);
  auto daemon = std::make_shared<HeldDaemon>();
  Join("10.26.0.1/32")->SetDaemon(daemon);
  auto& s = Service();
  auto peers = [&](int n) {
    std::vector<cpb::OnlineMember> m{Online("me", "10.26.0.1/16", "p-me")};
    base::MutexLock lk(daemon->mu);
    for (int i = 0; i < n; ++i) {
      m.push_back(Online(fmt::format("m{}", i), fmt::format("10.26.{}.{}/16", 1 + i / 250, 1 + i % 250),
                         fmt::format("p-{}", i)));
      daemon->alsoUp.insert(fmt::format("p-{}", i));
    }
    Map(m);
  };
  auto inFlight = [&] { return daemon->InFlight(); };
  // Threads outside the shared pool, which grows with any work of the process. The cloud client's
  // own (grpc's) come and go by one or two: a thread per peer would be hundreds.
  constexpr int kSlack = 4;
  auto ownThreads = [] {
    return ts::ThreadCount() - static_cast<int>(base::Workers::Shared().Threads());
  };
  auto direct = [](const Result& r) {
    int n = 0;
    for (const auto& j : r.Date) n += j["rtt"] == "7" && j["mode"] == "直连" ? 1 : 0;
    return n;
  };

  // A few peers: the threads a list holds while its questions wait. Every wait below is an
  // EXPECT: the callers are released and joined whatever it found.
  peers(3);
  Result few;
  std::thread caller([&] { few = s.GetNetList(); });
  EXPECT_TRUE(ts::Eventually([&] { return inFlight() == 3; }));
  const int threadsForFew = ownThreads();
  daemon->Hold(false);
  caller.join();
  ASSERT_EQ(direct(few), 3) << few.Msg << few.Date.dump();
  daemon->Take();

  daemon->Hold(true);
  peers(kMany);
  clock_.Advance(NetListService::kModeRefresh);  // every mode is read again
  daemon->TakeMost();
  Result first, second;
  std::thread one([&] { first = s.GetNetList(); });
  EXPECT_TRUE(ts::Eventually([&] { return inFlight() >= kLimit; }));
  EXPECT_TRUE(ts::Eventually([&] { return ownThreads() <= threadsForFew + kSlack; }))
      << ownThreads() << " threads against " << threadsForFew << " for a few: " << ts::ThreadNames();
  EXPECT_EQ(daemon->TakeMost(), kLimit);

  // A second list beside it: its caller asks too, and the pool gives it what the first left over.
  std::thread two([&] { second = s.GetNetList(); });
  EXPECT_TRUE(ts::Eventually([&] { return inFlight() == kLimit + 2; })) << inFlight();
  EXPECT_TRUE(ts::Eventually([&] { return ownThreads() <= threadsForFew + 1 + kSlack; }))
      << ownThreads() << " threads against " << threadsForFew << " for a few: " << ts::ThreadNames();
  daemon->Hold(false);
  one.join();
  two.join();
  EXPECT_LE(daemon->TakeMost(), kLimit + 2);
  EXPECT_EQ(direct(first), kMany) << first.Msg;
  EXPECT_EQ(direct(second), kMany) << second.Msg;
  auto asked = daemon->Take();
  EXPECT_EQ(asked.size(), 2u * kMany);
  EXPECT_EQ(std::set<std::string>(asked.begin(), asked.end()).size(), static_cast<size_t>(kMany));
  base::MutexLock lk(pingMu_);
  EXPECT_EQ(pings_, 3);  // one call for each list
  EXPECT_EQ(pinged_.size(), static_cast<size_t>(kMany));
}

// The page refreshes its list every 5 s. Of 300 members, 50 online and 3 of those with a session:
// each refresh asks the daemon's control API (a real HTTP server answering as the daemon does)
// once for the sessions, whatever the number of members; the 3 are asked their mode when first
// seen and again once their modes are 15 s old, and the 46 without a session never one by one.
TEST_F(NetListTest, ARefreshAsksTheDaemonOnceWhateverTheMembers) {
  const std::set<std::string> up = {"p-1", "p-2", "p-3"};
  std::atomic<int> sessions{0}, modes{0};
  ts::HttpServer daemon([&](httplib::Server& srv) {
    // One request a connection: the server answers one at a time, and a kept connection would
    // hold the modes asked side by side.
    srv.set_keep_alive_max_count(1);
    srv.Get("/api/v1/daemon/3/connections", [&](const httplib::Request&, httplib::Response& w) {
      ++sessions;
      w.set_content(R"({"code":0,"data":["p-1","p-2","p-3"]})", "application/json");
    });
    srv.Get("/api/v1/daemon/3/peer/([^/]*)/status", [&](const httplib::Request& r, httplib::Response& w) {
      ++modes;
      const bool has = up.contains(r.matches[1].str());
      w.set_content(fmt::format(R"({{"code":0,"data":{{"active_addrs":null,"best_addr":"","status":"{}"}}}})",
                                has ? "P2P" : "Disconnected"),
                    "application/json");
    });
  });
  ts::TempDir logs;
  vendral::Client control([&] { return daemon.URL("/api/v1"); }, logs.path());
  Join("10.26.0.1/32")->SetDaemon(std::make_shared<app::VendralAccess>(control, 3));
  std::vector<cpb::OnlineMember> members{Online("me", "10.26.0.1/16", "p-me")};
  for (int i = 1; i < 300; ++i)
    members.push_back(Online(fmt::format("m{}", i), fmt::format("10.26.{}.{}/16", 1 + i / 250, i % 250),
                             fmt::format("p-{}", i), i < 50 ? "online" : "offline"));
  Map(members);
  auto& s = Service();
  struct Step {
    std::chrono::seconds after;
    int sessions, modes;
  } steps[] = {{0s, 1, 3}, {5s, 1, 0}, {5s, 1, 0}, {5s, 1, 3}, {5s, 1, 0}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.after.count());
    clock_.Advance(step.after);
    sessions = 0;
    modes = 0;
    auto r = s.GetNetList();
    ASSERT_EQ(r.Code, 1) << r.Msg;
    EXPECT_EQ(sessions.load(), step.sessions);
    EXPECT_EQ(modes.load(), step.modes);
    int direct = 0, down = 0;
    for (const auto& j : r.Date) {
      direct += j["mode"] == "直连" ? 1 : 0;
      down += j["mode"] == "连接失败" ? 1 : 0;
    }
    EXPECT_EQ(direct, 3);
    EXPECT_EQ(down, 46);
  }
}

// The page asks for the list every few seconds, and while no daemon is attached each ask sets
// one up, which can take long (the daemon's start waits for its adapter and for the cloud). A
// set-up under way is not started again beside it: asks do not pile up threads. Once it has
// ended, the next ask sets one up again.
TEST_F(NetListTest, ADaemonSetUpUnderWayIsNotStartedAgain) {
  Join();
  Map({Online("me", "10.26.1.7/24", "p-me")});
  base::Mutex mu;
  base::CondVar cv;
  bool held = true;
  int started = 0, running = 0;
  auto hold = [&](bool on) {
    base::MutexLock g(mu);
    held = on;
    cv.notify_all();
  };
  auto count = [&](const int& n) {
    base::MutexLock g(mu);
    return n;
  };
  {
    NetListService s({.state = [] { return 2; },
                      .initDaemonFn =
                          [&] {
                            base::MutexLock g(mu);
                            ++started;
                            ++running;
                            cv.WaitFor(mu, 10s, [&] { return !held; });
                            --running;
                          },
                      .clock = &clock_});
    for (int i = 0; i < 20; ++i) ASSERT_EQ(s.GetNetList().Code, 1);
    ASSERT_TRUE(ts::Eventually([&] { return count(started) >= 1; }));
    hold(false);
    ASSERT_TRUE(ts::Eventually([&] { return count(running) == 0; }));
    hold(true);
    EXPECT_TRUE(ts::Eventually([&] {
      EXPECT_EQ(s.GetNetList().Code, 1);
      return count(started) >= 2;
    }));
    hold(false);
  }  // joins the set-ups
  EXPECT_EQ(started, 2);
}

TEST(SameHostIP, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"10.0.0.1", "10.0.0.1/32", true},   {" 10.0.0.1/24 ", "10.0.0.1", true}, {"10.0.0.1", "::ffff:10.0.0.1", true},
      {"10.0.0.1", "10.0.0.2", false},     {"10.0.0.1/", "10.0.0.1", false},    {"host", "host", false},
      {"", "", false},                     {"fd00::1/64", "fd00::1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(sameHostIP(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace pellora::service
