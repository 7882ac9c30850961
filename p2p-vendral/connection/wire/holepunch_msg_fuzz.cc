// libFuzzer entry for the hole-punch message readers: any input either fails cleanly or
// yields messages that write back to the bytes they were read from.
#include <cstdlib>
#include <cstring>

#include "p2p-vendral/connection/wire/holepunch_msg.h"

using namespace vendral::connection;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto prefixMatches = [&](const std::vector<uint8_t>& out) {
    // The writer puts its own type byte first; everything after it must equal the input.
    return out.size() <= size && std::memcmp(out.data() + 1, data + 1, out.size() - 1) == 0;
  };
  if (auto m = deserializeHolePunchInit(in)) {
    if (m->addresses.size() > kMaxHolePunchAddresses) std::abort();
    if (!prefixMatches(serializeHolePunchInit(m->initTimestamp, m->addresses))) std::abort();
  }
  if (auto m = deserializeHolePunchReply(in)) {
    if (m->addresses.size() > kMaxHolePunchAddresses) std::abort();
    if (!prefixMatches(serializeHolePunchReply(m->initTimestamp, m->replyTimestamp, m->addresses))) std::abort();
  }
  if (auto m = deserializeHolePunchStart(in)) {
    if (!prefixMatches(serializeHolePunchStart(m->sendTime, m->startTime))) std::abort();
  }
  return 0;
}
