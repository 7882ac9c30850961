// The settings service on a real tamsel.db and a cloud client against the cloud double.
#include "internal/app/service/settings_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/app/service/service_test_support.h"
#include "internal/models/records.h"
#include "shared/stun/message.h"
#include "pkg/log.h"
#include "pkg/testdata/app_log_capture.h"
#include "saascliRpc/log.h"
#include "tests/support/files.h"

namespace pellora::service {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using json = nlohmann::ordered_json;

constexpr const char* kAddr = "cloud.example:443";

class SettingsTest : public CloudFixture {
 protected:
  void SetUp() override {
    CloudFixture::SetUp();
    auto d = models::DB::Open(dir_ / "tamsel.db", clock_);
    ASSERT_TRUE(d) << d.error().What();
    db_ = *d;
    ASSERT_TRUE(models::Migrate(*db_));
    svc_ = std::make_unique<ConfigService>(ConfigService::Deps{
        .state = [this] { return state_.load(); },
        .networkId = [this] { return networkId_; },
        .linkTime = [] { return int64_t{1741327509}; },
        .db = db_,
        .grpcAddress = [] { return std::string(kAddr); },
        .deleteContext = [this] { contextDeletes_++; },
        .reopenCloudLogs = [this] { logReopens_++; },
        .version = "20261023",
        .stunServers = {"203.0.113.1"},  // no port: refused before anything is sent
    });
  }
  uint64_t Identity(int64_t connectType = 0) {
    models::Uuid u;
    u.UUid = "dev-1";
    u.ConnectType = connectType;
    EXPECT_TRUE(models::CreateUuid(*db_, u));
    return u.ID;
  }
  uint64_t Token(const std::string& area, const std::string& name, int lastSeconds, const std::string& device = "",
                 const std::string& addr = kAddr) {
    models::Token t;
    t.AreaId = area;
    t.AreaName = name;
    t.Token_ = "tok-" + area;
    t.DeviceName = device;
    t.GrpcAddress = addr;
    if (lastSeconds) t.LastLink = base::WallTime(std::chrono::seconds(1'700'000'000 + lastSeconds));
    EXPECT_TRUE(models::CreateToken(*db_, t));
    return t.ID;
  }
  std::string Rows(const std::string& sql) {
    std::string out;
    EXPECT_TRUE(db_->With([&](SQLite::Database& c) {
      SQLite::Statement s(c, sql);
      while (s.executeStep()) {
        for (int i = 0; i < s.getColumnCount(); ++i) out += (i ? "|" : "") + s.getColumn(i).getString();
        out += "\n";
      }
    }));
    return out;
  }
  void Exec(const std::string& sql) { ASSERT_TRUE(db_->Write([&](SQLite::Database& c) { c.exec(sql); })); }

  ::vendral::testsupport::TempDir dir_;
  std::shared_ptr<models::DB> db_;
  std::atomic<int> state_{2};
  std::string networkId_;
  std::atomic<int> contextDeletes_{0}, logReopens_{0};
  std::unique_ptr<ConfigService> svc_;
};

TEST_F(SettingsTest, SwitchesOfTheIdentityRow) {
  struct Case {
    Result (ConfigService::*get)();
    Result (ConfigService::*set)(bool);
    const char* column;
    const char* failure;  // prefix of the setter's failure
  } cases[] = {
      {&ConfigService::GetBroadcastState, &ConfigService::SetBroadcastState, "broadcast", ""},
      {&ConfigService::GetContextMenuState, &ConfigService::SetContextMenuState, "context_menu", "更新配置失败: "},
      {&ConfigService::GetNetdiskShare, &ConfigService::SetNetdiskShare, "netdisk_share", "更新网盘共享配置失败: "},
      {&ConfigService::GetRelayState, &ConfigService::SetRelayState, "relay_state", "更新中继配置失败: "},
      {&ConfigService::GetTransferWindowState, &ConfigService::SetTransferWindowState, "transfer_window",
       "更新配置失败: "},
  };
  auto& s = *svc_;
  // Without a row: off, and a write that changed nothing is a failure.
  for (const auto& c : cases) {
    EXPECT_EQ((s.*c.get)().ToJSON().dump(), R"({"Code":1,"Msg":"获取成功","Date":false})") << c.column;
    EXPECT_EQ((s.*c.set)(true).ToJSON().dump(),
              json({{"Code", 2}, {"Msg", std::string(c.failure) + "record not found"}, {"Date", json::object()}}).dump())
        << c.column;
  }
  EXPECT_EQ(contextDeletes_.load(), 0);
  EXPECT_EQ(Rows("SELECT count(*) FROM uuids"), "0\n");

  Identity();
  for (const auto& c : cases) {
    for (bool on : {true, false, true}) {
      ASSERT_EQ((s.*c.set)(on).Code, 1) << c.column;
      EXPECT_EQ((s.*c.get)().Date, on) << c.column;
      EXPECT_EQ(Rows(std::string("SELECT ") + c.column + " FROM uuids"), on ? "1\n" : "0\n") << c.column;
    }
  }
  // The context-menu action is removed after every successful write, whatever the value.
  EXPECT_EQ(contextDeletes_.load(), 3);

  Exec("CREATE TRIGGER no_write BEFORE UPDATE ON uuids BEGIN SELECT RAISE(FAIL, 'disk says no'); END");
  for (const auto& c : cases) {
    auto r = (s.*c.set)(false);
    EXPECT_EQ(r.ToJSON().dump(), json({{"Code", 2}, {"Msg", std::string(c.failure) + "disk says no"}, {"Date", json::object()}}).dump());
  }
  EXPECT_EQ(contextDeletes_.load(), 3);
}

// Another process holds tamsel.db for 7 s (BEGIN EXCLUSIVE on a connection of its own; the
// busy wait runs on a clock the test moves). Every switch, read or written, replies the
// failure after one busy budget of 5 s, and the stored values stay. (The log switch is read from
// the logger itself, not from the database.)
TEST_F(SettingsTest, SwitchesAgainstAHeldDatabaseFailAfterOneBusyBudget) {
  Identity();
  ASSERT_TRUE(svc_->SetRelayState(true).Code == 1);
  const std::string stored = Rows("SELECT broadcast, context_menu, netdisk_share, relay_state, transfer_window, "
                                  "log_status FROM uuids");
  base::FakeClock busy;
  db_->SetBusyBudget(models::DB::kBusyBudget, &busy);
  SQLite::Database other(dir_ / "tamsel.db", SQLite::OPEN_READWRITE);
  constexpr const char* kLocked = "database is locked";
  struct Case {
    const char* name;
    std::function<Result()> call;
    std::string msg;
  };
  auto& s = *svc_;
  const std::vector<Case> cases = {
      {"set broadcast", [&] { return s.SetBroadcastState(false); }, kLocked},
      {"set context menu", [&] { return s.SetContextMenuState(false); }, std::string("更新配置失败: ") + kLocked},
      {"set netdisk share", [&] { return s.SetNetdiskShare(false); }, std::string("更新网盘共享配置失败: ") + kLocked},
      {"set relay", [&] { return s.SetRelayState(false); }, std::string("更新中继配置失败: ") + kLocked},
      {"set transfer window", [&] { return s.SetTransferWindowState(false); }, std::string("更新配置失败: ") + kLocked},
      {"get broadcast", [&] { return s.GetBroadcastState(); }, std::string("读取配置失败: ") + kLocked},
      {"get context menu", [&] { return s.GetContextMenuState(); }, std::string("读取配置失败: ") + kLocked},
      {"get netdisk share", [&] { return s.GetNetdiskShare(); }, std::string("读取配置失败: ") + kLocked},
      {"get relay", [&] { return s.GetRelayState(); }, std::string("读取配置失败: ") + kLocked},
      {"get transfer window", [&] { return s.GetTransferWindowState(); }, std::string("读取配置失败: ") + kLocked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    other.exec("BEGIN EXCLUSIVE");
    bool held = true;
    std::atomic<bool> done{false};
    Result r;
    std::thread call([&] {
      r = c.call();
      done = true;
    });
    // Moves the busy clock in steps while the call waits; the other process lets go at 7 s.
    base::Duration waited{};
    while (!done && waited < 30s) {
      if (!busy.WaitForSleepers(1, 50ms)) continue;
      busy.Advance(100ms);
      waited += 100ms;
      if (held && waited >= 7s) {
        other.exec("ROLLBACK");
        held = false;
      }
    }
    call.join();
    if (held) other.exec("ROLLBACK");
    EXPECT_EQ(r.ToJSON().dump(), json({{"Code", 2}, {"Msg", c.msg}, {"Date", json::object()}}).dump());
    EXPECT_EQ(waited, base::Duration(5s)) << "one budget for the whole call";
  }
  EXPECT_EQ(Rows("SELECT broadcast, context_menu, netdisk_share, relay_state, transfer_window, log_status FROM uuids"),
            stored);
  EXPECT_EQ(contextDeletes_.load(), 0);
}

TEST_F(SettingsTest, RemembersTheThreeLatestNetworksOfTheCurrentAddress) {
  for (int i = 1; i <= 5; ++i) Token("n" + std::to_string(i), "net" + std::to_string(i), i * 10);
  Token("other", "elsewhere", 100, "", "other.example:443");
  Token("anon", "", 90);
  auto r = svc_->GetTokens();
  ASSERT_EQ(r.Code, 1);
  std::vector<std::string> got;
  for (const auto& t : r.Date) got.push_back(t["network_id"]);
  EXPECT_EQ(got, (std::vector<std::string>{"n5", "n4", "n3"}));
  EXPECT_EQ(r.Date[0]["area_name"], "net5");

  const uint64_t n4 = r.Date[1]["ID"];
  EXPECT_EQ(svc_->DelToken(n4).Code, 1);
  got.clear();
  for (const auto& t : svc_->GetTokens().Date) got.push_back(t["network_id"]);
  EXPECT_EQ(got, (std::vector<std::string>{"n5", "n3", "n2"}));
  EXPECT_EQ(Rows("SELECT count(*) FROM tokens WHERE deleted_at IS NOT NULL"), "1\n");  // a soft delete

  Exec("CREATE TRIGGER no_write BEFORE UPDATE ON tokens BEGIN SELECT RAISE(FAIL, 'disk says no'); END");
  EXPECT_EQ(svc_->DelToken(1).ToJSON().dump(), R"({"Code":2,"Msg":"disk says no","Date":{}})");

  EXPECT_TRUE(db_->Write([](SQLite::Database& c) { c.exec("DELETE FROM tokens"); }));
  EXPECT_EQ(svc_->GetTokens().ToJSON().dump(), R"({"Code":1,"Msg":"获取成功","Date":[]})");
}

TEST_F(SettingsTest, NameAddressStartTimeAndVersion) {
  state_ = 1;
  EXPECT_EQ(svc_->GetName().ToJSON().dump(), R"({"Code":2,"Msg":"请先连接成功后再进行操作","Date":{}})");
  EXPECT_EQ(svc_->GetOsDate().ToJSON().dump(), R"({"Code":1,"Msg":"获取成功","Date":{"ip":"","startTime":1741327509}})");
  state_ = 4;
  EXPECT_EQ(svc_->GetName().Date, "my-pc");
  Join(" 10.26.1.7/24");
  EXPECT_EQ(svc_->GetOsDate().Date.dump(), R"({"ip":"10.26.1.7","startTime":1741327509})");
  EXPECT_EQ(svc_->GetVersion().ToJSON().dump(), R"({"Code":1,"Msg":"获取成功","Date":"20261023"})");
  saas::PublishClient(nullptr);
  EXPECT_EQ(svc_->GetName().ToJSON().dump(), R"({"Code":1,"Msg":"获取成功","Date":""})");
  EXPECT_EQ(svc_->GetTun().ToJSON().dump(), R"({"Code":2,"Msg":"所有STUN服务器均检测失败","Date":{}})");
}

// The NAT test asks the STUN servers VENDRAL_STUN_SERVERS names, as the core daemon does: a demo
// on the loopback names its own there, and nothing may leave for the built-in public list. The
// server here ignores CHANGE-REQUEST, on which the classic test rests no verdict: the reply is
// the failure, and the request reached it.
TEST(NatTest, AsksTheServersTheEnvironmentNames) {
  auto sock = base::ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(sock) << sock.error().What();
  std::atomic<int> asked{0};
  std::thread server([&] {
    std::array<uint8_t, 1500> buf{};
    for (;;) {
      base::SockAddr from;
      auto n = (*sock)->ReadFrom(buf, &from);
      if (!n) return;
      auto m = ::vendral::stun::Decode(std::span<const uint8_t>(buf.data(), *n));
      if (!m) continue;
      asked++;
      (void)(*sock)->WriteTo(::vendral::stun::BindingSuccess(m->txid, from), from);
    }
  });
  ::setenv("VENDRAL_STUN_SERVERS", (" , " + (*sock)->LocalAddr() + " ,").c_str(), 1);
  ConfigService svc(ConfigService::Deps{});
  EXPECT_EQ(svc.GetTun().ToJSON().dump(), R"({"Code":2,"Msg":"所有STUN服务器均检测失败","Date":{}})");
  ::unsetenv("VENDRAL_STUN_SERVERS");
  (void)(*sock)->Close();
  server.join();
  EXPECT_GE(asked.load(), 1);
}

TEST_F(SettingsTest, FirstCallIsTrueExactlyOnceAlsoInParallel) {
  for (int round = 0; round < 20; ++round) {
    ResetFirstCallForTest();
    std::atomic<int> trues{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i)
      ts.emplace_back([&] {
        if (svc_->IsFirstCall().Date.get<bool>()) trues++;
      });
    for (auto& t : ts) t.join();
    EXPECT_EQ(trues.load(), 1);
    EXPECT_EQ(svc_->IsFirstCall().ToJSON().dump(), R"({"Code":1,"Msg":"获取成功","Date":false})");
  }
}

TEST_F(SettingsTest, UpdateName) {
  double_->AddNetwork({.uuid = "u-a", .identifier = "IDA", .name = "office", .id = 7, .subnet = "10.26.1.0/24"});
  ASSERT_TRUE(client_->JointNetwork("u-a"));
  auto cloudName = [&] {
    auto calls = double_->Calls("UpdateName");
    return calls.empty() ? std::string() : calls.back().Request<cpb::UpdateNameRequest>().name();
  };
  auto tokens = [&] { return Rows("SELECT area_id, device_name, nick_name FROM tokens ORDER BY id"); };

  EXPECT_EQ(svc_->UpdateName("  ").Msg, "更新后的设备名不可为空");
  state_ = 1;
  EXPECT_EQ(svc_->UpdateName("box").ToJSON().dump(), R"({"Code":2,"Msg":"请先连接成功后再进行操作","Date":{}})");
  state_ = 2;
  // Longer than the device schema allows (1 to 100 characters): refused before any call.
  for (const std::string& name : {std::string(101, 'n'), std::string(20 * 1024, 'n')})
    EXPECT_EQ(svc_->UpdateName(name).ToJSON().dump(), R"({"Code":2,"Msg":"设备名称长度不能超过100个字符","Date":{}})");
  EXPECT_TRUE(double_->Calls("UpdateName").empty());

  // Network mesh: the current network's row is renamed, the others stay.
  const uint64_t id = Identity(1);
  networkId_ = "u-a";
  Token("u-a", "office", 20, "old");
  Token("u-b", "home", 30, "old");
  EXPECT_EQ(svc_->UpdateName(" box-1 ").ToJSON().dump(), R"({"Code":1,"Msg":"获取成功","Date":null})");
  EXPECT_EQ(cloudName(), "box-1");
  EXPECT_EQ(client_->Name(), "box-1");
  EXPECT_EQ(tokens(), "u-a|box-1|box-1\nu-b|old|\n");

  // The cloud refuses: no row changes.
  double_->SetFault("UpdateName", {grpc::StatusCode::PERMISSION_DENIED, "name taken"});
  auto r = svc_->UpdateName("box-2");
  EXPECT_EQ(r.Code, 2);
  EXPECT_NE(r.Msg.find("name taken"), std::string::npos) << r.Msg;
  EXPECT_EQ(tokens(), "u-a|box-1|box-1\nu-b|old|\n");
  double_->ClearFault("UpdateName");

  // The row cannot be saved: a failure, and the rename in the cloud stays.
  Exec("CREATE TRIGGER no_write BEFORE UPDATE ON tokens BEGIN SELECT RAISE(FAIL, 'disk says no'); END");
  EXPECT_EQ(svc_->UpdateName("box-3").ToJSON().dump(), R"({"Code":2,"Msg":"disk says no","Date":{}})");
  EXPECT_EQ(cloudName(), "box-3");
  EXPECT_EQ(tokens(), "u-a|box-1|box-1\nu-b|old|\n");
  Exec("DROP TRIGGER no_write");

  // No row for the current network: the read's failure.
  networkId_ = "u-gone";
  EXPECT_EQ(svc_->UpdateName("box-4").Msg, "record not found");

  // Device mesh: the newest row, but only when it already carries a device name.
  ASSERT_TRUE(models::UpdateUUID(*db_, id, {{"connect_type", int64_t{2}}}));
  EXPECT_EQ(svc_->UpdateName("box-5").Code, 1);
  EXPECT_EQ(tokens(), "u-a|box-1|box-1\nu-b|box-5|box-5\n");
  Token("u-c", "lab", 40);  // newest, without a device name
  EXPECT_EQ(svc_->UpdateName("box-6").Code, 1);
  EXPECT_EQ(cloudName(), "box-6");
  EXPECT_EQ(tokens(), "u-a|box-1|box-1\nu-b|box-5|box-5\nu-c||\n");
}

TEST_F(SettingsTest, LogSwitchSilencesEvenErrorsUntilTurnedOn) {
  auto oldApp = pkg::AppLog().GetLevel(), oldCli = saascli::CliLogger().GetLevel();
  pkg::testing::AppLogCapture log;
  // A first start: the stored switch is off, the application log writes at INFO, and the
  // switch says what the log does.
  pkg::AppLog().SetLevel(pkg::Level::Info);
  Identity();
  EXPECT_EQ(svc_->GetLoggerStatus().Date, true);
  Exec("DELETE FROM uuids");

  EXPECT_EQ(svc_->ChangeLogStatus(false).ToJSON().dump(),
            R"({"Code":2,"Msg":"读取日志配置失败: record not found","Date":{}})");
  Identity();
  EXPECT_EQ(svc_->ChangeLogStatus(false).Code, 1);
  EXPECT_EQ(logReopens_.load(), 2);
  pkg::AppLog().Errorf("service failed: {}", 1);
  EXPECT_EQ(log.Text(), "");
  EXPECT_EQ(saascli::CliLogger().GetLevel(), pkg::Level::Off);
  EXPECT_EQ(svc_->GetLoggerStatus().Date, false);

  EXPECT_EQ(svc_->ChangeLogStatus(true).Code, 1);
  pkg::AppLog().Debugf("service detail {}", 2);
  EXPECT_NE(log.Text().find("service detail 2"), std::string::npos);
  EXPECT_EQ(saascli::CliLogger().GetLevel(), pkg::Level::Debug);
  EXPECT_EQ(svc_->GetLoggerStatus().Date, true);

  Exec("CREATE TRIGGER no_write BEFORE UPDATE ON uuids BEGIN SELECT RAISE(FAIL, 'disk says no'); END");
  EXPECT_EQ(svc_->ChangeLogStatus(true).Msg, "更新日志配置失败: disk says no");

  pkg::AppLog().SetLevel(oldApp);
  saascli::CliLogger().SetLevel(oldCli);
}

// The operations that live beside this service reply through it: a value as the success's
// data, a failure's text as its message.
TEST(SettingsReplies, StartAtLogonAndUpdatesReplyTheirValuesAndTexts) {
  ::vendral::testsupport::TempDir dir;
  autostart::Options ao;
  ao.folder = dir.path() + "/autostart";
  ao.executablePath = [] { return base::Result<std::string>("/opt/pellora/Pellora"); };
  ConfigService svc(ConfigService::Deps{.version = "20261023",
                                        .autoStart = std::make_shared<autostart::AutoStart>(ao)});
  // No folder yet: the entry cannot be written.
  auto failed = svc.OpenAutoStart().ToJSON();
  EXPECT_EQ(failed["Code"], 2);
  EXPECT_TRUE(failed["Msg"].get<std::string>().starts_with("开启开机自启失败：创建任务失败: ")) << failed.dump();
  EXPECT_EQ(failed["Date"].dump(), "{}");

  std::filesystem::create_directories(ao.folder);
  EXPECT_EQ(svc.GetAutoState().ToJSON().dump(), R"({"Code":1,"Msg":"获取成功","Date":false})");
  EXPECT_EQ(svc.OpenAutoStart().ToJSON().dump(), R"({"Code":1,"Msg":"获取成功","Date":true})");
  EXPECT_EQ(svc.GetAutoState().ToJSON().dump(), R"({"Code":1,"Msg":"获取成功","Date":true})");
  EXPECT_EQ(svc.CloseAutoStart().ToJSON().dump(), R"({"Code":1,"Msg":"获取成功","Date":false})");

  EXPECT_EQ(svc.Updates(base::Context(), "http://download.tamsel.cn/x", "20261101").ToJSON().dump(),
            R"({"Code":2,"Msg":"更新包地址非法：必须为 https 链接","Date":{}})");
}

}  // namespace
}  // namespace pellora::service
