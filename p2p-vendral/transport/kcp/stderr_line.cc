/*
 * Builds the stamped line in memory, newline included, so that the whole of it goes to stderr in
 * one fwrite call.
 */
#include "p2p-vendral/transport/kcp/stderr_line.h"

#include <cstdio>
#include <ctime>
#include <string>

#include <fmt/format.h>

#include "base/clock.h"

namespace vendral::transport::kcp {

void StderrLine(std::string_view text) {
  std::string line = fmt::format("{} {}\n", base::LocalTimeText(std::time(nullptr), "%Y/%m/%d %H:%M:%S"), text);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace vendral::transport::kcp
