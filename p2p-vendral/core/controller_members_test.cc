// Members that do not answer, with the real connection manager: what they cost the node.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "p2p-vendral/core/controller.h"
#include "p2p-vendral/core/controller_test_util.h"
#include "p2p-vendral/tun/netns_test_util.h"
#include "tests/support/threads.h"

namespace vendral::core {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using tun::testing::Exec;
using tun::testing::RunInFreshNetns;

// Addresses in 198.51.100.0/24 go out of a link whose far end takes nothing: a SYN is never
// answered, a kcp handshake never either; every dial runs to its time-out.
bool SilentNetwork() {
  return Exec({"ip", "link", "set", "lo", "up"}) &&
         Exec({"ip", "link", "add", "vs0", "type", "veth", "peer", "name", "vs1"}) &&
         Exec({"ip", "link", "set", "vs0", "up"}) && Exec({"ip", "link", "set", "vs1", "up"}) &&
         Exec({"ip", "addr", "add", "192.0.2.1/24", "dev", "vs0"}) &&
         Exec({"ip", "neigh", "add", "192.0.2.2", "lladdr", "02:00:00:00:00:02", "dev", "vs0", "nud", "permanent"}) &&
         Exec({"ip", "route", "add", "198.51.100.0/24", "via", "192.0.2.2"});
}

bool SendTo(const std::string& dst) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9999);
  ::inet_pton(AF_INET, dst.c_str(), &to.sin_addr);
  const bool ok = ::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == 1;
  ::close(fd);
  return ok;
}

// Members listed with tcp, kcp and ws addresses nobody answers on, and packets waiting for each
// of them: every one asks for a connect at once. The node's threads stay within a bound that does
// not follow the members (a thread or more for each connect under way made it grow by about four a
// member: 300 members held 270-290 threads, against 43 with none).
TEST(ControllerE2E, MembersThatDoNotAnswerHoldNoThreadsOfTheirOwn) {
  RunInFreshNetns([] {
    ASSERT_TRUE(SilentNetwork());
    constexpr int kMembers = 80;
    RealNode n("vtM", "10.77.0.1/32");
    n.c.Transports.TCP = {.Enabled = true, .Port = 42200, .AutoPort = false};
    n.c.Transports.KCP = {.Enabled = true, .Port = 42201, .AutoPort = false};
    n.c.Transports.WebSocket = {.Enabled = true, .Port = 42202, .Path = "/ws", .AutoPort = false};
    std::vector<std::string> ids;
    std::vector<config::PeerConfig> members;
    for (int i = 0; i < kMembers; ++i) {
      config::PeerConfig p;
      p.ID = NewNodeID();
      const std::string a = fmt::format("198.51.100.{}", i + 1);
      p.Addresses = {"tcp://" + a + ":51000", "kcp://" + a + ":51001", "ws://" + a + ":51002"};
      p.Routes = {{fmt::format("10.9.0.{}/32", i + 1), 0}};
      ids.push_back(p.ID);
      members.push_back(p);
    }
    const int before = testsupport::ThreadCount();
    ASSERT_TRUE(n.Start());
    // Added as the desktop client adds them: the call returns while their dials go on.
    ASSERT_TRUE(n.ctl->UpdatePeers(members));
    for (int i = 0; i < kMembers; ++i) ASSERT_TRUE(SendTo(fmt::format("10.9.0.{}", i + 1)));
    // Every member's waiting packet has asked for its connect.
    ASSERT_TRUE(WaitUntil([&] {
      return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return n.ctl->backoff().Get(id).has_value(); });
    }));
    // What the asks started, seen over a second while their dials wait for answers that never come.
    int most = 0;
    for (auto until = std::chrono::steady_clock::now() + 1s; std::chrono::steady_clock::now() < until;) {
      most = std::max(most, testsupport::ThreadCount());
      std::this_thread::sleep_for(10ms);
    }
    // A connect holds its caller, a dial per address and the relay leg; the node runs
    // kMaxParallelConnects of them at once whatever the number of members, plus the node's own
    // loops and pools (about 35 threads in this build).
    EXPECT_LE(most - before, 40 + 5 * kMaxParallelConnects) << testsupport::ThreadNames();
    n.ctl->Stop();
  });
}

}  // namespace
}  // namespace vendral::core
