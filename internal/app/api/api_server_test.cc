// The page's methods through ApiServer::Call, on the real services against the cloud double: a
// real tamsel.db, the product's disk server on the loopback, and real HTTP servers answering as
// the core daemon's control API. Each reply is compared as the page receives it, then the
// events the recording sink got.
#include "internal/app/api/api_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>

#include "base/mutex.h"
#include "base/net.h"

#include "internal/app/diskserver/disk_server.h"
#include "internal/app/saas/device.h"
#include "internal/app/saas/testing.h"
#include "internal/global/crashlog.h"
#include "internal/models/records.h"
#include "netdisk/internal/perm/perm.h"
#include "netdisk/mount.h"
#include "tests/support/std_capture.h"

namespace pellora::app {
namespace {

namespace ts = ::vendral::testsupport;
using Events = std::vector<std::pair<std::string, std::string>>;
using namespace std::chrono_literals;

constexpr const char* kDaemonReply = R"({"code":0,"data":{"handle":3,"local_id":"peer-me"}})";
constexpr const char* kPanicText = "手动触发的测试panic（用于验证日志上报链路）";

class ApiTest : public saas::testing::SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    if (HasFatalFailure()) return;
    service::ResetFirstCallForTest();
    netdisk::SetDataDir(dir_.path() + "/disk");
    disk_ = std::make_unique<diskserver::DiskServer>();
    disk_->StartWebServer(0);
    ASSERT_TRUE(disk_->Serving());
    daemon_.Reply(200, kDaemonReply);
    control_ = std::make_unique<vendral::Client>([this] { return daemon_.URL("/api/v1"); }, dir_.path());
    Attachment::Deps attach;
    attach.relays = [] { return std::vector<std::string>{"1.2.3.4:18080"}; };
    attach.removeStaleTun = [] {};
    state_ = std::make_unique<AppState>(AppState::Deps{
        .emit = [this](const std::string& n, const nlohmann::json& p) { Record(n, p); },
        .mainWindowHidden = {},
        .notify = [](const std::string&, const std::string&) { return base::Status{}; },
        .netdiskShare = {},
        .resetNetList = {},
        .dropPreHook = {},
        .clock = &base::Clock::Real(),
        .daemon = attach,
    });
    state_->Daemon().SetControl(control_.get());
    state_->Daemon().setNetdiskPort(disk_->BoundPort());

    const firewall::Options noNft{.nft = dir_.path() + "/no-nft"};
    std::filesystem::create_directories(dir_.path() + "/autostart");
    service::ConfigService::Deps cfg;
    cfg.grpcAddress = saas::GetGrpcAddress;
    cfg.version = "20261023";
    cfg.stunServers = {"203.0.113.1"};  // no port: refused before anything is sent
    cfg.inside = std::make_shared<firewall::InsideNetwork>(noNft);
    cfg.autoStart = std::make_shared<autostart::AutoStart>(autostart::Options{
        .folder = dir_.path() + "/autostart",
        .executablePath = []() -> base::Result<std::string> { return std::string("/opt/pellora/Pellora"); }});
    cfg.updater = std::make_shared<update::Updater>(update::Options{
        .version_host = closed_, .download_host = closed_, .folder = dir_.path() + "/installer"});
    services_ = InitServices(*state_, cfg);
    health_.Reply(200, "ok");
    health_control_ = std::make_unique<vendral::Client>([this] { return health_.URL("/api/v1"); }, dir_.path());
    api_ = std::make_unique<ApiServer>(ApiServer::Deps{
        .state = *state_,
        .services = services_,
        .firewall = std::make_shared<firewall::FirewallService>(noNft),
        .netdiskPort = {},
        .setNetdiskShared = {},
        .openSettings = [this] { ++opens_; },
        .crashLogBase = dir_.path(),
        .clock = &base::Clock::Real(),
        .vendralProcess = [this] { return VendralProcess{running_.load(), 18080}; },
    });
    api_->SetVendral(nullptr, health_control_.get());
  }

