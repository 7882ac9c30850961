#include "p2p-vendral/tun/native_tun.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/mutex.h"
#include "base/text.h"
#include "shared/netif/netif.h"
#include "p2p-vendral/tun/offload.h"
#include "shared/rtnl/rtnl.h"

namespace vendral::tun {
namespace {

// Several controllers in one process create their adapters one after the other.
base::Mutex g_create_mu;

const base::Error& ErrNotCreated = base::Sentinel("TUN interface is not created");
const base::Error& ErrLocalInvalid = base::Sentinel("local address is not valid");
const base::Error& ErrShortBuffer = base::Sentinel("short buffer");

constexpr auto kSlow = std::chrono::seconds(1);

bool MessageHas(const base::Error& err, std::initializer_list<std::string_view> needles) {
  std::string msg = base::ToLower(err.What());
  return std::any_of(needles.begin(), needles.end(), [&](std::string_view n) { return msg.find(n) != std::string::npos; });
}

// Offloads asked of the kernel: checksums and TCP segmentation, and UDP segmentation where
// the kernel has it (6.2 and later; older headers lack the names).
constexpr unsigned kTunUSO4 = 0x20;
constexpr unsigned kTunUSO6 = 0x40;
constexpr unsigned kOffloadTCP = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;

int RealOffloadCall(int fd, unsigned flags) { return ::ioctl(fd, TUNSETOFFLOAD, flags); }

struct Opened {
  int fd = -1;
  std::string name;
  bool vnet = false;  // super-packets behind virtio headers
  bool uso = false;
  int refused = 0;  // errno of a refused offload request, 0 when none was refused
};

// Opens /dev/net/tun and binds it to a link of `name` (the kernel picks "tunN" for an empty
// name). `exclusive` refuses a link of that name that exists already. With `offload` it asks
// for virtio headers and segmentation offloads; when the kernel refuses them the device is
// opened again without, as a plain one-packet-per-call adapter.
base::Result<Opened> OpenTun(const std::string& name, bool exclusive, bool offload = false,
                             NativeTUN::OffloadCall call = nullptr) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Wrap(base::FromErrno(errno), "Error creating interface"));
  ifreq ifr{};
  ifr.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (exclusive ? IFF_TUN_EXCL : 0) | (offload ? IFF_VNET_HDR : 0));
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(base::Wrap(base::FromErrno(e), "Error creating interface"));
  }
  Opened o{fd, std::string(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ)), offload};
  if (!offload) return o;
  if (call == nullptr) call = RealOffloadCall;
  if (call(fd, kOffloadTCP | kTunUSO4 | kTunUSO6) == 0) {
    o.uso = true;
    return o;
  }
  if (call(fd, kOffloadTCP) == 0) return o;
  const int refused = errno != 0 ? errno : EINVAL;
  ::close(fd);
  auto plain = OpenTun(name, exclusive);
  if (plain) plain->refused = refused;
  return plain;
}

std::string NextHopText(const rtnl::RouteRow& row) {
  if (row.gateway.Valid()) return row.gateway.String();
  return row.family == AF_INET ? "0.0.0.0" : "::";
}

}  // namespace

bool IsRetryableCreateError(const base::Error& err) {
  switch (err.Errno()) {
    case EEXIST:
    case EBUSY:  // the name still belongs to a device whose owner is closing it
    case ENOENT:
    case ENOTDIR:
      return true;
    default:
      break;
  }
  return MessageHas(err, {"already exists", "cannot find the file specified", "file not found", "0x000000b7",
                          "0x800700b7"});
}

bool IsExistsError(const base::Error& err) {
  if (err.Errno() == EEXIST) return true;
  return MessageHas(err, {"already exists", "file exists", "0x000000b7", "0x800700b7"});
}

