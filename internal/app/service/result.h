// The reply of every service operation the user interface calls: {"Code", "Msg", "Date"}.
// Code 1 is success, 2 failure (message for the user, empty object as data), 0 an operation
// ended by an exception (every field empty).
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace pellora::service {

struct Result {
  int Code = 0;
  std::string Msg;
  nlohmann::ordered_json Date;  // null when there is no payload; keys keep their order

  nlohmann::ordered_json ToJSON() const;
};

inline constexpr const char* kGot = "获取成功";

// Success: "获取成功" unless told otherwise, no data unless given.
Result Success(nlohmann::ordered_json date = nullptr, std::string msg = kGot);
// Failure with the text for the user and an empty object as data.
Result Failure(std::string msg);

// Runs an operation at its boundary: an exception that escapes it is reported to the panic
// reporter (source "app"), handed to `onPanic` (its log line and clean-up), and the reply is
// `onPanicReply` (the empty Result unless the operation says otherwise).
Result Guard(const std::function<Result()>& op, const std::function<void(const std::string& what)>& onPanic = {},
             Result onPanicReply = {});

}  // namespace pellora::service
