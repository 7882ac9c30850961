// TUN adapter packet path: a batch written to the adapter for a route through the adapter is
// forwarded by the kernel straight back, and read again in batches. Measures the cost of
// BatchWrite + BatchRead per packet, the kernel's forwarding included.
//
// Needs root (it runs in a network namespace of its own). Goal: at least 100k packets per
// second at every batch size on one core, write, forwarding and read together. A TUN device
// has no batched read or write system call (without offloads), so a batch saves the waits
// for readiness, not the calls: expect about the same rate per packet at every size.
#include <sched.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <vector>

#include <benchmark/benchmark.h>

#include "p2p-vendral/tun/native_tun.h"

namespace {

using vendral::tun::NativeTUN;

std::vector<uint8_t> Packet(int i) {
  std::vector<uint8_t> p(16 + 28 + 1200);  // 16 bytes of headroom, as the packet path leaves
  uint8_t* ip = p.data() + 16;
  size_t total = p.size() - 16;
  ip[0] = 0x45;
  ip[2] = static_cast<uint8_t>(total >> 8);
  ip[3] = static_cast<uint8_t>(total);
  ip[8] = 64;
  ip[9] = 17;
  const uint8_t src[4] = {10, 26, 0, 9}, dst[4] = {10, 99, 0, static_cast<uint8_t>(1 + i % 200)};
  std::copy_n(src, 4, ip + 12);
  std::copy_n(dst, 4, ip + 16);
  uint32_t sum = 0;
  for (int k = 0; k < 20; k += 2) sum += (ip[k] << 8) | ip[k + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  ip[10] = static_cast<uint8_t>(~sum >> 8);
  ip[11] = static_cast<uint8_t>(~sum);
  ip[24] = static_cast<uint8_t>((total - 20) >> 8);
  ip[25] = static_cast<uint8_t>(total - 20);
  return p;
}

NativeTUN* Adapter() {
  static NativeTUN* tun = [] () -> NativeTUN* {
    if (::unshare(CLONE_NEWNET) != 0) return nullptr;
    std::ofstream("/proc/sys/net/ipv4/ip_forward") << "1";
    std::ofstream("/proc/sys/net/ipv4/conf/all/send_redirects") << "0";
    std::ofstream("/proc/sys/net/ipv4/conf/default/send_redirects") << "0";
    std::ofstream("/proc/sys/net/ipv6/conf/default/disable_ipv6") << "1";
    auto* t = new NativeTUN(vendral::logger::Logger());
    vendral::config::TUNConfig cfg;
    cfg.Name = "vtb0";
    cfg.MTU = 1500;
    if (!t->Create(cfg) || !t->AddAddress(*base::IPPrefix::Parse("10.26.0.5/24")) || !t->Up() ||
        !t->AddRoute(*base::IPPrefix::Parse("10.99.0.0/24"), 100)) {
      return nullptr;
    }
    return t;
  }();
  return tun;
}

void BM_WriteForwardRead(benchmark::State& state) {
  NativeTUN* tun = Adapter();
  if (!tun) {
    state.SkipWithError("needs root and /dev/net/tun");
    return;
  }
  const int batch = static_cast<int>(state.range(0));
  std::vector<std::vector<uint8_t>> out;
  for (int i = 0; i < batch; ++i) out.push_back(Packet(i));
  std::vector<std::span<const uint8_t>> wbufs(out.begin(), out.end());
  std::vector<std::array<uint8_t, 2048>> in(vendral::tun::kBatchSize);
  std::vector<std::span<uint8_t>> rbufs(in.begin(), in.end());
  std::vector<size_t> sizes(in.size());
  rbufs.resize(static_cast<size_t>(batch));
  sizes.resize(static_cast<size_t>(batch));
  for (auto _ : state) {
    if (!tun->BatchWrite(wbufs, 16)) {
      state.SkipWithError("write failed");
      return;
    }
    for (int got = 0; got < batch;) {
      auto n = tun->BatchRead(rbufs, sizes, 17);
      if (!n) {
        state.SkipWithError("read failed");
        return;
      }
      got += *n;
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_WriteForwardRead)->Arg(1)->Arg(8)->Arg(32);

}  // namespace
