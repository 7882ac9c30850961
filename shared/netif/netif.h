// The host's network interfaces as the system lists them: links with their hardware addresses,
// IPv4 and IPv6 addresses with their mask lengths, and the flags (up, loopback, multicast).
// Everything in the tree that needs to know the host's interfaces reads them here; each caller
// keeps its own choice of which to skip, as options or its own test on a record.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip.h"

namespace vendral::netif {

// One record of the system's list: an interface's link (its hardware address) or one of its
// addresses. The system lists every link first, in index order, then the IPv4 addresses, then
// the IPv6 ones.
struct Entry {
  std::string name;  // an IPv4 address on a label ("eth0:1") carries the label
  unsigned flags = 0;  // IFF_UP, IFF_LOOPBACK, IFF_MULTICAST, ...
  // The address with its mask length (-1 when the system gives no mask); not Valid on a link
  // record and on an address of another family.
  base::IP ip;
  int bits = -1;
  std::vector<uint8_t> hardwareAddr;  // link records only; empty on links without one

  bool Up() const;
  bool Loopback() const;
  bool Multicast() const;
  bool IsAddress() const { return ip.Valid(); }
};

enum class Family { Any, IP, IPv4, IPv6 };

// Which records a walk keeps; the default keeps all.
struct Options {
  bool upOnly = false;        // skip interfaces that are down
  bool skipLoopback = false;  // skip loopback interfaces
  bool multicastOnly = false; // skip interfaces that cannot multicast
  // Any keeps link records too; IP keeps the addresses of both families.
  Family family = Family::Any;
  // A caller's own test, after the others.
  std::function<bool(const Entry&)> keep;
};

// One interface: its records grouped by name.
struct Interface {
  std::string name;
  unsigned flags = 0;
  std::vector<uint8_t> hardwareAddr;
  // Its addresses in the system's order, each with its mask length (Bits() -1 without a mask).
  std::vector<base::IPPrefix> addrs;

  bool Up() const;
  bool Loopback() const;
};

// The system's records in its order. Fails only when the system cannot list them (the error
// carries its errno, its text is the errno's).
base::Result<std::vector<Entry>> Entries(const Options& opts = {});

// The records grouped by name, in the order of each name's first record.
std::vector<Interface> Group(const std::vector<Entry>& entries);
// Entries grouped: every interface (and label) once.
base::Result<std::vector<Interface>> Interfaces(const Options& opts = {});

// The device a name belongs to: "eth0" for the label "eth0:1".
std::string_view DeviceName(std::string_view name);
// The index of the device a name belongs to; 0 when there is no such device (any more).
int Index(std::string_view name);

}  // namespace vendral::netif
