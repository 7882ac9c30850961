/*
 * Reads the host name and derives the program's folder from the path it was executed with. A
 * relative path is joined to the working directory at the time of the call, so a chdir made
 * earlier would give a wrong folder.
 */
#include "pkg/os.h"

#include <limits.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace pellora::pkg {

std::string GetOsName() {
  // The last byte stays zero, so a name that gethostname cuts short is still terminated.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "未知设备";
  return buf;
}

base::Result<std::string> ExecutablePathAsStarted() {
  const char* fn = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  if (fn == nullptr || *fn == '\0') return base::Fail("executable path unknown");
  std::string path = fn;
  if (path.front() != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return base::Fail(base::FromErrno(errno));
    path = std::string(cwd) + "/" + path;
  }
  return path;
}

std::string OsPath() {
  auto p = ExecutablePathAsStarted();
  if (!p) {
    std::fprintf(stderr, "获取程序路径失败: %s\n", p.error().Message().c_str());
    std::exit(1);
  }
  return DirName(*p);
}

std::string DirName(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // "/app" gives "/" rather than an empty string; "/opt/x/app" gives "/opt/x" below.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace pellora::pkg
