#include "base/icmp.h"

#include <netdb.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>

#include <fmt/format.h>

namespace base {

namespace {

uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t{p[i]} << 8 | p[i + 1];
  if (n % 2 == 1) sum += uint32_t{p[n - 1]} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

 private:
  int fd_;
};

bool SameHost(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
  }
  return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                     &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, sizeof(in6_addr)) == 0;
}

// An ICMP socket of `family`, non-blocking, its requests leaving by `device` alone when one is
// named. A ping socket needs no privilege where net.ipv4.ping_group_range allows it; the kernel
// then owns the identifier and hands the socket only its own replies. Else a raw socket (root),
// which sees every echo reply of the host (`raw` tells which).
Result<int> OpenEchoSocket(int family, const std::string& device, bool& raw) {
  const int proto = family == AF_INET6 ? static_cast<int>(IPPROTO_ICMPV6) : static_cast<int>(IPPROTO_ICMP);
  raw = false;
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, proto);
  if (fd < 0) {
    raw = true;
    fd = ::socket(family, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, proto);
  }
  if (fd < 0) return Fail(Error::FromErrno(errno, fmt::format("socket: {}", ErrnoText(errno))));
  if (!device.empty() &&
      ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(), static_cast<socklen_t>(device.size())) < 0) {
    const int e = errno;
    ::close(fd);
    return Fail(Error::FromErrno(e, fmt::format("bind to device {}: {}", device, ErrnoText(e))));
  }
  return fd;
}

std::array<uint8_t, 24> EchoRequest(bool v6, uint16_t id, uint16_t seq) {
  std::array<uint8_t, 24> pkt{};
  pkt[0] = v6 ? ICMP6_ECHO_REQUEST : ICMP_ECHO;
  pkt[4] = static_cast<uint8_t>(id >> 8);
  pkt[5] = static_cast<uint8_t>(id);
  pkt[6] = static_cast<uint8_t>(seq >> 8);
  pkt[7] = static_cast<uint8_t>(seq);
  std::memcpy(pkt.data() + 8, "vendral-rtt-probe", 16);
  if (!v6) {  // the kernel computes the ICMPv6 checksum itself
    const uint16_t ck = Checksum(pkt.data(), pkt.size());
    pkt[2] = static_cast<uint8_t>(ck >> 8);
    pkt[3] = static_cast<uint8_t>(ck);
  }
  return pkt;
}

uint8_t EchoReplyType(bool v6) { return v6 ? ICMP6_ECHO_REPLY : ICMP_ECHOREPLY; }

}  // namespace

std::optional<EchoReply> ReadEchoReply(std::span<const uint8_t> in, bool ip_header, uint8_t reply_type) {
  if (ip_header) {
    if (in.size() < 20 || in[0] >> 4 != 4) return std::nullopt;
    const size_t ihl = size_t{in[0] & 0x0fu} * 4;
    if (ihl < 20 || ihl > in.size()) return std::nullopt;
    in = in.subspan(ihl);
  }
  if (in.size() < 8 || in[0] != reply_type) return std::nullopt;
  return EchoReply{.id = static_cast<uint16_t>(in[4] << 8 | in[5]), .seq = static_cast<uint16_t>(in[6] << 8 | in[7]),
                   .message = in};
}

Result<EchoTarget> ResolveEchoTarget(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0 || res == nullptr) {
    return Fail(Errorf("lookup {}: {}", host, ::gai_strerror(rc)));
  }
  EchoTarget t;
  t.len = res->ai_addrlen;
  std::memcpy(&t.addr, res->ai_addr, res->ai_addrlen);
  t.family = res->ai_family;
  ::freeaddrinfo(res);
  return t;
}

Result<std::vector<Duration>> Echo(const Context& ctx, const EchoTarget& to, int count, Duration wait,
                                   const std::string& device) {
  const bool v6 = to.family == AF_INET6;
  bool raw = false;
  auto opened = OpenEchoSocket(to.family, device, raw);
  if (!opened) return Fail(opened.error());
  const int fd = *opened;
  Fd sock(fd);

  const uint16_t id = static_cast<uint16_t>(std::random_device{}());
  const uint8_t echoReply = EchoReplyType(v6);
  std::vector<Duration> rtts;
  std::array<uint8_t, 1500> in{};
  for (int seq = 1; seq <= count; ++seq) {
    const auto pkt = EchoRequest(v6, id, static_cast<uint16_t>(seq));
    const TimePoint sent = SteadyClock::now();
    if (::sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<const sockaddr*>(&to.addr), to.len) < 0) {
      return Fail(Error::FromErrno(errno, fmt::format("sendto: {}", ErrnoText(errno))));
    }
    TimePoint until = sent + wait;
    if (auto d = ctx.Deadline(); d && *d < until) until = *d;
    for (;;) {
      if (ctx.Done()) return Fail(ctx.Err().value_or(ErrCanceled));
      const auto now = SteadyClock::now();
      if (now >= until) break;
      // Short slices, so a cancelled context is noticed promptly.
      const auto slice = std::min<Duration>(until - now, std::chrono::milliseconds(50));
      pollfd p{fd, POLLIN, 0};
      const int pr = ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
      if (pr < 0 && errno != EINTR) return Fail(Error::FromErrno(errno, fmt::format("poll: {}", ErrnoText(errno))));
      if (pr <= 0) continue;
      sockaddr_storage from{};
      socklen_t fromLen = sizeof from;
      const ssize_t n = ::recvfrom(fd, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 0) continue;
      // A raw IPv4 socket sees the IP header too.
      auto reply = ReadEchoReply(std::span<const uint8_t>(in.data(), static_cast<size_t>(n)), raw && !v6, echoReply);
      if (!reply || !SameHost(from, to.addr)) continue;
      if (reply->seq != seq || (raw && reply->id != id)) continue;
      rtts.push_back(SteadyClock::now() - sent);
      break;
    }
  }
  return rtts;
}

