// A shell as the drop tests need it: no tray, and every page call answered with "{}".
#pragma once

#include <memory>

#include "internal/app/shell/windows.h"

namespace pellora::app::testing {

inline std::unique_ptr<Shell> BareShell() {
  ShellOptions o;
  o.tray = false;
  auto shell = std::make_unique<Shell>(o, [](const std::string&, const nlohmann::json&) -> base::Result<std::string> { return "{}"; });
  shell->Build();
  return shell;
}

}  // namespace pellora::app::testing
