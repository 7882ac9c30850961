/*
 * One background task reads whole IPv4 packets from a single raw socket, picks out the UDP
 * datagrams worth repeating and sends each through a new short-lived socket per target interface.
 * The interface table is read again before every receive and serves both to recognise the host's
 * own source addresses and to list the targets. Addresses stay in network byte order throughout
 * and are converted only for the checksum sum. Stop cancels the context before it closes the
 * socket and joins the task; the context is created once in the constructor, so a stopped service
 * does not relay again.
 */
#include "p2p-vendral/pkg/winbroadcast/winbroadcast.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "shared/netif/netif.h"

namespace vendral::winbroadcast {

namespace {
constexpr uint32_t kLimitedBroadcast = 0xFFFFFFFFu;
// A 20-byte IPv4 header without options plus the 8-byte UDP header.
constexpr size_t kMinPacket = 28;
constexpr size_t kMaxDatagram = 65535;  // the largest IPv4 packet a raw socket hands over

uint32_t Read32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;  // stays in network byte order
}

std::string AddrBytes(uint32_t a) {
  auto* b = reinterpret_cast<const uint8_t*>(&a);
  return fmt::format("[{} {} {} {}]", b[0], b[1], b[2], b[3]);
}
}  // namespace

base::Result<std::vector<BroadcastRoute>> GetIpForwardTable() {
  auto entries = netif::Entries({.upOnly = true, .family = netif::Family::IPv4});
  if (!entries)
    return base::Fail(fmt::format("GetIpForwardTable failed with error {}", entries.error().Errno()));
  std::vector<BroadcastRoute> out;
  for (const auto& e : *entries) {
    BroadcastRoute r;
    std::memcpy(&r.next_hop, e.ip.Bytes().data(), sizeof r.next_hop);
    // if_nametoindex gives 0 if the interface has vanished meanwhile; the entry is kept, and
    // sending goes by name, not by index.
    r.if_index = static_cast<int>(if_nametoindex(e.name.c_str()));
    r.if_name = e.name;
    out.push_back(std::move(r));
  }
  return out;
}

bool FindLocalAddressInBroadcastRoutes(const std::vector<BroadcastRoute>& table, uint32_t addr) {
  for (const auto& r : table)
    if (r.next_hop == addr) return true;
  return false;
}

void ComputeUdpChecksum(std::span<uint8_t> d, uint32_t src, uint32_t dst) {
  if (d.size() < 8) return;
  // The datagram still carries its old checksum, which must count as zero in the new sum.
  d[6] = d[7] = 0;
  uint64_t sum = 0;
  size_t n = d.size();
  for (size_t i = 0; i + 1 < n; i += 2) sum += (uint32_t(d[i]) << 8) | d[i + 1];
  // An odd last byte is the high half of a zero-padded word: a final 0x21 adds 0x2100.
  if (n % 2) sum += uint32_t(d[n - 1]) << 8;
  sum += n;
  uint32_t s = ntohl(src), t = ntohl(dst);
  sum += (s >> 16) + (s & 0xFFFF) + (t >> 16) + (t & 0xFFFF) + IPPROTO_UDP;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  uint16_t c = static_cast<uint16_t>(~sum);
  // In UDP over IPv4 a zero field means no checksum was computed, so a computed zero goes out as
  // 0xFFFF, its equal in ones' complement.
  if (c == 0) c = 0xFFFF;
  d[6] = static_cast<uint8_t>(c >> 8);
  d[7] = static_cast<uint8_t>(c);
}

std::optional<std::span<const uint8_t>> RelayedDatagram(std::span<const uint8_t> p,
                                                       const std::vector<BroadcastRoute>& table, uint32_t* src) {
  // The size test comes first: it keeps the fixed header offsets read below, up to byte 19, inside
  // the packet.
  if (p.size() < kMinPacket || p[0] >> 4 != 4) return std::nullopt;
  // The datagram starts after the header's options and ends where the header says the packet
  // does: repeating from byte 20 would send the options as the UDP header.
  const size_t ihl = size_t{p[0] & 0x0fu} * 4;
  const size_t total = size_t{p[2]} << 8 | p[3];
  // With a length nibble of 7 and a total of 48, ihl is 28 and 20 bytes are repeated from offset
  // 28. A plain header with a total of 27 fails, being one byte short of a UDP header.
  if (ihl < 20 || total < ihl + 8 || total > p.size()) return std::nullopt;
  if (Read32(&p[16]) != kLimitedBroadcast || p[9] != IPPROTO_UDP) return std::nullopt;
  uint32_t s = Read32(&p[12]);
  if (!FindLocalAddressInBroadcastRoutes(table, s)) return std::nullopt;
  if (p[8] < 2) return std::nullopt;
  *src = s;
  // A view into the caller's buffer, valid only until that buffer is reused.
  return p.subspan(ihl, total - ihl);
}

