// The disk server on the loopback: the admission rules, start and stop with a request in
// flight, a port already taken, and the share switch taken from the local database.
#include "internal/app/diskserver/disk_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>

#include <chrono>

#include <gtest/gtest.h>
#include <httplib.h>

#include "internal/models/records.h"
#include "netdisk/internal/perm/perm.h"
#include "pkg/log.h"
#include "pkg/testdata/app_log_capture.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"

namespace pellora::diskserver {
namespace {

namespace ts = ::vendral::testsupport;

TEST(SourceFilter, AdmitsLoopbackOwnAddressAndMembersOnly) {
  SourceFilter f;
  struct Case {
    const char* remote;
    bool idle, joined;
  };
  const Case cases[] = {
      {"127.0.0.1:5000", true, true},      {"127.8.9.1", true, true},
      {"[::1]:5000", true, true},          {"::ffff:127.0.0.1", true, true},
      {"10.1.2.3:1", false, true},         {"10.1.2.9:1", false, true},
      {"::ffff:10.1.2.9", false, true},    {"[::ffff:10.1.2.9]:4431", false, true},
      {"[fd00::9]:80", false, true},       {"10.1.2.10:1", false, false},
      {"192.168.1.20:1", false, false},    {"not-an-address", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(f.Admit(c.remote), c.idle) << "idle " << c.remote;
  f.SetNetwork("10.1.2.3/32", {" 10.1.2.9/32 ", "bogus/32", "fd00::9/128", ""});
  EXPECT_EQ(f.Current()->size(), 2u);
  for (const auto& c : cases) EXPECT_EQ(f.Admit(c.remote), c.joined) << "joined " << c.remote;
  // A network without an own address admits no member; leaving drops everyone but the loopback.
  f.SetNetwork("", {"10.1.2.9"});
  EXPECT_FALSE(f.Admit("10.1.2.9:1"));
  f.SetNetwork("10.1.2.3/32", {"10.1.2.9"});
  f.ClearNetwork();
  for (const auto& c : cases) EXPECT_EQ(f.Admit(c.remote), c.idle) << "left " << c.remote;
}

class DiskServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    netdisk::SetDataDir(data.path());
  }
  void TearDown() override {
    models::PublishDB(nullptr);
    netdisk::perm::SetShared(true);
  }
  static int Health(int port) {
    httplib::Client c("127.0.0.1", port);
    auto r = c.Get("/api/health");
    return r ? r->status : -1;
  }

  ts::TempDir data;
  pkg::testing::AppLogCapture log;
};

// Makes the accept loop of the server listening on `port` in this process fail: its socket is
// shut down under it, as a broken listener would be. False when no such socket was found.
bool BreakListener(int port) {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return false;
  bool broke = false;
  while (dirent* e = readdir(d)) {
    const int fd = atoi(e->d_name);
    int listening = 0;
    socklen_t len = sizeof listening;
    sockaddr_in6 addr{};
    socklen_t alen = sizeof addr;
    if (fd <= 2 || getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen) != 0)
      continue;
    const int bound = addr.sin6_family == AF_INET6 ? ntohs(addr.sin6_port)
                                                   : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    if (bound == port) broke = shutdown(fd, SHUT_RDWR) == 0 || broke;
  }
  closedir(d);
  return broke;
}

// An upload that sends part of its body and then stalls: the server's handler stays blocked
// reading it (until its read time-out).
int StalledUpload(int port, const std::string& target) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  const std::string req = "PUT " + target +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1048576\r\n"
                          "x-amz-content-sha256: UNSIGNED-PAYLOAD\r\nExpect: 100-continue\r\n\r\n";
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return -1;
  // The interim reply comes once the request passed the filters and its handler runs.
  char head[12] = {};
  if (recv(fd, head, sizeof head, MSG_WAITALL) != sizeof head || std::string(head, sizeof head) != "HTTP/1.1 100")
    return -1;
  const std::string part(1024, 'x');
  if (send(fd, part.data(), part.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(part.size())) return -1;
  return fd;
}

TEST_F(DiskServerTest, StartStopWithARequestInFlight) {
  DiskServer ds({.shareEnabled = [] { return true; }, .stopWait = std::chrono::seconds(1)});
  ds.StartWebServer(0);
  ASSERT_TRUE(ds.Serving());
  const int port = ds.BoundPort();
  EXPECT_EQ(Health(port), 200);
  EXPECT_TRUE(log.Has("本地网盘服务已启动,端口: 0,数据目录: " + data.path()));

  // A second start keeps the first server.
  ds.StartWebServer(port);
  EXPECT_TRUE(log.Has("本地网盘服务已在运行,端口: " + std::to_string(port)));
  EXPECT_EQ(ds.BoundPort(), port);

  // Another server on the busy port fails to bind and still reports the configured port.
  {
    DiskServer other({.shareEnabled = [] { return true; }});
    other.StartWebServer(port);
    EXPECT_FALSE(other.Serving());
    EXPECT_EQ(other.NetdiskPort(), port);
    const auto p = std::to_string(port);
    EXPECT_TRUE(log.Has("本地网盘服务端口 " + p + " 绑定失败: listen tcp [::]:" + p + ": bind failed")) << log.Text();
  }

  // An upload whose sender stalls: the stop cuts it after a short grace instead of waiting out
  // its read time-out, the port is free at once and a new start serves.
  int stalled = StalledUpload(port, "/s3/files/up.bin");
  ASSERT_GE(stalled, 0);
  auto t0 = std::chrono::steady_clock::now();
  ds.StopWebServer();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, std::chrono::seconds(1));
  EXPECT_FALSE(log.Has("本地网盘服务关闭失败")) << log.Text();
  EXPECT_FALSE(ds.Serving());
  ds.StopWebServer();  // stopping a stopped server does nothing

