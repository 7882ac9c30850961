// Runs a refresh at a fixed pause: the first one `interval` after Start, each next one
// `interval` after the previous one ended, so refreshes never overlap.
#pragma once

#include <functional>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace pellora::routesync {

// The route synchroniser's pause.
inline constexpr base::Duration kRouteSyncInterval = std::chrono::seconds(5);

class Poller {
 public:
  Poller(base::Duration interval, std::function<base::Status()> refresh, base::Clock& clock = base::Clock::Real());
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Does nothing when already running.
  void Start();
  // A refresh under way finishes first (Stop waits for it); none follows. Not to be called
  // from inside the refresh.
  void Stop();
  bool Running();
  // Runs a refresh now instead of at the end of the pause; during a refresh, one more right
  // after it. Kicks that come together make one refresh. The pause starts again after it.
  void Kick();

 private:
  void loop(const base::Context& ctx);

  const base::Duration interval_;
  const std::function<base::Status()> refresh_;
  base::Clock& clock_;
  base::Mutex mu_;  // never held while the refresh runs
  bool running_ = false;
  base::CancelFunc cancel_;
  base::CancelFunc wake_;  // ends the pause under way; none during a refresh
  bool kicked_ = false;    // a kick came during a refresh
  std::thread thread_;
};

}  // namespace pellora::routesync
