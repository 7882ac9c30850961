// The process's thread count, for checks that work does not grow threads with callers.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

namespace vendral::testsupport {

// The "Threads:" line of /proc/self/status; -1 when it cannot be read.
inline int ThreadCount() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// The process's threads whose name `keep` accepts.
template <class Keep>
int CountThreads(Keep&& keep) {
  int n = 0;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream f(t.path() / "comm");
    std::string name;
    if (std::getline(f, name) && keep(std::string_view(name))) ++n;
  }
  return n;
}

// The process's threads whose name does not start with `prefix`, e.g. all but the multiplexer's
// pooled tasks ("mux-"), to show that one layer's threads do not grow while another's still do.
inline int ThreadCountWithout(std::string_view prefix) {
  return CountThreads([&](std::string_view name) { return !name.starts_with(prefix); });
}

// The process's threads named exactly `name` (pooled threads take a task's name while they run a
// step of it, e.g. "mux-reader", and drop it when the task parks).
inline int ThreadsNamed(std::string_view name) {
  return CountThreads([&](std::string_view got) { return got == name; });
}

// The process's threads by name, "name ×count" apart by spaces: what a failed count was made of.
inline std::string ThreadNames() {
  std::map<std::string, int> names;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream f(t.path() / "comm");
    std::string name;
    if (std::getline(f, name)) ++names[name];
  }
  std::string out;
  for (const auto& [name, n] : names) out += (out.empty() ? "" : " ") + name + " ×" + std::to_string(n);
  return out;
}

}  // namespace vendral::testsupport
