// Three `vendral_subprocess` programs, each in its own namespace, driven over their control API
// the way the desktop client drives them: a daemon is created from a configuration record, its
// peers arrive as route calls. They find each other's addresses through a peer directory, a
// stand-in HTTP server in a hub namespace speaking the directory's protocol.
//
//   hub: bridge br0 198.51.100.254/24, the directory on port 8000
//   a, b, c: eth0 198.51.100.1, .2, .3 on the bridge; tun0 10.77.0.1, .2, .3 (/24)
#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shared/keys/keys.h"
#include "tests/support/files.h"
#include "tests/support/netns.h"
#include "tests/support/peer_directory.h"
#include "tests/support/signal_one.h"

extern char** environ;

namespace vendral {
namespace {

using nlohmann::json;
using testsupport::NetNs;
using Clock = std::chrono::steady_clock;

constexpr int kApiPort = 18080;
// Handed to each program through its environment, as the desktop client's supervisor does.
constexpr const char* kApiToken = "daemon-e2e-token-0123456789abcdef0123";
constexpr const char* kHubAddr = "198.51.100.254";
constexpr int kDirectoryPort = 8000;

// Polls `pred` every 200 ms until it holds or `bound` passes.
bool WaitFor(const std::function<bool()>& pred, std::chrono::seconds bound = std::chrono::seconds(30)) {
  const auto deadline = Clock::now() + bound;
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return true;
}

// One node: a namespace on the hub's bridge, the program in it, and its key.
struct Node {
  std::string name;
  std::unique_ptr<NetNs> ns;
  std::string lan_addr;     // on eth0
  std::vector<std::string> lan_addrs;  // every address on eth0 (lan_addr first), where several
  std::string tun_addr;     // virtual address, without prefix length
  std::string private_key;  // base58
  std::string id;
  pid_t pid = -1;
  std::string log_path;

  struct Reply {
    int status = 0;
    json body;
  };
  // One control API call from inside the node's namespace (the API listens on its loopback).
  Reply Call(const std::string& method, const std::string& path, const json& body = nullptr) const {
    Reply r;
    ns->Do([&] {
      httplib::Client c("127.0.0.1", kApiPort);
      c.set_bearer_token_auth(kApiToken);
      c.set_connection_timeout(5);
      c.set_read_timeout(60);
      const std::string p = "/api/v1" + path;
      const std::string b = body.is_null() ? "" : body.dump();
      httplib::Result res = method == "GET"    ? c.Get(p)
                            : method == "POST" ? c.Post(p, b, "application/json")
                                               : c.Delete(p);
      if (!res) return;
      r.status = res->status;
      r.body = json::parse(res->body, nullptr, false);
    });
    return r;
  }
  bool Sh(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"ip", "netns", "exec", ns->name()};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::Run(argv) == 0;
  }
  std::string Out(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"ip", "-n", ns->name()};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::Output(argv);
  }
};

// The `relay` section of a node that neither serves nor uses relays.
json NoRelay() { return json{{"enabled", false}, {"relay_servers", json::array()}}; }

// The daemon's configuration as the desktop client sends it, with the parts of a test
// network: one transport, the stand-in directory, no STUN or UPnP, the given relay section.
json DaemonConfig(const Node& n, const std::string& transport, const json& relay) {
  auto on = [&](const std::string& t) { return transport == t; };
  return json{{"config",
               {{"private_key", n.private_key},
                {"tun", {{"name", "tun0"}, {"mtu", 1400}, {"address", n.tun_addr + "/24"}}},
                {"relay", relay},
                {"nat", {{"enabled", false}}},
                {"upnp", {{"enabled", false}}},
                {"transports",
                 {{"tcp", {{"enabled", on("tcp")}, {"port", 51000}}},
                  {"kcp", {{"enabled", on("kcp")}, {"port", 52101}}},
                  {"websocket", {{"enabled", on("ws")}, {"port", 53002}, {"path", "/ws"}}}}},
                {"provider", {{"enabled", true}, {"base_url", fmt::format("http://{}:{}", kHubAddr, kDirectoryPort)}}}}}};
}

