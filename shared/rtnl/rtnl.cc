/*
 * Builds rtnetlink requests by hand, sends them over a socket opened for the call and turns the
 * kernel's answers into statuses and rows. Builder lays out a message; Socket::Transact sends it
 * and hands data messages to a callback until an acknowledgement, an error or the end of a dump.
 * Changes and single lookups go through Request, table listings through Dump, which can repeat the
 * exchange. A request that is not a dump has to carry NLM_F_ACK, or Transact would wait for an end
 * that does not come until the receive timeout. The calls share nothing but the atomic sequence
 * counter.
 */
#include "shared/rtnl/rtnl.h"

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

namespace vendral::rtnl {
namespace {

// One request under construction: header, fixed body, then attributes, each padded.
class Builder {
 public:
  // Reserves room for the header, which Finish writes once the total length is known.
  Builder(uint16_t type, uint16_t flags) : type_(type), flags_(flags | NLM_F_REQUEST) {
    buf_.resize(NLMSG_HDRLEN);
  }

  // Goes in before any attribute, because the kernel looks for attributes right after the fixed
  // body. The resize fills the padding with zeros.
  template <class T>
  void Body(const T& body) {
    size_t at = buf_.size();
    buf_.resize(at + NLMSG_ALIGN(sizeof(T)));
    std::memcpy(buf_.data() + at, &body, sizeof(T));
  }

  // rta_len counts the attribute header and the data but not the padding, while the buffer grows
  // by the padded size: 5 bytes of data give an rta_len of 9 and take up 12 bytes, so the next
  // attribute starts aligned.
  void Attr(uint16_t type, const void* data, size_t len) {
    rtattr a{};
    a.rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
    a.rta_type = type;
    size_t at = buf_.size();
    buf_.resize(at + RTA_SPACE(len));
    std::memcpy(buf_.data() + at, &a, sizeof a);
    if (len) std::memcpy(buf_.data() + at + RTA_LENGTH(0), data, len);
  }
  void AttrU32(uint16_t type, uint32_t v) { Attr(type, &v, sizeof v); }
  void AttrIP(uint16_t type, const base::IP& ip) { Attr(type, ip.Bytes().data(), ip.Bytes().size()); }
  void AttrStr(uint16_t type, const std::string& s) { Attr(type, s.c_str(), s.size() + 1); }

  // The returned reference is to the builder's own buffer, so the builder has to outlive the send.
  std::vector<uint8_t>& Finish(uint32_t seq) {
    nlmsghdr h{};
    h.nlmsg_len = static_cast<uint32_t>(buf_.size());
    h.nlmsg_type = type_;
    h.nlmsg_flags = flags_;
    h.nlmsg_seq = seq;
    std::memcpy(buf_.data(), &h, sizeof h);
    return buf_;
  }

 private:
  uint16_t type_;
  uint16_t flags_;
  std::vector<uint8_t> buf_;
};

std::atomic<uint32_t> g_seq{1};

// NLMSG_OK without its comparison of the unsigned message length with the signed rest (which
// clang warns of). The rest stays signed: NLMSG_NEXT's aligned step past the end leaves it
// negative, and the walk stops.
bool MessageFits(const nlmsghdr* h, int len) {
  // The remaining length is checked first because the other two tests read the header. The 64-bit
  // cast keeps a huge nlmsg_len from turning negative and passing.
  return len >= static_cast<int>(sizeof(nlmsghdr)) && h->nlmsg_len >= sizeof(nlmsghdr) &&
         static_cast<int64_t>(h->nlmsg_len) <= len;
}

// Takes the errno as a positive number; callers negate the kernel's value.
base::Error KernelError(int err, std::string_view extack) {
  std::string text = base::ErrnoText(err);
  if (!extack.empty()) text += fmt::format(" ({})", extack);
  return base::Error::FromErrno(err, std::move(text));
}

// The kernel's explanation that may follow an error (extended ack), or "".
std::string_view ExtAck(const nlmsghdr* h) {
  if (!(h->nlmsg_flags & NLM_F_ACK_TLVS)) return {};
  const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
  size_t off = NLMSG_HDRLEN + sizeof(nlmsgerr);
  // The error message echoes the request, whole unless it was capped to its header, and the
  // attributes follow the echo. For an uncapped request of 40 bytes the offset is 16 + 20 for the
  // two headers plus the 24 bytes after the request's own header, so 60.
  if (!(h->nlmsg_flags & NLM_F_CAPPED)) off += e->msg.nlmsg_len - NLMSG_HDRLEN;
  if (off >= h->nlmsg_len) return {};
  int len = static_cast<int>(h->nlmsg_len - off);
  for (auto* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const uint8_t*>(h) + off); RTA_OK(a, len);
       a = RTA_NEXT(a, len)) {
    if (a->rta_type == NLMSGERR_ATTR_MSG && RTA_PAYLOAD(a) > 0) {
      const char* s = static_cast<const char*>(RTA_DATA(a));
      // The view points into the receive buffer, so it has to be copied before the next recv;
      // KernelError does that by formatting it into the error text. strnlen keeps the read within
      // the payload if the text has no terminating NUL.
      return std::string_view(s, strnlen(s, RTA_PAYLOAD(a)));
    }
  }
  return {};
}

// Owns the descriptor and closes it once, hence no copying. Open has to succeed before Transact is
// called.
class Socket {
 public:
  Socket() = default;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }

