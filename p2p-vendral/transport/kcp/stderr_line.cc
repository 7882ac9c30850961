#include "p2p-vendral/transport/kcp/stderr_line.h"

#include <cstdio>
#include <ctime>
#include <string>

#include <fmt/format.h>

#include "base/clock.h"

namespace vendral::transport::kcp {

void StderrLine(std::string_view text) {
  std::time_t t = std::time(nullptr);
  std::tm tm = base::LocalTime(t);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line = fmt::format("{} {}\n", stamp, text);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace vendral::transport::kcp