// The open device and the calls using it; Close waits for those calls to leave, so the
// descriptor, and with it the link, is gone when Close returns.
struct NativeTUN::Device {
  explicit Device(int fd, bool vnet) : pfd(fd), vnet(vnet) {
    if (vnet) {
      readState = ownRead.get();
      writeState = ownWrite.get();
    }
  }
  base::PollFd pfd;
  const bool vnet;
  // Buffers of the offloading device: one super-packet being cut up (it may take several
  // BatchReads to hand out), and one being joined. A caller takes one by exchanging it out;
  // a second caller at the same time finds none and goes without (see BatchReadVnet).
  // Left uncleared: a device whose tunnel carries nothing keeps them out of memory (a cleared
  // buffer is written through, 64 KiB each, from the start).
  struct ReadState {
    std::unique_ptr<uint8_t[]> buf = std::make_unique_for_overwrite<uint8_t[]>(offload::kMaxSuperPacket);
    offload::Splitter split;
  };
  struct WriteState {
    std::unique_ptr<uint8_t[]> buf = std::make_unique_for_overwrite<uint8_t[]>(offload::kMaxSuperPacket);
    offload::Joiner join{std::span<uint8_t>(buf.get(), offload::kMaxSuperPacket)};
  };
  std::unique_ptr<ReadState> ownRead = vnet ? std::make_unique<ReadState>() : nullptr;
  std::unique_ptr<WriteState> ownWrite = vnet ? std::make_unique<WriteState>() : nullptr;
  std::atomic<ReadState*> readState{nullptr};
  std::atomic<WriteState*> writeState{nullptr};
  std::atomic<uint64_t> drops{0};
  std::atomic<uint64_t> joined{0};
  std::atomic<uint64_t> splits{0};

  base::Mutex mu;
  base::CondVar cv;
  int inflight GUARDED_BY(mu) = 0;
  bool closed GUARDED_BY(mu) = false;

  bool Enter() {
    base::MutexLock lk(mu);
    if (closed) return false;
    ++inflight;
    return true;
  }
  void Leave() {
    base::MutexLock lk(mu);
    if (--inflight == 0 && closed) cv.notify_all();
  }
  bool CloseAndWait() {
    {
      base::MutexLock lk(mu);
      if (closed) return false;
      closed = true;
    }
    pfd.Close();  // wakes a blocked reader
    base::MutexLock lk(mu);
    while (inflight != 0) cv.Wait(mu);
    return true;
  }
};

NativeTUN::NativeTUN(logger::Logger log, base::Clock& clock) : log_(std::move(log)), clock_(clock) {}

NativeTUN::~NativeTUN() { (void)Close(); }

base::Status NativeTUN::Create(const config::TUNConfig& cfg) {
  base::MutexLock create_lk(g_create_mu);
  if (Dev()) return base::Fail("TUN interface is already created");
  const std::string& name = cfg.Name;
  if (name.size() >= IFNAMSIZ) {
    auto err = base::Errorf("Error creating interface: name {} is longer than {} bytes", base::Quote(name),
                            IFNAMSIZ - 1);
    log_.Errorf("Failed to create TUN interface: name={}, mtu={}, attempt={}/{}, error={}", name, cfg.MTU, 1,
                kCreateAttempts, err);
    return base::Fail(base::Wrap(err, "failed to create TUN interface"));
  }

  // A link of this name that can be opened is a persistent leftover: let go of it. A link
  // still held by another owner cannot be opened and shows up as a busy name below.
  if (!name.empty() && ::if_nametoindex(name.c_str()) != 0) {
    if (auto old = OpenTun(name, false)) {
      ::close(old->fd);
      log_.Infof("Closed existing TUN adapter: name={}", name);
    }
  }

  Opened opened;
  for (int attempt = 1; attempt <= kCreateAttempts; ++attempt) {
    auto r = OpenTun(name, true, offload_, offloadCall_);
    if (r) {
      opened = *r;
      break;
    }
    if (attempt == kCreateAttempts || !IsRetryableCreateError(r.error())) {
      log_.Errorf("Failed to create TUN interface: name={}, mtu={}, attempt={}/{}, error={}", name, cfg.MTU, attempt,
                  kCreateAttempts, r.error());
      return base::Fail(base::Wrap(r.error(), "failed to create TUN interface"));
    }
    log_.Warnf("TUN adapter creation is not ready; retrying: name={}, attempt={}/{}, delay={}, error={}", name, attempt,
               kCreateAttempts, base::DurationText(kCreateRetryDelay), r.error());
    (void)clock_.Sleep(base::Background(), kCreateRetryDelay);
  }

  const std::string& real_name = opened.name;
  if (opened.refused != 0) {
    log_.Warnf("TUN offloads refused by the kernel, moving one packet per call: name={}, error={}", real_name,
               base::ErrnoText(opened.refused));
  } else if (opened.vnet) {
    log_.Infof("TUN offloads on: name={}, udp_segmentation={}", real_name, opened.uso);
  }
  auto dev = std::make_shared<Device>(opened.fd, opened.vnet);  // owns the descriptor from here on
  int ifindex = static_cast<int>(::if_nametoindex(real_name.c_str()));
  if (ifindex == 0) {
    auto err = base::FromErrno(errno);
    dev->CloseAndWait();
    return base::Fail(base::Wrap(err, "failed to get IP interface"));
  }
  if (auto st = rtnl::SetLinkMTU(ifindex, cfg.MTU); !st) {
    dev->CloseAndWait();
    return base::Fail(base::Wrap(st.error(), "failed to set MTU"));
  }
  if (auto st = rtnl::SetLinkAlias(ifindex, std::string(kTunnelType)); !st) {
    log_.Debugf("Setting the TUN link alias failed: name={}, error={}", real_name, st.error());
  }

  {
    base::MutexLock lk(mu_);
    name_ = real_name;
    mtu_ = cfg.MTU;
    addrs_.clear();
  }
  ifindex_.store(ifindex);
  dev_.store(std::move(dev));
  log_.Infof("TUN interface created: name={}, mtu={}", real_name, cfg.MTU);
  return base::Ok();
}

