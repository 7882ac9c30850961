#include "base/peer_uid.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/ip.h"
#include "base/text.h"

namespace base {

std::string AddressHost(std::string_view remote_addr) {
  std::string host(remote_addr);
  if (auto hp = SplitHostPort(remote_addr)) host = hp->host;
  if (auto ip = IP::Parse(host)) {
    auto un = ip->Unmap();
    if (un != *ip) return un.String();
  }
  return host;
}

namespace {

// An address as 16 bytes, IPv4 as IPv4-mapped.
std::array<uint8_t, 16> Bytes16(const IP& ip) {
  std::array<uint8_t, 16> b{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  const IP a = ip.Unmap();
  std::memcpy(b.data() + (a.Is4() ? 12 : 0), a.Bytes().data(), a.Bytes().size());
  return b;
}

struct Asked {
  bool answered = false;  // the kernel took the question (found or not)
  std::optional<uid_t> uid;
};

// One sock_diag query for the socket whose own end is `src`:`sport` and whose peer is
// `dst`:`dport`; the kernel answers with that socket's owner, or that there is none.
Asked QueryUid(int family, const IP& src, int sport, const IP& dst, int dport) {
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
  const auto put = [family](const IP& ip, __be32* out) {
    const auto b = Bytes16(ip);
    std::memcpy(out, family == AF_INET ? b.data() + 12 : b.data(), family == AF_INET ? 4 : 16);
  };
  put(src, msg.req.id.idiag_src);
  put(dst, msg.req.id.idiag_dst);

  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return {};
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  Asked out;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) == sizeof msg) {
    alignas(nlmsghdr) char buf[8192];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      auto* h = reinterpret_cast<nlmsghdr*>(buf);
      size_t left = static_cast<size_t>(n);
      if (NLMSG_OK(h, left)) {
        if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
          // The kernel's lookup falls back to a socket listening on the port asked for: that
          // is some program's listener, not the other end of this connection.
          const auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
          out.answered = true;
          if (m->idiag_state != TCP_LISTEN && m->id.idiag_dport == msg.req.id.idiag_dport) out.uid = m->idiag_uid;
        } else if (h->nlmsg_type == NLMSG_ERROR && h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
          // No such socket is an answer; any other error means the table could not be asked.
          out.answered = static_cast<nlmsgerr*>(NLMSG_DATA(h))->error == -ENOENT;
        }
      }
    }
  }
  ::close(fd);
  return out;
}

// "0100007F:879B" of /proc/net/tcp (each 32-bit word of the address in the kernel's byte
// order) as 16 bytes and a port.
std::optional<std::pair<std::array<uint8_t, 16>, int>> ProcEnd(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || (colon != 8 && colon != 32)) return std::nullopt;
  std::array<uint8_t, 16> b{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  uint8_t* at = colon == 8 ? b.data() + 12 : b.data();
  for (size_t i = 0; i < colon; i += 8, at += 4) {
    uint32_t word = 0;
    if (std::from_chars(text.data() + i, text.data() + i + 8, word, 16).ptr != text.data() + i + 8) return std::nullopt;
    std::memcpy(at, &word, 4);
  }
  int port = 0;
  const auto rest = text.substr(colon + 1);
  if (std::from_chars(rest.data(), rest.data() + rest.size(), port, 16).ptr != rest.data() + rest.size()) return std::nullopt;
  return std::pair(b, port);
}

}  // namespace

std::optional<uid_t> PeerUidFromProc(const ConnEnds& c) {
  auto remote = IP::Parse(AddressHost(c.remote_addr));
  auto local = IP::Parse(AddressHost(c.local_addr));
  if (!remote || !local) return std::nullopt;
  const auto own = std::pair(Bytes16(*remote), c.remote_port);
  const auto peer = std::pair(Bytes16(*local), c.local_port);
  // The calling thread's own namespace (/proc/net is the process's first thread's).
  for (const char* file : {"/proc/thread-self/net/tcp", "/proc/thread-self/net/tcp6"}) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, from, to, state, queues, timer, retransmits;
      uid_t uid = 0;
      if (!(fields >> slot >> from >> to >> state >> queues >> timer >> retransmits >> uid)) continue;
      if (ProcEnd(from) == own && ProcEnd(to) == peer) return uid;
    }
  }
  return std::nullopt;
}

namespace {

// The owner of the other end, from sock_diag, or where that cannot be asked, from /proc.
std::optional<uid_t> AskKernel(int family, const ConnEnds& c, const IP& remote, const IP& local) {
  const Asked asked = QueryUid(family, remote, c.remote_port, local, c.local_port);
  return asked.answered ? asked.uid : PeerUidFromProc(c);
}

}  // namespace

std::optional<uid_t> PeerUid(const ConnEnds& c) {
  auto remote = IP::Parse(AddressHost(c.remote_addr));
  auto local = IP::Parse(AddressHost(c.local_addr));
  if (!remote || !local || c.remote_port <= 0 || c.local_port <= 0) return std::nullopt;
  // The other end is IPv4 when it reached an IPv4-mapped address, whichever family it has.
  return AskKernel(remote->Unmap().Is4() && local->Unmap().Is4() ? AF_INET : AF_INET6, c, *remote, *local);
}

}  // namespace base
