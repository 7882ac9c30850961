// Drives a running `Pellora`'s pages from outside, through its automation socket
// (PELLORA_AUTOMATION=1, docs/automation.md): a script runs in a window's page as if typed
// there, so a test reaches the client only through the page's own `window.pellora` calls.
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace vendral::testsupport {

class PageDriver {
 public:
  // `runtimeDir`: the client's XDG_RUNTIME_DIR (its socket folder).
  explicit PageDriver(const std::string& runtimeDir);

  // Runs `body` as the body of an async function in the window's page ("main", "upload",
  // "settings") and returns what it returned; a thrown error or a refused request fails.
  base::Result<nlohmann::json> Eval(const std::string& body, const std::string& window = "main",
                                    std::chrono::seconds bound = std::chrono::seconds(180)) const;
  // `await pellora.call(method, args)` in the main page: the method's reply (a `Result`
  // object, or a bare value).
  base::Result<nlohmann::json> Call(const std::string& method, const nlohmann::json& args = nlohmann::json::array(),
                                    std::chrono::seconds bound = std::chrono::seconds(180)) const;
  // Waits until the socket answers and the main page has loaded with its bridge (for the built
  // web UI: after its one start-up reload).
  base::Status WaitReady(std::chrono::seconds bound = std::chrono::seconds(60)) const;
  // The text of the main page's body, as a person reads it.
  base::Result<std::string> Text(const std::string& window = "main") const;

  const std::string& SocketPath() const { return path_; }

 private:
  std::string path_;
};

}  // namespace vendral::testsupport