std::string NativeTUN::Name() {
  base::MutexLock lk(mu_);
  return name_;
}

int NativeTUN::MTU() {
  base::MutexLock lk(mu_);
  return mtu_;
}

base::Status NativeTUN::AddAddress(const base::IPPrefix& prefix) {
  if (auto st = rtnl::AddAddr(ifindex_.load(), prefix); !st) return st;
  base::MutexLock lk(mu_);
  local_ = prefix;
  addrs_.push_back(prefix);
  return base::Ok();
}

base::Status NativeTUN::DelAddress(const base::IPPrefix& prefix) {
  if (auto st = rtnl::DelAddr(ifindex_.load(), prefix); !st) return st;
  base::MutexLock lk(mu_);
  if (auto it = std::find(addrs_.begin(), addrs_.end(), prefix); it != addrs_.end()) addrs_.erase(it);
  return base::Ok();
}

std::vector<base::IPPrefix> NativeTUN::Addresses() {
  auto fallback = [&] {
    base::MutexLock lk(mu_);
    return addrs_;
  };
  if (!Dev()) return fallback();
  const int ifindex = ifindex_.load();
  auto onTun = [&](const netif::Entry& e) { return ifindex != 0 && netif::Index(e.name) == ifindex; };
  auto rows = netif::Entries({.family = netif::Family::IP, .keep = onTun});
  if (!rows) return fallback();
  std::vector<base::IPPrefix> out;
  for (const auto& r : *rows) out.emplace_back(r.ip, r.bits);
  return out;
}

base::Status NativeTUN::AddRoute(const base::IPPrefix& prefix, uint32_t metric) {
  auto start = clock_.Now();
  base::IPPrefix local;
  {
    base::MutexLock lk(mu_);
    local = local_;
  }
  if (!local.Valid()) return base::Fail(ErrLocalInvalid);
  int ifindex = ifindex_.load();

  // The kernel keeps routes by network: a prefix written with host bits goes in masked.
  auto call_start = clock_.Now();
  auto st = rtnl::AddRoute(ifindex, prefix.Masked(), metric);
  auto call_took = clock_.Since(call_start);
  if (call_took > kSlow) {
    log_.Warnf("Windows AddRoute slow: route={}, metric={}, duration={}", prefix.String(), metric,
               base::DurationText(call_took));
  }
  if (!st && IsExistsError(st.error())) {
    // The same destination and metric through another link is not our route.
    bool ours = false;
    if (auto rows = rtnl::ListRoutes()) {
      ours = std::any_of(rows->begin(), rows->end(), [&](const rtnl::RouteRow& r) {
        return ifindex != 0 && r.table == RT_TABLE_MAIN && r.oif == ifindex && r.metric == metric &&
               r.dst == prefix.Masked();
      });
    }
    if (ours) {
      if (auto total = clock_.Since(start); total > kSlow) {
        log_.Warnf("Windows AddRoute existing route slow: route={}, metric={}, total={}", prefix.String(), metric,
                   base::DurationText(total));
      }
      return base::Ok();
    }
  }
  if (!st) {
    log_.Warnf("Failed to add route: route={}, metric={}, error={}", prefix.String(), metric, st.error());
    return base::Fail(base::Wrapf(st.error(), "failed to add route: dst={}, addr={}", prefix.String(),
                                  local.Addr().String()));
  }
  if (auto total = clock_.Since(start); total > kSlow) {
    log_.Warnf("Windows AddRoute total slow: route={}, metric={}, total={}", prefix.String(), metric,
               base::DurationText(total));
  }
  return base::Ok();
}

