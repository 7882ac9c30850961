#include "netdisk/internal/perm/perm.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/ip.h"
#include "tests/support/netns.h"

namespace netdisk::perm {
namespace {

TEST(Host, OnlyAddressesAndLocalhost) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},                   {"127.0.0.1:18090", true},    {"10.1.2.3:18090", true},
      {"[::1]:18090", true},        {"[fd00::9]", true},          {"localhost:18090", true},
      {"LOCALHOST", true},          {"app.localhost:80", true},   {"localhost.:1", true},
      {"evil.example:18090", false}, {"localhost.evil.com", false}, {"192.168.1.50.nip.io", false},
      {"[::1]x", false},            {"[zz]:1", false},            {"nas:18090", true},
      {"x", true},                  {".", false},
  };
  for (const auto& [host, ok] : cases) EXPECT_EQ(IsAllowedHost(host), ok) << host;
}

// A port nothing listens on or connects from: an ephemeral one of `family`, just closed.
int ClosedPort(int family) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  ss.ss_family = static_cast<sa_family_t>(family);
  socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  ::close(fd);
  return family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                           : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

// A listening socket on `addr` (port 0: any); -1 when that fails.
int Listen(const std::string& addr, int port, sockaddr_storage& ss, socklen_t& len) {
  auto ip = base::IP::Parse(addr);
  if (!ip) return -1;
  ss = {};
  if (ip->Is4()) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr.c_str(), &a->sin_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, addr.c_str(), &a->sin6_addr);
    len = sizeof *a;
  }
  const int lst = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::bind(lst, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(lst, 1) != 0) {
    ::close(lst);
    return -1;
  }
  socklen_t sl = sizeof ss;
  ::getsockname(lst, reinterpret_cast<sockaddr*>(&ss), &sl);
  return lst;
}

std::pair<std::string, int> End(int fd, bool peer) {
  sockaddr_storage a{};
  socklen_t l = sizeof a;
  (peer ? ::getpeername : ::getsockname)(fd, reinterpret_cast<sockaddr*>(&a), &l);
  char host[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (a.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&a)->sin_addr, host, sizeof host);
    port = ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  } else {
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&a)->sin6_addr, host, sizeof host);
    port = ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  }
  return {host, port};
}

// Connects from `addr` to a listener on `addr`, the connecting socket made as `user` (a
// socket belongs to the file-system user that made it), and checks how the server's end of
// the connection is told: the owner when `user` is this process's, another user otherwise;
// through the kernel's table and through /proc. A connection that does not exist, from a
// port some program listens on, has no user: the kernel's fallback to that listener is not
// taken for the other end.
void CheckCaller(const std::string& addr, uid_t user) {
  SCOPED_TRACE(addr + " as " + std::to_string(user));
  sockaddr_storage ss{};
  socklen_t len = 0;
  const int lst = Listen(addr, 0, ss, len);
  ASSERT_GE(lst, 0);
  ::setfsuid(user);
  const int cli = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::setfsuid(::geteuid());
  ASSERT_EQ(::connect(cli, reinterpret_cast<sockaddr*>(&ss), len), 0);
  const int srv = ::accept4(lst, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(srv, 0);
  const auto [rhost, rport] = End(srv, true);
  const auto [lhost, lport] = End(srv, false);
  const Conn c{rhost, rport, lhost, lport};
  EXPECT_EQ(PeerUid(c), std::optional<uid_t>(user));
  EXPECT_EQ(PeerUidFromProc(c), std::optional<uid_t>(user));
  EXPECT_EQ(Classify(c), user == ::geteuid() ? Caller::kOwner : Caller::kOtherUser);

  const int gone = ClosedPort(ss.ss_family);
  sockaddr_storage gs{};
  socklen_t gl = 0;
  const int squatter = Listen(rhost, gone, gs, gl);
  EXPECT_GE(squatter, 0);
  const Conn none{rhost, gone, lhost, lport};
  EXPECT_FALSE(PeerUid(none));
  EXPECT_FALSE(PeerUidFromProc(none));
  EXPECT_EQ(Classify(none), Caller::kOtherUser);
  ::close(squatter);
  ::close(srv);
  ::close(cli);
  ::close(lst);
}

std::vector<uid_t> Users() {
  std::vector<uid_t> users = {::geteuid()};
  if (::geteuid() == 0) users.push_back(65534);
  return users;
}

// Over the loopback of each family; as root also with the other end another user's.
TEST(Caller, LoopbackPeerIsThisUser) {
  for (const char* addr : {"127.0.0.1", "::1"})
    for (uid_t user : Users()) CheckCaller(addr, user);
  EXPECT_EQ(Classify(Conn{"10.1.2.9", 5, "10.1.2.3", 18090}), Caller::kMember);
}

// Another user reaching the disk through an address of this host that is not a loopback one
// (its LAN or mesh address) is a user of this machine too, asked about its owner like a
// loopback caller; an address of another host is a member's. In a namespace of its own with
// an interface holding a TEST-NET address of each family.
TEST(Caller, AnyAddressOfThisHostIsAsked) {
  if (!vendral::testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and ip netns";
  vendral::testsupport::NetNs ns("ndperm");
  ASSERT_TRUE(ns.ok());
  ASSERT_TRUE(ns.Ip({"link", "add", "lan0", "type", "veth", "peer", "name", "lan1"}));
  ASSERT_TRUE(ns.Ip({"addr", "add", "198.51.100.7/24", "dev", "lan0"}));
  ASSERT_TRUE(ns.Ip({"addr", "add", "2001:db8::7/64", "dev", "lan0", "nodad"}));
  ASSERT_TRUE(ns.Ip({"link", "set", "lan0", "up"}));
  ASSERT_TRUE(ns.Ip({"link", "set", "lan1", "up"}));
  ns.Do([] {
    for (const char* addr : {"198.51.100.7", "2001:db8::7"})
      for (uid_t user : Users()) CheckCaller(addr, user);
    EXPECT_TRUE(IsHostAddress("[2001:db8::7]:5"));
    EXPECT_FALSE(IsHostAddress("198.51.100.9:5"));
    EXPECT_EQ(Classify(Conn{"198.51.100.9", 5, "198.51.100.7", 18090}), Caller::kMember);
  });
}

TEST(Loopback, RemoteAddressForms) {
  EXPECT_TRUE(IsLoopback("127.0.0.1:5000"));
  EXPECT_TRUE(IsLoopback("127.9.9.9"));
  EXPECT_TRUE(IsLoopback("[::1]:80"));
  EXPECT_TRUE(IsLoopback("::ffff:127.0.0.1"));
  EXPECT_FALSE(IsLoopback("10.0.0.2:1"));
  EXPECT_FALSE(IsLoopback("garbage"));
  EXPECT_EQ(RemoteHost("::ffff:10.1.2.9"), "10.1.2.9");
  EXPECT_EQ(RemoteHost("10.1.2.9:443"), "10.1.2.9");
}

TEST(Actions, OnlyTheFourAndOnlyWhenOn) {
  for (auto a : kActions) EXPECT_TRUE(Allowed(a));
  EXPECT_FALSE(Allowed("purge"));
  SetAllowed("move", false);
  EXPECT_FALSE(Allowed("move"));
  SetAllowed("move", true);
}

}  // namespace
}  // namespace netdisk::perm
