#include "saascliRpc/dial.h"

#include <climits>

#include <grpcpp/create_channel.h>

namespace saascli {

const DialSettings& DefaultDialSettings() {
  static const DialSettings s;
  return s;
}

DialSettings TestDial() {
  DialSettings s;
  s.minReconnectBackoffMs = 20000;
  return s;
}

std::shared_ptr<grpc::ChannelCredentials> buildGRPCTLSConfig() {
  return grpc::SslCredentials(grpc::SslCredentialsOptions{});
}

grpc::ChannelArguments DialArguments(const DialSettings& s) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, s.keepaliveTimeMs);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, s.keepaliveTimeoutMs);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // With gRPC's default of 2 an idle channel stops pinging and never notices a dead server.
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, s.initialReconnectBackoffMs);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, s.maxReconnectBackoffMs);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, s.minReconnectBackoffMs);
  args.SetInt(GRPC_ARG_INHIBIT_HEALTH_CHECKING, 1);
  args.SetInt(GRPC_ARG_SERVICE_CONFIG_DISABLE_RESOLUTION, 1);
  // Channels with equal arguments would otherwise share one TCP connection; each stream
  // manager needs its own.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // Never idle on its own: a fall from ready to idle then means the connection was lost.
  args.SetInt(GRPC_ARG_CLIENT_IDLE_TIMEOUT_MS, INT_MAX);
  return args;
}

base::Result<std::shared_ptr<grpc::Channel>> dialGRPC(std::string_view address, const DialSettings& s) {
  if (address.empty()) return std::unexpected(base::Error("grpc dial: empty address"));
  auto ch = grpc::CreateCustomChannel(std::string(address), buildGRPCTLSConfig(), DialArguments(s));
  if (!ch) return std::unexpected(base::Error("grpc dial: channel not created"));
  ch->GetState(/*try_to_connect=*/true);
  return ch;
}

std::string_view StateName(grpc_connectivity_state s) {
  switch (s) {
    case GRPC_CHANNEL_IDLE: return "IDLE";
    case GRPC_CHANNEL_CONNECTING: return "CONNECTING";
    case GRPC_CHANNEL_READY: return "READY";
    case GRPC_CHANNEL_TRANSIENT_FAILURE: return "TRANSIENT_FAILURE";
    case GRPC_CHANNEL_SHUTDOWN: return "SHUTDOWN";
  }
  return "INVALID_STATE";
}

}  // namespace saascli