base::Status NativeTUN::DelRoute(const base::IPPrefix& prefix, uint32_t metric) {
  {
    base::MutexLock lk(mu_);
    if (!local_.Valid()) return base::Fail(ErrLocalInvalid);
  }
  int ifindex = ifindex_.load();
  if (ifindex == 0) return base::Ok();  // closed: the link took its routes with it
  // Named by its whole key, the route goes in one call: looking it up first read the whole
  // table for every deletion, the square of the member count for a peer-set update.
  rtnl::RouteRow row;
  row.family = prefix.Addr().Is4() ? AF_INET : AF_INET6;
  row.table = RT_TABLE_MAIN;
  row.oif = ifindex;
  row.metric = metric;
  row.type = RTN_UNICAST;
  row.dst = prefix.Masked();
  if (auto st = rtnl::DelRoute(row); !st) {
    if (st.error().Errno() == ESRCH || st.error().Errno() == ENOENT) return base::Ok();  // gone already
    log_.Warnf("Failed to delete route: route={}, metric={}, error={}", prefix.String(), metric, st.error());
    return base::Fail(
        base::Wrapf(st.error(), "failed to delete route: dst={}, addr={}", prefix.String(), NextHopText(row)));
  }
  log_.Debugf("Route deleted: route={}, metric={}", prefix.String(), metric);
  return base::Ok();
}

base::Status NativeTUN::SetLink(bool up) {
  int ifindex = ifindex_.load();
  if (ifindex == 0) return base::Fail(ErrNotCreated);
  return rtnl::SetLinkUp(ifindex, up);
}

base::Status NativeTUN::Up() {
  if (auto st = SetLink(true); !st) return st;
  log_.Info("TUN interface brought up");
  return base::Ok();
}

base::Status NativeTUN::Down() {
  if (auto st = SetLink(false); !st) return st;
  log_.Info("TUN interface brought down");
  return base::Ok();
}

int NativeTUN::BatchSize() { return Dev() ? kBatchSize : 0; }

base::Result<int> NativeTUN::BatchRead(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                       size_t offset) {
  auto dev = Dev();
  if (!dev) return base::Fail(ErrNotCreated);
  const size_t count = std::min(bufs.size(), sizes.size());
  if (count == 0) return 0;
  if (offset >= bufs[0].size()) return base::Fail(base::Wrap(ErrShortBuffer, "failed to batch read from TUN"));
  if (!dev->Enter()) return base::Fail(base::Wrap(base::ErrClosed, "failed to batch read from TUN"));
  if (dev->vnet) {
    auto r = BatchReadVnet(*dev, bufs, sizes, offset, count);
    dev->Leave();
    return r;
  }
  size_t got = 0;
  // The first read waits for a packet; the rest take only what is queued already.
  auto r = dev->pfd.DoRead([&](int fd) -> ssize_t {
    for (;;) {
      const auto& b = bufs[got];
      ssize_t n = ::read(fd, b.data() + offset, b.size() - offset);
      if (n < 0) {
        if (got == 0) return -1;
        if (errno == EINTR) continue;
        return static_cast<ssize_t>(got);  // a lasting error shows again on the next call
      }
      sizes[got++] = static_cast<size_t>(n);
      if (got == count || offset >= bufs[got].size()) return static_cast<ssize_t>(got);
    }
  });
  dev->Leave();
  if (!r) return base::Fail(base::Wrap(r.error(), "failed to batch read from TUN"));
  for (size_t i = got; i < count; ++i) sizes[i] = 0;
  return static_cast<int>(got);
}

