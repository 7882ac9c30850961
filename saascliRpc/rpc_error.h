// A failed gRPC call as an error value, in the text gRPC's Go runtime gives it
// ("rpc error: code = Unavailable desc = ..."), with the status code kept for callers that
// branch on it.
#pragma once

#include <string_view>

#include <grpcpp/support/status.h>

#include "base/error.h"

namespace saascli {

std::string_view CodeName(grpc::StatusCode code);
base::Error RPCError(const grpc::Status& st);
// The code of an error made by RPCError; OK for any other error.
grpc::StatusCode RPCCode(const base::Error& err);

}  // namespace saascli
