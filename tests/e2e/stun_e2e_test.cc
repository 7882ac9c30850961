// The STUN client behind a masquerading router, against coturn in a "public" namespace.
//
//   <p>priv eth0 10.77.0.2 ---- lan0 10.77.0.1  <p>rtr  wan0 203.0.113.1 ---- eth0 203.0.113.10, .11  <p>pub
#include <gtest/gtest.h>

#include "p2p-vendral/pkg/eventbus/recorder.h"
#include <unistd.h>

#include <mutex>

#include "p2p-vendral/pkg/eventbus/event/event.h"
#include "p2p-vendral/stun/client.h"
#include "tests/support/netns.h"

namespace vendral::stun {
namespace {

using namespace std::chrono_literals;
using testsupport::NetNs;
using testsupport::Process;

using RecordingBus = eventbus::Recorder<event::EvtSTUNAddressChanged>;

// Sends a binding request from inside `ns` up to 100 times, waiting 100 ms for a reply each time,
// so it gives up after about ten seconds. Any datagram that arrives counts as the answer; its
// content is not parsed.
bool AnswersBinding(const std::string& ns, const std::string& server) {
  bool ok = false;
  testsupport::InNetns(ns, [&] {
    auto probe = *base::ListenUDP("0.0.0.0:0");
    auto to = *base::SockAddr::Parse(server);
    // One id serves every resend, which is enough because no reply is matched against it.
    TransactionID id{};
    for (int i = 0; i < 100 && !ok; i++) {
      (void)probe->WriteTo(BindingRequest(id), to);
      // The deadline is a point in time, not a duration, so each attempt has to set a new one.
      EXPECT_TRUE(probe->SetReadDeadline(base::SteadyClock::now() + 100ms));
      uint8_t buf[512];
      ok = probe->ReadFrom(buf, nullptr).has_value();
    }
  });
  return ok;
}

TEST(STUNNetns, LearnsTheRoutersPublicAddressAndItsChange) {
  if (!testsupport::CanUseNamespaces() || access("/usr/bin/turnserver", X_OK) != 0)
    GTEST_SKIP() << "needs root, network namespaces and coturn";
  // The process id keeps the namespaces and /tmp files of parallel runs apart: pid 1234567 gives
  // the prefix k5s34567.
  const std::string p = "k5s" + std::to_string(getpid() % 100000);
  auto priv = NetNs::Create(p + "priv");
  ASSERT_TRUE(priv);
  auto rtr = NetNs::Create(p + "rtr");
  ASSERT_TRUE(rtr);
  auto pub = NetNs::Create(p + "pub");
  ASSERT_TRUE(pub);
  const std::string P = (*priv)->name(), R = (*rtr)->name(), U = (*pub)->name();
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "link", "add", "eth0", "netns", P, "type", "veth", "peer", "name", "lan0", "netns", R},
      {"ip", "link", "add", "eth0", "netns", U, "type", "veth", "peer", "name", "wan0", "netns", R},
      {"ip", "-n", P, "addr", "add", "10.77.0.2/24", "dev", "eth0"},
      {"ip", "-n", P, "link", "set", "eth0", "up"},
      {"ip", "-n", P, "route", "add", "default", "via", "10.77.0.1"},
      {"ip", "-n", R, "addr", "add", "10.77.0.1/24", "dev", "lan0"},
      {"ip", "-n", R, "addr", "add", "203.0.113.1/24", "dev", "wan0"},
      {"ip", "-n", R, "link", "set", "lan0", "up"},
      {"ip", "-n", R, "link", "set", "wan0", "up"},
      {"ip", "netns", "exec", R, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1"},
      {"ip", "-n", U, "addr", "add", "203.0.113.10/24", "dev", "eth0"},
      {"ip", "-n", U, "addr", "add", "203.0.113.11/24", "dev", "eth0"},
      {"ip", "-n", U, "link", "set", "eth0", "up"},
  };
  for (const auto& s : steps) {
    auto st = testsupport::Exec(s);
    ASSERT_TRUE(st) << st.error().Message();
  }
  // The rule names the interface and no address, so masquerade follows whatever address wan0 has
  // and the later change needs no new rule.
  const std::string rules = "table ip stunnat {\n  chain post {\n    type nat hook postrouting priority 100;\n"
                            "    oifname \"wan0\" masquerade\n  }\n}\n";
  const std::string file = "/tmp/" + p + "-nat.nft";
  {
    FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fwrite(rules.data(), 1, rules.size(), f);
    std::fclose(f);
  }
  // The file is removed before the result is asserted, so a rejected rule set leaves nothing
  // behind in /tmp.
  auto nat = testsupport::Exec({"ip", "netns", "exec", R, "nft", "-f", file});
  std::remove(file.c_str());
  ASSERT_TRUE(nat) << nat.error().Message();

