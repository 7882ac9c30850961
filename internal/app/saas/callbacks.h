// The session's reactions to three kinds of pushes: the cloud ending the device-mesh
// connection (-1), closing a network (5) and counting the network's devices (6).
#pragma once

#include "saascliRpc/push.h"

namespace pellora::saas {

class CloseConnectCallback : public saascli::StreamMessageCallback {
 public:
  saascli::pb::StreamResponse Call(const saascli::pb::StreamResponse& resp) override;
  saascli::pb::EventType EventType() override { return saascli::pb::EVENT_TYPE_CLOSE_CONNECT; }
};

class CloseNetworkCallback : public saascli::StreamMessageCallback {
 public:
  saascli::pb::StreamResponse Call(const saascli::pb::StreamResponse& resp) override;
  saascli::pb::EventType EventType() override { return saascli::pb::EVENT_TYPE_CLOSE_NETWORK; }
};

class DeviceCountCallback : public saascli::StreamMessageCallback {
 public:
  saascli::pb::StreamResponse Call(const saascli::pb::StreamResponse& resp) override;
  saascli::pb::EventType EventType() override { return saascli::pb::EVENT_TYPE_DEVICE_COUNT; }
};

// Registers the three, replacing earlier registrations of their event types.
void RegisterCallbacks();

}  // namespace pellora::saas
