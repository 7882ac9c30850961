// libFuzzer entry for ICMP echo replies as the ping (base::Echo) and the LAN gateway read them
// from their sockets: the first input byte picks a raw IPv4 socket (IP header first), a ping
// socket's IPv4 message or an ICMPv6 one. A reply taken must lie inside the input, after a whole
// IPv4 header where there is one, and carry the identifier and sequence number of its bytes.
#include <cstdlib>

#include "base/icmp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int mode = data[0] % 3;
  std::span<const uint8_t> in(data + 1, size - 1);
  const uint8_t type = mode == 2 ? 129 : 0;
  auto r = base::ReadEchoReply(in, mode == 0, type);
  if (!r) return 0;
  const uint8_t* m = r->message.data();
  if (r->message.size() < 8 || m < in.data() || m + r->message.size() != in.data() + in.size()) std::abort();
  if (mode == 0) {
    const size_t ihl = size_t{in[0] & 0x0fu} * 4;
    if (in[0] >> 4 != 4 || ihl < 20 || m != in.data() + ihl) std::abort();
  } else if (m != in.data()) {
    std::abort();
  }
  if (m[0] != type || r->id != (m[4] << 8 | m[5]) || r->seq != (m[6] << 8 | m[7])) std::abort();
  return 0;
}