std::vector<std::optional<Duration>> EchoEach(const Context& ctx, std::span<const EchoTarget> targets, Duration wait,
                                              const std::string& device) {
  std::vector<std::optional<Duration>> rtts(targets.size());
  // One socket per family and per 65,535 targets: within a socket the sequence number tells
  // whose reply it is (checked against the reply's source too).
  struct Batch {
    std::unique_ptr<Fd> owner;
    int fd = -1;
    bool raw = false;
    bool v6 = false;
    uint16_t id = 0;
    std::vector<size_t> targets;  // by sequence number - 1
  };
  constexpr size_t kPerSocket = 0xffff;
  std::vector<Batch> batches;
  std::vector<TimePoint> sent(targets.size());
  size_t pending = 0;
  TimePoint lastSent{};
  for (const int family : {AF_INET, AF_INET6}) {
    std::vector<size_t> mine;
    for (size_t i = 0; i < targets.size(); ++i)
      if (targets[i].family == family) mine.push_back(i);
    for (size_t from = 0; from < mine.size(); from += kPerSocket) {
      Batch b;
      auto fd = OpenEchoSocket(family, device, b.raw);
      if (!fd) break;  // these echoes cannot run: no answer
      b.owner = std::make_unique<Fd>(*fd);
      b.fd = *fd;
      b.v6 = family == AF_INET6;
      b.id = static_cast<uint16_t>(std::random_device{}());
      b.targets.assign(mine.begin() + static_cast<std::ptrdiff_t>(from),
                       mine.begin() + static_cast<std::ptrdiff_t>(std::min(mine.size(), from + kPerSocket)));
      for (size_t k = 0; k < b.targets.size(); ++k) {
        const size_t i = b.targets[k];
        const auto pkt = EchoRequest(b.v6, b.id, static_cast<uint16_t>(k + 1));
        sent[i] = SteadyClock::now();
        // A request the system refuses (no route through the device) gets no answer.
        if (::sendto(b.fd, pkt.data(), pkt.size(), 0, reinterpret_cast<const sockaddr*>(&targets[i].addr),
                     targets[i].len) < 0) {
          b.targets[k] = targets.size();
          continue;
        }
        lastSent = sent[i];
        ++pending;
      }
      batches.push_back(std::move(b));
    }
  }

  TimePoint until = lastSent + wait;
  if (auto d = ctx.Deadline(); d && *d < until) until = *d;
  std::vector<pollfd> polls;
  for (const auto& b : batches) polls.push_back(pollfd{b.fd, POLLIN, 0});
  std::array<uint8_t, 1500> in{};
  while (pending > 0 && !ctx.Done()) {
    const auto now = SteadyClock::now();
    if (now >= until) break;
    // Short slices, so a cancelled context is noticed promptly.
    const auto slice = std::min<Duration>(until - now, std::chrono::milliseconds(50));
    for (auto& p : polls) p.revents = 0;
    const int pr = ::poll(polls.data(), polls.size(),
                          static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
    if (pr < 0 && errno != EINTR) break;
    if (pr <= 0) continue;
    for (size_t s = 0; s < batches.size(); ++s) {
      // An error the socket holds (an ICMP error about a request, on a raw socket) shows as
      // POLLERR until a read takes it: read then too, or the wait spins.
      if (polls[s].revents == 0) continue;
      const Batch& b = batches[s];
      for (;;) {
        sockaddr_storage from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n = ::recvfrom(b.fd, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0) break;  // drained, or the error is taken
        const TimePoint at = SteadyClock::now();
        // A raw IPv4 socket sees the IP header too.
        auto reply = ReadEchoReply(std::span<const uint8_t>(in.data(), static_cast<size_t>(n)), b.raw && !b.v6,
                                   EchoReplyType(b.v6));
        if (!reply || reply->seq == 0 || reply->seq > b.targets.size() || (b.raw && reply->id != b.id)) continue;
        const size_t i = b.targets[reply->seq - 1];
        if (i >= targets.size() || rtts[i] || !SameHost(from, targets[i].addr)) continue;
        // Each request has its own wait: a reply later than that is none, as with Echo.
        if (at - sent[i] > wait) continue;
        rtts[i] = at - sent[i];
        --pending;
      }
    }
  }
  return rtts;
}

}  // namespace base