  ds.StartWebServer(port);
  ASSERT_TRUE(ds.Serving());
  EXPECT_EQ(Health(port), 200);
  // A stop that finds only finished requests returns without complaint.
  ds.StopWebServer();
  EXPECT_EQ(Health(port), -1);
  close(stalled);
}

// Serving that ends on its own is logged and lets go of the server: a later start serves again
// instead of answering that one is running.
TEST_F(DiskServerTest, ServingErrorIsLoggedAndALaterStartServes) {
  DiskServer ds({.shareEnabled = [] { return true; }});
  ds.StartWebServer(0);
  ASSERT_TRUE(ds.Serving());
  const int port = ds.BoundPort();
  ASSERT_TRUE(BreakListener(port));
  ASSERT_TRUE(ts::Eventually([&] { return !ds.Serving(); }));
  const auto p = std::to_string(port);
  EXPECT_TRUE(log.Has("本地网盘服务异常退出: accept tcp [::]:" + p + ": invalid argument")) << log.Text();

  ds.StartWebServer(port);
  ASSERT_TRUE(ds.Serving());
  EXPECT_EQ(Health(port), 200);
  EXPECT_FALSE(log.Has("本地网盘服务已在运行")) << log.Text();
  // A stop is not a serving error.
  ds.StopWebServer();
  EXPECT_EQ(log.Text().find("本地网盘服务异常退出"), log.Text().rfind("本地网盘服务异常退出"));
}

TEST_F(DiskServerTest, ShareSwitchFollowsTheStoredSettingAtEveryStart) {
  // No database: shared.
  EXPECT_TRUE(netdiskShareEnabled());
  auto db = models::DB::Open(data.path() + "/tamsel.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE(models::Migrate(**db));
  models::PublishDB(*db);
  EXPECT_TRUE(netdiskShareEnabled());  // no row yet
  models::Uuid row;
  row.UUid = "u-1";
  ASSERT_TRUE(models::CreateUuid(**db, row));
  ASSERT_TRUE(models::UpdateUUID(**db, row.ID, {{"netdisk_share", false}}));
  EXPECT_FALSE(netdiskShareEnabled());

  DiskServer ds;
  ds.StartWebServer(0);
  ASSERT_TRUE(ds.Serving());
  EXPECT_FALSE(netdisk::perm::Shared());
  ds.StopWebServer();
  ASSERT_TRUE(models::UpdateUUID(**db, row.ID, {{"netdisk_share", true}}));
  ds.StartWebServer(0);
  EXPECT_TRUE(netdisk::perm::Shared());
}

}  // namespace
}  // namespace pellora::diskserver
