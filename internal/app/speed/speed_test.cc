#include "internal/app/speed/speed.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "tests/support/eventually.h"
#include "tests/support/netns.h"

namespace pellora::speed {
namespace {

namespace ts = ::vendral::testsupport;
using std::chrono::seconds;

using Reading = std::vector<StatsItem>;

// Readings handed out in order, counted; a reading with the name "fail" is a read failure.
struct Script {
  std::vector<Reading> readings;
  std::atomic<size_t> reads{0};
  base::Result<Reading> Next() {
    size_t i = reads.fetch_add(1);
    const Reading& r = readings.at(std::min(i, readings.size() - 1));
    if (!r.empty() && r[0].Name == "fail") return base::Fail("netlink read failed");
    return r;
  }
};

// Runs GetSpeed on its own thread and steps the fake clock over its one-second wait.
base::Result<SpeedData> Measure(speedService& s, base::FakeClock& clock) {
  auto f = std::async(std::launch::async, [&] { return s.GetSpeed(); });
  while (f.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    if (clock.WaitForSleepers(1, std::chrono::milliseconds(20))) clock.Advance(seconds(1));
  }
  return f.get();
}

TEST(Speed, DifferenceOfTheAdapterBetweenTwoReadings) {
  struct Case {
    const char* name;
    Reading first, second;
    uint64_t sent, recv;
  };
  const std::vector<Case> cases = {
      {"counted", {{"lo", 5, 5}, {"tun0", 100, 200}}, {{"tun0", 1100, 2700}, {"lo", 9, 9}}, 2500, 1000},
      {"absent from both", {{"eth0", 1, 1}}, {{"eth0", 9, 9}}, 0, 0},
      {"absent from the first", {{"eth0", 1, 1}}, {{"tun0", 5000, 5000}}, 0, 0},
      {"absent from the second", {{"tun0", 5000, 5000}}, {{"eth0", 9, 9}}, 0, 0},
      {"received counter reset", {{"tun0", 5000, 100}}, {{"tun0", 40, 600}}, 500, 0},
      {"a longer name is another adapter", {{"tun01", 1, 1}}, {{"tun01", 9, 9}}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = Difference(c.first, c.second, "tun0");
    EXPECT_EQ(d.sent, c.sent);
    EXPECT_EQ(d.recv, c.recv);
  }
  EXPECT_EQ(ToJSON(SpeedData{3, 4}).dump(), R"({"sent":3,"recv":4})");
}

TEST(Speed, OneMeasurementServesEveryCallerForASecond) {
  base::FakeClock clock;
  Script script{{{{"tun0", 0, 0}}, {{"tun0", 10, 20}}, {{"tun0", 10, 20}}, {{"tun0", 40, 80}}}};
  std::string adapter = "tun0";
  speedService s({.adapter_name = [&] { return adapter; }, .read = [&] { return script.Next(); }}, clock);

  // Two callers at once: one measures, the other finds its result.
  auto other = std::async(std::launch::async, [&] { return s.GetSpeed(); });
  auto d = Measure(s, clock);
  auto d2 = other.get();
  ASSERT_TRUE(d && d2);
  EXPECT_EQ(d->sent, 20u);
  EXPECT_EQ(d->recv, 10u);
  EXPECT_EQ(d2->sent, 20u);
  EXPECT_EQ(script.reads, 2u);

  // Within the second: the cache, no read.
  clock.Advance(std::chrono::milliseconds(999));
  EXPECT_EQ(s.GetSpeed()->sent, 20u);
  EXPECT_EQ(script.reads, 2u);

  // After it: a new measurement.
  clock.Advance(std::chrono::milliseconds(1));
  d = Measure(s, clock);
  EXPECT_EQ(d->sent, 60u);
  EXPECT_EQ(script.reads, 4u);

  // Without an adapter: 0 and 0, nothing read, nothing cached.
  clock.Advance(seconds(2));
  adapter.clear();
  d = s.GetSpeed();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->sent, 0u);
  EXPECT_EQ(script.reads, 4u);
}

TEST(Speed, AFailedReadIsTheReplyAndIsNotCached) {
  base::FakeClock clock;
  Script script{{{{"tun0", 0, 0}}, {{"tun0", 7, 9}}, {{"fail", 0, 0}}, {{"tun0", 0, 0}}, {{"fail", 0, 0}}}};
  speedService s({.adapter_name = [] { return std::string("tun0"); }, .read = [&] { return script.Next(); }}, clock);
  ASSERT_EQ(Measure(s, clock)->sent, 9u);
  clock.Advance(seconds(1));
  for (int i = 0; i < 2; ++i) {  // the first reading fails, then the second
    auto d = Measure(s, clock);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Message(), "netlink read failed");
  }
  EXPECT_EQ(script.reads, 5u);
}

// The kernel's own counters of a veth end in a namespace, while known UDP traffic crosses it:
// each frame is 14 + 20 + 8 bytes of headers and the payload.
TEST(Speed, RealAdapterCountersInANamespace) {
  if (!ts::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
  ts::NetNs a("upspa"), b("upspb");
  ASSERT_TRUE(a.ok() && b.ok());
  for (auto* ns : {&a, &b})
    ASSERT_TRUE(ts::ExecIn(ns->name(), {"sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1"}));
  ASSERT_TRUE(ts::Link(a, "eth0", "10.77.0.1/24", b, "eth0", "10.77.0.2/24"));

  auto udp = [](const ts::NetNs& ns, const char* addr) {
    int fd = -1;
    ns.Do([&] {
      fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(7000);
      ::inet_pton(AF_INET, addr, &sa.sin_addr);
      ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    });
    return fd;
  };
  int fa = udp(a, "10.77.0.1"), fb = udp(b, "10.77.0.2");
  ASSERT_GE(fa, 0);
  ASSERT_GE(fb, 0);
  auto send = [](int fd, const char* to, size_t n, size_t len) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(7000);
    ::inet_pton(AF_INET, to, &sa.sin_addr);
    std::string payload(len, 'x');
    for (size_t i = 0; i < n; ++i)
      ASSERT_EQ(::sendto(fd, payload.data(), len, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa), ssize_t(len));
  };
  auto drain = [](int fd, size_t n) {
    char buf[2048];
    for (size_t i = 0; i < n; ++i) ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
  };
  // Resolve the neighbours first, so no ARP frame falls into the measurement.
  send(fa, "10.77.0.2", 1, 1);
  drain(fb, 1);
  send(fb, "10.77.0.1", 1, 1);
  drain(fa, 1);

  base::FakeClock clock;
  speedService s({.adapter_name = [] { return std::string("eth0"); },
                  .read = [&] {
                    base::Result<std::vector<StatsItem>> r = base::Fail("not read");
                    a.Do([&] { r = Get(); });
                    return r;
                  }},
                 clock);
  // 1 s of 1000 datagrams of 1000 bytes out, 300 of 500 bytes in.
  auto f = std::async(std::launch::async, [&] { return s.GetSpeed(); });
  ASSERT_TRUE(clock.WaitForSleepers(1, seconds(10)));
  // In batches each read off at once, so no queue on the way overflows and drops.
  for (int i = 0; i < 20; ++i) {
    send(fa, "10.77.0.2", 50, 1000);
    drain(fb, 50);
  }
  for (int i = 0; i < 6; ++i) {
    send(fb, "10.77.0.1", 50, 500);
    drain(fa, 50);
  }
  clock.Advance(seconds(1));
  auto d = f.get();
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->sent, 1000u * (42 + 1000));
  EXPECT_EQ(d->recv, 300u * (42 + 500));

  // Idle: nothing crosses.
  clock.Advance(seconds(1));
  auto idle = std::async(std::launch::async, [&] { return s.GetSpeed(); });
  ASSERT_TRUE(clock.WaitForSleepers(1, seconds(10)));
  clock.Advance(seconds(1));
  d = idle.get();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->sent, 0u);
  EXPECT_EQ(d->recv, 0u);
  ::close(fa);
  ::close(fb);
}

}  // namespace
}  // namespace pellora::speed
