// Route pushes under churn: a daemon on a real adapter in a network namespace of the bench's
// own, 40 members (the `members` argument), each push one member's new address as the desktop
// client's route sync sends it. Another thread asks the kernel all the while for the route to
// three members that never change (as "ip route get" does). Goals: no lookup ever leaves by
// another link than the adapter; a push costs the kernel the routes it changes (2 events for a
// moved address, whatever the member count) and no log line per route at info. Needs root.
//
//   sudo ./build/release/bench/route_churn_bench --benchmark_min_time=3s
//
// Counters: `kernel_events` route messages the kernel announced per push, `log_bytes` bytes the
// log file (level info) grew by per push, `lookups` and `off_tun` of the watching thread over
// the run. The CPU time is the pushing thread's, per push.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "p2p-vendral/v2adiza/daemon.h"
#include "shared/keys/keys.h"
#include "shared/rtnl/rtnl.h"

namespace {

using namespace vendral;

constexpr const char* kTun = "vchurn0";

base::IPPrefix P(const std::string& s) { return *base::IPPrefix::Parse(s); }

// Counts the route messages the kernel announces to listeners (as "ip monitor route" sees them).
class RouteEvents {
 public:
  RouteEvents() {
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    int big = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    timeval tv{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    thread_ = std::thread([this] {
      std::vector<char> buf(1 << 16);
      while (!stop_) {
        ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        if (n <= 0) continue;
        int len = static_cast<int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, static_cast<unsigned>(len));
             h = NLMSG_NEXT(h, len)) {
          if (h->nlmsg_type == RTM_NEWROUTE || h->nlmsg_type == RTM_DELROUTE) ++count_;
        }
      }
    });
  }
  ~RouteEvents() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int64_t Count() const { return count_; }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> count_{0};
  std::thread thread_;
};

struct World {
  std::shared_ptr<v2adiza::Daemon> daemon;
  std::vector<std::string> ids;
  int ifindex = 0;
  int round = 0;
};

std::string LogPath() { return fmt::format("/tmp/route_churn_bench_{}.log", ::getpid()); }

int64_t LogSize() {
  struct stat st{};
  return ::stat(LogPath().c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// A member's address in a round: unique for up to 200 × 256 members, and never the one the
// member had the round before (a member moves every 37 or 297 rounds, never a multiple of 64).
std::string Addr(int member, int round) {
  return fmt::format("10.{}.{}.{}/32", 64 + round % 64, member / 200, 10 + member % 200);
}

std::unique_ptr<World> Start(int members) {
  if (::unshare(CLONE_NEWNET) != 0) return nullptr;
  // An underlay with a default route: a lookup that misses the adapter resolves there.
  for (const char* cmd : {"ip link add eth0 type veth peer name lan0", "ip addr add 198.51.100.1/24 dev eth0",
                          "ip link set eth0 up", "ip link set lan0 up", "ip route add default via 198.51.100.254"}) {
    if (std::system(cmd) != 0) return nullptr;
  }
  // Only the adapter and the log: no listeners, relays, NAT, UPnP or directory. The log is the
  // one an operator's file gets, at the default level.
  config::Config c;
  c.TUN.Name = kTun;
  c.TUN.MTU = 1400;
  c.TUN.Address = "10.77.0.1/16";
  c.Log.Level = "info";
  c.Log.Outputs = {"file"};
  c.Log.FilePath = LogPath();
  auto d = v2adiza::New(&c);
  if (!d) return nullptr;
  auto w = std::make_unique<World>();
  w->daemon = *d;
  w->ifindex = static_cast<int>(::if_nametoindex(kTun));
  v2adiza::BatchRoutes batch;
  for (int i = 0; i < members; ++i) {
    auto kp = crypto::GenerateKeyPair();
    if (!kp) return nullptr;
    w->ids.push_back(crypto::NodeIDFromPublicKey(kp->public_key));
    batch[w->ids.back()] = {{P(Addr(i, 0)), 100}};
  }
  if (!w->daemon->SetBatchPeerRoutes(batch)) return nullptr;
  return w;
}

void BM_RoutePushUnderChurn(benchmark::State& state) {
  const int members = static_cast<int>(state.range(0));
  static std::unique_ptr<World> w;
  static int made = 0;
  if (made != members) {
    if (w) (void)w->daemon->Close();
    w.reset();
    made = members;
    w = Start(members);
  }
  if (!w) {
    state.SkipWithError("needs root: a network namespace and a TUN adapter");
    return;
  }
  const auto logBefore = LogSize();
  std::atomic<bool> stop{false};
  std::atomic<int64_t> lookups{0}, offTun{0};
  std::thread watch([&] {
    const base::IP steady[] = {P(Addr(0, 0)).Addr(), P(Addr(1, 0)).Addr(), P(Addr(2, 0)).Addr()};
    while (!stop) {
      for (const auto& a : steady) {
        auto r = rtnl::Lookup(a);
        if (!r || r->oif != w->ifindex) ++offTun;
        ++lookups;
      }
    }
  });
  RouteEvents events;
  const int64_t eventsBefore = events.Count();
  int64_t pushes = 0;
  for (auto _ : state) {
    ++w->round;
    const int member = 3 + w->round % (members - 3);  // members 0-2 never change
    if (!w->daemon->SetPeerRoutes(w->ids[member], {{P(Addr(member, w->round)), 100}})) {
      state.SkipWithError("push refused");
      break;
    }
    ++pushes;
  }
  stop = true;
  watch.join();
  // The last announcements reach the listener a moment after the last push.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double n = pushes > 0 ? static_cast<double>(pushes) : 1.0;
  state.counters["kernel_events"] = static_cast<double>(events.Count() - eventsBefore) / n;
  state.counters["log_bytes"] = static_cast<double>(LogSize() - logBefore) / n;
  state.counters["lookups"] = static_cast<double>(lookups.load());
  state.counters["off_tun"] = static_cast<double>(offTun.load());
  state.counters["members"] = members;
}
BENCHMARK(BM_RoutePushUnderChurn)->Arg(40)->Arg(300)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
