#include "p2p-vendral/pkg/netmon/netmon.h"

#include <net/if_arp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/mutex.h"
#include "base/text.h"
#include "shared/netif/netif.h"

namespace vendral::netmon {

const std::vector<std::string_view> virtualInterfacePrefixes = {
    "tun",       "tap",       "wintun",         "utun",     "docker",    "veth", "br-",
    "vmnet",     "VMware",    "vboxnet",        "vEthernet", "vEthernet (WSL", "Loopback", "Bluetooth",
    "bnep",      "ppp",       "ipsec",          "awdl",     "llw",       "gif",  "stf",
    "wg",        "cni",       "cali",           "flannel",  "cilium",    "weave"};

namespace {

constexpr int kArphrdIp6Gre = 823;  // not in glibc's <net/if_arp.h>

// OUIs of adapters that VMware, VirtualBox and Hyper-V make.
const std::set<std::array<uint8_t, 3>> virtualMACPrefixes = {
    {0x00, 0x50, 0x56}, {0x00, 0x0C, 0x29}, {0x00, 0x05, 0x69}, {0x08, 0x00, 0x27}, {0x00, 0x15, 0x5D}};

// The system names an IPv4 address by its label ("eth0:1"); the device is the part before it.
std::string_view deviceName(std::string_view name) { return netif::DeviceName(name); }

int interfaceMTU(int sock, std::string_view dev) {
  if (sock < 0 || dev.size() >= IFNAMSIZ) return 0;
  ifreq req{};
  std::memcpy(req.ifr_name, dev.data(), dev.size());
  return ioctl(sock, SIOCGIFMTU, &req) == 0 ? req.ifr_mtu : 0;
}

std::string mapText(const std::map<std::string, std::vector<std::string>>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    out += k + ":" + base::ListText(v);
    first = false;
  }
  return out + "]";
}

}  // namespace

base::Result<std::vector<NetInterface>> listNetInterfaces() {
  auto ifaces = netif::Interfaces();
  if (!ifaces) return base::Fail(ifaces.error());
  std::vector<NetInterface> out;
  std::map<std::string, size_t, std::less<>> at;
  for (auto& i : *ifaces) {
    at.emplace(i.name, out.size());
    NetInterface ni;
    ni.name = std::move(i.name);
    ni.flags = i.flags;
    ni.hardwareAddr = std::move(i.hardwareAddr);
    for (const auto& a : i.addrs) ni.addrs.push_back(a.Addr());
    out.push_back(std::move(ni));
  }

  // An alias label has no link entry of its own: it takes its device's index, MTU and MAC.
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  for (auto& ni : out) {
    const std::string dev(deviceName(ni.name));
    ni.index = static_cast<int>(if_nametoindex(dev.c_str()));
    ni.mtu = interfaceMTU(sock, dev);
    if (ni.hardwareAddr.empty() && dev != ni.name) {
      if (auto it = at.find(dev); it != at.end()) ni.hardwareAddr = out[it->second].hardwareAddr;
    }
  }
  if (sock >= 0) close(sock);
  return out;
}

bool isPhysicalInterface(const NetInterface& iface) {
  for (auto p : virtualInterfacePrefixes) {
    if (iface.name.starts_with(p)) return false;
  }
  if (iface.hardwareAddr.size() >= 3) {
    const std::array<uint8_t, 3> oui = {iface.hardwareAddr[0], iface.hardwareAddr[1], iface.hardwareAddr[2]};
    if (oui == std::array<uint8_t, 3>{0, 0, 0} || virtualMACPrefixes.contains(oui)) return false;
  }
  return true;
}

bool isPhysicalLinuxInterface(const NetInterface& iface, const std::string& sysClassNet) {
  if (!isPhysicalInterface(iface)) return false;
  const std::string_view dev = deviceName(iface.name);
  // Kernel names never hold a slash, but the name still becomes a path: keep it one component.
  if (dev.empty() || dev == "." || dev == ".." || dev.find('/') != std::string_view::npos) return false;
  const std::filesystem::path dir = std::filesystem::path(sysClassNet) / std::string(dev);
  int type = -1;
  {
    std::ifstream f(dir / "type");
    if (!(f >> type)) return false;
  }
  switch (type) {
    case ARPHRD_NONE:
    case ARPHRD_VOID:
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case kArphrdIp6Gre:
    case ARPHRD_PPP:
    case ARPHRD_LOOPBACK:
      return false;
    default:
      break;
  }
  std::error_code ec;
  if (std::filesystem::exists(dir / "tun_flags", ec)) return false;
  if (std::filesystem::exists(dir / "device", ec)) return true;
  return type == ARPHRD_ETHER;
}