  std::vector<std::unique_ptr<Process>> servers;
  for (const char* ip : {"203.0.113.10", "203.0.113.11"}) {
    auto s = Process::Start({"ip", "netns", "exec", U, "turnserver", "-n", "--stun-only", "--no-cli", "--no-tls",
                             "--no-dtls", std::string("--listening-ip=") + ip, "--listening-port=3478",
                             "--pidfile=/tmp/" + p + "-" + ip + ".pid", "--log-file=stdout", "--simple-log"});
    ASSERT_TRUE(s) << s.error().Message();
    servers.push_back(std::move(*s));
    // A started process may not be listening yet, so the test waits for a real reply. The probe
    // runs beside the server, which keeps the NAT out of this check.
    ASSERT_TRUE(AnswersBinding(U, std::string(ip) + ":3478")) << "coturn on " << ip << " does not answer";
  }

  std::shared_ptr<transport::kcp::MuxConn> mux;
  // A socket stays in the namespace it was created in, so only its creation has to run there. An
  // ASSERT inside the lambda leaves just the lambda, hence the second check of `mux` after it.
  testsupport::InNetns(P, [&] {
    auto m = transport::kcp::MuxConn::New("udp", "10.77.0.2:0");
    ASSERT_TRUE(m);
    mux = *m;
  });
  ASSERT_NE(mux, nullptr);
  const uint16_t port = mux->LocalPort();
  auto bus = std::make_shared<RecordingBus>();
  auto client = Client::NewClient({"203.0.113.10:3478", "203.0.113.11:3478"}, mux);
  // Attached before the first query, so that the event of that query is recorded too.
  client->SetEventBus(bus->Bus());
  client->SetQueryTimeout(30s);

  ASSERT_TRUE(client->QueryPublicAddrs());
  auto addrs = client->GetPublicAddrs();
  // Both servers would see the same translated address and port, so one entry is expected rather
  // than one for each server.
  ASSERT_EQ(addrs.size(), 1u);
  EXPECT_EQ(addrs[0].IP(), "203.0.113.1");
  EXPECT_EQ(addrs[0].Port(), port);  // masquerade keeps a free source port
  auto ev = bus->Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Addresses, std::vector<std::string>{addrs[0].String()});

  // The router's public address changes; removing the old one ends its NAT mappings.
  ASSERT_TRUE(testsupport::Exec({"ip", "-n", R, "addr", "del", "203.0.113.1/24", "dev", "wan0"}));
  // The new address stays in the servers' /24, so they can still answer it directly without a
  // route.
  ASSERT_TRUE(testsupport::Exec({"ip", "-n", R, "addr", "add", "203.0.113.2/24", "dev", "wan0"}));
  ASSERT_TRUE(client->QueryPublicAddrs());
  addrs = client->GetPublicAddrs();
  ASSERT_EQ(addrs.size(), 1u);
  EXPECT_EQ(addrs[0].IP(), "203.0.113.2");
  ev = bus->Events();
  // The recorder still holds the first event, so the change is the second entry.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].Addresses, std::vector<std::string>{addrs[0].String()});

  (void)mux->Close();
  // The names below repeat the --pidfile arguments above, so both places must change together.
  servers.clear();
  for (const char* ip : {"203.0.113.10", "203.0.113.11"}) std::remove(("/tmp/" + p + "-" + ip + ".pid").c_str());
}

}  // namespace
}  // namespace vendral::stun
