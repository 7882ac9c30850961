// Watches the addresses of the machine's physical adapters and calls one callback when they
// change in a way that calls for migrating the peer sessions: 500 ms after addresses were added
// (alone, or in place of ones that went away), and 2 s after a removal without a new address
// that two consecutive polls confirmed. The addresses at Start are the reference. It polls every
// 2 s (no netlink subscription): a burst of changes collapses into one call, and a flapping
// address that is back at the next poll costs nothing.
//
// Virtual adapters never count: name prefixes (tunnels, bridges, container and VM adapters,
// "veth"), VM vendors' MAC prefixes, and on Linux the kernel's view in /sys/class/net (tunnel
// link types, tun/tap devices).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/ip.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "p2p-vendral/logger/logger.h"

namespace vendral::netmon {

// One system interface as the physical-adapter test and the address collection see it.
struct NetInterface {
  int index = 0;
  int mtu = 0;
  std::string name;
  std::vector<uint8_t> hardwareAddr;
  unsigned flags = 0;           // IFF_* of <net/if.h>
  std::vector<base::IP> addrs;  // in the system's order
};

using InterfaceLister = std::function<base::Result<std::vector<NetInterface>>()>;
using PhysicalTest = std::function<bool(const NetInterface&)>;

// Name prefixes of adapters that are never physical, compared case-sensitively.
extern const std::vector<std::string_view> virtualInterfacePrefixes;

// The system's interfaces (netif), one entry per name, addresses in the system's order.
base::Result<std::vector<NetInterface>> listNetInterfaces();

// The name and MAC rules alone.
bool isPhysicalInterface(const NetInterface& iface);
// The name and MAC rules, then the kernel's view under `sysClassNet`: not physical when the
// link type cannot be read or is a tunnel, PPP or headless (TUN) type, or when the device is a
// tun/tap device; otherwise physical when it sits on a bus ("device" link) or is an Ethernet
// link (a veth end inside a container or namespace is that namespace's uplink; host-side veth
// ends are caught by their name).
bool isPhysicalLinuxInterface(const NetInterface& iface, const std::string& sysClassNet = "/sys/class/net");

// Addresses of the adapters that are up, not loopback and physical, without loopback and
// link-local ones, as IP texts per adapter name; adapters left without any are omitted.
base::Result<std::map<std::string, std::vector<std::string>>> getNonLoopbackIPsWithInterfaces(
    const InterfaceLister& list = listNetInterfaces, const PhysicalTest& isPhysical = [](const NetInterface& i) {
      return isPhysicalLinuxInterface(i);
    });
// The same lists joined into one.
base::Result<std::vector<std::string>> getNonLoopbackIPs(const InterfaceLister& list = listNetInterfaces,
                                                         const PhysicalTest& isPhysical = [](const NetInterface& i) {
                                                           return isPhysicalLinuxInterface(i);
                                                         });

class NetworkMonitor {
 public:
  struct Options {
    std::function<void()> onChange;           // called from a timer task, never under a lock
    base::Clock* clock = &base::Clock::Real();
    std::optional<logger::Logger> log;        // default: the "network_monitor" logger
    InterfaceLister list = listNetInterfaces;  // default: the system's interfaces
    PhysicalTest isPhysical;                   // default: isPhysicalLinuxInterface
  };

  static constexpr base::Duration kPollPeriod = std::chrono::seconds(2);
  static constexpr base::Duration kUpSettle = std::chrono::milliseconds(500);
  static constexpr int kDownConfirmations = 2;
  static constexpr base::Duration kDownDebounce = std::chrono::seconds(2);

  static std::shared_ptr<NetworkMonitor> NewNetworkMonitor(Options opts);
  ~NetworkMonitor();

  // Takes the addresses of now as the reference and starts the polling task (first poll one
  // period after Start). Never fails.
  base::Status Start(const base::Context& parent);
  // Ends polling and drops a notification that is not yet due, then joins every task (one
  // already due still runs before Stop returns); idempotent.
  base::Status Stop();

  // Polls completed so far (successful enumerations and failed ones alike).
  uint64_t Polls() const { return polls_.load(); }

 private:
  explicit NetworkMonitor(Options opts);
  void pollInterfaces(base::Context ctx);
  struct Sample {
    std::vector<std::string> list;                          // every adapter's, in order
    std::map<std::string, std::vector<std::string>> ifaces;  // per adapter
  };
  std::optional<Sample> sample();
  void takeBaseline();
  void poll();
  enum class Kind { Up, Down };
  void trigger(Kind kind);

  Options opts_;
  logger::Logger log_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::TaskGroup tasks_;
  std::atomic<uint64_t> polls_{0};
  bool started_ = false;
  base::Mutex lifeMu_;

  // Start sets these before the polling task runs; then only the polling task touches them.
  std::set<std::string> lastIPs;
  int consecutiveDownCount = 0;
  bool baselineReady_ = false;

  // The one pending notification: its cancel and a generation so that a timer that woke just
  // as it was replaced does not fire.
  base::Mutex debounceMu;
  base::CancelFunc pendingCancel_ GUARDED_BY(debounceMu);
  uint64_t pendingGen_ GUARDED_BY(debounceMu) = 0;
};

}  // namespace vendral::netmon
