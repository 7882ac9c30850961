/*
 * Runs the session code against the cloud double and a temporary database: node id and key,
 * creation of the single client, waits for it, pushed events, device binding and log files. A case
 * usually changes the identity row or the settings first, because the next client takes its values
 * from them, then starts a client and compares it with the row and with the calls the double
 * recorded. Client, settings and hooks belong to the process, so the cases rely on the fixture's
 * TearDown to reset them. The two timeout cases block in a second thread while the test thread
 * advances a fake clock.
 */
#include <filesystem>
#include <fstream>
#include <thread>

#include <openssl/evp.h>

#include "internal/app/saas/identity.h"
#include "base/mutex.h"
#include "internal/app/saas/testing.h"
#include "internal/global/crashlog.h"
#include "shared/keys/keys.h"
#include "pkg/rotating_writer.h"
#include "tests/support/files.h"

namespace pellora::saas {
namespace {

using testing::SessionFixture;
namespace cpb = testing::cpb;
using vendral::testsupport::Eventually;

// Gives lowercase hex, two digits per byte, so the 16 digest bytes become the 32 characters that
// HardwareNodeId is compared with.
std::string Md5(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_md5(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// Creates the parent folders first because ofstream makes none. The temporary stream closes at the
// end of the statement, so the text is written out before the tested code reads it.
void WriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

class SessionTest : public SessionFixture {};

TEST_F(SessionTest, InvalidPrivateKeysAreReplacedAndTheNodeIdStays) {
  std::vector<uint8_t> b63(63, 7), b64(64, 7), b65(65, 7);
  const std::string good = vendral::crypto::Base58Encode(b64);
  struct Case {
    std::string name, key;
    bool replaced;
  };
  // A key is kept only when it decodes to exactly 64 bytes, hence the neighbours 63 and 65. The
  // "not base58" text uses characters outside that alphabet, so it fails in decoding and not on
  // its length.
  const Case cases[] = {
      {"63 bytes", vendral::crypto::Base58Encode(b63), true},
      {"65 bytes", vendral::crypto::Base58Encode(b65), true},
      {"not base58", "0OIl+/", true},
      {"empty", "", true},
      {"64 bytes", good, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = Identity();
    ASSERT_TRUE(models::UpdateUUID(*db_, before.ID, {{"private_key", c.key}}));
    auto client = Start();
    ASSERT_TRUE(client);
    auto after = Identity();
    EXPECT_EQ(after.UUid, before.UUid);
    EXPECT_EQ(client->NodeID(), before.UUid);
    EXPECT_TRUE(IsStandardPrivateKey(after.PrivateKey));
    EXPECT_EQ(client->PrivateKey(), after.PrivateKey);
    // For the good key both sides are false: the row still holds what the test wrote.
    EXPECT_EQ(after.PrivateKey != c.key, c.replaced);
    // Needed in each round: Init does nothing while a client exists, so the next key would never
    // be looked at.
    CloseClient();
  }
}

TEST_F(SessionTest, MissingIdentityGetsTheHardwareNodeId) {
  const std::string hw = dir_.path() + "/hw";
  WriteFile(hw + "/sys/class/dmi/id/product_uuid", "4C4C4544-0042-3510-8052-B4C04F335931\n");
  // The blanks and the newline check trimming: only "SER123" enters the hash.
  WriteFile(hw + "/sys/class/dmi/id/product_serial", " SER123 \n");
  WriteFile(hw + "/sys/class/dmi/id/board_serial", "BRD9\n");
  WriteFile(hw + "/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
  // Takes no root folder, unlike the other parts, so the expected hash has to include whatever
  // this machine yields.
  const std::string cpu = CpuSignature();
  EXPECT_EQ(cpu.size(), 16u);
  // The parts are joined without separators in the order product UUID, product serial, board
  // serial, CPU signature; another order would give existing machines a new node id.
  EXPECT_EQ(HardwareNodeId(hw), Md5("4C4C4544-0042-3510-8052-B4C04F335931SER123BRD9" + cpu));

  // Without a readable product UUID the machine id stands in for it, and only for it.
  std::filesystem::remove(hw + "/sys/class/dmi/id/product_uuid");
  const std::string expected = Md5("0123456789abcdef0123456789abcdefSER123BRD9" + cpu);
  EXPECT_EQ(HardwareNodeId(hw), expected);

  auto rows = models::LiveUuids(*db_);
  ASSERT_TRUE(rows);
  // With no live row left, Init has to make a new identity. It reads the same "hw" tree, which the
  // fixture set as hardware root, and so arrives at `expected`.
  for (const auto& u : *rows) ASSERT_TRUE(models::DeleteUuid(*db_, u.ID));
  auto client = Start();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->NodeID(), expected);
  auto row = Identity();
  EXPECT_EQ(row.UUid, expected);
  EXPECT_TRUE(IsStandardPrivateKey(row.PrivateKey));
}

TEST_F(SessionTest, InitReportsTheVersionOnceAndRunsTheCreatedHook) {
  std::shared_ptr<saascli::Client> seen;
  SetOnClientCreated([&](const std::shared_ptr<saascli::Client>& c) { seen = c; });
  auto client = Start();
  // The second call finds the client and must neither create another nor report the version again.
  Init();
  EXPECT_EQ(seen, client);
  auto calls = double_->Calls("UpdateVersion");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Request<cpb::UpdateVersionRequest>().version(), std::string(kVersion));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() + "/logs")) << "the cloud client's log files";
}

TEST_F(SessionTest, ConcurrentWaitsCreateOneClientAndCloseLetsTheNextUseTheRowsValues) {
  std::vector<std::thread> ts;
  std::vector<std::shared_ptr<saascli::Client>> seen(4);
  // Each thread writes only its own slot, so the vector needs no lock; it is read after the joins.
  for (size_t i = 0; i < seen.size(); ++i)
    ts.emplace_back([&, i] {
      if (EnsureClientContext(base::Background())) seen[i] = CurrentClient();
    });
  for (auto& t : ts) t.join();
  ASSERT_TRUE(seen[0]);
  for (const auto& c : seen) EXPECT_EQ(c, seen[0]);
  EXPECT_EQ(double_->Calls("UpdateVersion").size(), 1u);

  // A reader keeps its copy alive through CloseClient; the next client takes the row's name.
  auto held = CurrentClient();
  // The name is read when a client is created, so the row changes before the close and the client
  // made afterwards shows "renamed-pc".
  ASSERT_TRUE(models::UpdateUUID(*db_, Identity().ID, {{"name", std::string("renamed-pc")}}));
  CloseClient();
  EXPECT_FALSE(CurrentClient());
  EXPECT_EQ(held->Address(), double_->Address());
  ASSERT_TRUE(EnsureClientContext(base::Background()));
  EXPECT_NE(CurrentClient(), held);
  EXPECT_EQ(CurrentClient()->Name(), "renamed-pc");
}

TEST_F(SessionTest, PanicsAreForwardedAsPanicReports) {
  Start();
  panicreport::Report("core", "index out of range");
  // The report may arrive after Report has returned, so the test waits for the call before reading
  // it.
  ASSERT_TRUE(double_->WaitCalls("ReportLog", 1));
  auto r = double_->Calls("ReportLog")[0].Request<cpb::StreamResponse>();
  // Looks for a backslash followed by "n", not a line break: the message carries the panic text in
  // escaped form.
  EXPECT_NE(r.msg().find("panic: index out of range\\nstack:"), std::string::npos) << r.msg();
  EXPECT_NE(r.msg().find("\"panic\""), std::string::npos) << r.msg();
}

TEST_F(SessionTest, AFailedCreationWritesTheInitErrorLogAndEnsureGivesUpAfter30Attempts) {
  // An empty node id makes the creation fail every time.
  ASSERT_TRUE(models::UpdateUUID(*db_, Identity().ID, {{"uuid", std::string()}}));
  base::FakeClock clock;
  UseClock(clock);
  base::Status result;
  std::atomic<bool> done{false};
  std::thread t([&] {
    result = EnsureClientContext(base::Background());
    done = true;
  });
  int advanced = 0;
  // Each pass gives the waiting thread up to 20 ms of real time to fall asleep, then moves the
  // fake clock by one full 2 s pause. The 120 s are real time and only bound a hang.
  ASSERT_TRUE(Eventually(
      [&] {
        if (done) return true;
        if (clock.WaitForSleepers(1, std::chrono::milliseconds(20))) {
          clock.Advance(std::chrono::seconds(2));
          ++advanced;
        }
        return done.load();
      },
      std::chrono::seconds(120)));
  t.join();
  // One pause per attempt, so the last failure is followed by one too: 30 x 2 s, a minute of fake
  // time before the error is returned.
  EXPECT_EQ(advanced, 30);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "服务初始化失败，请检查网络后重试");
  EXPECT_FALSE(CurrentClient());
  // The folder depends on the time, so the test must ask with the fake clock the session ran on.
  auto text = vendral::testsupport::ReadAll(global::CrashLogDirIn(dir_.path(), clock.WallNow()) + "/saas-init-error.log");
  EXPECT_NE(text.find("grpc地址: " + double_->Address() + "\n错误: 创建SAAS客户端失败: nodeId is required"),
            std::string::npos)
      << text;
}

TEST_F(SessionTest, EnsureWithAnEndedContextCreatesNothing) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Ended before the call, so not even a first creation attempt may happen.
  cancel();
  EXPECT_FALSE(EnsureClientContext(ctx));
  EXPECT_FALSE(CurrentClient());
  EXPECT_TRUE(double_->Calls("UpdateVersion").empty());
}

