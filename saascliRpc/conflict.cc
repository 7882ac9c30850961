/*
 * Checks an offered virtual address against the IPv4 subnets of the local interfaces and swaps it
 * in the join reply while it clashes. Control starts in resolveJoinIPConflict, which alternates
 * between findLocalIPConflict and resolveIPConflictWithRetry until an address fits, the same
 * subnet clashes again or the rounds run out. Interface listing and the cloud request go through
 * two replaceable process-wide functions. The default request sends JSON through the client and
 * has newIPFromReply read the answer.
 */
#include "saascliRpc/conflict.h"

#include <net/if.h>

#include <algorithm>
#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "shared/netif/netif.h"
#include "saascliRpc/client.h"
#include "saascliRpc/log.h"

namespace saascli {
namespace {

// Attempts per replacement address, whereas kMaxReaddressings limits the replacements per join, so
// one join makes at most 3 x 3 = 9 requests.
constexpr int kConflictAttempts = 3;
constexpr auto kConflictRetryPause = std::chrono::milliseconds(500);
constexpr int kMaxReaddressings = 3;

}  // namespace

base::Result<std::vector<networkInterface>> defaultNetworkInterfaces() {
  auto ifaces = vendral::netif::Interfaces();
  if (!ifaces) {
    const base::Error cause = base::Error::FromErrno(ifaces.error().Errno(), "getifaddrs");
    return std::unexpected(base::Wrap(cause, "枚举本机网卡失败"));
  }
  std::vector<networkInterface> out;
  for (auto& i : *ifaces) out.push_back({std::move(i.name), i.flags, std::move(i.addrs)});
  return out;
}

// Returns a reference to the static itself, so assigning through it changes the lister for later
// checks.
InterfaceLister& networkInterfacesFn() {
  static InterfaceLister fn = defaultNetworkInterfaces;
  return fn;
}

ConflictResolver& resolveIPConflictFn() {
  static ConflictResolver fn = [](Client& c, const std::string& uuid, const std::string& ip) {
    return c.ResolveIPConflict(uuid, ip);
  };
  return fn;
}

bool isVirtualTUNInterfaceName(const std::string& name) {
  const std::string n = base::ToLower(base::TrimSpace(name));
  if (n.empty()) return false;
  // The prefix must be followed by digits, a "-" or "_" suffix, or the end: "tun0" and "utun3-x"
  // match, "tunnel" does not. Tap names take digits only.
  static const std::regex pattern(R"(^(tun|utun)\d*([-_].*)?$|^tap\d*$|^wintun\d*$)");
  return std::regex_search(n, pattern) || n.find("wintun") != std::string::npos ||
         n.find("tamsel") != std::string::npos;
}

std::optional<base::IP> cidrHost(const std::string& s) {
  std::string_view v = base::TrimSpace(s);
  if (auto slash = v.find('/'); slash != std::string_view::npos) v = v.substr(0, slash);
  auto ip = base::IP::Parse(base::TrimSpace(v));
  if (!ip) return std::nullopt;
  return *ip;
}

base::Result<std::optional<ipConflict>> findLocalIPConflict(const std::string& offered, const std::string& previous) {
  auto host = cidrHost(offered);
  if (!host) return std::nullopt;
  // Unmapping lets an IPv4 address written in IPv6-mapped form compare equal to its plain form.
  const base::IP ip = host->Unmap();
  if (!ip.Is4() || ip.IsLoopback()) return std::nullopt;
  std::optional<base::IP> prev;
  if (auto p = cidrHost(previous)) prev = p->Unmap();

  auto ifaces = networkInterfacesFn()();
  if (!ifaces) return std::unexpected(base::Wrap(ifaces.error(), "枚举本机网卡失败"));
  for (const auto& iface : *ifaces) {
    if (!(iface.Flags & IFF_UP) || (iface.Flags & IFF_LOOPBACK)) continue;
    // An interface already holding the offered or the previous address counts as our own tunnel;
    // without this, a rejoin could clash with its own leftover address.
    const bool own = std::any_of(iface.Addrs.begin(), iface.Addrs.end(), [&](const base::IPPrefix& a) {
      const base::IP v4 = a.Addr().Unmap();
      return v4.Is4() && (v4 == ip || (prev && v4 == *prev));
    });
    if (own || isVirtualTUNInterfaceName(iface.Name)) continue;
    for (const auto& a : iface.Addrs) {
      const base::IP v4 = a.Addr().Unmap();
      if (!v4.Is4()) continue;
      // A mapped address counts its prefix over 128 bits, so the 96 leading bits come off: /120
      // becomes /24.
      const int bits = a.Bits() - (a.Addr().Is6() ? 96 : 0);
      base::IPPrefix net(v4, bits);
      if (!net.Valid()) continue;
      if (net.Contains(ip)) return ipConflict{iface.Name, net.Masked(), v4};
    }
  }
  return std::nullopt;
}

std::string describeConflictNet(const ipConflict& c) {
  if (c.IfaceNet.Valid()) return c.IfaceNet.String();
  if (c.Addr.Valid()) return c.Addr.String();
  return "";
}

base::Result<std::string> Client::ResolveIPConflict(const std::string& uuid, const std::string& conflictIp) {
  nlohmann::ordered_json body;
  body["conflict_ip"] = conflictIp;
  body["network_uid"] = uuid;
  pb::StreamResponse req;
  req.set_msg(body.dump());
  auto reply = unaryByName(tamselcloud::api::kResolveIPConflict, req);
  if (!reply) return std::unexpected(reply.error());
  return newIPFromReply(reply->msg());
}

base::Result<std::string> newIPFromReply(std::string_view reply) {
  std::string newIp;
  const std::string_view msg = base::TrimSpace(reply);
  if (!msg.empty()) {
    // With exceptions turned off, malformed text yields a discarded value instead of a throw.
    auto j = nlohmann::json::parse(msg, nullptr, false);
    if (j.is_discarded()) return base::Fail("解析新 IP 响应失败: 不是有效的 JSON");
    if (j.is_object() && j.contains("new_ip")) {
      const auto& v = j.at("new_ip");
      if (!v.is_string()) return base::Fail("解析新 IP 响应失败: new_ip 不是字符串");
      newIp = v.get<std::string>();
    }
  }
  // An empty reply, JSON that is no object, a missing new_ip and a blank one all end here.
  if (base::TrimSpace(newIp).empty()) return base::Fail("服务端未返回新 IP");
  return newIp;
}

base::Result<std::string> Client::resolveIPConflictWithRetry(const std::string& uuid, const std::string& conflictIp) {
  base::Result<std::string> last = base::Fail("no attempt");
  for (int i = 1; i <= kConflictAttempts; ++i) {
    // The first attempt runs without a pause; a sleep that is cut short ends the retries with the
    // latest failure.
    if (i > 1 && !clock_->Sleep(ctx_, kConflictRetryPause)) return last;
    last = resolveIPConflictFn()(*this, uuid, conflictIp);
    if (last) return last;
    CliLogger().Warnf("上报 IP 冲突换址失败（第 {}/{} 次）: {}", i, kConflictAttempts, last.error().Message());
  }
  return last;
}

base::Status Client::resolveJoinIPConflict(const std::string& uuid, pb::JoinNetworkResponse* reply,
                                           const std::string& previousIp) {
  if (!reply) return {};
  std::optional<std::string> first;
  int count = 0;
  while (count < kMaxReaddressings) {
    auto found = findLocalIPConflict(reply->ip(), previousIp);
    if (!found) {
      // A failed interface listing does not block the join; the address is kept as it stands.
      CliLogger().Warnf("虚拟 IP {} 冲突检测失败，按无冲突继续: {}", reply->ip(), found.error().Message());
      return {};
    }
    if (!*found) return {};
    const ipConflict& c = **found;
    const std::string desc = describeConflictNet(c);
    if (first && *first == desc)
      return base::Fail(fmt::format("组网子网与本机网卡 {}({}) 网段重叠，换址无法解决，请在管理平台修改组网子网后重试（当前地址 {}）",
                                    c.IfaceName, desc, reply->ip()));
    ++count;
    CliLogger().Warnf("虚拟 IP {} 与本机网卡 {}({}) 网段冲突（第 {}/{} 次自动更换）", reply->ip(), c.IfaceName, desc, count,
                      kMaxReaddressings);
    auto newIp = resolveIPConflictWithRetry(uuid, reply->ip());
    if (!newIp)
      return base::Fail(fmt::format("组网地址 {} 与本机网卡 {}({}) 网段冲突，且自动更换失败: {}", reply->ip(), c.IfaceName,
                                    desc, newIp.error().Message()));
    // Written into the caller's reply, so the next round checks the new address and the join
    // continues with it.
    reply->set_ip(*newIp);
    if (!first) first = desc;
  }
  // The loop ends right after the third replacement, which has not been checked yet.
  auto found = findLocalIPConflict(reply->ip(), previousIp);
  if (found && *found) {
    const ipConflict& c = **found;
    return base::Fail(fmt::format("组网子网与本机网卡 {}({}) 网段重叠，请在管理平台修改组网子网后重试（当前地址 {}）",
                                  c.IfaceName, describeConflictNet(c), reply->ip()));
  }
  return {};
}

}  // namespace saascli
