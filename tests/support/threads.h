// The process's thread count, for checks that work does not grow threads with callers.
#pragma once

#include <fstream>
#include <string>

namespace vendral::testsupport {

// The "Threads:" line of /proc/self/status; -1 when it cannot be read.
inline int ThreadCount() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

}  // namespace vendral::testsupport