json Routes(const std::string& addr) { return json::array({{{"cidr", addr + "/32"}, {"metric", 0}}}); }

// A new key pair for `n`, and its log file in `dir`.
void GiveKey(Node& n, const testsupport::TempDir& dir) {
  auto kp = crypto::GenerateKeyPair();
  ASSERT_TRUE(kp);
  n.private_key = crypto::PrivateKeyToBase58(kp->private_key);
  n.id = crypto::NodeIDFromPublicKey(kp->public_key);
  n.log_path = dir / (n.name + ".log");
}

void StartProgram(Node& n) {
  std::vector<std::string> args = {"ip", "netns", "exec", n.ns->name(), VENDRAL_SUBPROCESS_BIN,
                                   "--port", std::to_string(kApiPort)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, n.log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::string token_env = std::string("VENDRAL_API_TOKEN=") + kApiToken;
  std::vector<char*> envp;
  for (char** e = environ; *e; e++) envp.push_back(*e);
  envp.push_back(token_env.data());
  envp.push_back(nullptr);
  int rc = ::posix_spawnp(&n.pid, "ip", &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ASSERT_EQ(rc, 0);
  ASSERT_TRUE(WaitFor([&] { return n.Call("GET", "/health").status == 200; })) << n.name << " never served";
}

// SIGTERM ends the program (it stops its daemons first); SIGKILL only when it hangs.
void StopProgram(Node& n) {
  if (n.pid <= 0) return;
  ::kill(n.pid, SIGTERM);
  int st = 0;
  bool gone = WaitFor([&] { return ::waitpid(n.pid, &st, WNOHANG) == n.pid; }, std::chrono::seconds(70));
  if (!gone) {
    ::kill(n.pid, SIGKILL);
    ::waitpid(n.pid, &st, 0);
    ADD_FAILURE() << n.name << " did not exit after SIGTERM";
  }
  n.pid = -1;
}

json PeerStatusRecord(const Node& n, uint64_t h, const Node& peer) {
  auto r = n.Call("GET", fmt::format("/daemon/{}/peer/{}/status", h, peer.id));
  return r.status == 200 ? r.body["data"] : json::object();
}
std::string PeerStatus(const Node& n, uint64_t h, const Node& peer) {
  return PeerStatusRecord(n, h, peer).value("status", "");
}

bool Ping(const Node& from, const Node& to) {
  return from.Sh({"ping", "-c", "3", "-i", "0.2", "-W", "2", "-q", to.tun_addr});
}

class DaemonMesh : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and ip netns";
    hub_ = std::make_unique<NetNs>("dmh");
    ASSERT_TRUE(hub_->ok());
    ASSERT_TRUE(hub_->Ip({"link", "add", "br0", "type", "bridge"}));
    ASSERT_TRUE(hub_->Ip({"addr", "add", std::string(kHubAddr) + "/24", "dev", "br0"}));
    ASSERT_TRUE(hub_->Ip({"link", "set", "br0", "up"}));
    dir_ = std::make_unique<testsupport::PeerDirectory>(hub_->name(), kHubAddr, kDirectoryPort);
    ASSERT_TRUE(dir_->ok());
    for (int i = 1; i <= 3; ++i) {
      Node n;
      n.name = std::string(1, static_cast<char>('a' + i - 1));
      n.ns = std::make_unique<NetNs>("dm" + n.name);
      ASSERT_TRUE(n.ns->ok());
      n.lan_addr = fmt::format("198.51.100.{}", i);
      n.tun_addr = fmt::format("10.77.0.{}", i);
      const std::string port = "p" + n.name;
      ASSERT_TRUE(hub_->Ip({"link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", n.ns->name()}));
      ASSERT_TRUE(hub_->Ip({"link", "set", port, "master", "br0", "up"}));
      ASSERT_TRUE(n.ns->Ip({"addr", "add", n.lan_addr + "/24", "dev", "eth0"}));
      ASSERT_TRUE(n.ns->Ip({"link", "set", "eth0", "up"}));
      ASSERT_NO_FATAL_FAILURE(GiveKey(n, tmp_));
      nodes_.push_back(std::move(n));
      ASSERT_NO_FATAL_FAILURE(StartProgram(nodes_.back()));
    }
  }

  void TearDown() override {
    for (auto& n : nodes_) StopProgram(n);
    if (HasFailure()) {
      for (auto& n : nodes_) {
        std::string log = testsupport::ReadAll(n.log_path);
        if (log.size() > 20000) log = log.substr(log.size() - 20000);
        std::cerr << "---- log of " << n.name << " ----\n" << log << "\n";
      }
    }
    nodes_.clear();
    dir_.reset();
    hub_.reset();
  }

  // Creates the node's daemon; returns its handle (0 on failure, with the test failed).
  uint64_t Create(const Node& n, const json& relay = NoRelay()) {
    auto r = n.Call("POST", "/daemon", DaemonConfig(n, GetParam(), relay));
    EXPECT_EQ(r.status, 200) << r.body.dump();
    if (r.status != 200) return 0;
    return r.body["data"]["handle"].get<uint64_t>();
  }

  // Tells `n` the routes of each of `peers`, one route call per peer.
  void AddPeers(const Node& n, uint64_t h, const std::vector<const Node*>& peers) {
    for (const auto* p : peers) {
      auto r = n.Call("POST", fmt::format("/daemon/{}/peer/{}/routes", h, p->id), json{{"routes", Routes(p->tun_addr)}});
      ASSERT_EQ(r.status, 200) << r.body.dump();
    }
  }

  testsupport::TempDir tmp_;
  std::unique_ptr<NetNs> hub_;
  std::unique_ptr<testsupport::PeerDirectory> dir_;
  std::vector<Node> nodes_;
};

