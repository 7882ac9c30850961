// libFuzzer target for everything a peer's datagrams reach in a session: the shard headers,
// the error-correction decoder (with its shape learning) and the KCP segment parser.
// Input: datagrams, each preceded by one length byte.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "p2p-vendral/transport/kcp/fec.h"
#include "p2p-vendral/transport/kcp/kcp.h"

namespace kcp = vendral::transport::kcp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kcp::KCP engine(0x01020304, [](const uint8_t*, size_t) {});
  engine.SetNoDelay(1, 10, 2, 1);
  engine.SetWndSize(1024, 1024);
  engine.SetMtu(1342);
  engine.SetStream(true);
  kcp::FecDecoder decoder(10, 1);
  std::vector<uint8_t> out(4096);
  uint32_t now = 0;
  size_t off = 0;
  while (off < size) {
    size_t n = data[off++];
    if (n > size - off) n = size - off;
    std::span<const uint8_t> d(data + off, n);
    off += n;
    now += 7;
    if (d.size() >= 12) {
      const uint16_t type = kcp::Le16(d.data() + 4);
      if (type == kcp::kTypeData || type == kcp::kTypeParity) {
        if (type == kcp::kTypeData) engine.Input(d.subspan(8), true, true, now);
        for (auto shard : decoder.Decode(d)) {
          const uint16_t sz = kcp::Le16(shard.data());
          if (sz > 1 && shard.size() >= sz) engine.Input(shard.subspan(2, sz - 2), false, true, now);
        }
      } else {
        engine.Input(d, true, true, now);
      }
    }
    engine.Flush(false, now);
    while (engine.Recv(out) > 0) {
    }
  }
  return 0;
}