base::Result<std::map<std::string, std::vector<std::string>>> getNonLoopbackIPsWithInterfaces(
    const InterfaceLister& list, const PhysicalTest& isPhysical) {
  auto ifaces = list();
  if (!ifaces) return base::Fail(ifaces.error());
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& i : *ifaces) {
    if (!(i.flags & IFF_UP) || (i.flags & IFF_LOOPBACK)) continue;
    if (!isPhysical(i)) continue;
    std::vector<std::string> ips;
    for (const auto& ip : i.addrs) {
      if (!ip.Valid() || ip.IsLoopback() || ip.IsLinkLocalUnicast()) continue;
      ips.push_back(ip.String());
    }
    if (!ips.empty()) out[i.name] = std::move(ips);
  }
  return out;
}

base::Result<std::vector<std::string>> getNonLoopbackIPs(const InterfaceLister& list, const PhysicalTest& isPhysical) {
  auto m = getNonLoopbackIPsWithInterfaces(list, isPhysical);
  if (!m) return base::Fail(m.error());
  std::vector<std::string> out;
  for (auto& [_, ips] : *m) out.insert(out.end(), ips.begin(), ips.end());
  return out;
}

std::shared_ptr<NetworkMonitor> NetworkMonitor::NewNetworkMonitor(Options opts) {
  return std::shared_ptr<NetworkMonitor>(new NetworkMonitor(std::move(opts)));
}

NetworkMonitor::NetworkMonitor(Options opts) : opts_(std::move(opts)) {
  if (!opts_.clock) opts_.clock = &base::Clock::Real();
  if (!opts_.list) opts_.list = listNetInterfaces;
  if (!opts_.isPhysical) opts_.isPhysical = [](const NetInterface& i) { return isPhysicalLinuxInterface(i); };
  log_ = opts_.log ? *opts_.log : logger::NewLogger("network_monitor");
}

NetworkMonitor::~NetworkMonitor() { (void)Stop(); }

base::Status NetworkMonitor::Start(const base::Context& parent) {
  base::MutexLock lk(lifeMu_);
  if (started_) return base::Ok();
  started_ = true;
  std::tie(ctx_, cancel_) = base::WithCancel(parent);
  // The reference is what the adapters hold now, when the daemon's sessions are about to be
  // made on them: a change in the first polls is a change, not the starting point.
  takeBaseline();
  tasks_.Go([this, ctx = ctx_] { pollInterfaces(ctx); });
  log_.Info("Windows network monitor started (polling)");
  return base::Ok();
}

base::Status NetworkMonitor::Stop() {
  {
    base::MutexLock lk(lifeMu_);
    if (cancel_) cancel_();
  }
  tasks_.Wait();
  return base::Ok();
}

void NetworkMonitor::pollInterfaces(base::Context ctx) {
  base::Clock& clock = *opts_.clock;
  // Ticks sit on a fixed grid, so a poll that ran late does not shift the ones after it.
  base::TimePoint next = clock.Now() + kPollPeriod;
  for (;;) {
    if (!clock.Sleep(ctx, std::max(base::Duration::zero(), next - clock.Now()))) return;
    if (ctx.Done()) return;
    poll();
    polls_.fetch_add(1);
    next += kPollPeriod;
    if (const auto now = clock.Now(); next <= now) next = now + kPollPeriod;
  }
}

std::optional<NetworkMonitor::Sample> NetworkMonitor::sample() {
  auto m = getNonLoopbackIPsWithInterfaces(opts_.list, opts_.isPhysical);
  if (!m) {
    log_.Debugf("Failed to enumerate interfaces: {}", m.error());
    return std::nullopt;
  }
  Sample out;
  for (const auto& [_, ips] : *m) out.list.insert(out.list.end(), ips.begin(), ips.end());
  out.ifaces = std::move(*m);
  return out;
}