Service::Service() : log_(logger::NewLogger("winbroadcast")) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

std::shared_ptr<Service> Service::NewService() { return std::shared_ptr<Service>(new Service()); }

Service::~Service() { (void)Stop(); }

base::Status Service::Start() {
  log_.Info("Starting WinIPBroadcast service on Windows");
  // Not bound to an address: on this platform binding a raw socket filters by destination,
  // and the broadcasts we want are addressed to 255.255.255.255.
  int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return base::Fail(fmt::format("failed to init listen socket: {}", base::ErrnoText(errno)));
  auto sock = std::make_shared<base::PollFd>(fd);
  sock_ = sock;
  // The task uses a bare `this`; the destructor's Stop joins it before the members go away.
  tasks_.Go([this, sock] { Run(sock); });
  return base::Ok();
}

base::Status Service::Stop() {
  cancel_();
  // Null when Start was never called or failed to open its socket.
  if (sock_) sock_->Close();  // wakes the receive at once
  tasks_.Wait();
  return base::Ok();
}

void Service::Run(std::shared_ptr<base::PollFd> sock) {
  // Uncleared: on most hosts no broadcast ever comes, and a cleared buffer is written through.
  const auto buf = std::make_unique_for_overwrite<uint8_t[]>(kMaxDatagram);
  while (!ctx_.Done()) {
    auto table = GetIpForwardTable();
    if (!table) {
      log_.Errorf("Failed to get IP Forward Table: {}", table.error());
      ctx_.WaitFor(std::chrono::seconds(1));
      continue;
    }
    // The deadline brings the loop round about once a second even without traffic, so the table
    // used for the next packet is not left over from a long wait.
    sock->SetReadDeadline(base::SteadyClock::now() + std::chrono::seconds(1));
    auto n = sock->DoRead([&](int fd) { return ::recv(fd, buf.get(), kMaxDatagram, 0); });
    if (!n) {
      if (ctx_.Done() || n.error().Is(base::ErrClosed)) break;
      if (n.error().Is(base::ErrTimeout)) continue;
      log_.Errorf("Recvfrom failed: {}", n.error());
      ctx_.WaitFor(std::chrono::milliseconds(100));
      continue;
    }
    std::span<const uint8_t> packet(buf.get(), static_cast<size_t>(*n));
    uint32_t src = 0;
    auto datagram = RelayedDatagram(packet, *table, &src);
    if (!datagram) continue;
    RelayBroadcast(*table, *datagram, src);
  }
  sock->Close();
}

void Service::RelayBroadcast(const std::vector<BroadcastRoute>& table, std::span<const uint8_t> datagram,
                             uint32_t src) {
  for (const auto& r : table) {
    if (r.next_hop == htonl(INADDR_LOOPBACK) || r.next_hop == src) continue;
    SendBroadcast(r, datagram);
  }
}

void Service::SendBroadcast(const BroadcastRoute& route, std::span<const uint8_t> datagram) {
  // Each interface needs its own copy, because the source address, and with it the checksum,
  // differs.
  std::vector<uint8_t> copy(datagram.begin(), datagram.end());
  int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) {
    log_.Errorf("WSASocket failed for sending: {}", base::ErrnoText(errno));
    return;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = route.next_hop;
  // The kernel builds the IP header, so the bind sets the copy's source address; SO_BINDTODEVICE
  // forces the way out, which routing would otherwise choose for 255.255.255.255.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, route.if_name.c_str(),
                   static_cast<socklen_t>(route.if_name.size())) != 0) {
    log_.Debugf("Bind failed for sending on {}: {}", AddrBytes(route.next_hop), base::ErrnoText(errno));
    return;
  }
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) {
    log_.Warnf("Setsockopt BROADCAST failed: {}", base::ErrnoText(errno));
    return;
  }
  if (::setsockopt(fd, IPPROTO_IP, IP_TTL, &one, sizeof one) != 0) {
    log_.Warnf("Setsockopt TTL failed: {}", base::ErrnoText(errno));
    return;
  }
  // Must use the address bound above: a raw socket sends the UDP header as given, without filling
  // in its checksum.
  ComputeUdpChecksum(copy, route.next_hop, kLimitedBroadcast);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_addr.s_addr = kLimitedBroadcast;
  // A full send buffer drops this copy quietly instead of holding up the receive loop.
  if (::sendto(fd, copy.data(), copy.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&dst), sizeof dst) < 0 &&
      errno != EAGAIN && errno != EWOULDBLOCK)
    log_.Warnf("Sendto failed: {}", base::ErrnoText(errno));
}

}  // namespace vendral::winbroadcast
