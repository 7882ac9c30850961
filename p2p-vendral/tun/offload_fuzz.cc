// libFuzzer entry for the adapter's segmentation offload: reads of the device cut into packets
// (first byte even), and peers' packets joined for one write (first byte odd, packets given
// as 2-byte lengths and bytes). Nothing may read or write outside its buffer; a joined write
// must cut up again into as many packets as went in.
#include <cstdlib>
#include <vector>

#include "p2p-vendral/tun/offload.h"

using namespace vendral::tun::offload;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::vector<uint8_t> in(data + 1, data + size);  // exactly as long as the input
  static std::vector<uint8_t> out(kMaxIPPacket);
  if (data[0] % 2 == 0) {
    Splitter s;
    if (s.Reset(in) != SplitResult::kOk) {
      if (s.Pending()) std::abort();
      return 0;
    }
    // The first byte also picks a small output buffer, so the skip of a packet too large runs.
    const size_t room = data[0] < 64 ? size_t{data[0]} * 16 : out.size();
    for (int guard = 0; s.Pending(); ++guard) {
      const size_t want = s.NextSize();
      const size_t n = s.Next(std::span<uint8_t>(out.data(), room));
      if (n > room || (n != 0 && n != want) || guard > 70000) std::abort();
    }
    return 0;
  }
  std::vector<std::vector<uint8_t>> pkts;
  for (size_t i = 0; i + 2 <= in.size();) {
    const size_t n = size_t{in[i]} << 8 | in[i + 1];
    i += 2;
    const size_t take = std::min(n, in.size() - i);
    pkts.emplace_back(in.begin() + static_cast<long>(i), in.begin() + static_cast<long>(i + take));
    i += take;
  }
  static std::vector<uint8_t> buf(kMaxSuperPacket);
  Joiner j(buf);
  for (size_t i = 0; i < pkts.size();) {
    size_t k = i + 1;
    if (j.Start(pkts[i])) {
      while (k < pkts.size() && j.Append(pkts[k])) ++k;
      const int count = j.Count();
      if (count != static_cast<int>(k - i)) std::abort();
      auto whole = j.Finish();
      if (whole.size() > kMaxSuperPacket) std::abort();
      if (count > 1) {
        Splitter s;
        if (s.Reset(whole) != SplitResult::kOk) std::abort();
        int pieces = 0;
        while (s.Pending()) pieces += s.Next(out) != 0 ? 1 : 0;
        if (pieces != count) std::abort();
      }
    }
    i = k;
  }
  return 0;
}