  base::Status Open(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd_ < 0) return base::Fail(base::FromErrno(errno));
    // The results of both options are ignored because they only affect the explanation of an
    // error. Without them the error code still arrives, and ExtAck copes with an uncapped echo or
    // missing attributes.
    int one = 1;
    ::setsockopt(fd_, SOL_NETLINK, NETLINK_EXT_ACK, &one, sizeof one);
    ::setsockopt(fd_, SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof one);
    // The kernel answers at once; the bound only keeps a lost answer from hanging a caller.
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    // 1500 ms becomes 1 s and 500000 us. The limit applies to each recv, not to the whole answer,
    // and a timeout of 0 means waiting without limit.
    timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // nl_pid stays 0, which lets the kernel choose a unique port ID for this socket.
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return base::Fail(base::FromErrno(errno));
    return base::Ok();
  }

  // Sends one request and reads its answer: data messages go to `on_msg`; the call ends at
  // the acknowledgement, an error, or the end of a dump. `interrupted` tells that a dump
  // saw the table change under it.
  base::Status Transact(Builder& b, const std::function<void(const nlmsghdr*)>& on_msg, bool* interrupted) {
    uint32_t seq = g_seq.fetch_add(1);
    auto& msg = b.Finish(seq);
    // Port ID 0 as the destination is the kernel itself.
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    for (;;) {
      ssize_t n = ::sendto(fd_, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      if (n >= 0) break;
      if (errno != EINTR) return base::Fail(base::FromErrno(errno));
    }
    // The answer buffer lives with the socket, for the few calls that talk to the kernel: a
    // thread-local one is laid out in the static TLS block of every thread of the process, which
    // the C library clears (and so commits) at each thread's start.
    if (!buf_) buf_ = std::make_unique_for_overwrite<Buffer>();
    uint8_t* buf = buf_->bytes;
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf_->bytes, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        // An expired SO_RCVTIMEO shows up as EAGAIN; callers get it as ETIMEDOUT.
        return base::Fail(base::FromErrno(errno == EAGAIN ? ETIMEDOUT : errno));
      }
      int len = static_cast<int>(n);
      // One datagram can hold several messages and a dump can span several datagrams, so the outer
      // loop keeps receiving until a message ends the exchange.
      for (auto* h = reinterpret_cast<const nlmsghdr*>(buf); MessageFits(h, len); h = NLMSG_NEXT(h, len)) {
        // Skips what does not answer this request, such as the rest of an earlier exchange on the
        // same socket.
        if (h->nlmsg_seq != seq) continue;
        // The flag is only ever raised here, so the caller sets it to false before each exchange.
        if (h->nlmsg_flags & NLM_F_DUMP_INTR) *interrupted = true;
        if (h->nlmsg_type == NLMSG_ERROR) {
          if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return base::Fail("truncated netlink error");
          const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
          // An NLMSG_ERROR with code 0 is the acknowledgement. Otherwise the code is a negated
          // errno: -17 is reported as 17, EEXIST.
          if (e->error == 0) return base::Ok();
          return base::Fail(KernelError(-e->error, ExtAck(h)));
        }
        if (h->nlmsg_type == NLMSG_DONE) {
          // The end mark of a dump can carry a status of its own; a negative one means the dump
          // failed, and the rows gathered so far are given up.
          if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(int))) {
            int err = 0;
            std::memcpy(&err, NLMSG_DATA(h), sizeof err);
            if (err < 0) return base::Fail(KernelError(-err, {}));
          }
          return base::Ok();
        }
        if (h->nlmsg_type == NLMSG_NOOP || h->nlmsg_type == NLMSG_OVERRUN) continue;
        // The message lies in the buffer that the next recv overwrites, so the callback copies
        // whatever it keeps.
        on_msg(h);
      }
    }
  }

 private:
  struct Buffer {
    alignas(nlmsghdr) uint8_t bytes[64 * 1024];
  };
  int fd_ = -1;
  std::unique_ptr<Buffer> buf_;
};

