// What the main mode checks and prepares before it starts the children: the administrator
// check and its prompt, the TUN device the core daemon needs, and the choice of each child's
// executable between its primary copy beside the program and its mirror in the data folder.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace pellora::cmd {

// The device the core daemon opens for its adapter.
inline constexpr const char* kTunDevice = "/dev/net/tun";

// True when the process may create and configure network adapters: effective uid 0, or
// CAP_NET_ADMIN in its effective set.
bool isAdmin();

inline constexpr const char* kAdminPromptText =
    "Pellora需要管理员权限才能创建虚拟网卡（TUN）。\n请右键“Pellora”并选择“以管理员身份运行”。";
inline constexpr const char* kAdminPromptCaption = "权限不足";

// Tells the user that the right is missing: a modal error dialog with one OK button when GTK
// has a display (blocks until it is closed), else a line on standard error.
void adminPrompt(bool hasDisplay);

// The core daemon's adapter needs the TUN device: `device` must exist and be a character
// device. There is nothing to copy on this platform.
base::Status ensureVendralDLL(const std::string& device = kTunDevice);

// Mirrors the executable `source` to `target` when their contents differ (the copy is written
// to a temporary file beside the target and renamed over it, so a running mirror or a reader
// never sees half a file), then its ".sha256" manifest when that differs.
base::Status syncCopyToData(const std::string& source, const std::string& target);

// Where a child's executable lies: beside the program, and its mirror in the data folder.
struct ChildPaths {
  std::string primary;
  std::string mirror;
};
// <base>/core/vendral_subprocess, mirrored at <base>/data/bin/core/vendral_subprocess.
ChildPaths CoreDaemonPaths(const std::string& baseDir);
// <base>/tunnel/osselhost, mirrored at <base>/data/bin/tunnel/osselhost.
ChildPaths TunnelHelperPaths(const std::string& baseDir);

// The executable to start: the primary when it verifies (then mirrored), else the mirror when
// that verifies, else the primary again, on which the supervisor keeps retrying. `word` names
// the program in the messages ("frpc", "vendral"), `feature` what is unavailable without it.
std::string ChooseChild(const ChildPaths& paths, std::string_view word, std::string_view feature);

}  // namespace pellora::cmd
