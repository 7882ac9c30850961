#include "p2p-vendral/stun/client.h"

#include <gtest/gtest.h>

#include "base/mutex.h"
#include "p2p-vendral/pkg/eventbus/recorder.h"
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "base/sync.h"
#include "p2p-vendral/pkg/eventbus/event/event.h"
#include "tests/support/netns.h"

namespace vendral::stun {
namespace {

using namespace std::chrono_literals;
using transport::kcp::MuxConn;

// A STUN server on the loopback that answers Binding requests with a set mapped address
// (or the sender's own address when none is set), or stays silent.
class TestServer {
 public:
  explicit TestServer(std::optional<std::string> mapped, bool silent = false) : silent_(silent) {
    if (mapped) mapped_ = *base::SockAddr::Parse(*mapped);
    conn_ = *base::ListenUDP("127.0.0.1:0");
    tasks_.Go([this] {
      uint8_t buf[2048];
      for (;;) {
        base::SockAddr from;
        auto n = conn_->ReadFrom(buf, &from);
        if (!n) return;
        {
          base::MutexLock lk(req_mu_);
          requests_++;
        }
        req_cv_.notify_all();
        auto m = Decode(std::span<const uint8_t>(buf, *n));
        if (!m || silent_) continue;
        base::MutexLock lk(mu_);
        (void)conn_->WriteTo(BindingSuccess(m->txid, mapped_ ? *mapped_ : from), from);
      }
    });
  }
  ~TestServer() {
    (void)conn_->Close();
    tasks_.Wait();
  }
  void SetMapped(const std::string& a) {
    base::MutexLock lk(mu_);
    mapped_ = *base::SockAddr::Parse(a);
  }
  std::string Addr() const { return conn_->LocalAddr(); }
  // Waits until `n` requests arrived (true) or `d` passed.
  bool WaitRequests(int n, base::Duration d) {
    base::MutexLock lk(req_mu_);
    return req_cv_.WaitFor(req_mu_, d, [&] { return requests_.load() >= n; });
  }
  std::atomic<int> requests_{0};

 private:
  base::Mutex mu_, req_mu_;
  base::CondVar req_cv_;
  std::optional<base::SockAddr> mapped_;
  bool silent_;
  std::shared_ptr<base::UDPConn> conn_;
  base::TaskGroup tasks_;
};

using RecordingBus = eventbus::Recorder<event::EvtSTUNAddressChanged>;

std::vector<std::string> Texts(const std::vector<base::SockAddr>& v) {
  std::vector<std::string> out;
  for (const auto& a : v) out.push_back(a.String());
  std::sort(out.begin(), out.end());
  return out;
}

struct Fixture {
  std::shared_ptr<MuxConn> mux = *MuxConn::New("udp", "127.0.0.1:0");
  std::shared_ptr<RecordingBus> bus = std::make_shared<RecordingBus>();
  std::shared_ptr<Client> NewClient(std::vector<std::string> servers) {
    auto c = Client::NewClient(std::move(servers), mux);
    c->SetEventBus(bus->Bus());
    return c;
  }
};

TEST(STUNClient, TwoMatchingAnswersConfirmAnAddressAtOnce) {
  Fixture f;
  TestServer a("203.0.113.9:4500"), b("203.0.113.9:4500"), silent(std::nullopt, true);
  auto c = f.NewClient({silent.Addr(), a.Addr(), b.Addr()});
  c->SetQueryTimeout(120s);  // the query must end on the second vote, long before this
  ASSERT_TRUE(c->QueryPublicAddrs());
  EXPECT_EQ(Texts(c->GetPublicAddrs()), std::vector<std::string>{"203.0.113.9:4500"});
  EXPECT_EQ(Texts(c->GetCandidateAddrs()), std::vector<std::string>{"203.0.113.9:4500"});
  EXPECT_EQ(c->ConfidenceOf("203.0.113.9:4500"), 2);
  auto ev = f.bus->Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Addresses, std::vector<std::string>{"203.0.113.9:4500"});
  // The silent server was asked too, once; the query may end before its task saw the request.
  EXPECT_TRUE(silent.WaitRequests(1, 10s));
  EXPECT_EQ(silent.requests_.load(), 1);
}

TEST(STUNClient, VotesAndChangeEvents) {
  Fixture f;
  TestServer a("203.0.113.9:4500"), b("198.51.100.4:7000");
  auto c = f.NewClient({a.Addr(), b.Addr()});
  c->SetQueryTimeout(300ms);

  // Two servers, two different answers: both are candidates, neither is confirmed.
  ASSERT_TRUE(c->QueryPublicAddrs());
  EXPECT_TRUE(c->GetPublicAddrs().empty());
  EXPECT_EQ(Texts(c->GetCandidateAddrs()), (std::vector<std::string>{"198.51.100.4:7000", "203.0.113.9:4500"}));
  ASSERT_EQ(f.bus->Events().size(), 1u);

  // The same answers again: nothing changed, nothing emitted.
  ASSERT_TRUE(c->QueryPublicAddrs());
  EXPECT_EQ(f.bus->Events().size(), 1u);

  // Both agree now: one address of confidence 2.
  b.SetMapped("203.0.113.9:4500");
  ASSERT_TRUE(c->QueryPublicAddrs());
  EXPECT_EQ(Texts(c->GetPublicAddrs()), std::vector<std::string>{"203.0.113.9:4500"});
  auto ev = f.bus->Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].Addresses, std::vector<std::string>{"203.0.113.9:4500"});

  // Only one answers: the same address with confidence 1 is a change.
  auto one = f.NewClient({a.Addr()});
  one->SetQueryTimeout(300ms);
  ASSERT_TRUE(one->QueryPublicAddrs());
  EXPECT_EQ(one->ConfidenceOf("203.0.113.9:4500"), 1);
  EXPECT_TRUE(one->GetPublicAddrs().empty());
  EXPECT_EQ(Texts(one->GetCandidateAddrs()), std::vector<std::string>{"203.0.113.9:4500"});
}

