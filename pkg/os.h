// The device's host name and the executable's folder as the system reports it.
#pragma once

#include <string>

#include "base/error.h"

namespace pellora::pkg {

// The host name; "未知设备" when it cannot be read.
std::string GetOsName();

// The executable's path as it was started (symbolic links not resolved), made absolute.
// /proc/self/exe would already be resolved, so it comes from the auxiliary vector.
base::Result<std::string> ExecutablePathAsStarted();

// The folder of ExecutablePathAsStarted(). When it cannot be read, prints
// "获取程序路径失败: %v" to standard error and ends the process with exit code 1.
std::string OsPath();

// The folder part of `path` ("." when it has none).
std::string DirName(const std::string& path);

}  // namespace pellora::pkg
