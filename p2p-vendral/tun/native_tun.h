// The node's virtual network adapter: a /dev/net/tun device (IFF_TUN, IFF_NO_PI) whose
// link, addresses and routes are managed over rtnetlink. The device is not persistent:
// closing it removes the link together with its addresses and routes.
//
// Where the kernel allows it the device moves TCP (and UDP) data in super-packets of up to
// 64 KiB (IFF_VNET_HDR, TUNSETOFFLOAD; see docs/tun.md): reads cut them into the IP packets a
// wire would have carried, and batched writes join consecutive segments of one TCP flow into
// one. Callers see plain IP packets either way.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/ip.h"
#include "base/mutex.h"
#include "base/net.h"
#include "p2p-vendral/config/config.h"
#include "p2p-vendral/logger/logger.h"
#include "p2p-vendral/types/types.h"

namespace vendral::tun {

// Packets one BatchRead takes at most: the first waits, the rest are what is queued already.
inline constexpr int kBatchSize = 32;
inline constexpr int kCreateAttempts = 3;
inline constexpr std::chrono::seconds kCreateRetryDelay{1};
// Shown as the link's alias, where the system lists what an adapter is for.
inline constexpr std::string_view kTunnelType = "Tamsel组网";

// True for creation failures that a retry may cure: the name still taken by a device that
// is going away, or the control device not there yet.
bool IsRetryableCreateError(const base::Error& err);
// True for a route refusal that means the route is there already.
bool IsExistsError(const base::Error& err);

class NativeTUN : public types::TUNManager, public types::TUNBatchIO {
 public:
  explicit NativeTUN(logger::Logger log = logger::NewLogger("tun"), base::Clock& clock = base::Clock::Real());
  ~NativeTUN() override;
  NativeTUN(const NativeTUN&) = delete;
  NativeTUN& operator=(const NativeTUN&) = delete;

  // TUNManager
  base::Status AddAddress(const base::IPPrefix& prefix) override;
  base::Status AddRoute(const base::IPPrefix& prefix, uint32_t metric) override;
  std::vector<base::IPPrefix> Addresses() override;
  base::Status Close() override;
  base::Status Create(const config::TUNConfig& cfg) override;
  base::Status DelAddress(const base::IPPrefix& prefix) override;
  base::Status DelRoute(const base::IPPrefix& prefix, uint32_t metric) override;
  base::Status Down() override;
  int MTU() override;
  std::string Name() override;
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Status Up() override;
  base::Result<size_t> Write(std::span<const uint8_t> buf) override;

  // TUNBatchIO
  base::Result<int> BatchRead(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                              size_t offset) override;
  int BatchSize() override;
  base::Result<int> BatchWrite(std::span<const std::span<const uint8_t>> bufs, size_t offset) override;

  // The link's index; 0 before Create and after Close.
  int IfIndex() const { return ifindex_.load(); }

  // Whether Create asks the kernel for segmentation offloads (on by default); set before Create.
  void SetOffload(bool on) { offload_ = on; }
  // True while the device moves super-packets (the kernel took the offloads).
  bool Offloading() const;
  // Reads the adapter dropped as malformed (virtio or IP header) or too large for the
  // caller's buffer, since Create.
  uint64_t OffloadDrops() const;
  // Reads that brought a super-packet to cut up, and packets written as part of a joined
  // super-packet, since Create.
  uint64_t SplitReads() const;
  uint64_t JoinedPackets() const;

  // The TUNSETOFFLOAD call; tests replace it to see the adapter fall back when refused.
  using OffloadCall = int (*)(int fd, unsigned flags);
  void SetOffloadCallForTest(OffloadCall call) { offloadCall_ = call; }

 private:
  struct Device;
  std::shared_ptr<Device> Dev() const { return dev_.load(); }
  base::Status SetLink(bool up);
  base::Result<int> BatchReadVnet(Device& dev, std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                  size_t offset, size_t count);
  base::Result<int> BatchWriteVnet(Device& dev, std::span<const std::span<const uint8_t>> bufs, size_t offset);

  logger::Logger log_;
  base::Clock& clock_;
  std::atomic<std::shared_ptr<Device>> dev_;
  std::atomic<int> ifindex_{0};
  bool offload_ = true;
  OffloadCall offloadCall_ = nullptr;

  mutable base::Mutex mu_;  // guards the fields below; never held across a system call
  std::string name_ GUARDED_BY(mu_);
  int mtu_ GUARDED_BY(mu_) = 0;
  base::IPPrefix local_ GUARDED_BY(mu_);
  std::vector<base::IPPrefix> addrs_ GUARDED_BY(mu_);
};

}  // namespace vendral::tun