TEST(STUNClient, QueryWithoutAnswersKeepsTheSnapshot) {
  Fixture f;
  TestServer a("203.0.113.9:4500"), b("203.0.113.9:4500");
  auto c = f.NewClient({a.Addr(), b.Addr()});
  c->SetQueryTimeout(300ms);
  ASSERT_TRUE(c->QueryPublicAddrs());
  ASSERT_EQ(f.bus->Events().size(), 1u);

  TestServer s1(std::nullopt, true), s2(std::nullopt, true);
  auto quiet = f.NewClient({s1.Addr(), s2.Addr(), "no-such-host.invalid:3478"});
  quiet->SetQueryTimeout(300ms);
  // The first client's snapshot is its own; this one learns nothing and emits nothing.
  ASSERT_TRUE(quiet->QueryPublicAddrs());
  EXPECT_TRUE(quiet->GetCandidateAddrs().empty());
  EXPECT_EQ(f.bus->Events().size(), 1u);
  EXPECT_EQ(Texts(c->GetPublicAddrs()), std::vector<std::string>{"203.0.113.9:4500"});
}

TEST(STUNClient, ConfigurationErrors) {
  auto empty = Client::NewClient({}, nullptr);
  EXPECT_EQ(empty->QueryPublicAddrs().error().Message(), "no STUN servers configured");
  auto nomux = Client::NewClient({"127.0.0.1:3478"}, nullptr);
  EXPECT_EQ(nomux->QueryPublicAddrs().error().Message(), "mux connection not set");
}

TEST(STUNClient, StrayDatagramsAreIgnoredAndDecodeWarningsRateLimited) {
  Fixture f;
  base::Mutex mu;
  std::vector<std::string> warnings;
  logger::SetCallbackSink([&](const logger::CallbackRecord& r) {
    base::MutexLock lk(mu);
    warnings.push_back(r.Message);
  });
  auto c = f.NewClient({"127.0.0.1:9"});
  auto sender = *base::ListenUDP("127.0.0.1:0");
  auto to = *base::SockAddr::Parse(f.mux->LocalAddr());
  // Undecodable datagrams with the cookie, a Binding request, and an answer nobody asked for.
  std::vector<uint8_t> garbage(24, 0);
  garbage[4] = 0x21, garbage[5] = 0x12, garbage[6] = 0xA4, garbage[7] = 0x42;
  garbage[3] = 0x40;
  for (int i = 0; i < 5; i++) ASSERT_TRUE(sender->WriteTo(garbage, to));
  TransactionID id{};
  ASSERT_TRUE(sender->WriteTo(BindingRequest(id), to));
  ASSERT_TRUE(sender->WriteTo(BindingSuccess(id, *base::SockAddr::Parse("198.51.100.9:9")), to));
  // A KCP datagram from the same sender passes the receive task after all of them.
  auto listener = f.mux->NewListenerConn();
  std::vector<uint8_t> marker(24, 1);
  ASSERT_TRUE(sender->WriteTo(marker, to));
  uint8_t buf[64];
  EXPECT_TRUE(listener->SetReadDeadline(base::SteadyClock::now() + 10s));
  ASSERT_TRUE(listener->ReadFrom(buf, nullptr));
  logger::ClearCallbackSink();
  base::MutexLock lk(mu);
  size_t decode = std::count_if(warnings.begin(), warnings.end(), [](const std::string& m) {
    return m.starts_with("Failed to decode STUN message from " + std::string("127.0.0.1:"));
  });
  EXPECT_EQ(decode, 1u);
  EXPECT_EQ(warnings.size(), 1u);
  // The unrequested answer was consumed without effect.
  c->SetQueryTimeout(200ms);
  ASSERT_TRUE(c->QueryPublicAddrs());
  EXPECT_TRUE(c->GetCandidateAddrs().empty());
}

