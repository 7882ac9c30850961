/*
 * Tests the parsers on fixed text, and the whole client against a FakeGateway over real sockets.
 * The second kind needs root: Net builds two joined network namespaces once per process and moves
 * the process into the LAN one, and tests that use it start with REQUIRE_NET and are skipped
 * without it. Each gateway binds the same address and ports, so only one may live at a time. What
 * the client decides is read from three places: its results, the log lines caught by LogSink, and
 * the calls the gateway recorded.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <regex>
#include <thread>

#include "base/mutex.h"
#include "base/net.h"
#include "base/text.h"
#include "p2p-vendral/nat/upnp/client.h"
#include "p2p-vendral/nat/upnp/test_gateway.h"
#include "tests/support/netns.h"

namespace vendral::upnp {
namespace {

using testing::FakeGateway;
using testing::FakeService;

using namespace std::chrono_literals;

// ---------------------------------------------------------------- parsing

TEST(SSDP, ParseAnswerTable) {
  // The 404 row passes because the status line is not looked at, and it also shows that blanks
  // around values are trimmed. With two LOCATION lines the later one stands.
  struct Case {
    const char* text;
    const char* location;  // nullptr: fails with "invalid SSDP response"
    const char* st;
    const char* server;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nLOCATION: http://10.0.0.1:5000/d.xml\r\nUSN: uuid:1\r\nST: urn:x\r\nSERVER: gw/1\r\n\r\n",
       "http://10.0.0.1:5000/d.xml", "urn:x", "gw/1"},
      {"HTTP/1.1 404 Nope\r\nLocation:   http://a/ \r\nUSN: u\r\nst: s\r\nServer: s\r\n", "http://a/", "s", "s"},
      {"LOCATION: http://a/1\r\nLOCATION: http://a/2\r\nUSN: u\r\n", "http://a/2", "", ""},
      {"USN: uuid:1\r\nST: urn:x\r\n", nullptr, nullptr, nullptr},                    // no location
      {"LOCATION: http://a/\r\nusn: uuid:1\r\n", nullptr, nullptr, nullptr},          // USN must be upper case
      {"location: http://a/\r\nUSN: uuid:1\r\n", nullptr, nullptr, nullptr},          // so must LOCATION
  };
  for (const auto& c : cases) {
    auto r = ParseDiscoResponse(c.text);
    if (!c.location) {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().Message(), "invalid SSDP response");
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(r->Location, c.location);
    EXPECT_EQ(r->ST, c.st);
    EXPECT_EQ(r->Server, c.server);
  }
  EXPECT_EQ(BuildSearchRequest("urn:st"),
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: urn:st\r\n\r\n");
}

// A gateway that matches at least one answer keeps only the matches; one that matches none, or an
// empty one, gives back all three, even the entry whose location is no URL.
TEST(SSDP, GatewayFilter) {
  std::vector<DiscoResponse> list = {{"http://192.168.1.1:5000/d.xml", "", "a", "st", ""},
                                     {"http://192.168.1.7/d.xml", "", "b", "st", ""},
                                     {"::bad", "", "c", "st", ""}};
  auto kept = FilterResponsesByGateway(list, *base::IP::Parse("192.168.1.1"));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].USN, "a");
  EXPECT_EQ(FilterResponsesByGateway(list, *base::IP::Parse("192.168.1.99")).size(), 3u);
  EXPECT_EQ(FilterResponsesByGateway(list, base::IP()).size(), 3u);
}

// Three services of the wanted type sit two levels below the root device. The refused one is
// dropped without failing the rest, and the two kept ones come out in document order.
TEST(Description, ServicesAreFoundInTheWholeTreeAndOnlyOnTheAnsweringHost) {
  const char* xml = R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
 <device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
  <deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
   <deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
    <serviceList>
     <service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType><controlURL>/ctl/IPConn</controlURL></service>
     <service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType><controlURL>ctl2</controlURL></service>
     <service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType><controlURL>http://10.9.9.9/evil</controlURL></service>
    </serviceList></device></deviceList></device></deviceList></device></root>)";
  auto loc = ParseURL("http://192.168.1.1:5000/rootDesc.xml");
  ASSERT_TRUE(loc);
  auto s = ParseServices(xml, *loc, "urn:schemas-upnp-org:service:WANIPConnection:1", "192.168.1.1");
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_EQ(s->size(), 2u);  // the third points at another host and is refused
  EXPECT_EQ((*s)[0].ControlURL.String(), "http://192.168.1.1:5000/ctl/IPConn");
  // A path without a leading slash is taken from the directory of the location, here the root, so
  // ctl2 becomes /ctl2.
  EXPECT_EQ((*s)[1].ControlURL.String(), "http://192.168.1.1:5000/ctl2");
  EXPECT_FALSE(ParseServices(xml, *loc, "urn:schemas-upnp-org:service:WANIPConnection:2", "192.168.1.1"));
  EXPECT_FALSE(ParseServices("<not xml", *loc, "x", "192.168.1.1"));

  // A description may move its base; the base must still be the answering host.
  std::string moved = std::regex_replace(std::string(xml), std::regex("<device>"), "<URLBase>http://127.0.0.1:18080/</URLBase><device>", std::regex_constants::format_first_only);
  // The new base goes in front of the first device only, which makes it a child of root. The two
  // relative control URLs now resolve to the loopback host and the third still names another
  // machine, so nothing usable is left and the call fails.
  EXPECT_FALSE(ParseServices(moved, *loc, "urn:schemas-upnp-org:service:WANIPConnection:1", "192.168.1.1"));
  // Loopback is refused even when the answer itself came from loopback, and a host name is refused
  // because only literal addresses are compared.
  struct Case {
    const char* url;
    const char* from;
    bool ok;
  } urls[] = {{"http://192.168.1.1:5000/x", "192.168.1.1", true},
              {"http://192.168.1.2:5000/x", "192.168.1.1", false},
              {"http://127.0.0.1:18080/api/v1", "127.0.0.1", false},
              {"http://[::1]:80/", "::1", false},
              {"http://gateway.lan/", "192.168.1.1", false}};
  for (const auto& c : urls) EXPECT_EQ(CheckDeviceURL(*ParseURL(c.url), c.from).has_value(), c.ok) << c.url;
}

// ---------------------------------------------------------------- namespaces

// A LAN namespace (this test process moves into it) and a gateway namespace joined by a veth
// pair: 198.51.100.1 on the LAN side, 198.51.100.2 on the gateway side. Removed at the end.
class Net {
 public:
  static Net& Get() {
    static Net n;
    return n;
  }
  bool ok() const { return ok_; }
  // Dereferences gw_, which stays empty when namespaces cannot be used, so ok() has to be asked
  // first.
  const testsupport::NetNs& Gateway() const { return *gw_; }

 private:
  Net() {
    if (!testsupport::CanUseNamespaces()) return;
    lan_.emplace("vtu-lan");
    gw_.emplace("vtu-gw");
    // The chain stops at the first step that fails. Enter comes last, so the process moves only
    // into a LAN that is already linked and routed, and a setup that fails earlier leaves it where
    // it was.
    ok_ = lan_->ok() && gw_->ok() &&
          testsupport::Link(*lan_, "eth0", "198.51.100.1/24", *gw_, "lan0", "198.51.100.2/24") &&
          lan_->Ip({"route", "add", "default", "via", "198.51.100.2"}) && lan_->Enter();
  }
  std::optional<testsupport::NetNs> lan_, gw_;
  bool ok_ = false;
};

// A macro, because GTEST_SKIP returns from the function it stands in; inside a helper it would end
// the helper and let the test run on.
#define REQUIRE_NET()                                                   \
  if (!Net::Get().ok()) GTEST_SKIP() << "needs root and network namespaces"

// ---------------------------------------------------------------- a fixture gateway

struct LogSink {
  base::Mutex mu;
  std::vector<std::string> lines;
  LogFunc Func() {
    // The function keeps a pointer to this sink, so the sink has to outlive the client; tests
    // declare it before the client, which is then destroyed first.
    return [this](const std::string& s) {
      base::MutexLock lk(mu);
      lines.push_back(s);
    };
  }
  bool Has(const std::string& s) {
    base::MutexLock lk(mu);
    return std::find(lines.begin(), lines.end(), s) != lines.end();
  }
  std::string All() {
    base::MutexLock lk(mu);
    std::string out;
    for (auto& l : lines) out += l + "\n";
    return out;
  }
};

config::UPnPConfig Enabled(bool legacy = false) {
  config::UPnPConfig c;
  c.Enabled = true;
  c.EnableLegacy = legacy;
  return c;
}

// Devices nested far deeper than any gateway nests them (a description from any host on the LAN)
// make the document one without the service, and are walked without recursion.
TEST(Description, DeepDeviceTreesHaveNoService) {
  auto loc = ParseURL("http://192.168.1.1:5000/rootDesc.xml");
  ASSERT_TRUE(loc);
  const std::string type = "urn:schemas-upnp-org:service:WANIPConnection:1";
  const std::string service = "<serviceList><service><serviceType>" + type +
                              "</serviceType><controlURL>/ctl</controlURL></service></serviceList>";
  // The service sits in the outermost device only, and devices counts that one too: nested(16)
  // adds 15 more below it.
  auto nested = [&](size_t devices) {
    std::string xml = "<root><device>" + service;
    for (size_t i = 1; i < devices; ++i) xml += "<deviceList><device>";
    for (size_t i = 1; i < devices; ++i) xml += "</device></deviceList>";
    return xml + "</device></root>";
  };
  auto ok = ParseServices(nested(16), *loc, type, "192.168.1.1");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->size(), 1u);
  for (size_t devices : {size_t{17}, size_t{24000}}) {
    // The walk has already found the service at depth 1 when it meets the seventeenth device, and
    // must still report none.
    auto deep = ParseServices(nested(devices), *loc, type, "192.168.1.1");
    ASSERT_FALSE(deep) << devices;
    EXPECT_EQ(deep.error().Message(), "no services of type " + type + " found");
  }
}

TEST(Choice, ScoresTable) {
  REQUIRE_NET();
  // The score shows only in the log, so each row checks the full line. Going by the rows, a
  // WANIPConnection1 service with the same address scores 1050 with a numeric uptime and 900
  // without, so 150 points hang on a status query that can be read.
  struct Case {
    const char* name;
    std::vector<FakeService> services;
    bool legacy;
    const char* selected;
  } cases[] = {
      {"connected v1 with a public address beats unconnected v2",
       {{&kWANIPConnection2, "Disconnected"}, {&kWANIPConnection1, "Connected", "203.0.113.5"}}, false,
       "Selected WANIPConnection1 service (legacy=false, score=1050)"},
      {"connected v2 behind a second NAT", {{&kWANIPConnection2, "Connected", "10.1.2.3"}}, false,
       "Selected WANIPConnection2 service (legacy=false, score=1100)"},
      {"connected legacy PPP beats unconnected legacy IP",
       {{&kLegacyWANIPConnection1, "Disconnected"}, {&kLegacyWANPPPConnection1, "Connected", "203.0.113.9"}}, true,
       "Selected LegacyWANPPPConnection1 service (legacy=true, score=750)"},
      {"lower-case connected earns nothing; CGNAT space counts as public",
       {{&kWANIPConnection1, "connected"}, {&kWANIPConnection1, "Connected", "100.64.1.1"}}, false,
       "Selected WANIPConnection1 service (legacy=false, score=1050)"},
      {"a status without a numeric uptime is a failed query",
       {{&kWANIPConnection1, "Connected", "203.0.113.5", "soon"}}, false,
       "Selected WANIPConnection1 service (legacy=false, score=900)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The gateway and client live for one row, as the next gateway needs the same address and
    // ports free.
    FakeGateway gw(Net::Get().Gateway(), c.services);
    ASSERT_TRUE(gw.ok());
    LogSink log;
    auto client = Client::NewClient(Enabled(c.legacy), log.Func());
    auto found = client->DiscoverUPnPDevices(base::Background(), base::IP());
    ASSERT_FALSE(found.empty()) << log.All();
    auto svc = client->SelectUPnPService(base::Background(), found);
    ASSERT_TRUE(svc) << svc.error().Message() << "\n" << log.All();
    EXPECT_TRUE(log.Has(c.selected)) << log.All();
  }
}

// The gateway offers only a legacy service, so finding it depends on the two switches alone. Of
// the values tried, only "1" switches it off; an empty value, "TRUE" and "yes" do not.
TEST(Choice, LegacyOnlyWhenWantedAndNotSwitchedOff) {
  REQUIRE_NET();
  FakeGateway gw(Net::Get().Gateway(), std::vector<FakeService>{FakeService(&kLegacyWANIPConnection1)});
  ASSERT_TRUE(gw.ok());
  for (auto [legacy, env, want] : {std::tuple{false, "", false}, {true, "", true}, {true, "1", false},
                                   {true, "TRUE", true}, {true, "yes", true}}) {
    setenv("TS_DISABLE_LEGACY_UPNP", env, 1);
    LogSink log;
    auto client = Client::NewClient(Enabled(legacy), log.Func());
    auto svc = client->SelectUPnPService(base::Background(), client->DiscoverUPnPDevices(base::Background(), base::IP()));
    EXPECT_EQ(svc.has_value(), want) << env << "\n" << log.All();
    if (!want) {
      EXPECT_EQ(svc.error().Message(), "no UPnP port mapping services found");
    }
  }
  // The environment belongs to the process and would carry over to later tests.
  unsetenv("TS_DISABLE_LEGACY_UPNP");
}

TEST(Mapping, RetriesConflictsAndPermanentLeases) {
  REQUIRE_NET();
  auto lan = *base::IP::Parse("198.51.100.1");
  // The rows follow how the client answers each code: 718 moves on to the next port with the same
  // lease, 725 repeats the port with lease 0, and 402 also gets one try with lease 0 before the
  // second 402 ends it.
  struct Case {
    const char* name;
    std::deque<std::string> faults;
    uint16_t want_port;          // 0: fails
    const char* want_error;      // for failures
    std::vector<std::string> calls;
  } cases[] = {
      {"conflict moves to the next port", {"718 ConflictInMappingEntry"}, 52102, nullptr,
       {"WANIPConnection1 add UDP 52101 lease=7200", "WANIPConnection1 add UDP 52102 lease=7200"}},
      {"only permanent leases", {"725 OnlyPermanentLeasesSupported"}, 52101, nullptr,
       {"WANIPConnection1 add UDP 52101 lease=7200", "WANIPConnection1 add UDP 52101 lease=0"}},
      {"invalid args twice", {"402 Invalid Args", "402 Invalid Args"}, 0,
       "UPnP error on port 52101: SOAP fault. Code: s:Client | Explanation: UPnPError | Detail: "
       "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>402</errorCode><errorDescription>Invalid "
       "Args</errorDescription></UPnPError>",
       {"WANIPConnection1 add UDP 52101 lease=7200", "WANIPConnection1 add UDP 52101 lease=0"}},
      {"ten conflicts", std::deque<std::string>(10, "718 ConflictInMappingEntry"), 0,
       "failed to find available UPnP port after 10 attempts (started at 52101)", {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService svc(&kWANIPConnection1);
    // The faults are used up one per add call, so once a row's last fault is spent the next add
    // succeeds.
    svc.add_faults = c.faults;
    FakeGateway gw(Net::Get().Gateway(), {svc});
    ASSERT_TRUE(gw.ok());
    LogSink log;
    auto client = Client::NewClient(Enabled(), log.Func());
    auto m = client->CreateMapping(base::Background(), base::IP(), lan, 52101, 0, "");
    if (c.want_port == 0) {
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error().Message(), c.want_error);
      EXPECT_TRUE(log.Has(std::string("UPnP mapping failed for UDP:52101: ") + c.want_error)) << log.All();
    } else {
      ASSERT_TRUE(m.has_value()) << m.error().Message() << log.All();
      EXPECT_EQ((*m)->External().String(), fmt::format("203.0.113.5:{}", c.want_port));
      // The key is the port asked for, even where the external one became 52102.
      EXPECT_EQ(client->GetMapping("udp", 52101), *m);
      // Unlike CreateMapping, which made a UDP mapping from an empty protocol, the lookup gives it
      // no default.
      EXPECT_EQ(client->GetMapping("", 52101), nullptr);
    }
    auto calls = gw.Calls();
    if (!c.calls.empty()) {
      EXPECT_EQ(calls, c.calls);
    } else {
      ASSERT_EQ(calls.size(), 10u);
      // Ten tries starting at 52101 end at 52101 + 9 = 52110.
      EXPECT_EQ(calls.back(), "WANIPConnection1 add UDP 52110 lease=7200");
    }
    if (c.want_port == 52102) {
      EXPECT_TRUE(log.Has("UPnP port conflict avoided: requested=52101, assigned=52102 (tried 2 ports)")) << log.All();
      EXPECT_TRUE(log.Has("UPnP port mapping created [UDP]: external=203.0.113.5:52102 internal=198.51.100.1:52101 "
                          "lease=2h0m0s (external port differs from internal)"))
          << log.All();
    }
  }
}

TEST(Mapping, DuplicateKeysDisabledClientAndBadExternalAddress) {
  REQUIRE_NET();
  auto lan = *base::IP::Parse("198.51.100.1");
  std::optional<FakeGateway> gw;
  gw.emplace(Net::Get().Gateway(), std::vector<FakeService>{FakeService(&kWANIPConnection1)});
  ASSERT_TRUE(gw->ok());
  LogSink log;
  auto client = Client::NewClient(Enabled(), log.Func());
  ASSERT_TRUE(client->CreateMapping(base::Background(), base::IP(), lan, 51000, 0, "tcp"));
  // The protocol is compared without regard to case, so this is the same key.
  auto dup = client->CreateMapping(base::Background(), base::IP(), lan, 51000, 0, "TCP");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), "mapping already exists for TCP:51000");
  // Drops the mapping, so the next failure on port 51000 cannot be the duplicate error again.
  client->Invalidate();
  EXPECT_EQ(client->GetMapping("tcp", 51000), nullptr);

  // The client already exists, so this also shows that the switch is read at the call and not just
  // at construction.
  setenv("TS_DISABLE_UPNP", "1", 1);
  auto off = client->CreateMapping(base::Background(), base::IP(), lan, 51000, 0, "tcp");
  // Unset before the asserts: a failed ASSERT leaves the test at once and would leave the variable
  // set for others.
  unsetenv("TS_DISABLE_UPNP");
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().Message(), "UPnP not available");

  // An external address that is not an address: the mapping just made is taken down again.
  gw.reset();
  gw.emplace(Net::Get().Gateway(), std::vector<FakeService>{FakeService(&kWANIPConnection1, "Disconnected", "not-an-ip")});
  auto bad = client->CreateMapping(base::Background(), base::IP(), lan, 52000, 0, "udp");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("invalid external IP \"not-an-ip\": ", 0), 0u) << bad.error().Message();
  EXPECT_EQ(gw->Calls(), (std::vector<std::string>{"WANIPConnection1 add UDP 52000 lease=7200",
                                                  "WANIPConnection1 delete UDP 52000"}));
}

TEST(Mapping, RenewalAtTwoThirdsAndCloseReleases) {
  REQUIRE_NET();
  auto lan = *base::IP::Parse("198.51.100.1");
  FakeGateway gw(Net::Get().Gateway(), std::vector<FakeService>{FakeService(&kWANIPConnection1)});
  ASSERT_TRUE(gw.ok());
  LogSink log;
  base::FakeClock clock;
  auto client = Client::NewClient(Enabled(), log.Func(), clock);
  auto m = client->CreateMapping(base::Background(), base::IP(), lan, 52101, 0, "udp");
  ASSERT_TRUE(m) << m.error().Message();
  // The fake clock moves only on Advance, so the differences are exact: the lease is 7200 s and
  // two thirds of it is 4800 s.
  auto created = clock.WallNow();
  EXPECT_EQ((*m)->RenewAfter() - created, std::chrono::seconds(4800));
  EXPECT_EQ((*m)->GoodUntil() - created, std::chrono::seconds(7200));

  // Not due yet: a tick changes nothing.
  ASSERT_TRUE(clock.WaitForSleepers(1, 5s));
  // The wait before each Advance makes sure that the renewal loop is already asleep; a sleep begun
  // after the jump would miss it.
  clock.Advance(30s);
  // Asleep again means that the loop has finished this tick, so the single call checked next is
  // not just an early look.
  ASSERT_TRUE(clock.WaitForSleepers(1, 5s));
  EXPECT_EQ(gw.Calls().size(), 1u);
  // Due after 4800 s: renewed at the next tick, with the configured lease.
  clock.Advance(4800s);
  ASSERT_TRUE(clock.WaitForSleepers(1, 10s));
  // The clock is at 4830 s by now, past the due time. The HTTP call itself takes real time, so the
  // record is polled for up to 100 x 50 ms = 5 s.
  for (int i = 0; i < 100 && gw.Calls().size() < 2; i++) std::this_thread::sleep_for(50ms);
  auto calls = gw.Calls();
  ASSERT_EQ(calls.size(), 2u) << log.All();
  EXPECT_EQ(calls[1], "WANIPConnection1 add UDP 52101 lease=7200");
  // The gateway records a call before it answers, so the success line can come later than the
  // record and needs its own wait.
  for (int i = 0; i < 100 && !log.Has("UPnP映射续约成功: external=203.0.113.5:52101"); i++) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(log.Has("UPnP映射续约成功: external=203.0.113.5:52101")) << log.All();

  // The checks below do not poll, so the delete has to be sent and logged before Close returns.
  client->Close();
  EXPECT_EQ(gw.Calls().back(), "WANIPConnection1 delete UDP 52101");
  EXPECT_TRUE(log.Has("UPnP port mapping released: 203.0.113.5:52101")) << log.All();
  EXPECT_TRUE(client->GetAllMappings().empty());
  client->Close();  // a second close does nothing
}

}  // namespace
}  // namespace vendral::upnp
