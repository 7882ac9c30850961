// libFuzzer entry for the LAN gateway's packet handlers: packets from members for the node's
// LAN (UDP, ICMP echo, and TCP into the user-space stack, lwIP), as the controller offers
// them. The input is a run of packets, each a 2-byte big-endian length and its bytes. The LAN is
// the loopback of a network namespace of the target's own (made at start, so no fuzzed packet
// reaches a service of the machine); members are 10.26.0.0/24. Every packet the gateway sends
// back to a member must be a whole IPv4 packet: its header's total length is its size and its
// header checksum holds.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "p2p-vendral/gateway/forwarder.h"
#include "p2p-vendral/routing/router.h"
#include "tests/fuzz/quiet_logs.h"

namespace {

using namespace vendral::gateway;

void CheckAnswer(std::span<const uint8_t> p) {
  if (p.size() < 20 || p[0] >> 4 != 4) std::abort();
  const size_t ihl = size_t{p[0] & 0x0fu} * 4;
  if (ihl < 20 || ihl > p.size() || (size_t{p[2]} << 8 | p[3]) != p.size()) std::abort();
  if (!ChecksumValid(p.subspan(0, ihl))) std::abort();
  if (p[16] != 10 || p[17] != 26 || p[18] != 0) std::abort();  // back to a member
}

class CheckingSender : public PeerSender {
 public:
  base::Status SendZeroCopy(const std::string&, std::span<const uint8_t> buf, size_t off, size_t len) override {
    if (off > buf.size() || len > buf.size() - off) std::abort();
    CheckAnswer(buf.subspan(off, len));
    return base::Ok();
  }
  base::Status SendBatch(const std::string&, std::span<const std::span<const uint8_t>> bufs,
                         std::span<const size_t> offs, std::span<const size_t> lens) override {
    if (bufs.size() != offs.size() || bufs.size() != lens.size()) std::abort();
    for (size_t i = 0; i < bufs.size(); ++i) {
      if (offs[i] > bufs[i].size() || lens[i] > bufs[i].size() - offs[i]) std::abort();
      CheckAnswer(bufs[i].subspan(offs[i], lens[i]));
    }
    return base::Ok();
  }
};

// A network namespace with only its loopback, up.
void PrivateLoopback() {
  if (::unshare(CLONE_NEWNET) != 0) {
    std::perror("gateway_fuzz needs root for a network namespace of its own: unshare");
    std::abort();
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (fd < 0 || ::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) std::abort();
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) std::abort();
  ::close(fd);
}

std::shared_ptr<GatewayForwarder> Forwarder() {
  PrivateLoopback();
  vendral::fuzz::QuietLogs();
  auto router = vendral::routing::Router::NewRouter();
  if (!router->AddRoute(*base::IPPrefix::Parse("10.26.0.0/24"), "peerA")) std::abort();
  GatewayOptions opts;
  opts.icmp_timeout = std::chrono::milliseconds(200);
  opts.tcp.dial_timeout = std::chrono::milliseconds(500);
  opts.tcp.handshake_timeout = std::chrono::seconds(1);
  opts.max_udp_flows = 256;
  auto fw = GatewayForwarder::NewGatewayForwarder(vendral::logger::NewLogger("controller"), {{"127.0.0.0/8", 0}},
                                                   router, std::make_shared<CheckingSender>(), base::Clock::Real(), opts);
  if (!fw || !fw->Start()) std::abort();
  return fw;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto fw = Forwarder();
  std::vector<uint8_t> buf;
  for (int n = 0; n < 16 && size >= 2; ++n) {
    size_t len = std::min<size_t>(size_t{data[0]} << 8 | data[1], size - 2);
    // As the controller hands a packet over: a pool buffer with headroom and bytes after it.
    buf.assign(16 + len + 8, 0xee);
    std::memcpy(buf.data() + 16, data + 2, len);
    fw->Intercept(buf, 16, len);
    data += 2 + len;
    size -= 2 + len;
  }
  return 0;
}
