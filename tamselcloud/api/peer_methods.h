// Peer procedures reached by full method name.
//
// The service answers three procedures that peer.proto does not declare (ReportLog,
// HasDeviceTunnel, ResolveIPConflict: their payload travels as JSON text in `msg` of a
// StreamResponse), and the client calls UnbindDevice by name as well. Each is a typed
// UnaryMethod constant here: CallUnary calls one over any channel, and GenericUnaryService
// (generic_unary_service.h) serves them beside the generated Peer service.
#pragma once

#include <expected>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/status.h>

#include "tamselcloud/api/schema.h"

namespace tamselcloud::api {

// A unary procedure: its full method name ("/package.Service/Name") and, as types, its messages.
template <class Req, class Rep>
struct UnaryMethod {
  using Request = Req;
  using Reply = Rep;
  std::string_view name;
};

// A StreamResponse whose msg is one log report; the reply carries nothing.
inline constexpr UnaryMethod<peerv1::StreamResponse, peerv1::LogoutResponse> kReportLog{
    "/peer.service.v1.Peer/ReportLog"};
// No request fields; the reply's msg is JSON saying whether the device is bound and how many
// tunnels it has.
inline constexpr UnaryMethod<peerv1::GetNetworksRequest, peerv1::StreamResponse> kHasDeviceTunnel{
    "/peer.service.v1.Peer/HasDeviceTunnel"};
// Request msg: JSON with "network_uid" and "conflict_ip"; reply msg: JSON with "new_ip".
inline constexpr UnaryMethod<peerv1::StreamResponse, peerv1::StreamResponse> kResolveIPConflict{
    "/peer.service.v1.Peer/ResolveIPConflict"};
// Declared in peer.proto too (the generated stub has it); listed so every by-name call of the
// client goes one way.
inline constexpr UnaryMethod<devicev1::UnbindDeviceRequest, devicev1::UnbindDeviceResponse>
    kUnbindDevice{"/peer.service.v1.Peer/UnbindDevice"};

// Calls `method` on `channel` and blocks until it ends. The context carries the deadline,
// cancellation and outgoing metadata, as for a generated stub. Returns the reply, or the
// failure exactly as gRPC reported it (the service's status, a transport failure, an expired
// deadline, a reply that does not decode) and no reply. Like a generated stub's blocking call,
// it must not be made from one of gRPC's callback threads.
template <class Req, class Rep>
std::expected<Rep, grpc::Status> CallUnary(const std::shared_ptr<grpc::ChannelInterface>& channel,
                                           grpc::ClientContext* context,
                                           const UnaryMethod<Req, Rep>& method,
                                           const Req& request) {
  grpc::TemplatedGenericStub<Req, Rep> stub(channel);
  const std::string name(method.name);  // lives until the call has ended
  Rep reply;
  std::promise<grpc::Status> done;
  auto finished = done.get_future();
  stub.UnaryCall(context, name, grpc::StubOptions(), &request, &reply,
                 [&done](grpc::Status status) { done.set_value(std::move(status)); });
  grpc::Status status = finished.get();
  if (!status.ok()) return std::unexpected(std::move(status));
  return reply;
}

}  // namespace tamselcloud::api
