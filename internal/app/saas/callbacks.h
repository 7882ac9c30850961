// The session's reactions to four kinds of pushes: the cloud ending the device-mesh
// connection (-1), joining the device to a network (4), closing a network (5) and counting the
// network's devices (6).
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

// Runs after the client's own join: tells the application which network is current now, or
// that the failed join left the device in none.
class JoinNetworkCallback : public saascli::StreamMessageCallback {
 public:
  saascli::pb::StreamResponse Call(const saascli::pb::StreamResponse& resp) override;
  saascli::pb::EventType EventType() override { return saascli::pb::EVENT_TYPE_JOIN_NETWORK; }
};

class DeviceCountCallback : public saascli::StreamMessageCallback {
 public:
  saascli::pb::StreamResponse Call(const saascli::pb::StreamResponse& resp) override;
  saascli::pb::EventType EventType() override { return saascli::pb::EVENT_TYPE_DEVICE_COUNT; }
};

// Registers the four, replacing earlier registrations of their event types.
void RegisterCallbacks();

}  // namespace pellora::saas
