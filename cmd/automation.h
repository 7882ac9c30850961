// The automation socket: an opt-in way for end-to-end tests, benchmarks and scripted demos to
// drive the real windows' pages from outside, as a person at the page would (the page's own
// `window.pellora` calls), without reaching into the client. Off unless the environment says
// PELLORA_AUTOMATION=1 at start; then `automation.sock` beside the single-instance sockets
// takes one JSON request per connection and answers one JSON reply (docs/automation.md).
#pragma once

#include <memory>
#include <string>

#include "base/mutex.h"
#include "cmd/ipc.h"
#include "internal/app/shell/windows.h"

namespace pellora::cmd {

inline constexpr const char* kAutomationSocket = "automation.sock";

// One request as the socket takes it: the window ("main" when not named) and the script.
struct AutomationRequest {
  std::string window;
  std::string script;
};
// Fails with the reply's text for anything but an object with a text "script".
base::Result<AutomationRequest> ParseAutomationRequest(const std::string& request);

class Automation {
 public:
  // Null unless PELLORA_AUTOMATION=1; a socket that cannot listen is logged and gives null.
  static std::unique_ptr<Automation> FromEnv(app::Shell& shell, const std::string& socketDir);
  ~Automation();
  Automation(const Automation&) = delete;
  Automation& operator=(const Automation&) = delete;

  // Stops listening and fails the requests still waiting for a page; any number of times.
  void Stop();

  // One request: {"window": "main"|"upload"|"settings", "script": "<async function body>"}
  // -> {"ok": true, "value": <what the script returned>} or {"ok": false, "error": "..."}.
  std::string Handle(const std::string& request);

 private:
  explicit Automation(app::Shell& shell) : shell_(shell) {}

  // Shared with the page callbacks, which may outlive this object while a window closes.
  struct Waiters {
    base::Mutex mu;
    base::CondVar cv;
    bool stopped GUARDED_BY(mu) = false;
  };

  app::Shell& shell_;
  std::shared_ptr<Waiters> w_ = std::make_shared<Waiters>();
  std::unique_ptr<IpcServer> server_;
};

}  // namespace pellora::cmd
