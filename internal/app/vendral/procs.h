// Who holds a local port, whether it is one of the system's own programs, and killing a
// process with its descendants: the forced clean-up before a child takes its port.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "base/error.h"

namespace pellora::vendral {

// The process listening on the local TCP port (IPv4 or IPv6) in the calling thread's network
// namespace; none when no listener is found or it cannot be matched to a process.
std::optional<pid_t> PIDListeningOnPort(int port);

// True when the process's executable has one of the base names of the system's programs
// ("Pellora", "osselhost", "quellweb", "vendral_subprocess"). Any failure answers false.
bool IsKnownSubprocessImage(pid_t pid);

// Kills the process and all its descendants with SIGKILL. The tree is collected first and
// each process is held by a pidfd checked against the start time it was found with, so a
// pid that was reused meanwhile is never hit.
base::Status KillPIDTree(pid_t pid);

}  // namespace pellora::vendral
