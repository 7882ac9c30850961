// The gRPC channel to the cloud: one set of settings for the unary connection and for every
// stream connection. Tests may shorten the intervals; the defaults are the product's.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <grpcpp/channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "base/error.h"

namespace saascli {

struct DialSettings {
  // Keep-alive: ping after this long without activity, also while no call runs; a ping not
  // answered within the time-out counts the connection dead.
  int keepaliveTimeMs = 15000;
  int keepaliveTimeoutMs = 20000;
  // Reconnect back-off: 1 s growing by gRPC's own 1.6 with 0.2 jitter up to 120 s. The minimum
  // connect time-out is the lowest gRPC takes (it raises anything below 100 ms to 100 ms).
  int initialReconnectBackoffMs = 1000;
  int maxReconnectBackoffMs = 120000;
  int minReconnectBackoffMs = 100;
  // The deadline of every unary call.
  std::chrono::milliseconds callTimeout{10000};
};

// Where the stream managers and tests take the product's settings from.
const DialSettings& DefaultDialSettings();
// The product's settings with gRPC's default 20 s minimum for a connect attempt, for tests and
// benchmarks on a loaded machine (the product's first attempt has 1 s).
DialSettings TestDial();

// TLS 1.2 or later (gRPC's own floor), the system's roots (or GRPC_DEFAULT_SSL_ROOTS_FILE_PATH),
// the host name verified, no client certificate. There is no insecure form.
std::shared_ptr<grpc::ChannelCredentials> buildGRPCTLSConfig();

// The channel arguments `dialGRPC` uses, for a test that builds a bare stub the same way.
grpc::ChannelArguments DialArguments(const DialSettings& s);

// Makes the channel and asks it to connect without waiting for it: a C++ channel stays idle
// until something asks. `address` is host:port.
base::Result<std::shared_ptr<grpc::Channel>> dialGRPC(std::string_view address, const DialSettings& s);

// The name gRPC's Go runtime gives a connectivity state ("IDLE", "READY", ...).
std::string_view StateName(grpc_connectivity_state s);

}  // namespace saascli
