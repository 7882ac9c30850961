#include "netdisk/internal/perm/perm.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/ip.h"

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

// The owner is told by the user of the other end, over a real connection of each family; as
// root the test also makes the other end another user's (a socket belongs to the file-system
// user that made it) and sees it told apart, through the kernel's table and through /proc.
TEST(Caller, LoopbackPeerIsThisUser) {
  std::vector<std::pair<const char*, uid_t>> ends = {{"127.0.0.1", ::geteuid()}, {"::1", ::geteuid()}};
  if (::geteuid() == 0) ends.insert(ends.end(), {{"127.0.0.1", 65534}, {"::1", 65534}});
  for (const auto& [addr, user] : ends) {
    auto ip = base::IP::Parse(addr);
    ASSERT_TRUE(ip);
    const int family = ip->Is4() ? AF_INET : AF_INET6;
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      inet_pton(AF_INET, addr, &a->sin_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      inet_pton(AF_INET6, addr, &a->sin6_addr);
      len = sizeof *a;
    }
    const int lst = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(lst, 0);
    ASSERT_EQ(::bind(lst, reinterpret_cast<sockaddr*>(&ss), len), 0) << addr;
    ASSERT_EQ(::listen(lst, 1), 0);
    socklen_t sl = sizeof ss;
    ASSERT_EQ(::getsockname(lst, reinterpret_cast<sockaddr*>(&ss), &sl), 0);
    ::setfsuid(user);
    const int cli = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setfsuid(::geteuid());
    ASSERT_EQ(::connect(cli, reinterpret_cast<sockaddr*>(&ss), len), 0);
    const int srv = ::accept4(lst, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(srv, 0);
    const auto end = [](int fd, bool peer) {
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
      return std::pair<std::string, int>(host, port);
    };
    const auto [rhost, rport] = end(srv, true);
    const auto [lhost, lport] = end(srv, false);
    const Conn c{rhost, rport, lhost, lport};
    EXPECT_EQ(PeerUid(c), std::optional<uid_t>(user)) << addr;
    EXPECT_EQ(PeerUidFromProc(c), std::optional<uid_t>(user)) << addr;
    EXPECT_EQ(Classify(c), user == ::geteuid() ? Caller::kOwner : Caller::kOtherUser) << addr << " " << user;
    // A connection that does not exist has no user: not the owner.
    EXPECT_FALSE(PeerUid(Conn{rhost, rport == 1 ? 2 : 1, lhost, lport})) << addr;
    EXPECT_FALSE(PeerUidFromProc(Conn{rhost, rport == 1 ? 2 : 1, lhost, lport})) << addr;
    EXPECT_EQ(Classify(Conn{rhost, rport == 1 ? 2 : 1, lhost, lport}), Caller::kOtherUser) << addr;
    EXPECT_EQ(Classify(Conn{"10.1.2.9", 5, "10.1.2.3", 18090}), Caller::kMember);
    ::close(srv);
    ::close(cli);
    ::close(lst);
  }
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
