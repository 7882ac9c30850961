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
  virtual void go(std::function<void()> fn) = 0;
  virtual bytepool::Pool& bufferPool() = 0;
};

}  // namespace vendral::connection
