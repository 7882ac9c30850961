// Serves unary procedures by full method name, for procedures that no generated service
// declares (the Peer service's ReportLog, HasDeviceTunnel and ResolveIPConflict).
//
// Register it with ServerBuilder::RegisterCallbackGenericService beside the generated services:
// gRPC hands it every call whose method no registered service declares. Calls to a name that
// has no handler end with UNIMPLEMENTED.
//
//   GenericUnaryService extra;
//   extra.Handle(kResolveIPConflict,
//                [](grpc::CallbackServerContext& ctx, const peerv1::StreamResponse& request,
//                   peerv1::StreamResponse* reply) { ...; return grpc::Status::OK; });
//   builder.RegisterService(&peer_service);
//   builder.RegisterCallbackGenericService(&extra);
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include "tamselcloud/api/peer_methods.h"

namespace tamselcloud::api {

class GenericUnaryService final : public grpc::CallbackGenericService {
 public:
  template <class Req, class Rep>
  using Handler = std::function<grpc::Status(grpc::CallbackServerContext&, const Req&, Rep*)>;

  // Sets the handler of `method`, replacing an earlier one. Call it before the server starts.
  // A handler runs on one of gRPC's callback threads: it must not block for long. A status that
  // is not OK goes to the caller as it is, and no reply with it.
  template <class Req, class Rep>
  void Handle(const UnaryMethod<Req, Rep>& method,
              std::type_identity_t<Handler<Req, Rep>> handler) {
    handlers_[std::string(method.name)] = [handler = std::move(handler)](
                                              grpc::CallbackServerContext& ctx,
                                              grpc::ByteBuffer* in, grpc::ByteBuffer* out) {
      Req request;
      if (grpc::Status st = grpc::SerializationTraits<Req>::Deserialize(in, &request); !st.ok())
        return st;
      Rep reply;
      if (grpc::Status st = handler(ctx, request, &reply); !st.ok()) return st;
      bool own = false;
      return grpc::SerializationTraits<Rep>::Serialize(reply, out, &own);
    };
  }

 private:
  // Decodes the request from `in`, runs the handler and encodes the reply into `out`.
  using Erased = std::function<grpc::Status(grpc::CallbackServerContext&, grpc::ByteBuffer*,
                                            grpc::ByteBuffer*)>;
  class Call;

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;

  std::map<std::string, Erased, std::less<>> handlers_;
};

}  // namespace tamselcloud::api