base::Status Request(Builder& b, const std::function<void(const nlmsghdr*)>& on_msg = [](const nlmsghdr*) {}) {
  Socket s;
  if (auto st = s.Open(); !st) return st;
  // Required by Transact but not read afterwards: the flag concerns dumps, and Request serves
  // calls for a single object.
  bool intr = false;
  return s.Transact(b, on_msg, &intr);
}

// Runs a dump again while the kernel says the table changed during it.
template <class Row>
base::Result<std::vector<Row>> Dump(const std::function<Builder()>& make,
                                    const std::function<void(const nlmsghdr*, std::vector<Row>&)>& parse,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  Socket s;
  if (auto st = s.Open(timeout); !st) return base::Fail(st.error());
  // Each attempt starts with empty rows and a new request, so rows of an interrupted run do not
  // mix with the next. Attempts count from 0 to 4: the fifth run is returned even if it was
  // interrupted too.
  for (int attempt = 0;; ++attempt) {
    std::vector<Row> rows;
    bool intr = false;
    Builder b = make();
    if (auto st = s.Transact(b, [&](const nlmsghdr* h) { parse(h, rows); }, &intr); !st) return base::Fail(st.error());
    if (!intr || attempt == 4) return rows;
  }
}

int FamilyOf(const base::IP& ip) { return ip.Is4() ? AF_INET : AF_INET6; }

base::IP IPFrom(const rtattr* a) {
  return base::IP::FromBytes({static_cast<const uint8_t*>(RTA_DATA(a)), RTA_PAYLOAD(a)});
}

// A payload shorter than four bytes gives 0 instead of a read past its end.
uint32_t U32From(const rtattr* a) {
  uint32_t v = 0;
  if (RTA_PAYLOAD(a) >= sizeof v) std::memcpy(&v, RTA_DATA(a), sizeof v);
  return v;
}

// ifi_change is the mask of flag bits the kernel takes from ifi_flags. SetLinkUp passes IFF_UP as
// the mask, so taking a link down is flags 0 with that mask, and the other flags stay. With both
// at 0, as for the MTU and the alias, no flag changes. Without NLM_F_CREATE the request does not
// create a link.
base::Status NewLink(int ifindex, unsigned flags, unsigned change, const std::function<void(Builder&)>& attrs) {
  Builder b(RTM_NEWLINK, NLM_F_ACK);
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_index = ifindex;
  ifi.ifi_flags = flags;
  ifi.ifi_change = change;
  b.Body(ifi);
  if (attrs) attrs(b);
  return Request(b);
}

}  // namespace

base::Status SetLinkUp(int ifindex, bool up) { return NewLink(ifindex, up ? IFF_UP : 0, IFF_UP, nullptr); }

base::Status SetLinkMTU(int ifindex, int mtu) {
  return NewLink(ifindex, 0, 0, [&](Builder& b) { b.AttrU32(IFLA_MTU, static_cast<uint32_t>(mtu)); });
}

base::Status SetLinkAlias(int ifindex, const std::string& alias) {
  return NewLink(ifindex, 0, 0, [&](Builder& b) { b.AttrStr(IFLA_IFALIAS, alias); });
}

base::Result<LinkInfo> GetLink(int ifindex) {
  Builder b(RTM_GETLINK, NLM_F_ACK);
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_index = ifindex;
  b.Body(ifi);
  std::optional<LinkInfo> info;
  // The link arrives as an RTM_NEWLINK message before the acknowledgement, so info is filled by
  // the time Request returns.
  auto st = Request(b, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
    const auto* m = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
    if (m->ifi_index != ifindex) return;
    LinkInfo li;
    li.flags = m->ifi_flags;
    int len = static_cast<int>(IFLA_PAYLOAD(h));
    for (auto* a = IFLA_RTA(m); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      if (a->rta_type == IFLA_MTU) li.mtu = static_cast<int>(U32From(a));
      if (a->rta_type == IFLA_IFNAME) {
        const char* s = static_cast<const char*>(RTA_DATA(a));
        li.name.assign(s, strnlen(s, RTA_PAYLOAD(a)));
      }
    }
    info = std::move(li);
  });
  if (!st) return base::Fail(st.error());
  // An acknowledgement without a matching link message counts as no such device.
  if (!info) return base::Fail(base::FromErrno(ENODEV));
  return *info;
}

