// The reply of every service operation the page calls: {"Code", "Msg", "Date"} in that order.
// Code 1 is a success, 2 a failure (data an empty object), 0 an operation that panicked.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace pellora::service {

struct Result {
  int Code = 0;
  std::string Msg;
  nlohmann::ordered_json Date = nullptr;

  nlohmann::ordered_json ToJSON() const {
    nlohmann::ordered_json j;
    j["Code"] = Code;
    j["Msg"] = Msg;
    j["Date"] = Date;
    return j;
  }
};

inline constexpr const char* kGot = "获取成功";

// A success with "获取成功" unless another message is given; no data unless given.
inline Result Success(nlohmann::ordered_json data = nullptr, std::string msg = kGot) {
  return Result{1, std::move(msg), std::move(data)};
}

// A failure: the message and an empty object.
inline Result Failure(std::string msg) { return Result{2, std::move(msg), nlohmann::ordered_json::object()}; }

}  // namespace pellora::service
