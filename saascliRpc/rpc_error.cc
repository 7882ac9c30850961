/*
 * Turns gRPC statuses into base::Error values and back through one fixed table of sentinel errors:
 * RPCError formats the text and wraps the sentinel as its cause, and RPCCode later finds the code
 * by testing an error against the same table.
 */
#include "saascliRpc/rpc_error.h"

#include <array>

#include <fmt/format.h>

namespace saascli {
namespace {

constexpr int kCodes = 17;  // OK .. UNAUTHENTICATED

// One sentinel per code, so the code survives wrapping and is found with Is.
const std::array<base::Error, kCodes>& Sentinels() {
  static const std::array<base::Error, kCodes> s = [] {
    // The position is the numeric status code, for example 5 for NotFound and 14 for Unavailable,
    // so reordering entries would change the names and the codes read back.
    std::array<base::Error, kCodes> a{base::Error("OK"), base::Error("Canceled"), base::Error("Unknown"),
                                      base::Error("InvalidArgument"), base::Error("DeadlineExceeded"),
                                      base::Error("NotFound"), base::Error("AlreadyExists"),
                                      base::Error("PermissionDenied"), base::Error("ResourceExhausted"),
                                      base::Error("FailedPrecondition"), base::Error("Aborted"),
                                      base::Error("OutOfRange"), base::Error("Unimplemented"),
                                      base::Error("Internal"), base::Error("Unavailable"),
                                      base::Error("DataLoss"), base::Error("Unauthenticated")};
    return a;
  }();
  return s;
}

}  // namespace

std::string_view CodeName(grpc::StatusCode code) {
  int c = static_cast<int>(code);
  if (c < 0 || c >= kCodes) return "Unknown";
  return Sentinels()[c].What();
}

base::Error RPCError(const grpc::Status& st) {
  int c = static_cast<int>(st.error_code());
  // A code outside 0 to 16 takes entry 2, Unknown, which agrees with the name CodeName puts in the
  // text.
  const auto& sentinel = Sentinels()[(c < 0 || c >= kCodes) ? 2 : c];
  return base::Error::WithCause(
      fmt::format("rpc error: code = {} desc = {}", CodeName(st.error_code()), st.error_message()), sentinel);
}

grpc::StatusCode RPCCode(const base::Error& err) {
  // Starts at 1 because OK is already the answer when nothing matches; if several sentinels match,
  // the lowest code wins.
  for (int c = 1; c < kCodes; ++c)
    if (err.Is(Sentinels()[c])) return static_cast<grpc::StatusCode>(c);
  return grpc::StatusCode::OK;
}

}  // namespace saascli
