#include "p2p-vendral/tun/native_tun.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "p2p-vendral/tun/netns_test_util.h"
#include "tests/support/log_capture.h"

namespace vendral::tun {
namespace {

using namespace std::chrono_literals;
using testing::HasRoute;
using testing::P;
using testing::RouteToDst;

config::TUNConfig Cfg(std::string name = "vt0", int mtu = 1400) {
  config::TUNConfig c;
  c.Name = std::move(name);
  c.MTU = mtu;
  return c;
}

// An IPv4/UDP packet (checksums as the kernel wants them: header summed, UDP sum left 0).
std::vector<uint8_t> UDPPacket(base::IP src, base::IP dst, std::string_view payload, uint8_t ttl = 64) {
  std::vector<uint8_t> p(28 + payload.size());
  size_t total = p.size();
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(total >> 8);
  p[3] = static_cast<uint8_t>(total);
  p[8] = ttl;
  p[9] = 17;
  std::copy_n(src.Bytes().data(), 4, &p[12]);
  std::copy_n(dst.Bytes().data(), 4, &p[16]);
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += (p[i] << 8) | p[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  p[10] = static_cast<uint8_t>(~sum >> 8);
  p[11] = static_cast<uint8_t>(~sum);
  p[20] = 0x30, p[21] = 0x39, p[22] = 0x30, p[23] = 0x39;  // ports 12345
  p[24] = static_cast<uint8_t>((8 + payload.size()) >> 8);
  p[25] = static_cast<uint8_t>(8 + payload.size());
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  return p;
}

std::string_view PayloadOf(std::span<const uint8_t> pkt) {
  if (pkt.size() < 28 || (pkt[0] >> 4) != 4 || pkt[9] != 17) return {};
  return {reinterpret_cast<const char*>(pkt.data()) + 28, pkt.size() - 28};
}

struct Read {
  std::vector<std::vector<uint8_t>> packets;  // those `keep` accepted
  std::vector<int> batch_counts;
  std::optional<base::Error> err;
};

// Reads batches at offset 17 until `want` packets pass `keep`, or the read fails. When they
// do not come within a generous bound the adapter is closed, which wakes the reader.
Read ReadUntil(NativeTUN& tun, size_t want, const std::function<bool(std::span<const uint8_t>)>& keep) {
  Read out;
  std::promise<void> done;
  auto finished = done.get_future();
  std::thread reader([&] {
    std::vector<std::array<uint8_t, 2048>> store(kBatchSize);
    std::vector<std::span<uint8_t>> bufs;
    for (auto& s : store) bufs.emplace_back(s);
    std::vector<size_t> sizes(kBatchSize);
    while (out.packets.size() < want) {
      auto n = tun.BatchRead(bufs, sizes, 17);
      if (!n) {
        out.err = n.error();
        break;
      }
      out.batch_counts.push_back(*n);
      for (int i = 0; i < *n; ++i) {
        std::span<const uint8_t> pkt(bufs[i].data() + 17, sizes[i]);
        if (keep(pkt)) out.packets.emplace_back(pkt.begin(), pkt.end());
      }
    }
    done.set_value();
  });
  if (finished.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "packets did not come back";
    (void)tun.Close();
  }
  reader.join();
  return out;
}

void WriteSysctl(const std::string& path, const std::string& value) {
  std::ofstream f(path);
  f << value;
  ASSERT_TRUE(f.good()) << path;
}

// Waits until the link's queueing discipline has handed at least `n` packets to the
// adapter, where they wait for its reader.
bool WaitQueued(const std::string& dev, uint64_t n) {
  auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    for (const auto& q : testing::RunJSON({"tc", "-s", "-j", "qdisc", "show", "dev", dev})) {
      if (q.value("packets", uint64_t{0}) >= n) return true;
    }
    std::this_thread::yield();
  }
  return false;
}

// One adapter, created in the test's own namespace, with its address and link up.
struct Live {
  NativeTUN tun;
  Live() {
    EXPECT_TRUE(tun.Create(Cfg()));
    EXPECT_TRUE(tun.AddAddress(P("10.26.0.5/24")));
    EXPECT_TRUE(tun.Up());
  }
};

void CaseCreate() {
  NativeTUN tun;
  std::array<uint8_t, 64> b{};
  std::span<uint8_t> one[1] = {b};
  size_t size[1];
  EXPECT_EQ(tun.BatchRead(one, size, 0).error().What(), "TUN interface is not created");
  EXPECT_EQ(tun.Write(b).error().What(), "TUN interface is not created");
  EXPECT_EQ(tun.Up().error().What(), "TUN interface is not created");
  EXPECT_EQ(tun.BatchSize(), 0);
  EXPECT_TRUE(tun.Close());  // nothing to close

  ASSERT_TRUE(tun.Create(Cfg("vt0", 1400)));
  EXPECT_EQ(tun.Name(), "vt0");
  EXPECT_EQ(tun.MTU(), 1400);
  EXPECT_GT(tun.BatchSize(), 0);
  EXPECT_NE(tun.IfIndex(), 0);
  auto link = testing::Link("vt0");
  ASSERT_FALSE(link.is_null());
  EXPECT_EQ(link.value("mtu", 0), 1400);
  EXPECT_EQ(link.value("ifalias", ""), std::string(kTunnelType));
  // A new TUN link starts down; Up and Down really switch it.
  auto up = [] { return testing::Link("vt0")["flags"].dump().find("\"UP\"") != std::string::npos; };
  EXPECT_FALSE(up());
  ASSERT_TRUE(tun.Up());
  EXPECT_TRUE(up());
  ASSERT_TRUE(tun.Down());
  EXPECT_FALSE(up());
  EXPECT_FALSE(tun.Create(Cfg("vt9")));  // one object, one adapter
}

void CaseCreateRefusals() {
  struct Row {
    const char* name;
    std::string want;
  } rows[] = {
      {"a-name-much-too-long", "failed to create TUN interface: Error creating interface: name "
                               "\"a-name-much-too-long\" is longer than 15 bytes"},
      {"bad/name", "failed to create TUN interface: Error creating interface: invalid argument"},
  };
  for (const auto& r : rows) {
    base::FakeClock clock;
    NativeTUN tun(logger::NewLogger("tun"), clock);
    auto st = tun.Create(Cfg(r.name));
    ASSERT_FALSE(st) << r.name;
    EXPECT_EQ(st.error().What(), r.want);
    EXPECT_EQ(clock.Sleepers(), 0);  // failed at once, no retry
  }
  NativeTUN tun;
  auto st = tun.Create(Cfg("vt0", 0));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().What().starts_with("failed to set MTU: invalid argument")) << st.error().What();
  EXPECT_TRUE(testing::Link("vt0").is_null());  // the half-made link went away
}

void CaseCreateRetriesBusyName() {
  // Another owner still holds the name: creation waits and retries, and succeeds once the
  // name is free.
  testsupport::LogCapture logs;
  int holder = testing::OpenForeignTun("vt0", false);
  ASSERT_GE(holder, 0);
  base::FakeClock clock;
  NativeTUN tun(logger::NewLogger("tun"), clock);
  auto created = std::async(std::launch::async, [&] { return tun.Create(Cfg()); });
  ASSERT_TRUE(clock.WaitForSleepers(1, 10s));
  ::close(holder);
  clock.Advance(kCreateRetryDelay);
  ASSERT_EQ(created.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(created.get());
  EXPECT_NE(tun.IfIndex(), 0);
  EXPECT_TRUE(logs.Has("TUN adapter creation is not ready; retrying: name=vt0, attempt=1/3, delay=1s, "
                       "error=Error creating interface: device or resource busy"));
  EXPECT_FALSE(logs.Has("TUN adapter creation is not ready; retrying: name=vt0, attempt=2/3"));

  // A name that stays taken fails after the last attempt; the other owner's link is left alone.
  int persistent = testing::OpenForeignTun("vt1", true);
  ASSERT_GE(persistent, 0);
  ::close(persistent);
  NativeTUN other(logger::NewLogger("tun"), clock);
  auto failed = std::async(std::launch::async, [&] { return other.Create(Cfg("vt1")); });
  while (failed.wait_for(0s) != std::future_status::ready) {
    if (clock.WaitForSleepers(1, 100ms)) clock.Advance(kCreateRetryDelay);
  }
  auto st = failed.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "failed to create TUN interface: Error creating interface: device or resource busy");
  EXPECT_FALSE(testing::Link("vt1").is_null());
  EXPECT_TRUE(logs.Has("Closed existing TUN adapter: name=vt1"));
  EXPECT_TRUE(logs.Has("TUN adapter creation is not ready; retrying: name=vt1, attempt=2/3, delay=1s, "));
  EXPECT_TRUE(logs.Has("Failed to create TUN interface: name=vt1, mtu=1400, attempt=3/3, "
                       "error=Error creating interface: device or resource busy"));
}

void CaseAddresses() {
  NativeTUN tun;
  EXPECT_TRUE(tun.Addresses().empty());
  ASSERT_TRUE(tun.Create(Cfg()));
  ASSERT_TRUE(tun.AddAddress(P("10.26.0.5/24")));
  ASSERT_TRUE(tun.AddAddress(P("fd00:26::5/64")));
  auto st = tun.AddAddress(P("10.26.0.5/24"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Errno(), EEXIST) << st.error().What();
  // The system's view, with an address that did not come through this object.
  ASSERT_TRUE(testing::Exec({"ip", "addr", "add", "10.27.0.1/32", "dev", "vt0"}));
  auto addrs = tun.Addresses();
  for (auto want : {"10.26.0.5/24", "fd00:26::5/64", "10.27.0.1/32"}) {
    EXPECT_NE(std::find(addrs.begin(), addrs.end(), P(want)), addrs.end()) << want;
  }
  ASSERT_TRUE(tun.DelAddress(P("10.26.0.5/24")));
  EXPECT_FALSE(tun.DelAddress(P("10.26.0.5/24")));
  auto left = testing::LinkAddrs("vt0");
  EXPECT_EQ(std::find(left.begin(), left.end(), "10.26.0.5/24"), left.end());
  EXPECT_NE(std::find(left.begin(), left.end(), "fd00:26::5/64"), left.end());
}

void CaseRoutes() {
  NativeTUN tun;
  ASSERT_TRUE(tun.Create(Cfg()));
  ASSERT_TRUE(tun.Up());
  // Routes need an address first: it is the next hop of every route.
  EXPECT_EQ(tun.AddRoute(P("10.1.0.0/16"), 100).error().What(), "local address is not valid");
  EXPECT_EQ(tun.DelRoute(P("10.1.0.0/16"), 100).error().What(), "local address is not valid");
  ASSERT_TRUE(tun.AddAddress(P("10.26.0.5/24")));

  struct Row {
    const char* prefix;
    uint32_t metric;
    const char* installed;  // the kernel keeps networks: host bits cleared
  } rows[] = {
      {"10.1.2.3/16", 100, "10.1.0.0/16"},
      {"10.2.0.0/16", 5, "10.2.0.0/16"},
      {"fd00:99::/64", 100, "fd00:99::/64"},
      {"0.0.0.0/0", 300, "default"},
  };
  for (const auto& r : rows) {
    ASSERT_TRUE(tun.AddRoute(P(r.prefix), r.metric)) << r.prefix;
    EXPECT_TRUE(HasRoute(r.installed, "vt0", static_cast<int>(r.metric))) << r.prefix;
    EXPECT_TRUE(tun.AddRoute(P(r.prefix), r.metric)) << "a second add of " << r.prefix;
  }
  for (const auto& r : rows) {
    ASSERT_TRUE(tun.DelRoute(P(r.prefix), r.metric)) << r.prefix;
    EXPECT_FALSE(HasRoute(r.installed, "vt0", static_cast<int>(r.metric))) << r.prefix;
    EXPECT_TRUE(tun.DelRoute(P(r.prefix), r.metric)) << "deleting the missing " << r.prefix;
  }
  // A deletion names its metric: the route of another metric to the same network stays.
  for (auto family : {"10.3.0.0/16", "fd00:98::/64"}) {
    ASSERT_TRUE(tun.AddRoute(P(family), 100));
    ASSERT_TRUE(tun.AddRoute(P(family), 200));
    ASSERT_TRUE(tun.DelRoute(P(family), 200));
    EXPECT_TRUE(HasRoute(family, "vt0", 100)) << family;
    EXPECT_FALSE(HasRoute(family, "vt0", 200)) << family;
  }
}

void CaseRouteOwnedByAnotherLink() {
  // The same destination and metric through another link is refused, not taken for ours.
  NativeTUN other;
  ASSERT_TRUE(other.Create(Cfg("vt1")));
  ASSERT_TRUE(other.AddAddress(P("10.27.0.1/24")));
  ASSERT_TRUE(other.Up());
  ASSERT_TRUE(other.AddRoute(P("10.50.0.0/16"), 100));
  Live live;
  auto st = live.tun.AddRoute(P("10.50.0.0/16"), 100);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().What().starts_with("failed to add route: dst=10.50.0.0/16, addr=10.26.0.5: file exists"))
      << st.error().What();
  EXPECT_EQ(st.error().Errno(), EEXIST);
  // Another metric is another route; deleting ours leaves the other link's alone.
  ASSERT_TRUE(live.tun.AddRoute(P("10.50.0.0/16"), 200));
  ASSERT_TRUE(live.tun.DelRoute(P("10.50.0.0/16"), 0));
  EXPECT_FALSE(HasRoute("10.50.0.0/16", "vt0", 200));
  EXPECT_TRUE(HasRoute("10.50.0.0/16", "vt1", 100));
}

void CaseCloseRemovesLink() {
  Live live;
  ASSERT_TRUE(live.tun.AddRoute(P("10.1.0.0/16"), 100));
  ASSERT_TRUE(live.tun.AddRoute(P("fd00:99::/64"), 100));
  ASSERT_TRUE(live.tun.Close());
  EXPECT_TRUE(testing::Link("vt0").is_null());
  EXPECT_FALSE(RouteToDst("10.1.0.0/16"));
  EXPECT_FALSE(RouteToDst("fd00:99::/64"));
  EXPECT_EQ(live.tun.IfIndex(), 0);
  EXPECT_TRUE(live.tun.Addresses().empty());
  EXPECT_TRUE(live.tun.DelRoute(P("10.1.0.0/16"), 100));  // nothing of the closed link is left to find
  EXPECT_TRUE(live.tun.Close());
  std::array<uint8_t, 64> b{};
  auto r = live.tun.Read(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "failed to batch read from TUN: use of closed network connection");
  auto w = live.tun.Write(b);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().What(), "failed to batch write to TUN: use of closed network connection");
  // The name is free again at once.
  NativeTUN again;
  EXPECT_TRUE(again.Create(Cfg()));
}