  void TearDown() override {
    api_.reset();
    services_ = {};
    state_.reset();
    if (disk_) disk_->StopWebServer();
    disk_.reset();
    netdisk::perm::SetShared(true);
    service::OnLineDeviceFn() = saas::OnLineDevice;
    SessionFixture::TearDown();
  }

  void Record(const std::string& n, const nlohmann::json& p) {
    if (n == "deviceNetWorkInfo") return;  // the cloud's count pushes come when they come
    base::MutexLock lk(mu_);
    events_.emplace_back(n, p.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  // The events so far, once there are at least `n`.
  Events TakeEvents(size_t n = 0) {
    ts::Eventually([&] {
      base::MutexLock lk(mu_);
      return events_.size() >= n;
    }, 30s);
    base::MutexLock lk(mu_);
    return std::exchange(events_, {});
  }
  std::string Call(const std::string& method, const std::string& args) {
    auto r = api_->Call(method, nlohmann::json::parse(args));
    return r ? *r : "error: " + r.error().Message();
  }
  std::vector<std::string> Endpoints() {
    std::vector<std::string> out;
    for (const auto& c : double_->Calls("UpdateMemberEndpoint"))
      out.push_back(c.Request<saas::testing::cpb::UpdateMemberEndpointRequest>().endpoint());
    return out;
  }

  // A port nothing listens on (the update hosts).
  std::string closed_ = [] {
    auto l = base::ListenTCP("127.0.0.1:0");
    if (!l) return std::string("127.0.0.1:9");
    std::string addr = (*l)->Addr();
    (void)(*l)->Close();
    return addr;
  }();
  ts::HttpServer daemon_, health_;
  std::unique_ptr<vendral::Client> control_, health_control_;
  std::unique_ptr<diskserver::DiskServer> disk_;
  std::unique_ptr<AppState> state_;
  Services services_;
  std::unique_ptr<ApiServer> api_;
  std::atomic<int> opens_{0};
  std::atomic<bool> running_{true};
  base::Mutex mu_;
  Events events_;
};

std::string Ok(const std::string& date, const std::string& msg = "获取成功") {
  return R"({"Code":1,"Msg":")" + msg + R"(","Date":)" + date + "}";
}
std::string Fail(const std::string& msg) { return R"({"Code":2,"Msg":")" + msg + R"(","Date":{}})"; }

const Events kConnect = {{"change", "\"1\""}, {"change", "\"2\""}};
const Events kLeave = {{"change", "\"3\""}, {"change", "\"0\""}};
Events operator+(Events a, const Events& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Every bound method, in an order that walks the client through idle, a network, the device
// mesh and back. A reply ending in "..." is compared up to there; $ADDR is the cloud address,
// $PORT the disk's port.
TEST_F(ApiTest, EveryMethodThroughCall) {
  double_->SetBindCode("B-31", 31);
  const std::string missing = dir_.path() + "/no-such-file";
  struct Row {
    std::string method, args, reply;
    Events events{};
  };
  const std::vector<Row> rows = {
      // Idle, before any cloud client exists.
      {"GetNowState", "[]", Ok("0")},
      {"GetLinkState", "[]", Ok(R"({"grpc":false,"stream":false})")},
      {"AutoLink", "[]", Ok("null")},
      {"GetVersion", "[]", Ok(R"("20261023")")},
      {"IsFirstCall", "[]", Ok("true")},
      {"IsFirstCall", "[]", Ok("false")},
      {"GetGrpcAddress", "[]", Ok(R"("$ADDR")")},
      {"GetNetworkName", "[]", Ok(R"("")")},
      {"NetdiskPort", "[]", "$PORT"},
      {"GetConnectType", "[]", Ok("0")},
      {"GetDeviceId", "[]", Ok("0")},
      {"GetQuickAccess", "[]", Ok("[]")},
      {"ResetConnect", "[]", Fail("客户端未初始化")},
      {"Logout", "[]", Fail("连接未开始")},
      {"GetNetList", "[]", Fail("请等待连接成功再获取列表")},
      {"GetName", "[]", Fail("请先连接成功后再进行操作")},
      {"OpenSettingsWindow", "[]", Ok("null")},
      {"GetVendralStatus", "[]", Ok(R"({"running":true,"healthy":true,"port":18080})")},
      {"SetVendral", "[null,null]", "null"},
      {"GetVendralStatus", "[]", Ok(R"({"running":true,"healthy":true,"port":18080})")},
      {"TestPanic", "[]", R"({"Code":0,"Msg":"","Date":null})"},
      {"FireWallCheck", "[]", Ok("false")},
      {"FireWallOpen", "[]", R"({"Code":2,"Msg":"...)"},
      {"FireWallClose", "[]", R"({"Code":2,"Msg":"...)"},
      {"GetInsideNetwork", "[]", Ok("false")},
      {"SetInsideNetwork", "[true]", Fail("规则添加失败")},
      {"GetAutoState", "[]", Ok("false")},
      {"OpenAutoStart", "[]", Ok("true")},
      {"GetAutoState", "[]", Ok("true")},
      {"CloseAutoStart", "[]", Ok("false")},
      {"Update", "[]", R"({"Code":2,"Msg":"...)"},
      {"Updates", R"(["https://$CLOSED/p.AppImage","20991231"])", Fail("下载安装包失败，请稍后重试")},
      {"GetTun", "[]", Fail("所有STUN服务器均检测失败")},
      {"GetSpeed", "[]", Ok(R"({"sent":0,"recv":0})")},
      {"SetGrpcAddress", R"([" "])", Fail("地址不能为空")},
      {"CheckDeviceTunnel", "[]", Ok(R"({"bound":false,"count":0})")},
      // A network by its code.
      {"Login", R"(["IDA000001"])", Ok("{}", "连接成功"), kConnect},
      {"GetNowState", "[]", Ok("2")},
      {"AutoLink", "[]", Fail("已开始连接")},
      {"LinkNets", R"(["u-a"])", Fail("请先断开当前连接")},
      {"GetNetworkName", "[]", Ok(R"("office")")},
      {"GetConnectType", "[]", Ok("1")},
      {"GetTokens", "[]", R"({"Code":1,"Msg":"获取成功","Date":[{...)"},
      {"DelToken", "[999]", Ok("null")},
      {"GetOsDate", "[]", R"({"Code":1,"Msg":"获取成功","Date":{"ip":"10.26.1....)"},
      {"UpdateName", R"(["desk-1"])", Ok("null")},
      {"GetName", "[]", Ok(R"("desk-1")")},
      {"SetBroadcastState", "[true]", Ok("null")},
      {"GetBroadcastState", "[]", Ok("true")},
      {"ChangeLogStatus", "[true]", Ok("null")},
      {"GetLoggerStatus", "[]", Ok("true")},
      {"SetContextMenuState", "[false]", Ok("null")},
      {"GetContextMenuState", "[]", Ok("false")},
      {"SetTransferWindowState", "[false]", Ok("null")},
      {"GetTransferWindowState", "[]", Ok("false")},
      {"SetRelayState", "[true]", Ok("null")},
      {"GetRelayState", "[]", Ok("true")},
      {"SetNetdiskShare", "[false]", Ok("null")},
      {"GetNetdiskShare", "[]", Ok("false")},
      {"SetNetdiskShare", "[true]", Ok("null")},
      {"GetNetdiskShare", "[]", Ok("true")},
      {"GetNetList", "[]", R"({"Code":1,"Msg":"获取成功","Date":[...)"},
      {"DeviceNetWorkCount", "[]", R"({"Code":1,"Msg":"获取成功","Date":{"count":...)"},
      {"NetdiskUpload", R"([")" + missing + R"(","/"])", Ok("null"),
       {{"netdisk-upload-error", R"({"error":"...)"}}},
      {"NetdiskDownload", R"(["/no-such-file","/tmp/x"])", Ok("null"),
       {{"netdisk-download-error", R"({"error":"...)"}}},
      {"ReStart", "[]", Ok("null"), kLeave + kConnect},
      {"Logout", "[]", Ok("null"), kLeave},
      {"GetNetworkName", "[]", Ok(R"("")")},
      // A remembered network, then the newest remembered one.
      {"LinkNets", R"(["u-a"])", Ok("null"), kConnect},
      {"Logout", "[]", Ok("null"), kLeave},
      {"GetAuto", "[]", Ok("null"), kConnect},
      {"Logout", "[]", Ok("null"), kLeave},
      // The device mesh.
      {"BindDevice", R"(["B-31"])", Ok("null"), {{"change", "\"1\""}, {"change", "\"4\""}}},
      {"GetNowState", "[]", Ok("4")},
      {"GetConnectType", "[]", Ok("2")},
      {"GetDeviceId", "[]", Ok("31")},
      {"GetNetworkName", "[]", Ok(R"("")")},
      {"ResetConnect", "[]", Ok("null")},
      {"UnbindDevice", "[]", Ok("null"), kLeave},
      {"GetDeviceId", "[]", Ok("0")},
      // A new cloud address while idle: stored, the client set up again in the background.
      {"SetGrpcAddress", R"(["  $ADDR "])", Ok("{}", "grpc地址已更新，正在重新初始化服务")},
  };
  auto fill = [&](std::string s) {
    for (auto [key, value] : {std::pair<std::string, std::string>{"$ADDR", double_->Address()},
                              {"$PORT", std::to_string(disk_->BoundPort())},
                              {"$CLOSED", closed_}})
      for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), value);
    return s;
  };
  auto matches = [](const std::string& got, const std::string& want) {
    if (want.ends_with("...")) return got.starts_with(want.substr(0, want.size() - 3));
    return got == want;
  };
  std::set<std::string> seen;
  ts::StdCapture err(2);  // TestPanic's block on standard error
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method + " " + row.args);
    seen.insert(row.method);
    const std::string got = Call(row.method, fill(row.args));
    EXPECT_TRUE(matches(got, fill(row.reply))) << got;
    Events events = TakeEvents(row.events.size());
    ASSERT_EQ(events.size(), row.events.size()) << ::testing::PrintToString(events);
    for (size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].first, row.events[i].first);
      EXPECT_TRUE(matches(events[i].second, row.events[i].second)) << events[i].second;
    }
  }
  EXPECT_EQ(seen.size(), 58u) << "every bound method";
  EXPECT_EQ(opens_.load(), 1);
  // TestPanic was recorded like every panic of a method.
  EXPECT_NE(err.Text().find("\n=== API调用崩溃 ===\n时间: "), std::string::npos);
  const std::string log = ts::ReadAll(global::CrashLogDirIn(dir_.path(), base::WallClock::now()) + "/api-crash.log");
  EXPECT_NE(log.find(std::string("API调用崩溃 - Panic: ") + kPanicText + "\n堆栈信息:\n"), std::string::npos) << log;
  EXPECT_TRUE(ts::Eventually([] { return saas::CurrentClient() != nullptr; }, 30s)) << "set up again";
}

TEST_F(ApiTest, BadCallsRunNothing) {
  struct Case {
    std::string method, args, error;
  } cases[] = {
      {"NoSuchThing", "[]", "NoSuchThing: no such method"},
      {"GetNowState", "[1]", "GetNowState: takes 0 argument(s), got 1"},
      {"Login", "[]", "Login: takes 1 argument(s), got 0"},
      {"Login", "[123456789]", "Login: argument 1 must be text"},
      {"SetRelayState", R"(["true"])", "SetRelayState: argument 1 must be a boolean"},
      {"DelToken", "[-1]", "DelToken: argument 1 must be an unsigned integer"},
      {"DelToken", "[1.5]", "DelToken: argument 1 must be an unsigned integer"},
      {"NetdiskUpload", R"(["/a", 1])", "NetdiskUpload: argument 2 must be text"},
      {"Logout", R"({"a":1})", "Logout: the arguments must be a list"},
  };
  for (const auto& c : cases) EXPECT_EQ(Call(c.method, c.args), "error: " + c.error);
  EXPECT_EQ(state_->State(), 0);
  EXPECT_TRUE(TakeEvents().empty());
  EXPECT_TRUE(double_->Calls("GetNetworkByIdentifier").empty());
}

// Texts that are not UTF-8 (a name or path from the file system) come back with U+FFFD in
// place of the bad bytes, never as an exception.
TEST_F(ApiTest, TextsThatAreNotUtf8GoOutReplaced) {
  state_->NetworkName()->Set("caf\xe9");
  ASSERT_TRUE(state_->TryChangeState(0, 1));
  ASSERT_TRUE(state_->TryChangeState(1, 2));
  EXPECT_EQ(Call("GetNetworkName", "[]"), Ok("\"caf\xef\xbf\xbd\""));
  // A transfer that ends in a panic (the transfer client cannot put such a name into its JSON)
  // still ends in the error event: the page's progress dialog waits for one.
  const std::string bad = dir_.path() + "/caf\xe9.bin";
  ts::WriteAll(bad, "x");
  TakeEvents();
  ASSERT_TRUE(api_->Call("NetdiskUpload", nlohmann::json::array({bad, "/"})));
  Events got;
  ASSERT_TRUE(ts::Eventually([&] {
    auto e = TakeEvents();
    got.insert(got.end(), e.begin(), e.end());
    return !got.empty() && got.back().first != "netdisk-upload-progress";
  }, std::chrono::seconds(30)));
  EXPECT_EQ(got.back().first, "netdisk-upload-error");
  EXPECT_TRUE(got.back().second.find("caf\xef\xbf\xbd.bin") != std::string::npos) << got.back().second;
}

// A new cloud address while connected: the connection ends ("3", "0"), the client is closed
// and set up again in the background; the reply comes before that set-up ends.
TEST_F(ApiTest, SetGrpcAddressWhileConnected) {
  ASSERT_EQ(Call("Login", R"(["IDA000001"])"), Ok("{}", "连接成功"));
  TakeEvents(2);
  double_->SetFault("UpdateVersion", {grpc::StatusCode::OK, "", 3s});  // holds the set-up
  const std::string addr = double_->Address();
  EXPECT_EQ(Call("SetGrpcAddress", nlohmann::json::array({" " + addr + "\t"}).dump()),
            Ok("{}", "grpc地址已更新，正在重新初始化服务"));
  EXPECT_FALSE(saas::CurrentClient()) << "the reply came before the new client";
  EXPECT_EQ(TakeEvents(), kLeave);
  EXPECT_EQ(state_->State(), 0);
  EXPECT_EQ(saas::ConnectType(), 0);
  EXPECT_EQ(saas::GetGrpcAddress(), addr);
  EXPECT_TRUE(ts::Eventually([] { return saas::CurrentClient() != nullptr; }, 30s));
}

// Sharing off while connected withdraws the endpoint at once; on while idle only stores it.
TEST_F(ApiTest, SetNetdiskShareReportsOrWithdrawsTheEndpoint) {
  ASSERT_EQ(Call("Login", R"(["IDA000001"])"), Ok("{}", "连接成功"));
  const size_t before = Endpoints().size();
  ASSERT_GE(before, 1u);
  EXPECT_EQ(Call("SetNetdiskShare", "[false]"), Ok("null"));
  EXPECT_FALSE(netdisk::perm::Shared());
  auto eps = Endpoints();
  ASSERT_EQ(eps.size(), before + 1);
  EXPECT_EQ(eps.back(), "");
  EXPECT_EQ(Call("SetNetdiskShare", "[true]"), Ok("null"));
  eps = Endpoints();
  ASSERT_EQ(eps.size(), before + 2);
  EXPECT_TRUE(eps.back().ends_with(":" + std::to_string(disk_->BoundPort()))) << eps.back();
  EXPECT_EQ(Call("Logout", "[]"), Ok("null"));
  const size_t idle = Endpoints().size();
  EXPECT_EQ(Call("SetNetdiskShare", "[true]"), Ok("null"));
  EXPECT_EQ(Endpoints().size(), idle);
  EXPECT_EQ(Call("GetNetdiskShare", "[]"), Ok("true"));
}

// A file up to this device's own disk server and back, with progress, through the methods.
TEST_F(ApiTest, UploadAndDownloadAgainstTheDiskServer) {
  std::string data(5 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 12));
  const std::string local = dir_.path() + "/report.bin";
  ts::WriteAll(local, data);
  ASSERT_EQ(Call("NetdiskUpload", nlohmann::json::array({local, "/"}).dump()), Ok("null"));
  Events up;
  ASSERT_TRUE(ts::Eventually([&] {
    auto e = TakeEvents();
    up.insert(up.end(), e.begin(), e.end());
    return !up.empty() && up.back().first != "netdisk-upload-progress";
  }, 60s));
  ASSERT_GE(up.size(), 2u);
  EXPECT_EQ(up.back(), (std::pair<std::string, std::string>{"netdisk-upload-done",
                                                            nlohmann::json({{"dir", "/"}, {"path", local}}).dump()}));
  EXPECT_EQ(up[up.size() - 2].second,
            nlohmann::json({{"done", data.size()}, {"path", local}, {"total", data.size()}}).dump());
  EXPECT_EQ(ts::ReadAll(dir_.path() + "/disk/files/report.bin"), data);

  const std::string back = dir_.path() + "/back.bin";
  ASSERT_EQ(Call("NetdiskDownload", nlohmann::json::array({"/report.bin", back}).dump()), Ok("null"));
  Events down;
  ASSERT_TRUE(ts::Eventually([&] {
    auto e = TakeEvents();
    down.insert(down.end(), e.begin(), e.end());
    return !down.empty() && down.back().first != "netdisk-download-progress";
  }, 60s));
  EXPECT_EQ(down.back(), (std::pair<std::string, std::string>{
                             "netdisk-download-done", nlohmann::json({{"local", back}, {"path", "/report.bin"}}).dump()}));
  EXPECT_GE(down.size(), 2u);
  EXPECT_EQ(ts::ReadAll(back), data);
}

// The core daemon's status: running as its supervisor says, healthy only when the control
// client's health check passes within 2 s.
TEST_F(ApiTest, GetVendralStatus) {
  struct Case {
    const char* name;
    bool running, client;
    int health;
    std::string reply;
  } cases[] = {
      {"healthy", true, true, 200, R"({"running":true,"healthy":true,"port":18080})"},
      {"health refused", true, true, 503, R"({"running":true,"healthy":false,"port":18080})"},
      {"no control client", true, false, 200, R"({"running":true,"healthy":false,"port":18080})"},
      {"not running", false, true, 200, R"({"running":false,"healthy":false,"port":18080})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    running_ = c.running;
    health_.Reply(c.health, "ok");
    api_->SetVendral(nullptr, c.client ? health_control_.get() : nullptr);
    EXPECT_EQ(Call("GetVendralStatus", "[]"), Ok(c.reply));
  }
  // Without a supervisor at all.
  ApiServer bare({.state = *state_, .services = services_});
  auto r = bare.Call("GetVendralStatus", nlohmann::json::array());
  EXPECT_EQ(r.value_or(""), Ok(R"({"running":false,"healthy":false,"port":0})"));
}

// A speed reading holds its call for its one-second window; a quit (Stop, then the bridge joins
// its calls) must not wait that out. The clock never moves here: the reading ends only because
// the stop reached its wait.
TEST_F(ApiTest, StopCutsShortASpeedReadingUnderWay) {
  base::FakeClock clock;
  services_.speed = std::make_unique<speed::speedService>(
      speed::speedService::Deps{.adapter_name = [] { return std::string("tun0"); },
                                .read = [] { return std::vector<speed::StatsItem>{{"tun0", 1, 1}}; }},
      clock);
  auto reading = std::async(std::launch::async, [&] { return Call("GetSpeed", "[]"); });
  ASSERT_TRUE(clock.WaitForSleepers(1, 30s));
  api_->Stop();
  const bool ended = reading.wait_for(30s) == std::future_status::ready;
  if (!ended) clock.Advance(1s);  // lets the call go before the test ends
  ASSERT_TRUE(ended) << "the reading waited out its window after the stop";
  EXPECT_EQ(reading.get(), Fail("context canceled"));
}

// A panic in NetdiskPort answers 0; in a Result method the empty Result.
TEST_F(ApiTest, APanicAnswersTheZeroReply) {
  ts::StdCapture err(2);
  ApiServer broken({.state = *state_, .services = services_,
                    .netdiskPort = []() -> int { throw std::runtime_error("port gone"); },
                    .openSettings = [] { throw std::logic_error("no window"); },
                    .crashLogBase = dir_.path()});
  EXPECT_EQ(broken.Call("NetdiskPort", nlohmann::json::array()).value_or(""), "0");
  EXPECT_EQ(broken.Call("OpenSettingsWindow", nlohmann::json::array()).value_or(""), R"({"Code":0,"Msg":"","Date":null})");
  const std::string log = ts::ReadAll(global::CrashLogDirIn(dir_.path(), base::WallClock::now()) + "/api-crash.log");
  EXPECT_NE(log.find("API调用崩溃 - Panic: port gone"), std::string::npos) << log;
  EXPECT_NE(log.find("API调用崩溃 - Panic: no window"), std::string::npos) << log;
  EXPECT_EQ(Call("GetNowState", "[]"), Ok("0")) << "the dispatcher goes on";
}

// The start-up's reconnection to a remembered network: its record's name and device name are
// taken, its last connection time set; a failed join ends idle; only from idle.
TEST_F(ApiTest, AutoLinkNetWorks) {
  models::Token t;
  t.AreaId = "u-a";
  t.AreaName = "office-remembered";
  t.DeviceName = "desk-9";
  t.GrpcAddress = double_->Address();
  ASSERT_TRUE(models::CreateToken(*db_, t));

  auto r = api_->AutoLinkNetWorks("u-a");
  EXPECT_EQ(r.ToJSON().dump(), Ok("null"));
  EXPECT_EQ(TakeEvents(), kConnect);
  EXPECT_EQ(state_->State(), 2);
  EXPECT_EQ(state_->NetworkId(), "u-a");
  EXPECT_EQ(Call("GetNetworkName", "[]"), Ok(R"("office-remembered")"));
  EXPECT_EQ(saas::ConnectType(), 1);
  EXPECT_EQ(saas::CurrentClient()->Name(), "desk-9");
  auto row = models::FindToken(*db_, "u-a", double_->Address());
  ASSERT_TRUE(row && *row);
  EXPECT_TRUE((*row)->LastLink.has_value());

  EXPECT_EQ(api_->AutoLinkNetWorks("u-a").Code, 2) << "not from a connection";
  EXPECT_TRUE(TakeEvents().empty());
  EXPECT_EQ(Call("Logout", "[]"), Ok("null"));
  TakeEvents();

  EXPECT_EQ(api_->AutoLinkNetWorks("u-none").Code, 2);
  EXPECT_EQ(TakeEvents(), (Events{{"change", "\"1\""}} + kLeave));
  EXPECT_EQ(state_->State(), 0);
  EXPECT_EQ(state_->NetworkId(), "");
}

// The start-up's reconnection of the bound device: the device mesh, state 4.
TEST_F(ApiTest, AutoLinkDevice) {
  double_->SetBindCode("B-31", 31);
  EXPECT_EQ(api_->AutoLinkDevice(31).ToJSON().dump(), Ok("null"));
  EXPECT_EQ(state_->State(), 4);
  EXPECT_EQ(TakeEvents(), (Events{{"change", "\"1\""}, {"change", "\"4\""}}));
}

}  // namespace
}  // namespace pellora::app