TEST(STUNClient, PeriodicQueryRunsUntilTheContextEnds) {
  Fixture f;
  TestServer a(std::nullopt), b(std::nullopt);  // each reports the sender's own address
  auto c = f.NewClient({a.Addr(), b.Addr()});
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread t([&, ctx = ctx] { c->StartPeriodicQuery(ctx, 50ms); });
  // Wait for the third round of requests, then stop.
  EXPECT_TRUE(a.WaitRequests(3, 30s));
  cancel();
  t.join();
  EXPECT_GE(a.requests_.load(), 3);
  EXPECT_EQ(Texts(c->GetPublicAddrs()), std::vector<std::string>{f.mux->LocalAddr()});
}

// A node that stops does not wait out the answer window of a query under way: the query ends
// with its context, whether asked once or by the periodic task.
TEST(STUNClient, AQueryUnderWayEndsWithItsContext) {
  Fixture f;
  TestServer a(std::nullopt, true), b(std::nullopt, true);  // they never answer
  auto c = f.NewClient({a.Addr(), b.Addr()});
  c->SetQueryTimeout(60s);
  const std::function<void(const base::Context&)> ways[] = {
      [&](const base::Context& ctx) {
        auto st = c->QueryPublicAddrs(ctx);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().Message(), "context canceled");
      },
      [&](const base::Context& ctx) { c->StartPeriodicQuery(ctx, 1h); },
  };
  int asked = 0;
  for (const auto& way : ways) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto done = std::async(std::launch::async, [&, ctx = ctx] { way(ctx); });
    asked++;
    ASSERT_TRUE(a.WaitRequests(asked, 30s));
    cancel();
    EXPECT_EQ(done.wait_for(20s), std::future_status::ready);
  }
}

// coturn, the STUN server of Debian, on the loopback: both report the socket's own address.
// Its port is one the kernel just handed out and took back, which another test may take before
// coturn binds it; a server that does not answer is therefore replaced on a fresh port.
class Coturn {
 public:
  Coturn() {
    for (int attempt = 0; attempt < 3 && addr_.empty(); ++attempt) {
      Stop();
      auto hold = *base::ListenUDP("127.0.0.1:0");
      const std::string port = std::to_string(hold->LocalPort());
      (void)hold->Close();
      pidfile_ = "/tmp/vendral-stun-test-" + port + ".pid";
      auto s = testsupport::Process::Start({"turnserver", "-n", "--stun-only", "--no-cli", "--no-tls", "--no-dtls",
                                            "--listening-ip=127.0.0.1", "--listening-port=" + port,
                                            "--pidfile=" + pidfile_, "--log-file=stdout", "--simple-log"});
      if (!s) continue;
      server_ = std::move(*s);
      if (Answers("127.0.0.1:" + port)) addr_ = "127.0.0.1:" + port;
    }
  }
  ~Coturn() { Stop(); }
  // Empty when no server came up.
  const std::string& Addr() const { return addr_; }

 private:
  void Stop() {
    server_.reset();
    if (!pidfile_.empty()) std::remove(pidfile_.c_str());
  }
  // Waits until the server answers a Binding request.
  static bool Answers(const std::string& addr) {
    auto probe = *base::ListenUDP("127.0.0.1:0");
    auto to = *base::SockAddr::Parse(addr);
    TransactionID id{};
    for (int i = 0; i < 50; i++) {
      (void)probe->WriteTo(BindingRequest(id), to);
      EXPECT_TRUE(probe->SetReadDeadline(base::SteadyClock::now() + 100ms));
      uint8_t buf[512];
      if (probe->ReadFrom(buf, nullptr)) return true;
    }
    return false;
  }

  std::unique_ptr<testsupport::Process> server_;
  std::string addr_, pidfile_;
};

TEST(STUNClient, LearnsItsAddressFromCoturn) {
  if (access("/usr/bin/turnserver", X_OK) != 0) GTEST_SKIP() << "coturn is not installed";
  Coturn s1, s2;
  ASSERT_FALSE(s1.Addr().empty()) << "coturn does not answer, on three ports in turn";
  ASSERT_FALSE(s2.Addr().empty()) << "coturn does not answer, on three ports in turn";
  Fixture f;
  auto c = f.NewClient({s1.Addr(), s2.Addr()});
  c->SetQueryTimeout(30s);
  ASSERT_TRUE(c->QueryPublicAddrs());
  EXPECT_EQ(Texts(c->GetPublicAddrs()), std::vector<std::string>{f.mux->LocalAddr()});
  ASSERT_EQ(f.bus->Events().size(), 1u);
}

}  // namespace
}  // namespace vendral::stun
