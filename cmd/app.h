// The main mode: the windows, the tray, the page bridge and the single-instance servers, and
// the clean-up when it ends. The services behind the page (state, daemon attachment, the
// methods, the disk server) are started here once they exist; until then the page is served
// by a stand-in dispatcher that knows `GetVersion`.
#pragma once

#include "cmd/cli.h"

namespace pellora::cmd {

// Runs until the tray's "退出" (or SIGTERM/SIGINT, which take the same path); the exit code.
int RunMainApp(const Flags& flags);

}  // namespace pellora::cmd