// A TCP listener on `sa` inside `ns`; -1 when it cannot be made.
int ListenIn(const NetNs& ns, const sockaddr_in& sa) {
  int lfd = -1;
  ns.Do([&] {
    lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(lfd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(lfd, 4) != 0) {
      ::close(lfd);
      lfd = -1;
    }
  });
  return lfd;
}

// Sends `len` pseudo-random bytes each way over one TCP connection from `client` to
// `server`'s virtual address and checks that both sides receive exactly what was sent.
void ExchangeStream(const Node& client, const Node& server, size_t len) {
  std::mt19937 rng(42);
  std::string up(len, '\0'), down(len, '\0');
  for (auto& ch : up) ch = static_cast<char>(rng());
  for (auto& ch : down) ch = static_cast<char>(rng());

  int lfd = -1, cfd = -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(5201);
  ::inet_pton(AF_INET, server.tun_addr.c_str(), &sa.sin_addr);
  lfd = ListenIn(*server.ns, sa);
  ASSERT_GE(lfd, 0) << "listen on " << server.tun_addr;
  timeval tv{.tv_sec = 20, .tv_usec = 0};
  client.ns->Do([&] {
    cfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setsockopt(cfd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    if (::connect(cfd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
      ::close(cfd);
      cfd = -1;
    }
  });
  if (cfd < 0) ::close(lfd);
  ASSERT_GE(cfd, 0) << "connect to " << server.tun_addr;
  int afd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(lfd);
  ASSERT_GE(afd, 0);
  for (int fd : {cfd, afd}) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  auto writeAll = [](int fd, const std::string& data) {
    for (size_t off = 0; off < data.size();) {
      ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
  };
  auto readAll = [](int fd) {
    std::string got;
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) return got;
      got.append(buf, static_cast<size_t>(n));
    }
  };
  std::string gotUp, gotDown;
  std::thread w1([&] { writeAll(cfd, up); });
  std::thread w2([&] { writeAll(afd, down); });
  std::thread r1([&] { gotUp = readAll(afd); });
  gotDown = readAll(cfd);
  w1.join();
  w2.join();
  r1.join();
  ::close(cfd);
  ::close(afd);
  EXPECT_EQ(gotUp.size(), len);
  EXPECT_TRUE(gotUp == up) << "client to server data differs";
  EXPECT_EQ(gotDown.size(), len);
  EXPECT_TRUE(gotDown == down) << "server to client data differs";
}

TEST_P(DaemonMesh, PeersReachEachOtherAndDeletedDaemonCleansUpAndReturns) {
  Node& a = nodes_[0];
  Node& b = nodes_[1];
  Node& c = nodes_[2];
  std::map<std::string, uint64_t> h;
  for (auto* n : {&a, &b, &c}) {
    h[n->name] = Create(*n);
    ASSERT_NE(h[n->name], 0u);
    // The adapter is up with its address when the create call returns.
    EXPECT_NE(n->Out({"addr", "show", "dev", "tun0"}).find("inet " + n->tun_addr + "/24"), std::string::npos);
    auto dev = n->Call("GET", fmt::format("/daemon/{}/device", h[n->name]));
    EXPECT_EQ(dev.body["data"], (json{{"name", "tun0"}, {"addresses", {n->tun_addr + "/24"}}}));
    auto id = n->Call("GET", fmt::format("/daemon/{}/local-id", h[n->name]));
    EXPECT_EQ(id.body["data"]["local_id"], n->id);
    ASSERT_TRUE(WaitFor([&] { return dir_->Knows(n->id); })) << n->name << " never reported its addresses";
  }

  // The client's two ways of telling a node its peers: the periodic batch (a), one call per
  // peer (b and c).
  auto batch = a.Call("POST", fmt::format("/daemon/{}/batch-routes", h["a"]),
                      json{{"peers", {{b.id, Routes(b.tun_addr)}, {c.id, Routes(c.tun_addr)}}}});
  ASSERT_EQ(batch.status, 200) << batch.body.dump();
  ASSERT_NO_FATAL_FAILURE(AddPeers(b, h["b"], {&a, &c}));
  ASSERT_NO_FATAL_FAILURE(AddPeers(c, h["c"], {&a, &b}));

  for (auto* n : {&a, &b, &c}) {
    for (auto* p : {&a, &b, &c}) {
      if (p == n) continue;
      EXPECT_NE(n->Out({"route", "show", p->tun_addr}).find("dev tun0"), std::string::npos)
          << n->name << " has no route to " << p->name;
      EXPECT_TRUE(WaitFor([&] { return PeerStatus(*n, h[n->name], *p) == "P2P"; }))
          << n->name << " never reached " << p->name << " directly";
    }
  }
  auto conns = a.Call("GET", fmt::format("/daemon/{}/connections", h["a"]));
  EXPECT_EQ(conns.body["data"].size(), 2u) << conns.body.dump();

  EXPECT_TRUE(Ping(a, b));
  EXPECT_TRUE(Ping(b, c));
  EXPECT_TRUE(Ping(c, a));
  ExchangeStream(a, b, 4 << 20);
  ExchangeStream(c, b, 1 << 20);

  // Deleting c's daemon takes its adapter and routes with it; the others lose it and keep
  // each other.
  auto del = c.Call("DELETE", fmt::format("/daemon/{}", h["c"]));
  ASSERT_EQ(del.status, 200) << del.body.dump();
  EXPECT_EQ(c.Out({"link", "show", "dev", "tun0"}).find("tun0:"), std::string::npos) << "tun0 outlived its daemon";
  EXPECT_EQ(c.Out({"route", "show"}).find("tun0"), std::string::npos) << c.Out({"route", "show"});
  EXPECT_EQ(c.Call("GET", fmt::format("/daemon/{}/state", h["c"])).body["data"]["state"], "stopped");
  // Over TCP and WebSocket the closed connection tells the others at once; KCP has no close on
  // the wire, so they find out from failing health pings (six in a row, ten seconds apart).
  EXPECT_TRUE(WaitFor([&] { return PeerStatus(a, h["a"], c) == "Disconnected"; }, std::chrono::seconds(120)));
  EXPECT_TRUE(Ping(a, b));

  // c's program dies without a word and is started again; a daemon created there with the
  // same key is reached again.
  ASSERT_TRUE(vendral::testsupport::SignalOne(c.pid, SIGKILL));
  ::waitpid(c.pid, nullptr, 0);
  c.pid = -1;
  ASSERT_NO_FATAL_FAILURE(StartProgram(c));
  h["c"] = Create(c);
  ASSERT_NE(h["c"], 0u);
  ASSERT_NO_FATAL_FAILURE(AddPeers(c, h["c"], {&a, &b}));
  EXPECT_TRUE(WaitFor([&] { return PeerStatus(a, h["a"], c) == "P2P"; }, std::chrono::seconds(60)));
  EXPECT_TRUE(WaitFor([&] { return Ping(a, c); }));
  ExchangeStream(c, a, 1 << 20);
}

// a and b cannot reach each other (nftables in a's namespace drops everything between their
// LAN addresses); r (the third node) serves a relay, and a and b name it in their
// configuration's relay servers, as the desktop client does. Each reports the relay it holds a
// link to as its relay address in the directory, where the other finds it.
class DaemonRelay : public DaemonMesh {};

TEST_P(DaemonRelay, BlockedPeersTalkThroughThirdDaemonsRelay) {
  Node& a = nodes_[0];
  Node& b = nodes_[1];
  Node& r = nodes_[2];
  const std::string relayAddr = fmt::format("{}://{}:{}", GetParam(), r.lan_addr, 54003);
  ASSERT_TRUE(a.Sh({"nft", "add", "table", "inet", "block"}));
  for (const auto& [chain, hook, dir] : {std::tuple{"in", "input", "saddr"}, std::tuple{"out", "output", "daddr"}}) {
    ASSERT_TRUE(a.Sh({"nft", "add", "chain", "inet", "block", chain,
                      fmt::format("{{ type filter hook {} priority 0 ; }}", hook)}));
    ASSERT_TRUE(a.Sh({"nft", "add", "rule", "inet", "block", chain, "ip", dir, b.lan_addr, "drop"}));
  }
  ASSERT_FALSE(a.Sh({"ping", "-c", "1", "-W", "1", "-q", b.lan_addr})) << "a still reaches b directly";

  std::map<std::string, uint64_t> h;
  h["r"] = Create(r, json{{"enabled", true}, {"listen_addrs", {relayAddr}}, {"relay_servers", json::array()}});
  ASSERT_NE(h["r"], 0u);
  // The relay admits only members it knows: their keys authenticate the link handshake.
  ASSERT_NO_FATAL_FAILURE(AddPeers(r, h["r"], {&a, &b}));
  for (auto* n : {&a, &b}) {
    h[n->name] = Create(*n, json{{"enabled", false}, {"relay_servers", {{{"addr", relayAddr}}}}});
    ASSERT_NE(h[n->name], 0u);
  }
  ASSERT_NO_FATAL_FAILURE(AddPeers(a, h["a"], {&b}));
  ASSERT_NO_FATAL_FAILURE(AddPeers(b, h["b"], {&a}));

  for (auto [n, p] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    EXPECT_TRUE(WaitFor([&] { return PeerStatus(*n, h[n->name], *p) == "Relay"; }, std::chrono::seconds(90)))
        << n->name << " never reached " << p->name << " through the relay: "
        << PeerStatusRecord(*n, h[n->name], *p).dump();
    EXPECT_EQ(PeerStatusRecord(*n, h[n->name], *p)["best_addr"], fmt::format("{}:{}", r.lan_addr, 54003));
  }
  EXPECT_TRUE(Ping(a, b));
  EXPECT_TRUE(Ping(b, a));
  ExchangeStream(a, b, 4 << 20);
  ExchangeStream(b, a, 1 << 20);
}

// b's namespace has two LANs with a host each: 192.168.78.0/24 (dmgs), which the network has
// b share, and 192.168.77.0/24 (dmgu), which it does not. a routes both through b. b's
// daemon is created with the client's body (no `local_routes`); its shares come the way the
// client sends them, as b's own entry in the batch of peer routes.
class DaemonGateway : public DaemonMesh {};

// Listens on `addr`:`port` inside `host`, then connects from `from` within 3 s; true when the
// connection carried a greeting from the LAN host to the member.
bool ReachesLANHost(const Node& from, const NetNs& host, const std::string& addr, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  const int lfd = ListenIn(host, sa);
  EXPECT_GE(lfd, 0) << "listen on " << addr;
  if (lfd < 0) return false;
  std::thread server([lfd] {
    pollfd p{lfd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return;
    int afd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (afd < 0) return;
    (void)!::send(afd, "hello", 5, MSG_NOSIGNAL);
    ::close(afd);
  });
  std::string got;
  from.ns->Do([&] {
    int cfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{.tv_sec = 3, .tv_usec = 0};
    ::setsockopt(cfd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    ::setsockopt(cfd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    if (::connect(cfd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) {
      char buf[16];
      ssize_t n = ::recv(cfd, buf, sizeof(buf), 0);
      if (n > 0) got.assign(buf, static_cast<size_t>(n));
    }
    ::close(cfd);
  });
  server.join();
  ::close(lfd);
  return got == "hello";
}

TEST_P(DaemonGateway, MemberReachesTheSharedSubnetButNotTheUnsharedLAN) {
  Node& a = nodes_[0];
  Node& b = nodes_[1];
  NetNs shared("dmgs"), unshared("dmgu");
  ASSERT_TRUE(shared.ok() && unshared.ok());
  ASSERT_TRUE(testsupport::Link(*b.ns, "lan0", "192.168.78.1/24", shared, "eth0", "192.168.78.2/24"));
  ASSERT_TRUE(testsupport::Link(*b.ns, "lan1", "192.168.77.1/24", unshared, "eth0", "192.168.77.2/24"));

  std::map<std::string, uint64_t> h;
  for (auto* n : {&a, &b}) {
    h[n->name] = Create(*n);
    ASSERT_NE(h[n->name], 0u);
    ASSERT_TRUE(WaitFor([&] { return dir_->Knows(n->id); })) << n->name << " never reported its addresses";
  }
  json viaB = Routes(b.tun_addr);
  viaB.push_back({{"cidr", "192.168.78.0/24"}, {"metric", 200}});
  viaB.push_back({{"cidr", "192.168.77.0/24"}, {"metric", 200}});
  auto r = a.Call("POST", fmt::format("/daemon/{}/batch-routes", h["a"]), json{{"peers", {{b.id, viaB}}}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  json own = Routes(b.tun_addr);
  own.push_back({{"cidr", "192.168.78.0/24"}, {"metric", 200}});
  r = b.Call("POST", fmt::format("/daemon/{}/batch-routes", h["b"]),
             json{{"peers", {{a.id, Routes(a.tun_addr)}, {b.id, own}}}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  ASSERT_TRUE(WaitFor([&] { return PeerStatus(a, h["a"], b) == "P2P"; })) << "a never reached b";

  EXPECT_TRUE(WaitFor([&] { return ReachesLANHost(a, shared, "192.168.78.2", 8080); }))
      << "the shared subnet is not served";
  EXPECT_FALSE(ReachesLANHost(a, unshared, "192.168.77.2", 8080)) << "the unshared LAN is open to members";

  // The network withdraws b's share: the subnet is closed too.
  r = b.Call("DELETE", fmt::format("/daemon/{}/peer/{}/routes", h["b"], b.id));
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_FALSE(ReachesLANHost(a, shared, "192.168.78.2", 8081)) << "a withdrawn share is still served";
}

// Two daemons on one link, each in its namespace with addresses of one family or both on it, that
// know each other's transport addresses from their records (no directory):
//
//   a eth0 fd00:76::1/64 and/or 192.0.2.1/24 ---- eth0 fd00:76::2/64 and/or 192.0.2.2/24 b
//   tun0 10.78.0.1, .2 (/24)
//
// A listener takes both families on one socket: over an IPv6-only link each transport alone
// carries the tunnel, and IPv4 still reaches the same listener. Parameter: transport ("all":
// every one), family ("ipv6", "ipv4", "dual").
class DaemonFamilies : public ::testing::TestWithParam<std::tuple<std::string, std::string>> {
 protected:
  void SetUp() override {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and ip netns";
    const std::string family = std::get<1>(GetParam());
    for (int i = 1; i <= 2; ++i) {
      Node n;
      n.name = std::string(1, static_cast<char>('a' + i - 1));
      n.ns = std::make_unique<NetNs>("df" + n.name);
      ASSERT_TRUE(n.ns->ok());
      if (family != "ipv4") n.lan_addrs.push_back(fmt::format("fd00:76::{}", i));
      if (family != "ipv6") n.lan_addrs.push_back(fmt::format("192.0.2.{}", i));
      n.lan_addr = n.lan_addrs.front();
      n.tun_addr = fmt::format("10.78.0.{}", i);
      ASSERT_NO_FATAL_FAILURE(GiveKey(n, tmp_));
      nodes_.push_back(std::move(n));
    }
    ASSERT_EQ(testsupport::Run({"ip", "link", "add", "eth0", "netns", nodes_[0].ns->name(), "type", "veth", "peer",
                                "name", "eth0", "netns", nodes_[1].ns->name()}),
              0);
    for (auto& n : nodes_) {
      for (const auto& a : n.lan_addrs) {
        const bool v6 = a.find(':') != std::string::npos;
        std::vector<std::string> add = {"addr", "add", a + (v6 ? "/64" : "/24"), "dev", "eth0"};
        if (v6) add.push_back("nodad");  // usable at once, not after duplicate address detection
        ASSERT_TRUE(n.ns->Ip(add));
      }
      ASSERT_TRUE(n.ns->Ip({"link", "set", "eth0", "up"}));
      ASSERT_NO_FATAL_FAILURE(StartProgram(n));
    }
  }

  void TearDown() override {
    for (auto& n : nodes_) StopProgram(n);
    if (HasFailure())
      for (auto& n : nodes_) std::cerr << "---- log of " << n.name << " ----\n" << testsupport::ReadAll(n.log_path) << "\n";
    nodes_.clear();
  }

  static std::string Addr(const std::string& lan, const std::string& proto) {
    const int port = proto == "tcp" ? 51000 : proto == "kcp" ? 52101 : 53002;
    const std::string host = lan.find(':') != std::string::npos ? "[" + lan + "]" : lan;
    return fmt::format("{}://{}:{}{}", proto, host, port, proto == "ws" ? "/ws" : "");
  }

  // Creates n's daemon with `protos` on (auto port off) and `peer` in its record, reached on
  // `protos` at each of its addresses, IPv4 first (as the directory lists them); returns the
  // handle (0 on failure, with the test failed).
  uint64_t CreateWithPeer(const Node& n, const Node& peer, const std::vector<std::string>& protos) {
    json body = DaemonConfig(n, protos.front(), NoRelay());
    json& c = body["config"];
    c["provider"] = {{"enabled", false}};
    std::vector<std::string> addrs;
    for (const auto& p : protos) {
      c["transports"][p == "ws" ? "websocket" : p]["enabled"] = true;
      c["transports"][p == "ws" ? "websocket" : p]["auto_port"] = false;
      for (auto it = peer.lan_addrs.rbegin(); it != peer.lan_addrs.rend(); ++it) addrs.push_back(Addr(*it, p));
    }
    c["peers"] = json::array({{{"id", peer.id}, {"addresses", addrs}, {"routes", Routes(peer.tun_addr)}}});
    auto r = n.Call("POST", "/daemon", body);
    EXPECT_EQ(r.status, 200) << r.body.dump();
    return r.status == 200 ? r.body["data"]["handle"].get<uint64_t>() : 0;
  }

  testsupport::TempDir tmp_;
  std::vector<Node> nodes_;
};

TEST_P(DaemonFamilies, TransportsCarryTheTunnel) {
  const std::string proto = std::get<0>(GetParam());
  const auto protos = proto == "all" ? std::vector<std::string>{"tcp", "kcp", "ws"} : std::vector<std::string>{proto};
  Node& a = nodes_[0];
  Node& b = nodes_[1];
  if (std::get<1>(GetParam()) == "dual") {
    // IPv4 is broken between them; IPv6 works.
    ASSERT_TRUE(a.Sh({"nft", "add", "table", "ip", "v4off"}));
    ASSERT_TRUE(a.Sh({"nft", "add", "chain", "ip", "v4off", "in", "{ type filter hook input priority 0 ; }"}));
    ASSERT_TRUE(a.Sh({"nft", "add", "rule", "ip", "v4off", "in", "iifname", "eth0", "drop"}));
  }
  std::map<std::string, uint64_t> h;
  h["a"] = CreateWithPeer(a, b, protos);
  h["b"] = CreateWithPeer(b, a, protos);
  ASSERT_TRUE(h["a"] && h["b"]);
  for (auto [n, p] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    EXPECT_TRUE(WaitFor([&] { return PeerStatus(*n, h[n->name], *p) == "P2P"; }))
        << n->name << " never reached " << p->name << ": " << PeerStatusRecord(*n, h[n->name], *p).dump();
  }
  EXPECT_TRUE(Ping(a, b));
  EXPECT_TRUE(Ping(b, a));
}

// a's tcp port is held by another socket: a's state names the listener it could not open, and
// a goes on over kcp.
class DaemonTakenPort : public DaemonFamilies {};

TEST_P(DaemonTakenPort, ShowsInTheStateWhileOtherTransportsListen) {
  Node& a = nodes_[0];
  Node& b = nodes_[1];
  int held = -1;
  a.ns->Do([&] {
    held = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(51000);
    if (::bind(held, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(held, 1) != 0) {
      ::close(held);
      held = -1;
    }
  });
  ASSERT_GE(held, 0);
  std::map<std::string, uint64_t> h;
  h["a"] = CreateWithPeer(a, b, {"tcp", "kcp"});
  h["b"] = CreateWithPeer(b, a, {"tcp", "kcp"});
  ASSERT_TRUE(h["a"] && h["b"]);
  EXPECT_TRUE(WaitFor([&] { return PeerStatus(a, h["a"], b) == "P2P"; })) << PeerStatusRecord(a, h["a"], b).dump();
  EXPECT_TRUE(Ping(a, b));
  auto state = a.Call("GET", fmt::format("/daemon/{}/state", h["a"])).body["data"];
  EXPECT_EQ(state["state"], "running_connected") << state.dump();
  EXPECT_TRUE(state["last_error"].is_null()) << state.dump();
  ASSERT_EQ(state["listener_errors"].size(), 1u) << state.dump();
  const std::string err = state["listener_errors"][0];
  EXPECT_TRUE(err.starts_with("tcp: ")) << err;
  EXPECT_NE(err.find("address already in use"), std::string::npos) << err;
  EXPECT_EQ(b.Call("GET", fmt::format("/daemon/{}/state", h["b"])).body["data"]["listener_errors"], json::array());
  ::close(held);
}

INSTANTIATE_TEST_SUITE_P(Listeners, DaemonFamilies,
                         ::testing::Values(std::tuple{"tcp", "ipv6"}, std::tuple{"kcp", "ipv6"}, std::tuple{"ws", "ipv6"},
                                           std::tuple{"kcp", "ipv4"}, std::tuple{"all", "dual"}),
                         [](const auto& info) { return std::get<0>(info.param) + "_" + std::get<1>(info.param); });

INSTANTIATE_TEST_SUITE_P(Listeners, DaemonTakenPort, ::testing::Values(std::tuple{"kcp", "ipv6"}),
                         [](const auto& info) { return std::get<0>(info.param) + "_" + std::get<1>(info.param); });

INSTANTIATE_TEST_SUITE_P(Tcp, DaemonGateway, ::testing::Values("tcp"), [](const auto& info) { return info.param; });

INSTANTIATE_TEST_SUITE_P(RelayLinks, DaemonRelay, ::testing::Values("tcp", "kcp"),
                         [](const auto& info) { return info.param; });

INSTANTIATE_TEST_SUITE_P(Transports, DaemonMesh, ::testing::Values("tcp", "kcp", "ws"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vendral