base::Result<std::vector<LinkStats>> ListLinkStats(std::chrono::milliseconds timeout) {
  return Dump<LinkStats>(
      [] {
        // A dump needs no NLM_F_ACK, since it ends with NLMSG_DONE.
        Builder b(RTM_GETLINK, NLM_F_DUMP);
        ifinfomsg ifi{};
        ifi.ifi_family = AF_UNSPEC;
        b.Body(ifi);
        return b;
      },
      [](const nlmsghdr* h, std::vector<LinkStats>& rows) {
        if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
        const auto* m = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
        LinkStats row;
        row.ifindex = m->ifi_index;
        int len = static_cast<int>(IFLA_PAYLOAD(h));
        for (auto* a = IFLA_RTA(m); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
          if (a->rta_type == IFLA_IFNAME) {
            const char* s = static_cast<const char*>(RTA_DATA(a));
            row.name.assign(s, strnlen(s, RTA_PAYLOAD(a)));
          }
          if (a->rta_type == IFLA_STATS64) {
            rtnl_link_stats64 st{};
            // The kernel's structure can be shorter or longer than the one in the headers used
            // here: the smaller size is copied and fields it lacks stay 0. Copying also avoids
            // reading 64-bit fields in place, as attributes are aligned to 4 bytes only.
            std::memcpy(&st, RTA_DATA(a), std::min<size_t>(RTA_PAYLOAD(a), sizeof st));
            row.rx_bytes = st.rx_bytes;
            row.tx_bytes = st.tx_bytes;
          }
        }
        // A link without IFLA_STATS64 still gives a row, with both counters 0.
        rows.push_back(std::move(row));
      },
      timeout);
}

namespace {
base::Status AddrCall(uint16_t type, uint16_t flags, int ifindex, const base::IPPrefix& prefix) {
  const base::IP& ip = prefix.Addr();
  // Checked before the prefix length is narrowed to 8 bits below, where -1 would become 255.
  if (!ip.Valid() || prefix.Bits() < 0 || prefix.Bits() > ip.BitLen()) return base::Fail(base::FromErrno(EINVAL));
  Builder b(type, flags | NLM_F_ACK);
  ifaddrmsg ifa{};
  ifa.ifa_family = static_cast<uint8_t>(FamilyOf(ip));
  ifa.ifa_prefixlen = static_cast<uint8_t>(prefix.Bits());
  ifa.ifa_scope = RT_SCOPE_UNIVERSE;
  ifa.ifa_index = static_cast<uint32_t>(ifindex);
  if (ip.Is6() && type == RTM_NEWADDR) ifa.ifa_flags = IFA_F_NODAD;
  b.Body(ifa);
  // Local and peer address are the same, which declares an ordinary address without a
  // point-to-point peer.
  b.AttrIP(IFA_LOCAL, ip);
  b.AttrIP(IFA_ADDRESS, ip);
  // Repeats the flag from the header in the 32-bit attribute, which takes precedence in kernels
  // that know it. A deletion sends neither.
  if (ip.Is6() && type == RTM_NEWADDR) b.AttrU32(IFA_FLAGS, IFA_F_NODAD);
  return Request(b);
}
}  // namespace

base::Status AddAddr(int ifindex, const base::IPPrefix& prefix) {
  // NLM_F_EXCL makes an address that is already there fail with EEXIST instead of being updated.
  return AddrCall(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, ifindex, prefix);
}

base::Status DelAddr(int ifindex, const base::IPPrefix& prefix) { return AddrCall(RTM_DELADDR, 0, ifindex, prefix); }

