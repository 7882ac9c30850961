// Millions of refused inputs would each log a warning: the targets that reach logging code
// keep only fatal lines, so the fuzzer's own report stays readable.
#pragma once

#include "p2p-vendral/logger/logger.h"

namespace vendral::fuzz {

inline bool QuietLogs() {
  auto c = logger::DefaultConfig();
  c.Level = "fatal";
  return logger::Init(&c).has_value();
}

}  // namespace vendral::fuzz
