// libFuzzer entry for the IP header parser: any input either fails cleanly or yields views
// that lie inside the input.
#include <cstdlib>

#include "p2p-vendral/packet/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vendral::packet::Handler handler;
  std::span<const uint8_t> in(data, size);
  auto r = handler.Parse(in);
  if (!r) return 0;
  auto inside = [&](std::span<const uint8_t> v) {
    return v.data() >= data && v.data() + v.size() <= data + size && (v.size() == 4 || v.size() == 16);
  };
  if (!inside(r->SrcIP) || !inside(r->DstIP) || r->SrcIP.size() != r->DstIP.size()) std::abort();
  if (r->Protocol < 0 || r->Protocol > 255) std::abort();
  return 0;
}
