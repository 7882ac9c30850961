#include "pkg/rtt.h"

#include <cstdio>

#include "base/icmp.h"

namespace pellora::pkg {

base::Result<std::string> GetRtt(const std::string& address, const std::string& device) {
  auto to = base::ResolveEchoTarget(address);
  if (!to) {
    std::fprintf(stderr, "pinger创建失败:%s\n", to.error().Message().c_str());
    return base::Fail(to.error());
  }
  auto rtts = base::Echo(base::Background(), *to, 1, std::chrono::milliseconds(300), device);
  if (!rtts) return std::string();
  if (rtts->empty()) return std::string();
  base::Duration sum{0};
  for (auto d : *rtts) sum += d;
  auto avg = sum / static_cast<int>(rtts->size());
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(avg).count());
}

}  // namespace pellora::pkg