void NetworkMonitor::takeBaseline() {
  auto now = sample();
  if (!now) return;
  lastIPs = std::set<std::string>(now->list.begin(), now->list.end());
  baselineReady_ = true;
  if (log_.Enabled(logger::Level::Debug)) {
    log_.Debugf("Initializing network interface baseline: sample={} ips={} ifaces={}", 1, base::ListText(now->list),
                mapText(now->ifaces));
    log_.Debugf("Network interface baseline ready: ips={}", base::ListText(now->list));
  }
}

void NetworkMonitor::poll() {
  // Without a reference yet (the enumeration at the start failed) the first one that works is it.
  if (!baselineReady_) {
    takeBaseline();
    return;
  }
  auto now = sample();
  if (!now) return;
  const std::vector<std::string>& L = now->list;
  const auto& ifaces = now->ifaces;
  const std::set<std::string> current(L.begin(), L.end());

  // Distinct addresses are compared: one address on two adapters would otherwise look like a
  // new address at every poll and start a migration every 2 s.
  bool changed = false;
  if (current.empty() && lastIPs.empty()) {
    changed = false;
  } else if (current.size() != lastIPs.size()) {
    changed = true;
  } else {
    changed = std::ranges::any_of(lastIPs, [&](const std::string& ip) { return !current.contains(ip); });
  }
  if (!changed) {
    consecutiveDownCount = 0;
    return;
  }

  // New addresses, alone or in place of ones that went away, settle briefly and count. When one
  // took the place of another, the sessions that left from the old one are dead already and the
  // new one is there to dial from: there is nothing to confirm (a flapping address is one that
  // comes back, not a new one).
  const bool gained = std::ranges::any_of(current, [&](const std::string& ip) { return !lastIPs.contains(ip); });
  if (lastIPs.empty() || gained) {
    log_.Infof("Network interfaces changed ({}): prev_ips={} new_ips={} ifaces={}",
               std::ranges::includes(current, lastIPs) ? "up" : "replaced", base::ListText(lastIPs), base::ListText(L),
               mapText(ifaces));
    lastIPs = current;
    trigger(Kind::Up);
    consecutiveDownCount = 0;
    return;
  }

  consecutiveDownCount++;
  if (consecutiveDownCount < kDownConfirmations) {
    if (log_.Enabled(logger::Level::Debug))
      log_.Debugf("Network interface down detected, confirming ({}/2): prev_ips={} new_ips={}", consecutiveDownCount,
                  base::ListText(lastIPs), base::ListText(L));
    return;
  }
  log_.Infof("Network interfaces changed (down): prev_ips={} new_ips={} ifaces={}", base::ListText(lastIPs), base::ListText(L),
             mapText(ifaces));
  lastIPs = current;
  trigger(Kind::Down);
  consecutiveDownCount = 0;
}

void NetworkMonitor::trigger(Kind kind) {
  base::Clock& clock = *opts_.clock;
  base::MutexLock lk(debounceMu);
  // A new event of either kind replaces the pending one: a burst gives one call.
  if (pendingCancel_) pendingCancel_();
  const uint64_t gen = ++pendingGen_;
  const base::Duration delay = kind == Kind::Up ? kUpSettle : kDownDebounce;
  if (kind == Kind::Up) log_.Infof("Network interface up detected, waiting {} for IP stabilization",
                                   base::DurationText(kUpSettle));
  auto [tctx, cancel] = base::WithCancel(ctx_);
  pendingCancel_ = cancel;
  const base::TimePoint due = clock.Now() + delay;
  tasks_.Go([this, tctx = tctx, gen, due, kind, &clock] {
    if (!clock.Sleep(tctx, std::max(base::Duration::zero(), due - clock.Now()))) return;
    base::CancelFunc release;
    {
      base::MutexLock lk2(debounceMu);
      if (gen != pendingGen_) return;  // replaced while it woke
      release = std::exchange(pendingCancel_, nullptr);
    }
    if (release) release();
    if (kind == Kind::Up) {
      log_.Info("Network stabilized, triggering migration");
    } else {
      log_.Info("Network interface down (debounce expired), triggering migration");
    }
    if (opts_.onChange) opts_.onChange();
  });
}

}  // namespace vendral::netmon
