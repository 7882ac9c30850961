// The check of the "inside network" allow rule as `nft -j` lists it. Each property the settings
// page relies on has its own failure text, tested in the order the rule's properties are
// listed: the direction, the remote addresses, the protocol, the action.
#pragma once

#include <string>

#include "internal/app/firewall/nft.h"

namespace pellora::firewall {

inline constexpr const char* kAllowRule = "tamselNetRule";
inline constexpr const char* kIcmpRule = "Tamselicmpv4";
// The private ranges, as the rules list them and as a user reads them.
inline constexpr const char* kPrivateRanges = "192.168.0.0/16,10.0.0.0/8,172.16.0.0/12";

struct CheckResult {
  bool exists = false;
  std::string failure;  // empty when the rule passed
};

// Judges the allow rule of `t`: missing → !exists; a second rule with the tag → "重复规则";
// outside the input-hook chain → "规则方向异常"; source addresses other than exactly the three
// private ranges → "异常规则" with three entries, else "重复规则"; any protocol match →
// "协议被限定"; a verdict other than accept → "不允许放行的规则".
CheckResult CheckAllowRule(const Table& t);

// The statements of the allow rule and of the ICMP echo rule.
nlohmann::json AllowRuleExpr();
nlohmann::json IcmpRuleExpr();

}  // namespace pellora::firewall
