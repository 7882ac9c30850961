#include "tamselcloud/api/generic_unary_service.h"

namespace tamselcloud::api {

// One call: reads the single request message, answers it and finishes. gRPC owns the object
// until OnDone, which frees it.
class GenericUnaryService::Call final : public grpc::ServerGenericBidiReactor {
 public:
  Call(grpc::GenericCallbackServerContext* ctx, const Erased* handler)
      : ctx_(ctx), handler_(handler) {
    if (handler_ == nullptr) {
      Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown method " + ctx_->method()));
      return;
    }
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      // The caller half-closed (or went away) without sending its request.
      Finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request message"));
      return;
    }
    grpc::Status status = (*handler_)(*ctx_, &request_, &reply_);
    if (!status.ok()) {
      Finish(status);
      return;
    }
    StartWriteAndFinish(&reply_, grpc::WriteOptions(), grpc::Status::OK);
  }

  void OnDone() override { delete this; }

 private:
  grpc::GenericCallbackServerContext* ctx_;
  const Erased* handler_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer reply_;
};

grpc::ServerGenericBidiReactor* GenericUnaryService::CreateReactor(
    grpc::GenericCallbackServerContext* ctx) {
  auto it = handlers_.find(ctx->method());
  return new Call(ctx, it == handlers_.end() ? nullptr : &it->second);
}

}  // namespace tamselcloud::api
