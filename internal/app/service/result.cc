/*
 * Builds the replies given to the user interface, and turns an exception escaping an operation
 * into a report, an optional callback and a fixed reply.
 */
#include "internal/app/service/result.h"

#include "pkg/panicreport/reporter.h"

namespace pellora::service {

nlohmann::ordered_json Result::ToJSON() const {
  nlohmann::ordered_json j;
  j["Code"] = Code;
  j["Msg"] = Msg;
  j["Date"] = Date;
  return j;
}

Result Success(nlohmann::ordered_json date, std::string msg) { return Result{1, std::move(msg), std::move(date)}; }

Result Failure(std::string msg) { return Result{2, std::move(msg), nlohmann::ordered_json::object()}; }

Result Guard(const std::function<Result()>& op, const std::function<void(const std::string&)>& onPanic,
             Result onPanicReply) {
  // Holds a copy of the text, because the exception object is gone once its catch block ends.
  std::string what;
  try {
    return op();
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown panic";
  }
  panicreport::Report("app", what);
  if (onPanic) onPanic(what);
  return onPanicReply;
}

}  // namespace pellora::service
