// The daemon's life with the real core daemon under its supervisor, in a network namespace
// of the test's own: built on connect, rebuilt without user action after the daemon process
// was killed (the local ID reported again), left alone when it dies while idle, and deleted on
// disconnect; its adapter is where the mesh speed is read.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/app/appstate/services.h"
#include "internal/app/appstate/state.h"
#include "internal/app/saas/client.h"
#include "internal/app/vendral/manager.h"
#include "internal/app/vendral/manager_log.h"
#include "internal/app/vendral/testdata/test_env.h"
#include "shared/keys/keys.h"
#include "saascliRpc/testing.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/netns.h"
#include "tests/tools/cloud_double/cloud_double.h"

namespace pellora::app {
namespace {

namespace ts = ::vendral::testsupport;
namespace cpb = clouddouble::pb;
using namespace std::chrono_literals;

std::vector<std::string> ReportedIds(const clouddouble::CloudDouble& d) {
  std::vector<std::string> out;
  for (const auto& c : d.Calls("UpdateMemberP2PID")) out.push_back(c.Request<cpb::UpdateMemberP2PIDRequest>().p2p_id());
  return out;
}

bool HasTun() { return ::if_nametoindex("tun0") != 0; }

TEST(RecoveryTest, AKilledCoreDaemonIsRebuiltWhileConnectedAndLeftAloneWhileIdle) {
  if (!ts::CanUseTun()) GTEST_SKIP() << "needs root, ip netns and /dev/net/tun";
  // This process moves into the namespace for good: the daemon's port 18080, its tun0 and
  // every thread started from here on live there.
  auto ns = ts::NetNs::Create("st" + std::to_string(::getpid()) + "r");
  ASSERT_TRUE(ns) << ns.error().Message();
  ASSERT_TRUE((*ns)->Enter());

  auto kp = ::vendral::crypto::GenerateKeyPair();
  ASSERT_TRUE(kp);
  const std::string priv = ::vendral::crypto::PrivateKeyToBase58(kp->private_key);
  const std::string id = ::vendral::crypto::NodeIDFromPublicKey(kp->public_key);

  auto d = clouddouble::StartTrusted({.harmlessPushInterval = 0ms});
  ASSERT_TRUE(d) << d.error().Message();
  auto cloud = std::move(*d);
  auto c = saascli::Client::NewClient({saascli::WithAddress(cloud->Address()), saascli::WithNodeID("node-me"),
                                       saascli::WithName("my-pc"), saascli::WithPrivateKey(priv),
                                       saascli::WithDialSettings(saascli::testing::FastDial())});
  ASSERT_TRUE(c) << c.error().Message();
  std::shared_ptr<saascli::Client> client = *c;
  saas::PublishClient(client);

  ts::TempDir dir;
  const std::string logs = dir.path() + "/logs";
  vendral::CoreLogger().SetLogDir(logs);
  vendral::Manager manager(VENDRAL_SUBPROCESS_BIN, logs);
  auto control = vendral::Client::NewClient(manager, logs);
  {
    Attachment::Deps dd;
    dd.relays = [] { return std::vector<std::string>{"127.0.0.1:1"}; };
    AppState::Deps deps;
    deps.netdiskShare = [] { return false; };
    deps.daemon = dd;
    AppState state(deps);
    state.Daemon().SetControl(control.get());
    manager.SetCallbacks([&] { state.Daemon().OnVendralSubprocessExit(); },
                         [&] { state.Daemon().OnVendralSubprocessRestarted(); });
    ASSERT_TRUE(vendral::testenv::StartDaemon(manager, 18080));

    auto cur = std::make_shared<saascli::CurrentNetwork>("u-a", 7, "10.77.0.1/24", "office");
    client->SetCur(cur);
    ASSERT_TRUE(state.TryChangeState(0, 1));
    ASSERT_TRUE(state.changeState(2));
    ASSERT_TRUE(cur->GetDaemon());
    EXPECT_TRUE(HasTun());
    EXPECT_EQ(ReportedIds(*cloud), std::vector<std::string>{id});

    // The mesh's speed is read from the daemon's own adapter: datagrams sent into its subnet at
    // about 200 KB/s show as "sent".
    EXPECT_EQ(CurrentAdapterName(), "tun0");
    speed::speedService meter({.adapter_name = CurrentAdapterName});
    {
      std::atomic<bool> sending{true};
      std::thread sender([&] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(9);
        ::inet_pton(AF_INET, "10.77.0.2", &to.sin_addr);
        const std::string payload(1000, 'x');
        while (sending) {
          (void)::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
          std::this_thread::sleep_for(5ms);
        }
        ::close(fd);
      });
      auto measured = meter.GetSpeed();
      sending = false;
      sender.join();
      ASSERT_TRUE(measured) << measured.error().Message();
      // Loose bounds: a loaded machine stretches the sender's sleeps.
      EXPECT_GT(measured->sent, 40'000u);
      EXPECT_LT(measured->sent, 400'000u);
    }

    // Killed while connected: the access goes with the process, then comes back rebuilt.
    const pid_t first = manager.ChildPid();
    ASSERT_TRUE(ts::SignalOne(first, SIGKILL));
    EXPECT_TRUE(ts::Eventually([&] { return ReportedIds(*cloud).size() == 2; }, 90s));
    EXPECT_EQ(ReportedIds(*cloud), (std::vector<std::string>{id, id}));
    EXPECT_NE(manager.ChildPid(), first);
    EXPECT_TRUE(cur->GetDaemon());
    EXPECT_TRUE(HasTun());
    EXPECT_EQ(state.State(), 2);

    // Disconnect: the daemon is deleted, and with it tun0.
    state.SetNetworkId("u-a");
    ASSERT_TRUE(state.changeState(0));
    EXPECT_TRUE(ts::Eventually([] { return !HasTun(); }, 20s));

    // Killed while idle: restarted by the supervisor, nothing is built.
    const pid_t second = manager.ChildPid();
    ASSERT_TRUE(ts::SignalOne(second, SIGKILL));
    ASSERT_TRUE(ts::Eventually(
        [&] { return manager.ChildPid() > 0 && manager.ChildPid() != second && control->HealthWithTimeout(1s).has_value(); },
        90s));
    state.Daemon().Wait();
    EXPECT_EQ(ReportedIds(*cloud).size(), 2u);
    EXPECT_FALSE(HasTun());
    manager.SetCallbacks(nullptr, nullptr);
    (void)manager.Stop();
  }
  saas::PublishClient(nullptr);
  (void)client->Close();

  // A tun0 left behind (a persistent one here) is removed by rtnetlink before a rebuild; none left is no failure.
  ASSERT_TRUE((*ns)->Ip({"tuntap", "add", "dev", "tun0", "mode", "tun"}));
  ASSERT_TRUE(HasTun());
  EXPECT_TRUE(DeleteLink("tun0"));
  EXPECT_FALSE(HasTun());
  EXPECT_TRUE(DeleteLink("tun0"));
}

}  // namespace
}  // namespace pellora::app
