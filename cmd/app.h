// The main mode: the two children under their supervisors, the cloud session, the application
// state and the services behind the page, the disk server, the windows, tray and
// single-instance servers, the drag pop-up and the reconnection, in that order; and the
// clean-up when it ends (docs/shell.md).
#pragma once

#include "cmd/cli.h"

namespace pellora::cmd {

// Runs until the tray's "退出" (or SIGTERM/SIGINT, which take the same path); the exit code.
int RunMainApp(const Flags& flags);

}  // namespace pellora::cmd
