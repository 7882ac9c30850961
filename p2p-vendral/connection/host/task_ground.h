// The ground the connection manager's parts run on: a part's tasks run in the manager's task
// group, end with its context, read its clock and take buffers from its pool. Each part's host
// interface (HolePunchHost, RelayLinksHost, LivenessHost) starts from it.
#pragma once

#include <functional>

#include "base/clock.h"
#include "base/context.h"
#include "p2p-vendral/pkg/bytepool/bytepool.h"

namespace vendral::connection {

class TaskGround {
 public:
  virtual ~TaskGround() = default;

  virtual base::Clock& clock() const = 0;
  virtual const base::Context& context() const = 0;
  // A fixed, long-lived loop of the part (a ticker, a watcher per configured relay or peer) on a
  // thread of its own. False, and `fn` never runs, when no thread could be had.
  virtual bool go(std::function<void()> fn) = 0;
  // Work whose count follows what peers send or what befalls their sessions (a health check, a
  // relay tunnel's stream): a short task on the shared pool, within the manager's limit. False,
  // and `fn` never runs, when refused: that one piece of work is not done, and the manager says
  // so in one log line a second at most, naming `what`.
  virtual bool submit(const char* what, std::function<void()> fn) = 0;
  // As submit, for such work that waits (a probe waiting for its answer): a limit of its own, so
  // that waiting work cannot take the pool threads the short work needs.
  virtual bool submitWaiting(const char* what, std::function<void()> fn) = 0;
  virtual bytepool::Pool& bufferPool() = 0;
};

}  // namespace vendral::connection