base::Result<int> NativeTUN::BatchWrite(std::span<const std::span<const uint8_t>> bufs, size_t offset) {
  auto dev = Dev();
  if (!dev) return base::Fail(ErrNotCreated);
  if (bufs.empty()) return 0;
  if (!dev->Enter()) return base::Fail(base::Wrap(base::ErrClosed, "failed to batch write to TUN"));
  if (dev->vnet) {
    auto r = BatchWriteVnet(*dev, bufs, offset);
    dev->Leave();
    return r;
  }
  size_t i = 0;
  auto r = dev->pfd.DoWrite([&](int fd) -> ssize_t {
    while (i < bufs.size()) {
      const auto& b = bufs[i];
      if (offset >= b.size()) {  // nothing to write
        ++i;
        continue;
      }
      ssize_t n = ::write(fd, b.data() + offset, b.size() - offset);
      if (n >= 0) {
        ++i;
        continue;
      }
      int e = errno;
      if (e == EINTR) continue;
      // A full queue drops the packet, as a full ring would; a packet the kernel refuses as
      // malformed is dropped alone rather than failing the packets after it.
      if (e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS || e == ENOMEM || e == EINVAL || e == EMSGSIZE) {
        log_.Debugf("Dropped packet written to TUN: len={}, error={}", b.size() - offset, base::ErrnoText(e));
        ++i;
        continue;
      }
      errno = e;
      return -1;
    }
    return static_cast<ssize_t>(i);
  });
  dev->Leave();
  if (!r) return base::Fail(base::Wrap(r.error(), "failed to batch write to TUN"));
  return static_cast<int>(*r);
}