void CaseCloseWakesReader() {
  Live live;
  std::promise<void> started;
  auto read = std::async(std::launch::async, [&] {
    started.set_value();
    return ReadUntil(live.tun, 1, [](auto) { return false; }).err;
  });
  started.get_future().wait();
  // Close must end a reader whether it is already blocked or about to block.
  ASSERT_TRUE(live.tun.Close());
  ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
  auto err = read.get();
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->Is(base::ErrClosed)) << err->What();
  EXPECT_TRUE(testing::Link("vt0").is_null());
}

void CaseLoopback() {
  // Packets written to the adapter for 10.99.0.0/24 are forwarded by the kernel straight
  // back out through the adapter, so a write comes back as a read.
  WriteSysctl("/proc/sys/net/ipv4/ip_forward", "1");
  WriteSysctl("/proc/sys/net/ipv6/conf/default/disable_ipv6", "1");
  NativeTUN tun;
  ASSERT_TRUE(tun.Create(Cfg()));
  ASSERT_TRUE(tun.AddAddress(P("10.26.0.5/24")));
  ASSERT_TRUE(tun.Up());
  ASSERT_TRUE(tun.AddRoute(P("10.99.0.0/24"), 100));

  constexpr size_t kHeadroom = 16, kCount = 8;
  const auto src = *base::IP::Parse("10.26.0.9");
  std::vector<std::vector<uint8_t>> frames;
  for (size_t i = 0; i < kCount; ++i) {
    auto pkt = UDPPacket(src, base::IP::V4(10, 99, 0, static_cast<uint8_t>(i + 1)), "loop-" + std::to_string(i));
    std::vector<uint8_t> f(kHeadroom, 0xEE);  // headroom the adapter must not send
    f.insert(f.end(), pkt.begin(), pkt.end());
    frames.push_back(std::move(f));
  }
  // A buffer with nothing past the offset, and one the kernel refuses (not IPv4 or IPv6),
  // are dropped alone; the packets after them still go out.
  frames.insert(frames.begin() + 3, std::vector<uint8_t>(kHeadroom, 0));
  frames.insert(frames.begin() + 5, std::vector<uint8_t>(kHeadroom + 20, 0x11));
  std::vector<std::span<const uint8_t>> bufs(frames.begin(), frames.end());
  auto wrote = tun.BatchWrite(bufs, kHeadroom);
  ASSERT_TRUE(wrote) << wrote.error().What();
  EXPECT_EQ(*wrote, static_cast<int>(frames.size()));
  ASSERT_TRUE(WaitQueued("vt0", kCount));

  auto got = ReadUntil(tun, kCount, [](auto p) { return PayloadOf(p).starts_with("loop-"); });
  ASSERT_FALSE(got.err) << got.err->What();
  ASSERT_EQ(got.packets.size(), kCount);
  EXPECT_GT(got.batch_counts.front(), 1) << "queued packets come in one batch";
  for (size_t i = 0; i < kCount; ++i) {
    const auto& p = got.packets[i];
    EXPECT_EQ(PayloadOf(p), "loop-" + std::to_string(i));
    EXPECT_EQ(p[8], 63) << "forwarded once";
    EXPECT_EQ(p[19], static_cast<uint8_t>(i + 1));
  }

  // The read loop and the write loop run at the same time: a reader waiting for packets while
  // batches are written gets every one of them.
  constexpr int kRounds = 25, kPerRound = 8;
  auto reader = std::async(std::launch::async, [&] {
    return ReadUntil(tun, kRounds * kPerRound, [](auto p) { return PayloadOf(p).starts_with("conc-"); });
  });
  for (int r = 0; r < kRounds; ++r) {
    std::vector<std::vector<uint8_t>> batch;
    for (int k = 0; k < kPerRound; ++k) {
      auto pkt = UDPPacket(src, base::IP::V4(10, 99, 0, 200), "conc-" + std::to_string(r * kPerRound + k));
      batch.emplace_back(kHeadroom, 0);
      batch.back().insert(batch.back().end(), pkt.begin(), pkt.end());
    }
    std::vector<std::span<const uint8_t>> spans(batch.begin(), batch.end());
    auto n = tun.BatchWrite(spans, kHeadroom);
    ASSERT_TRUE(n) << n.error().What();
    ASSERT_EQ(*n, kPerRound);
  }
  auto conc = reader.get();
  ASSERT_FALSE(conc.err) << conc.err->What();
  ASSERT_EQ(conc.packets.size(), size_t{kRounds * kPerRound});
  for (size_t i = 0; i < conc.packets.size(); ++i) EXPECT_EQ(PayloadOf(conc.packets[i]), "conc-" + std::to_string(i));

  // Several threads write single packets at once, as the stream readers of several peers do:
  // every packet comes back whole, and each thread's packets in the order it wrote them.
  constexpr int kWriters = 4, kPerWriter = 50;
  auto many = std::async(std::launch::async, [&] {
    return ReadUntil(tun, kWriters * kPerWriter, [](auto p) { return PayloadOf(p).starts_with("multi-"); });
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        auto pkt = UDPPacket(src, base::IP::V4(10, 99, 0, static_cast<uint8_t>(100 + w)),
                             "multi-" + std::to_string(w) + "-" + std::to_string(i));
        EXPECT_TRUE(tun.Write(pkt));
      }
    });
  }
  for (auto& t : writers) t.join();
  auto multi = many.get();
  ASSERT_FALSE(multi.err) << multi.err->What();
  ASSERT_EQ(multi.packets.size(), size_t{kWriters * kPerWriter});
  std::vector<int> next(kWriters, 0);
  for (const auto& p : multi.packets) {
    const int w = p[19] - 100;
    ASSERT_TRUE(w >= 0 && w < kWriters);
    EXPECT_EQ(PayloadOf(p), "multi-" + std::to_string(w) + "-" + std::to_string(next[static_cast<size_t>(w)]++));
  }

  // The single-packet calls take the same path.
  auto one = UDPPacket(src, base::IP::V4(10, 99, 0, 77), "single");
  auto w = tun.Write(one);
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, one.size());
  std::array<uint8_t, 2048> buf;
  for (;;) {
    auto n = tun.Read(buf);
    ASSERT_TRUE(n);
    if (PayloadOf({buf.data(), *n}) == "single") break;
  }
}


