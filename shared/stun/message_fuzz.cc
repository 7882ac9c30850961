// libFuzzer entry for the STUN message reader: any datagram either fails cleanly or decodes into
// attributes that lie inside it, and its address attributes and change flags (if any) are read
// without fault.
#include <cstdlib>

#include "shared/stun/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = vendral::stun::Decode({data, size});
  if (!m) return 0;
  for (const auto& a : m->attrs) {
    if (a.value.data() < data || a.value.data() + a.value.size() > data + size) std::abort();
  }
  (void)vendral::stun::XorMappedAddress(*m);
  for (uint16_t t : {vendral::stun::kAttrMappedAddress, vendral::stun::kAttrChangedAddress,
                     vendral::stun::kAttrOtherAddress})
    (void)vendral::stun::PlainAddress(*m, t);
  (void)vendral::stun::ChangeFlags(*m);
  return 0;
}
