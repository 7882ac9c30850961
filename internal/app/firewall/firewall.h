// The firewall as a whole (`FirewallService`) and the "inside network" rules, both in the
// client's own table `inet tamsel` (its base chain `input`; nothing outside the table is read or
// changed).
//
// The operations return what the settings pages' replies carry: a value on success (Code 1,
// "获取成功") and the exact failure text otherwise (Code 2, an empty object as data).
#pragma once

#include <mutex>
#include <string>

#include "base/error.h"
#include "internal/app/firewall/check.h"
#include "internal/app/firewall/nft.h"

namespace pellora::firewall {

// The comment of the accepts a host firewall needs while the policy drops.
inline constexpr const char* kHostRule = "tamselHost";

class FirewallService {
 public:
  explicit FirewallService(Options opts = {}) : nft_(std::move(opts)) {}

  // True when the base chain exists with policy drop; false also when nft is missing or fails.
  bool FireWallCheck() const;
  // Policy drop with the host accepts (established/related, loopback, IPv6 neighbour discovery
  // and router advertisements), in one batch. The failure's text is nft's.
  base::Status FireWallOpen() const;
  // Policy accept; the host accepts go, the inside-network rules stay.
  base::Status FireWallClose() const;

 private:
  base::Status SetPolicy(bool on) const;
  Nft nft_;
};

class InsideNetwork {
 public:
  explicit InsideNetwork(Options opts = {}) : nft_(std::move(opts)) {}

  // True when the allow rule passes the check; otherwise both rules are removed and it is false.
  bool GetInsideNetwork() const;
  // Adds (on) or removes (off) both rules. The first failing step's text is the failure:
  // "规则添加失败" / "规则执行出错" (adding), "规则删除失败" / "规则删除执行失败" (removing).
  base::Status SetInsideNetwork(bool on) const;

  // The steps, each one atomic batch.
  base::Status AddIcmpRule() const;
  base::Status AddRule() const;
  base::Status DelRule() const { return Delete(kAllowRule); }
  base::Status DelIcmpRule() const { return Delete(kIcmpRule); }

 private:
  // Replaces every rule tagged `comment` by one with `expr` (creating table and chain when
  // missing, keeping the chain's policy).
  base::Status Replace(const std::string& comment, const nlohmann::json& expr, bool logCommand) const;
  base::Status Delete(const std::string& comment) const;
  Nft nft_;
};

}  // namespace pellora::firewall
