/*
 * Resolves every address first, sends one batch of echoes to those that resolved, and puts each
 * time back at its address's place; a single address goes through as a batch of one.
 */
#include "pkg/rtt.h"

#include <cstdio>

#include "base/icmp.h"

namespace pellora::pkg {

std::vector<base::Result<std::string>> GetRtts(const std::vector<std::string>& addresses, const std::string& device) {
  std::vector<base::Result<std::string>> out(addresses.size(), std::string());
  std::vector<base::EchoTarget> targets;
  std::vector<size_t> of;  // the address of each target
  for (size_t i = 0; i < addresses.size(); ++i) {
    auto to = base::ResolveEchoTarget(addresses[i]);
    if (!to) {
      std::fprintf(stderr, "pinger创建失败:%s\n", to.error().Message().c_str());
      out[i] = base::Fail(to.error());
      continue;
    }
    targets.push_back(*to);
    of.push_back(i);
  }
  if (targets.empty()) return out;
  const auto rtts = base::EchoEach(base::Background(), targets, std::chrono::milliseconds(300), device);
  for (size_t k = 0; k < targets.size(); ++k) {
    // `of` undoes the gaps left by unresolved addresses: with the second of three failing, `of` is
    // {0, 2} and rtts[1] lands in out[2]. No reply leaves the initial empty text.
    if (rtts[k]) out[of[k]] = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*rtts[k]).count());
  }
  return out;
}

base::Result<std::string> GetRtt(const std::string& address, const std::string& device) {
  return GetRtts({address}, device).front();
}

}  // namespace pellora::pkg
