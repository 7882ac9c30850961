// libFuzzer entry for the LAN broadcast reader: packets a raw UDP socket hands over (IPv4
// header included) as the relay judges them. What it repeats must be the UDP datagram the
// header describes: inside the packet, right after the header and its options, up to the
// header's total length, and at least a UDP header long.
#include <cstdlib>
#include <vector>

#include "p2p-vendral/pkg/winbroadcast/winbroadcast.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using vendral::winbroadcast::BroadcastRoute;
  // 198.51.100.1 and the loopback, as the relay's table of this PC's interfaces.
  static const std::vector<BroadcastRoute> table = {{0x0100007fu, 1, "lo"}, {0x016433c6u, 2, "eth0"}};
  std::span<const uint8_t> p(data, size);
  uint32_t src = 0;
  auto d = vendral::winbroadcast::RelayedDatagram(p, table, &src);
  if (!d) return 0;
  const size_t ihl = size_t{p[0] & 0x0fu} * 4;
  const size_t total = size_t{p[2]} << 8 | p[3];
  if (d->data() != data + ihl || d->size() != total - ihl || d->size() < 8 || total > size) std::abort();
  if (src != 0x0100007fu && src != 0x016433c6u) std::abort();
  // The relay writes the checksum into its own copy.
  std::vector<uint8_t> copy(d->begin(), d->end());
  vendral::winbroadcast::ComputeUdpChecksum(copy, src, 0xffffffffu);
  return 0;
}