TEST_F(SessionTest, PushesChangeTheConnectTypeAndCallTheHooks) {
  auto client = Start();
  ASSERT_TRUE(client->JointNetwork("u-a"));
  // A push reaches only an open stream that carries the joined network's number; sent earlier it
  // could be lost.
  ASSERT_TRUE(WaitStream(client));
  // The hooks run outside the test thread, hence the atomic here and the mutex around `counts`.
  std::atomic<int> closed{0};
  SetOnNetworkClosedByServer([&] { ++closed; });
  base::Mutex mu;
  std::vector<std::string> counts;
  SetOnDeviceCount([&](int64_t on, int64_t sum, const std::string& ip, const std::string& name) {
    base::MutexLock lk(mu);
    counts.push_back(fmt::format("{}/{} {} {}", on, sum, ip, name));
  });
  auto setMesh = [&] {
    SetConnectType(2);
    SetDeviceId(42);
  };
  auto closeNet = [](std::string uid) {
    cpb::StreamResponse p;
    p.set_eventtype(cpb::EVENT_TYPE_CLOSE_NETWORK);
    p.mutable_close_network_commands()->set_network_uid(uid);
    return p;
  };

  // Another network's close changes nothing; the current one's (and one without uid) resets.
  setMesh();
  auto marker = closeNet("u-other");
  // Nothing visible follows from this push, so the device count sent next serves as the marker:
  // once it has arrived, the earlier close has been handled too, and the checks below need no
  // fixed delay.
  ASSERT_EQ(double_->Push(client->NodeID(), marker), 1);
  cpb::StreamResponse count;
  count.set_eventtype(cpb::EVENT_TYPE_DEVICE_COUNT);
  count.mutable_network_combination_sum_command()->set_online_count(3);
  count.mutable_network_combination_sum_command()->set_sum_count(5);
  count.set_msg("not json");
  ASSERT_EQ(double_->Push(client->NodeID(), count), 1);
  ASSERT_TRUE(Eventually([&] {
    base::MutexLock lk(mu);
    return !counts.empty();
  }));
  // A message that isn't JSON leaves address and name empty but still delivers the counts, so only
  // the two separating blanks follow "3/5".
  EXPECT_EQ(counts[0], "3/5  ");
  EXPECT_EQ(closed, 0);
  EXPECT_EQ(ConnectType(), 2);

  count.set_msg(R"({"ip":"1.2.3.4","network_name":"office"})");
  ASSERT_EQ(double_->Push(client->NodeID(), count), 1);
  ASSERT_TRUE(Eventually([&] {
    base::MutexLock lk(mu);
    return counts.size() == 2;
  }));
  EXPECT_EQ(counts[1], "3/5 1.2.3.4 office");

  ASSERT_EQ(double_->Push(client->NodeID(), closeNet("")), 1);
  ASSERT_TRUE(Eventually([&] { return closed == 1; }));
  EXPECT_EQ(ConnectType(), 0);
  EXPECT_EQ(GetDeviceId(), 0);

  // The close above cleared both values, so they are set again to make the next reset visible.
  setMesh();
  cpb::StreamResponse cc;
  cc.set_eventtype(cpb::EVENT_TYPE_CLOSE_CONNECT);
  cc.set_msg("unbound elsewhere");
  ASSERT_EQ(double_->Push(client->NodeID(), cc), 1);
  ASSERT_TRUE(Eventually([&] { return ConnectType() == 0 && GetDeviceId() == 0; }));
}

