#include "netdisk/internal/perm/perm.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include "base/ip.h"
#include "base/text.h"

namespace netdisk::perm {
namespace {

std::atomic<bool> g_shared{true};
std::array<std::atomic<bool>, kActions.size()> g_allow{true, true, true, true};

int ActionIndex(std::string_view action) {
  for (size_t i = 0; i < kActions.size(); ++i) {
    if (kActions[i] == action) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

void SetShared(bool on) { g_shared.store(on); }
bool Shared() { return g_shared.load(); }

bool Allowed(std::string_view action) {
  int i = ActionIndex(action);
  return i >= 0 && g_allow[static_cast<size_t>(i)].load();
}

void SetAllowed(std::string_view action, bool on) {
  int i = ActionIndex(action);
  if (i >= 0) g_allow[static_cast<size_t>(i)].store(on);
}

std::string RemoteHost(std::string_view remote_addr) {
  std::string host(remote_addr);
  if (auto hp = base::SplitHostPort(remote_addr)) host = hp->host;
  if (auto ip = base::IP::Parse(host)) {
    auto un = ip->Unmap();
    if (un != *ip) return un.String();
  }
  return host;
}

bool IsLoopback(std::string_view remote_addr) {
  auto ip = base::IP::Parse(RemoteHost(remote_addr));
  return ip && ip->Unmap().IsLoopback();
}

namespace {

std::atomic<AddrTest> g_local_test{nullptr};

// One sock_diag query for the socket whose own end is `src`:`sport` and whose peer is
// `dst`:`dport`; the kernel answers with that socket's owner.
std::optional<uid_t> QueryUid(int family, const base::IP& src, int sport, const base::IP& dst, int dport) {
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.req.sdiag_family = static_cast<uint8_t>(family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = htons(static_cast<uint16_t>(sport));
  msg.req.id.idiag_dport = htons(static_cast<uint16_t>(dport));
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  const auto put = [family](const base::IP& ip, __be32* out) {
    const base::IP a = family == AF_INET ? ip.Unmap() : ip;
    uint8_t b[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (family == AF_INET6 && a.Is4()) std::memcpy(b + 12, a.Bytes().data(), 4);
    else std::memcpy(b, a.Bytes().data(), a.Bytes().size());
    std::memcpy(out, b, family == AF_INET ? 4 : 16);
  };
  put(src, msg.req.id.idiag_src);
  put(dst, msg.req.id.idiag_dst);

  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::optional<uid_t> uid;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) == sizeof msg) {
    alignas(nlmsghdr) char buf[8192];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      auto* h = reinterpret_cast<nlmsghdr*>(buf);
      size_t left = static_cast<size_t>(n);
      for (; NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) break;
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
        uid = static_cast<inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid;
        break;
      }
    }
  }
  ::close(fd);
  return uid;
}

}  // namespace

std::optional<uid_t> PeerUid(const Conn& c) {
  auto remote = base::IP::Parse(RemoteHost(c.remote_addr));
  auto local = base::IP::Parse(RemoteHost(c.local_addr));
  if (!remote || !local || c.remote_port <= 0 || c.local_port <= 0) return std::nullopt;
  // The other end is IPv4 when it reached an IPv4-mapped address, whichever family it has.
  if (remote->Unmap().Is4() && local->Unmap().Is4()) return QueryUid(AF_INET, *remote, c.remote_port, *local, c.local_port);
  return QueryUid(AF_INET6, *remote, c.remote_port, *local, c.local_port);
}

void SetLocalCallerTest(AddrTest test) { g_local_test.store(test); }

Caller Classify(const Conn& c) {
  if (AddrTest t = g_local_test.load()) return t(c.remote_addr) ? Caller::kOwner : Caller::kMember;
  if (!IsLoopback(c.remote_addr)) return Caller::kMember;
  auto uid = PeerUid(c);
  return uid && *uid == ::geteuid() ? Caller::kOwner : Caller::kOtherUser;
}

bool IsLocalCaller(const Conn& c) { return Classify(c) == Caller::kOwner; }

bool IsAllowedHost(std::string_view host) {
  std::string_view name = base::TrimSpace(host);
  if (name.empty()) return true;
  if (name.front() == '[') {
    const size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = name.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    return base::IP::Parse(name.substr(1, close - 1)).has_value();
  }
  if (const size_t colon = name.rfind(':'); colon != std::string_view::npos) name = name.substr(0, colon);
  std::string lower(name);
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (lower.ends_with('.')) lower.pop_back();
  if (lower == "localhost" || lower.ends_with(".localhost")) return true;
  // A name without a dot is a local one (a host name, a search-domain name); a page an
  // outsider serves has a name of the public DNS.
  if (lower.find('.') == std::string::npos) return !lower.empty();
  return base::IP::Parse(lower).has_value();
}

}  // namespace netdisk::perm
