// The real client as installed, for the root end-to-end tests: `Pellora` with
// `core/vendral_subprocess` and the tunnel-helper double as `tunnel/osselhost` beside it, a
// seeded tamsel.db, the cloud double, its own X display and session bus, all in a network
// namespace of the case's own (the fixed ports 18080, 18081 and 18090 never meet another
// test's). The test target defines PELLORA_EXE, VENDRAL_SUBPROCESS_BIN and OSSELHOST_BIN.
#pragma once

#include "internal/app/shell/testdata/desktop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/models/records.h"
#include "internal/models/startup.h"
#include "shared/netif/netif.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/netns.h"
#include "tests/support/xdisplay.h"
#include "tests/tools/cloud_double/cloud_double.h"

namespace pellora::cmd::testing {

namespace ts = ::vendral::testsupport;
namespace cpb = clouddouble::pb;
using namespace std::chrono_literals;

// The IPv4 address of tun0, when it exists and has one.
inline std::optional<std::string> TunAddress() {
  namespace netif = ::vendral::netif;
  auto entries =
      netif::Entries({.family = netif::Family::IPv4, .keep = [](const netif::Entry& e) { return e.name == "tun0"; }});
  if (!entries || entries->empty()) return std::nullopt;
  return entries->back().ip.String();
}

inline bool Listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The running process of this executable file, 0 when none.
inline pid_t RunningFrom(const std::string& exe) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    pid_t pid = std::atoi(e.path().filename().c_str());
    std::error_code ec;
    if (pid > 0 && std::filesystem::read_symlink(e.path() / "exe", ec) == exe) return pid;
  }
  return 0;
}

// Hard links where the file system allows (the sanitizer builds are large), copies otherwise.
inline void Place(const std::string& from, const std::string& to) {
  std::filesystem::create_directories(std::filesystem::path(to).parent_path());
  std::error_code ec;
  std::filesystem::create_hard_link(from, to, ec);
  if (ec) std::filesystem::copy_file(from, to);
}

class Installed : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ts::CanUseTun()) GTEST_SKIP() << "needs root, ip netns and /dev/net/tun";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    auto ns = ts::NetNs::Create(nsPrefix_ + std::to_string(::getpid()) + std::string(info->name()).substr(0, 3));
    ASSERT_TRUE(ns) << ns.error().Message();
    ns_ = std::move(*ns);
    // The display first, outside: an X server picks its number by the sockets it finds, and
    // abstract sockets are per namespace, so one started inside would take a number another
    // test's server already has and replace that one's socket file. The client in the
    // namespace reaches it (and the bus) through the socket files.
    std::string why;
    ASSERT_TRUE(desk_.Start(&why)) << why;
    // For good: the double and every child live in the namespace.
    ASSERT_TRUE(ns_->Enter());

    auto d = clouddouble::StartTrusted({.harmlessPushInterval = 0ms});
    ASSERT_TRUE(d) << d.error().Message();
    cloud_ = std::move(*d);
    cloud_->AddNetwork({.uuid = "u-1", .identifier = "ID1", .name = "office", .id = 7, .subnet = "10.26.1.0/24",
                        .relays = {"127.0.0.1:1"}});

    dir_ = desk_.Dir() + "/app";
    exe_ = dir_ + "/Pellora";
    core_ = dir_ + "/core/vendral_subprocess";
    helper_ = dir_ + "/tunnel/osselhost";
    Place(PELLORA_EXE, exe_);
    Place(VENDRAL_SUBPROCESS_BIN, core_);
    Place(OSSELHOST_BIN, helper_);

    // The database of a client of this cloud that was last connected to "u-1" (or, with
    // `seedLastNetwork_` off, never joined anything).
    auto db = models::DB::Open(dir_ + "/tamsel.db");
    ASSERT_TRUE(db) << db.error().Message();
    ASSERT_TRUE(models::Migrate(**db));
    ASSERT_TRUE(models::EnsureIdentity(**db));
    auto row = models::FirstUuid(**db);
    ASSERT_TRUE(row && *row);
    ASSERT_TRUE(models::UpdateUUID(**db, (*row)->ID,
                                   {{"connect_type", int64_t{1}}, {"grpc_address", cloud_->Address()}}));
    if (!seedLastNetwork_) return;
    models::Token t;
    t.AreaId = "u-1";
    t.AreaName = "office";
    t.GrpcAddress = cloud_->Address();
    t.LastLink = base::Clock::Real().WallNow();
    ASSERT_TRUE(models::CreateToken(**db, t));
  }

  void TearDown() override {
    // What the client logged, for the reader of a failure.
    if (HasFailure() && app_)
      for (const auto& l : app_->Lines()) std::fprintf(stderr, "Pellora: %s\n", l.c_str());
  }

  void Start(std::vector<std::string> args = {}, std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), exe_);
    env.emplace("PRODUCTION", "false");
    auto p = ts::LineProcess::Start(args, env);
    ASSERT_TRUE(p) << p.error().Message();
    app_ = std::move(*p);
  }

  std::vector<std::string> Endpoints() {
    std::vector<std::string> out;
    for (const auto& c : cloud_->Calls("UpdateMemberEndpoint"))
      out.push_back(c.Request<cpb::UpdateMemberEndpointRequest>().endpoint());
    return out;
  }
  size_t IdsReported() { return cloud_->Calls("UpdateMemberP2PID").size(); }

  // The reconnection joined: tun0 carries the network's address and the disk's endpoint on it
  // reached the cloud.
  void WaitJoined() {
    ASSERT_TRUE(ts::Eventually([] { return TunAddress().has_value(); }, 120s)) << "no tun0";
    const std::string addr = *TunAddress();
    EXPECT_EQ(addr.rfind("10.26.1.", 0), 0u) << addr;
    ASSERT_TRUE(ts::Eventually(
        [&] {
          auto e = Endpoints();
          return std::find(e.begin(), e.end(), addr + ":18090") != e.end();
        },
        60s));
    ASSERT_TRUE(ts::Eventually([&] { return IdsReported() >= 1; }, 30s));
  }

  int WaitExit() {
    int st = -1;
    if (!ts::Eventually([&] { return ::waitpid(app_->Pid(), &st, WNOHANG) == app_->Pid(); }, 60s)) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

  // Set by a derived fixture's constructor.
  std::string nsPrefix_ = "su";
  bool seedLastNetwork_ = true;

  std::unique_ptr<ts::NetNs> ns_;
  app::testing::Desktop desk_;
  std::unique_ptr<clouddouble::CloudDouble> cloud_;
  std::string dir_, exe_, core_, helper_;
  std::unique_ptr<ts::LineProcess> app_;
};

}  // namespace pellora::cmd::testing
