// What the rest of the client registers to react to the cloud's pushes. Each registered
// callback sees every push, after the client's own handling, and checks the event type itself.
#pragma once

#include <map>
#include <memory>

#include "saascliRpc/proto.h"

namespace saascli {

class StreamMessageCallback {
 public:
  virtual ~StreamMessageCallback() = default;
  // The dispatcher ignores the result.
  virtual pb::StreamResponse Call(const pb::StreamResponse& resp) = 0;
  virtual pb::EventType EventType() = 0;
};

// One callback per event type; a later registration for the same type replaces the earlier.
void RegisterStreamCallback(std::shared_ptr<StreamMessageCallback> cb);
void UnregisterStreamCallback(pb::EventType type);
// A copy of the registered callbacks.
std::map<pb::EventType, std::shared_ptr<StreamMessageCallback>> StreamCallbacks();

}  // namespace saascli