base::Result<int> NativeTUN::BatchReadVnet(Device& dev, std::span<const std::span<uint8_t>> bufs,
                                           std::span<size_t> sizes, size_t offset, size_t count) {
  // A second reader at the same time (the daemon has one) gets a buffer of its own; what it
  // leaves uncut when it returns is dropped and counted.
  auto* st = dev.readState.exchange(nullptr);
  std::unique_ptr<Device::ReadState> spare;
  if (st == nullptr) {
    spare = std::make_unique<Device::ReadState>();
    st = spare.get();
  }
  size_t got = 0;
  auto hand_out = [&] {
    while (got < count && st->split.Pending() && offset < bufs[got].size()) {
      const size_t n = st->split.Next(bufs[got].subspan(offset));
      if (n == 0) {  // larger than the caller's buffer
        dev.drops.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      sizes[got++] = n;
    }
    return got == count || (got < count && offset >= bufs[got].size());
  };
  // The first read waits for a packet; the rest take only what is queued already.
  auto r = dev.pfd.DoRead([&](int fd) -> ssize_t {
    for (;;) {
      if (hand_out()) return static_cast<ssize_t>(got);
      ssize_t n = ::read(fd, st->buf.get(), offload::kMaxSuperPacket);
      if (n < 0) {
        if (got == 0) return -1;
        if (errno == EINTR) continue;
        return static_cast<ssize_t>(got);  // a lasting error shows again on the next call
      }
      auto res = st->split.Reset(std::span<const uint8_t>(st->buf.get(), static_cast<size_t>(n)));
      if (st->split.Segmenting()) dev.splits.fetch_add(1, std::memory_order_relaxed);
      if (res != offload::SplitResult::kOk) {
        dev.drops.fetch_add(1, std::memory_order_relaxed);
        log_.Debugf("Dropped malformed packet read from TUN: len={}, error={}", n, offload::SplitResultText(res));
      }
    }
  });
  if (spare) {
    while (st->split.Pending()) {
      (void)st->split.Next({});
      dev.drops.fetch_add(1, std::memory_order_relaxed);
    }
  } else {
    dev.readState.store(st);
  }
  if (!r) return base::Fail(base::Wrap(r.error(), "failed to batch read from TUN"));
  for (size_t i = got; i < sizes.size(); ++i) sizes[i] = 0;
  return static_cast<int>(got);
}

base::Result<int> NativeTUN::BatchWriteVnet(Device& dev, std::span<const std::span<const uint8_t>> bufs,
                                            size_t offset) {
  static constexpr uint8_t kPlainHdr[offload::kVnetHdrLen] = {};
  // Joining needs the shared buffer; a writer that finds it taken writes packet by packet.
  auto* ws = bufs.size() > 1 ? dev.writeState.exchange(nullptr) : nullptr;
  auto packet = [&](size_t i) {
    return offset < bufs[i].size() ? bufs[i].subspan(offset) : std::span<const uint8_t>();
  };
  size_t i = 0;
  size_t plainUntil = 0;  // packets of a joined write the kernel refused go again one by one
  // A full queue drops the packet, as a full ring would; a packet the kernel refuses as
  // malformed is dropped alone rather than failing the packets after it.
  auto droppable = [](int e) {
    return e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS || e == ENOMEM || e == EINVAL || e == EMSGSIZE;
  };
  auto r = dev.pfd.DoWrite([&](int fd) -> ssize_t {
    while (i < bufs.size()) {
      auto pkt = packet(i);
      if (pkt.empty()) {
        ++i;
        continue;
      }
      if (ws != nullptr && i >= plainUntil && ws->join.Start(pkt)) {
        size_t j = i + 1;
        while (j < bufs.size() && ws->join.Append(packet(j))) ++j;
        if (ws->join.Count() > 1) {
          const int count = ws->join.Count();
          auto whole = ws->join.Finish();
          ssize_t n;
          do {
            n = ::write(fd, whole.data(), whole.size());
          } while (n < 0 && errno == EINTR);
          if (n >= 0) {
            dev.joined.fetch_add(static_cast<uint64_t>(count), std::memory_order_relaxed);
            i = j;
            continue;
          }
          const int e = errno;
          if (!droppable(e)) return -1;
          log_.Debugf("Joined TUN write refused, writing its packets one by one: count={}, len={}, error={}", count,
                      whole.size(), base::ErrnoText(e));
          plainUntil = j;
        }
      }
      iovec iov[2] = {{const_cast<uint8_t*>(kPlainHdr), sizeof kPlainHdr},
                      {const_cast<uint8_t*>(pkt.data()), pkt.size()}};
      ssize_t n = ::writev(fd, iov, 2);
      if (n >= 0) {
        ++i;
        continue;
      }
      int e = errno;
      if (e == EINTR) continue;
      if (droppable(e)) {
        log_.Debugf("Dropped packet written to TUN: len={}, error={}", pkt.size(), base::ErrnoText(e));
        ++i;
        continue;
      }
      errno = e;
      return -1;
    }
    return static_cast<ssize_t>(i);
  });
  if (ws != nullptr) dev.writeState.store(ws);
  if (!r) return base::Fail(base::Wrap(r.error(), "failed to batch write to TUN"));
  return static_cast<int>(*r);
}

bool NativeTUN::Offloading() const {
  auto dev = Dev();
  return dev && dev->vnet;
}

uint64_t NativeTUN::OffloadDrops() const {
  auto dev = Dev();
  return dev ? dev->drops.load(std::memory_order_relaxed) : 0;
}

uint64_t NativeTUN::SplitReads() const {
  auto dev = Dev();
  return dev ? dev->splits.load(std::memory_order_relaxed) : 0;
}

uint64_t NativeTUN::JoinedPackets() const {
  auto dev = Dev();
  return dev ? dev->joined.load(std::memory_order_relaxed) : 0;
}

base::Result<size_t> NativeTUN::Read(std::span<uint8_t> buf) {
  std::span<uint8_t> one[1] = {buf};
  size_t size[1] = {0};
  auto n = BatchRead(one, size, 0);
  if (!n) return base::Fail(n.error());
  return *n == 0 ? 0 : size[0];
}

base::Result<size_t> NativeTUN::Write(std::span<const uint8_t> buf) {
  std::span<const uint8_t> one[1] = {buf};
  auto n = BatchWrite(one, 0);
  if (!n) return base::Fail(n.error());
  return *n == 0 ? 0 : buf.size();
}

base::Status NativeTUN::Close() {
  auto dev = Dev();
  if (!dev) return base::Ok();
  if (!dev->CloseAndWait()) return base::Ok();
  ifindex_.store(0);
  log_.Infof("TUN interface closed: name={}", Name());
  return base::Ok();
}

}  // namespace vendral::tun