const testing::NetnsCase kAdapterCases[] = {
    {"Create", CaseCreate},
    {"CreateRefusals", CaseCreateRefusals},
    {"CreateRetriesBusyName", CaseCreateRetriesBusyName},
    {"Addresses", CaseAddresses},
    {"Routes", CaseRoutes},
    {"RouteOwnedByAnotherLink", CaseRouteOwnedByAnotherLink},
    {"CloseRemovesLink", CaseCloseRemovesLink},
    {"CloseWakesReader", CaseCloseWakesReader},
    {"Loopback", CaseLoopback},
};

class NativeTUNNetns : public ::testing::TestWithParam<testing::NetnsCase> {};

TEST_P(NativeTUNNetns, Run) {
  if (!testing::IsRoot()) GTEST_SKIP() << "needs root for network namespaces";
  testing::RunInFreshNetns(GetParam().run);
}

INSTANTIATE_TEST_SUITE_P(Adapter, NativeTUNNetns, ::testing::ValuesIn(kAdapterCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NativeTUNErrors, RetryAndExistsClasses) {
  struct Row {
    base::Error err;
    bool retry, exists;
  } rows[] = {
      {base::FromErrno(EBUSY), true, false},
      {base::FromErrno(EEXIST), true, true},
      {base::FromErrno(ENOENT), true, false},
      {base::Wrap(base::FromErrno(EEXIST), "Error creating interface"), true, true},
      {base::FromErrno(EPERM), false, false},
      {base::FromErrno(EINVAL), false, false},
      {base::Error("Cannot create a file when that file ALREADY EXISTS."), true, true},
      {base::Error("error 0x800700B7"), true, true},
      {base::Error("The system cannot find the file specified."), true, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(IsRetryableCreateError(r.err), r.retry) << r.err.What();
    EXPECT_EQ(IsExistsError(r.err), r.exists) << r.err.What();
  }
}

}  // namespace
}  // namespace vendral::tun