TEST_F(SessionTest, CloseNetworkPushWithoutACurrentNetworkResets) {
  int closed = 0;
  SetOnNetworkClosedByServer([&] { ++closed; });
  SetConnectType(2);
  CloseNetworkCallback cb;
  cpb::StreamResponse p;
  p.set_eventtype(cpb::EVENT_TYPE_CLOSE_NETWORK);
  p.mutable_close_network_commands()->set_network_uid("u-a");
  // Called directly on the test thread, so a plain int is enough for the counter. Without a client
  // there is no current network to compare "u-a" with, and the close counts as ours.
  cb.Call(p);
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(ConnectType(), 0);
}

TEST_F(SessionTest, OnLineDeviceTimesOutAfter15sAndKeepsTheStoredDevice) {
  // Stopped before the clock is swapped, so the connection can't become ready and end the wait
  // early.
  ASSERT_TRUE(StopCloud(Start()));
  base::FakeClock clock;
  UseClock(clock);
  base::Status result;
  std::atomic<bool> done{false};
  std::thread t([&] {
    result = OnLineDevice(77);
    done = true;
  });
  // At 200 ms a step, the 15 s limit takes at least 75 steps.
  ASSERT_TRUE(testing::DriveClock(clock, std::chrono::milliseconds(200), [&] { return done.load(); }));
  t.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "等待 grpc/长连接就绪超时(15s)");
  // The timeout doesn't undo the choice: type 2 and device 77 stay stored.
  EXPECT_EQ(ConnectType(), 2);
  EXPECT_EQ(GetDeviceId(), 77);
}

