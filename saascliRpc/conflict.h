// A virtual address offered at join that falls into the subnet of one of this PC's own
// interfaces (a home LAN in the same range) would route the LAN into the tunnel. The join looks
// for such a clash and asks the cloud for another address, a few times, before it gives up.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip.h"

namespace saascli {

class Client;

struct networkInterface {
  std::string Name;
  unsigned Flags = 0;                 // IFF_UP, IFF_LOOPBACK, ...
  std::vector<base::IPPrefix> Addrs;  // each address with its mask length
};

struct ipConflict {
  std::string IfaceName;
  base::IPPrefix IfaceNet;  // the interface's subnet (masked)
  base::IP Addr;            // the interface's address
};

// Every interface with its flags and addresses, in the system's order.
base::Result<std::vector<networkInterface>> defaultNetworkInterfaces();

// The lister and the cloud request the join uses; tests replace them.
using InterfaceLister = std::function<base::Result<std::vector<networkInterface>>()>;
using ConflictResolver =
    std::function<base::Result<std::string>(Client&, const std::string& uuid, const std::string& conflictIp)>;
InterfaceLister& networkInterfacesFn();
ConflictResolver& resolveIPConflictFn();

bool isVirtualTUNInterfaceName(const std::string& name);
// The address of "address" or "address/prefix" text; none when it does not parse.
std::optional<base::IP> cidrHost(const std::string& s);
base::Result<std::optional<ipConflict>> findLocalIPConflict(const std::string& offered, const std::string& previous);
std::string describeConflictNet(const ipConflict& c);
// The address in the cloud's reply to ResolveIPConflict (`{"new_ip":"..."}`, kept as sent);
// "服务端未返回新 IP" when there is none, "解析新 IP 响应失败: ..." when the reply is no JSON or
// its new_ip no text.
base::Result<std::string> newIPFromReply(std::string_view reply);

}  // namespace saascli