namespace {
// One route message as a row; false for a message that is not an IPv4 or IPv6 route.
bool ParseRoute(const nlmsghdr* h, RouteRow& row) {
  if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return false;
  const auto* m = static_cast<const rtmsg*>(NLMSG_DATA(h));
  if (m->rtm_family != AF_INET && m->rtm_family != AF_INET6) return false;
  row.family = m->rtm_family;
  // This header field has only 8 bits. RTA_TABLE, when present, replaces it below, so a table such
  // as 1000 is read in full.
  row.table = m->rtm_table;
  row.type = m->rtm_type;
  base::IP dst;
  int len = static_cast<int>(RTM_PAYLOAD(h));
  for (auto* a = RTM_RTA(m); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    switch (a->rta_type) {
      case RTA_DST: dst = IPFrom(a); break;
      case RTA_OIF: row.oif = static_cast<int>(U32From(a)); break;
      case RTA_GATEWAY: row.gateway = IPFrom(a); break;
      case RTA_PRIORITY: row.metric = U32From(a); break;
      case RTA_TABLE: row.table = U32From(a); break;
      default: break;
    }
  }
  if (!dst.Valid()) {
    static constexpr uint8_t kZero[16] = {};
    dst = base::IP::FromBytes({kZero, m->rtm_family == AF_INET ? 4u : 16u});
  }
  row.dst = base::IPPrefix(dst, m->rtm_dst_len);
  return true;
}
}  // namespace

base::Result<std::vector<RouteRow>> ListRoutes() {
  return Dump<RouteRow>(
      [] {
        Builder b(RTM_GETROUTE, NLM_F_DUMP);
        rtmsg r{};
        r.rtm_family = AF_UNSPEC;
        b.Body(r);
        return b;
      },
      [](const nlmsghdr* h, std::vector<RouteRow>& rows) {
        RouteRow row;
        if (ParseRoute(h, row)) rows.push_back(row);
      });
}

base::Result<RouteRow> Lookup(const base::IP& dst) {
  if (!dst.Valid()) return base::Fail(base::FromErrno(EINVAL));
  Builder b(RTM_GETROUTE, NLM_F_ACK);
  rtmsg r{};
  r.rtm_family = static_cast<uint8_t>(FamilyOf(dst));
  // The full length, 32 or 128, asks about one address. Without NLM_F_DUMP the kernel answers with
  // the route it would choose instead of listing a table.
  r.rtm_dst_len = static_cast<uint8_t>(dst.BitLen());
  b.Body(r);
  b.AttrIP(RTA_DST, dst);
  std::optional<RouteRow> found;
  auto st = Request(b, [&](const nlmsghdr* h) {
    RouteRow row;
    if (ParseRoute(h, row)) found = row;
  });
  if (!st) return base::Fail(st.error());
  if (!found) return base::Fail(base::FromErrno(ENETUNREACH));
  return *found;
}

base::Status AddRoute(int ifindex, const base::IPPrefix& dst, uint32_t metric) {
  if (!dst.Valid()) return base::Fail(base::FromErrno(EINVAL));
  Builder b(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK);
  rtmsg r{};
  r.rtm_family = static_cast<uint8_t>(FamilyOf(dst.Addr()));
  r.rtm_dst_len = static_cast<uint8_t>(dst.Bits());
  r.rtm_table = RT_TABLE_MAIN;
  r.rtm_protocol = RTPROT_STATIC;
  r.rtm_scope = RT_SCOPE_LINK;
  r.rtm_type = RTN_UNICAST;
  b.Body(r);
  b.AttrIP(RTA_DST, dst.Masked().Addr());
  b.AttrU32(RTA_OIF, static_cast<uint32_t>(ifindex));
  b.AttrU32(RTA_PRIORITY, metric);
  return Request(b);
}

base::Status DelRoute(const RouteRow& row) {
  Builder b(RTM_DELROUTE, NLM_F_ACK);
  rtmsg r{};
  r.rtm_family = static_cast<uint8_t>(row.family);
  r.rtm_dst_len = static_cast<uint8_t>(row.dst.Bits());
  // A table number from 256 up does not fit the 8-bit field, so the header says unspecified and
  // RTA_TABLE below carries the number: 254 appears in both places, 1000 only in the attribute.
  r.rtm_table = row.table < 256 ? static_cast<uint8_t>(row.table) : static_cast<uint8_t>(RT_TABLE_UNSPEC);
  // For a deletion this scope matches any, so a route is found whatever scope it was added with;
  // RouteRow does not keep the scope.
  r.rtm_scope = RT_SCOPE_NOWHERE;
  r.rtm_type = row.type;
  b.Body(r);
  b.AttrU32(RTA_TABLE, row.table);
  b.AttrIP(RTA_DST, row.dst.Addr());
  // An interface of 0 or an invalid gateway is left out of the request and so does not narrow the
  // match.
  if (row.oif) b.AttrU32(RTA_OIF, static_cast<uint32_t>(row.oif));
  if (row.gateway.Valid()) b.AttrIP(RTA_GATEWAY, row.gateway);
  b.AttrU32(RTA_PRIORITY, row.metric);
  return Request(b);
}

}  // namespace vendral::rtnl