TEST_F(SessionTest, WithoutAClientBindAndOnlineFailAndCountsAreEmpty) {
  EXPECT_EQ(BindDevice("B1").error().Message(), "服务尚未初始化");
  EXPECT_EQ(OnLineDevice(3).error().Message(), "服务尚未初始化");
  std::map<std::string, std::string> want = {{"count", "0"}, {"sum", "0"}, {"ip", ""}, {"nodeId", ""}};
  EXPECT_EQ(DeviceNetWorkCount(), want);
  EXPECT_TRUE(double_->Calls().empty());
}

TEST_F(SessionTest, BindStoresTheDeviceAndUnbindClearsIt) {
  double_->SetBindCode("BIND-1", 31);
  auto client = Start();
  ASSERT_TRUE(BindDevice("BIND-1"));
  EXPECT_EQ(ConnectType(), 2);
  EXPECT_EQ(GetDeviceId(), 31);
  EXPECT_EQ(double_->Calls("BindDevice")[0].Request<cpb::BindDeviceRequest>().device_type(), "linux");
  ASSERT_TRUE(WaitStream(client));
  auto counts = DeviceNetWorkCount();
  // Comes from the fixture's address service, whose reply ends in a line break that must be
  // trimmed.
  EXPECT_EQ(counts["ip"], "203.0.113.9");
  EXPECT_EQ(counts["nodeId"], Identity().UUid);
  EXPECT_FALSE(BindDevice("WRONG"));
  ASSERT_TRUE(UnbindDevice());
  EXPECT_EQ(ConnectType(), 0);
  EXPECT_EQ(GetDeviceId(), 0);
}

TEST_F(SessionTest, GrpcAddressDefaultAndMigration) {
  EXPECT_EQ(GetGrpcAddress(), double_->Address()) << "the default while the row names none";
  models::Token a, b;
  a.AreaId = "n1";
  b.AreaId = "n2";
  b.GrpcAddress = "other:443";
  ASSERT_TRUE(models::CreateToken(*db_, a));
  ASSERT_TRUE(models::CreateToken(*db_, b));
  ASSERT_TRUE(UpdateGrpcAddress("cloud.example:443"));
  EXPECT_EQ(GetGrpcAddress(), "cloud.example:443");
  // Fills in the current address only where a token has none: "n1" moves to "cloud.example:443",
  // while "n2" keeps "other:443". It has to run after the address was updated.
  MigrateEmptyGrpcAddress();
  EXPECT_EQ(models::TokensOf(*db_, "cloud.example:443")->size(), 1u);
  EXPECT_EQ(models::TokensOf(*db_, "other:443")->size(), 1u);
}

TEST_F(SessionTest, LogWritersFallBackToStandardErrorAndTryAgainLater) {
  Settings s = CurrentSettings();
  s.baseDir = dir_.path() + "/tamsel.db";  // a file: no "logs" folder can be made below it
  SetSettings(s);
  // The standard-error fallback is a different writer type, so the cast gives null.
  EXPECT_FALSE(std::dynamic_pointer_cast<pkg::DailyRotatingWriter>(SaasLogOutput()));
  s.baseDir = dir_.path();
  SetSettings(s);
  // The earlier failure must not be remembered: with a usable folder, the next request opens the
  // file.
  auto w = std::dynamic_pointer_cast<pkg::DailyRotatingWriter>(SaasLogOutput());
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->Path().ends_with("/saasLog.log")) << w->Path();
  EXPECT_EQ(SaasLogOutput(), w) << "opened once";
  EXPECT_NE(FrpcLogOutput(), w);
}

TEST_F(SessionTest, DeleteContextRemovesTheActionFile) {
  const std::string f = dir_.path() + "/actions/TamselNat.desktop";
  WriteFile(f, "[Desktop Entry]\n");
  EXPECT_EQ(DeleteContext(), f);
  EXPECT_FALSE(std::filesystem::exists(f));
  // The returned path tells the caller whether a file was really removed.
  EXPECT_EQ(DeleteContext(), "");  // a missing file is no failure, and nothing was removed
}

}  // namespace
}  // namespace pellora::saas
