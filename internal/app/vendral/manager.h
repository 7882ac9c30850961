// The core daemon's supervisor: runs vendral_subprocess on port 18080 and reports each
// unexpected exit and each automatic restart through two callbacks.
#pragma once

#include <functional>
#include <string>

#include "internal/app/vendral/supervisor.h"

namespace pellora::vendral {

class Manager : public Supervisor {
 public:
  static constexpr int kDefaultPort = 18080;

  // `exe_path`: the executable the shell chose; `log_dir`: the client's logs folder.
  Manager(std::string exe_path, std::string log_dir, base::Clock& clock = base::Clock::Real());

  // `on_exit` runs after each unexpected exit, `on_restarted` after each automatic restart
  // that follows an earlier successful launch; each on a task of its own.
  void SetCallbacks(std::function<void()> on_exit, std::function<void()> on_restarted) {
    SetCallbacksLocked(std::move(on_exit), std::move(on_restarted));
  }
};

}  // namespace pellora::vendral
