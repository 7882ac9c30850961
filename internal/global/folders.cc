/*
 * Finds the folder of the running executable and builds paths below it, with one separator between
 * parts.
 */
#include "internal/global/folders.h"

#include <limits.h>
#include <unistd.h>

#include "pkg/os.h"

namespace pellora::global {

std::string AppBaseDir() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink writes no terminating zero, so the string is built from the returned length.
  if (n > 0) return pkg::DirName(std::string(buf, static_cast<size_t>(n)));
  if (auto p = pkg::ExecutablePathAsStarted(); p) return pkg::DirName(*p);
  if (::getcwd(buf, sizeof buf) != nullptr) return buf;
  return ".";
}

std::string JoinPath(std::string base, std::initializer_list<std::string_view> parts) {
  for (std::string_view p : parts) {
    // Skipped before a separator is added, so an empty part leaves no trailing or double slash.
    if (p.empty()) continue;
    if (!base.empty() && base.back() != '/') base.push_back('/');
    while (!base.empty() && !p.empty() && p.front() == '/') p.remove_prefix(1);
    base.append(p);
  }
  return base;
}

std::string JoinAppPath(std::initializer_list<std::string_view> parts) { return JoinPath(AppBaseDir(), parts); }

}  // namespace pellora::global
