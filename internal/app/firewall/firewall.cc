/*
 * Changes the table by reading it, building one JSON batch from what was found, and applying that
 * batch. Deletions name rules by the handle just read, so read, build and apply have to stay under
 * one hold of TableLock, which both classes share. Rules are recognised by their comment tag: the
 * batch that adds new ones also deletes the old, so switching on twice leaves no duplicates.
 */
#include "internal/app/firewall/firewall.h"

#include "base/mutex.h"
#include "pkg/log.h"

namespace pellora::firewall {

using nlohmann::json;

namespace {

// Every read-then-write of the table runs under this lock, so two pages switching at once
// cannot both see a rule missing and both add it. nft is local and bounded by its time-out.
base::Mutex& TableLock() {
  static base::Mutex m;
  return m;
}

// With policy drop these let in replies to connections the host opened, loopback traffic, and the
// neighbour discovery IPv6 needs on a link. Each is a complete add command tagged kHostRule, the
// tag SetPolicy deletes by.
json HostAccepts() {
  auto accept = [](json match) { return AddRuleCmd(kHostRule, json::array({{{"match", std::move(match)}}, {{"accept", nullptr}}})); };
  return json::array({
      accept({{"op", "in"}, {"left", {{"ct", {{"key", "state"}}}}}, {"right", json::array({"established", "related"})}}),
      accept({{"op", "=="}, {"left", {{"meta", {{"key", "iif"}}}}}, {"right", "lo"}}),
      accept({{"op", "=="},
              {"left", {{"payload", {{"protocol", "icmpv6"}, {"field", "type"}}}}},
              {"right", {{"set", json::array({"nd-neighbor-solicit", "nd-neighbor-advert", "nd-router-advert"})}}}}),
  });
}

}  // namespace

bool FirewallService::FireWallCheck() const {
  auto t = nft_.Read();
  if (!t) return false;
  const Chain* c = t->FindChain(kChain);
  return c && c->hook == "input" && c->policy == "drop";
}

base::Status FirewallService::SetPolicy(bool on) const {
  base::MutexLock lk(TableLock());
  auto t = nft_.Read();
  if (!t) return base::Fail(t.error());
  // Off with no table is already off; making one just to say so would leave a trace.
  if (!on && !t->exists) return base::Ok();
  // Table and chain come first because the later commands refer to them. Old host accepts are
  // deleted when switching on too, so a second switch-on ends with three of them and not six.
  json batch = json::array({AddTableCmd(), AddBaseChainCmd(on ? "drop" : "accept")});
  for (const Rule* r : t->Tagged(kHostRule)) batch.push_back(DeleteRuleCmd(*r));
  if (on) {
    for (auto& r : HostAccepts()) batch.push_back(std::move(r));
  }
  NftRun r = nft_.Apply(batch);
  if (!r.ok) return base::Fail(r.output.empty() ? r.error : r.error + ": " + r.output);
  return base::Ok();
}

base::Status FirewallService::FireWallOpen() const { return SetPolicy(true); }
base::Status FirewallService::FireWallClose() const { return SetPolicy(false); }

// The caller must hold TableLock; this takes no lock itself. It reads the table anew, so the
// handles are current even when the caller has just run another batch.
base::Status InsideNetwork::Replace(const std::string& comment, const json& expr, bool logCommand) const {
  auto t = nft_.Read();
  if (!t) return base::Fail("规则添加失败");
  json batch = json::array({AddTableCmd(), AddBaseChainCmd()});
  for (const Rule* r : t->Tagged(comment)) batch.push_back(DeleteRuleCmd(*r));
  batch.push_back(AddRuleCmd(comment, expr));
  if (logCommand) pkg::AppLog().Infof("内网放行: {}", Nft::BatchText(batch));
  NftRun r = nft_.Apply(batch);
  if (!r.ran) return base::Fail("规则添加失败");
  if (!r.ok) {
    pkg::AppLog().Errorf("nft: {}: {}", r.error, r.output);
    return base::Fail("规则执行出错");
  }
  if (logCommand) pkg::AppLog().Infof("add rule result: {}", r.output);
  return base::Ok();
}

base::Status InsideNetwork::AddIcmpRule() const {
  pkg::AppLog().Infof("icmp放行");
  base::MutexLock lk(TableLock());
  return Replace(kIcmpRule, IcmpRuleExpr(), false);
}

base::Status InsideNetwork::AddRule() const {
  base::MutexLock lk(TableLock());
  auto t = nft_.Read();
  if (!t || t->Tagged(kIcmpRule).empty()) {
    pkg::AppLog().Infof("icmp放行");
    if (auto st = Replace(kIcmpRule, IcmpRuleExpr(), false); !st) return st;
  }
  if (auto st = Replace(kAllowRule, AllowRuleExpr(), true); !st) return st;
  pkg::AppLog().Infof("内网放行成功");
  return base::Ok();
}

base::Status InsideNetwork::Delete(const std::string& comment) const {
  base::MutexLock lk(TableLock());
  auto t = nft_.Read();
  if (!t) return base::Fail("规则删除失败");
  auto tagged = t->Tagged(comment);
  // Nothing to delete is success, and that includes a missing table, which Read reports as an
  // empty one.
  if (tagged.empty()) return base::Ok();
  json batch = json::array();
  for (const Rule* r : tagged) batch.push_back(DeleteRuleCmd(*r));
  NftRun r = nft_.Apply(batch);
  if (!r.ran) return base::Fail("规则删除失败");
  if (!r.ok) {
    pkg::AppLog().Errorf("nft: {}: {}", r.error, r.output);
    return base::Fail("规则删除执行失败");
  }
  return base::Ok();
}

bool InsideNetwork::GetInsideNetwork() const {
  CheckResult c;
  {
    // Held for the read and the check alone: the deletions below take the same lock in Delete, so
    // it must be released first.
    base::MutexLock lk(TableLock());
    auto t = nft_.Read();
    if (t) c = CheckAllowRule(*t);
  }
  if (!c.failure.empty()) pkg::AppLog().Errorf("err: {}", c.failure);
  pkg::AppLog().Infof("inside network state: {}", c.exists);
  // A failed read leaves `c` at its defaults, so it too leads to the removal below, whose results
  // are ignored.
  if (c.exists && c.failure.empty()) return true;
  (void)DelRule();
  (void)DelIcmpRule();
  return false;
}

base::Status InsideNetwork::SetInsideNetwork(bool on) const {
  if (on) {
    // AddRule normally finds this rule in place and then does not add it a second time.
    if (auto st = AddIcmpRule(); !st) return st;
    return AddRule();
  }
  pkg::AppLog().Infof("移除规则");
  if (auto st = DelIcmpRule(); !st) return st;
  return DelRule();
}

}  // namespace pellora::firewall
