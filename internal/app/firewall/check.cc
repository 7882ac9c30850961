/*
 * Builds the statement lists of the two rules and judges a listed allow rule. kRanges feeds both
 * sides: SaddrMatch writes it into a rule and JudgeSources compares a read-back rule with it, so a
 * change there also makes allow rules written earlier fail the check. CheckAllowRule runs its
 * tests one after another and reports the first that fails. It judges the rule tagged kAllowRule;
 * the ICMP rule is built here but not checked.
 */
#include "internal/app/firewall/check.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace pellora::firewall {

using nlohmann::json;

namespace {

struct Range {
  const char* addr;
  int len;
};
constexpr std::array<Range, 3> kRanges{{{"192.168.0.0", 16}, {"10.0.0.0", 8}, {"172.16.0.0", 12}}};

json SaddrMatch() {
  json set = json::array();
  for (const auto& r : kRanges) set.push_back({{"prefix", {{"addr", r.addr}, {"len", r.len}}}});
  return {{"match", {{"op", "=="}, {"left", {{"payload", {{"protocol", "ip"}, {"field", "saddr"}}}}}, {"right", {{"set", set}}}}}};
}

// IPv4 only: a match on an ip6 source address is not counted, so a rule with no other source match
// has zero entries and fails on the count.
bool IsSaddr(const json& left) {
  return left.is_object() && left.contains("payload") && left["payload"].value("protocol", "") == "ip" &&
         left["payload"].value("field", "") == "saddr";
}

// A match that limits the protocol: any transport header field, the IP protocol field, or the
// layer-4 protocol of the packet's meta data.
bool LimitsProtocol(const json& left) {
  if (!left.is_object()) return false;
  if (left.contains("payload")) {
    const json& p = left["payload"];
    std::string proto = p.value("protocol", "");
    std::string field = p.value("field", "");
    if (proto == "ip" || proto == "ip6") return field == "protocol" || field == "nexthdr";
    // Any other payload counts, tcp dport for instance, and so does one that names no protocol,
    // since its value is then the empty string.
    return true;
  }
  if (left.contains("meta")) {
    std::string key = left["meta"].value("key", "");
    return key == "l4proto" || key == "protocol";
  }
  return false;
}

// One entry of the source set as "addr/len" (a lone address counts as /32).
std::string EntryText(const json& e) {
  if (e.is_string()) return e.get<std::string>();
  if (e.is_object() && e.contains("prefix")) {
    return fmt::format("{}/{}", e["prefix"].value("addr", ""), e["prefix"].value("len", 0));
  }
  if (e.is_object() && e.contains("range") && e["range"].is_array() && e["range"].size() == 2) {
    // dump() keeps the JSON quotes, so a range entry reads like "a"-"b" and can equal none of the
    // wanted prefixes.
    return e["range"][0].dump() + "-" + e["range"][1].dump();
  }
  return e.dump();
}

// The failure of the source addresses, or "" when they are exactly the private ranges.
std::string JudgeSources(const json& expr) {
  std::vector<std::string> entries;
  for (const auto& stmt : expr) {
    if (!stmt.contains("match")) continue;
    const json& m = stmt["match"];
    if (!IsSaddr(m.value("left", json()))) continue;
    const json right = m.value("right", json());
    if (right.is_object() && right.contains("set") && right["set"].is_array()) {
      for (const auto& e : right["set"]) entries.push_back(EntryText(e));
    } else {
      entries.push_back(EntryText(right));
    }
    if (m.value("op", "==") != "==" && m.value("op", "") != "in") return "异常规则";
  }
  if (entries.size() != kRanges.size()) return "重复规则";
  for (const auto& r : kRanges) {
    std::string want = fmt::format("{}/{}", r.addr, r.len);
    if (std::find(entries.begin(), entries.end(), want) == entries.end()) return "异常规则";
  }
  return "";
}

}  // namespace

json AllowRuleExpr() { return json::array({SaddrMatch(), {{"accept", nullptr}}}); }

json IcmpRuleExpr() {
  json icmp = {{"match", {{"op", "=="}, {"left", {{"payload", {{"protocol", "icmp"}, {"field", "type"}}}}}, {"right", "echo-request"}}}};
  return json::array({SaddrMatch(), icmp, {{"accept", nullptr}}});
}

CheckResult CheckAllowRule(const Table& t) {
  auto tagged = t.Tagged(kAllowRule);
  if (tagged.empty()) return {};
  CheckResult r{true, ""};
  if (tagged.size() > 1) {
    r.failure = "重复规则";
    return r;
  }
  const Rule& rule = *tagged.front();
  const Chain* chain = t.FindChain(rule.chain);
  if (!chain || chain->hook != "input") {
    r.failure = "规则方向异常";
    return r;
  }
  if (std::string f = JudgeSources(rule.expr); !f.empty()) {
    r.failure = f;
    return r;
  }
  for (const auto& stmt : rule.expr) {
    if (stmt.contains("match") && LimitsProtocol(stmt["match"].value("left", json()))) {
      r.failure = "协议被限定";
      return r;
    }
  }
  // The rule's verdict is its last verdict statement; a rule without one lets nothing through.
  std::string verdict;
  for (const auto& stmt : rule.expr) {
    for (const char* v : {"accept", "drop", "reject", "jump", "goto", "return", "continue", "queue"}) {
      // Looks at the key alone, because accept is listed with a null value.
      if (stmt.is_object() && stmt.contains(v)) verdict = v;
    }
  }
  if (verdict != "accept") r.failure = "不允许放行的规则";
  return r;
}

}  // namespace pellora::firewall
