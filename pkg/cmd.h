// Command-line tools run as child processes with an argument list: never through a shell, so
// no argument can change what runs. Standard output and error come back as one text.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace pellora::pkg {

struct CmdOptions {
  // Bytes for the child's standard input; without them it reads /dev/null.
  std::optional<std::string> stdinData;
  // When positive, the child's whole process group is killed once this has passed.
  base::Duration timeout{0};
};

class CmdHelper {
 public:
  // Runs `program` (looked up in PATH unless it holds a '/') with `args` and waits. The combined
  // output, and a failure when it could not start or did not exit with 0: "exit status %d",
  // "signal: killed", or the start error.
  static std::pair<std::string, base::Status> RunHiddenCommand(const std::string& program,
                                                               const std::vector<std::string>& args,
                                                               const CmdOptions& opts = {});
  // As above; the flag is true exactly when the program ran to its end with exit code 0.
  static std::tuple<std::string, bool, base::Status> RunHiddenCommandSuccess(const std::string& program,
                                                                             const std::vector<std::string>& args,
                                                                             const CmdOptions& opts = {});
};

// The path `program` runs from: itself when it holds a '/', else the first executable file of
// that name in PATH; "exec: \"name\": executable file not found in $PATH" otherwise.
base::Result<std::string> LookPath(const std::string& program);

// Runs the downloaded installer itself (argv [path]) in a session of its own, so it outlives
// a client it may replace, and waits for it. A failure is printed "打开安装包失败: %v".
void OpenInstaller(const std::string& path);

}  // namespace pellora::pkg
