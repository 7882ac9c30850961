// libFuzzer entry for the page bridge's calls: the text a page posts, as `Bridge::ParseCall`
// reads it before any method runs. A call is taken only as an object with a text "method" and
// a list (or no) "args"; what is taken is the method and arguments the text gave.
//
// Nesting is not left out here: a call nested thousands deep must be refused or read without
// running out of stack.
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/app/shell/bridge.h"

using pellora::app::Bridge;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto call = Bridge::ParseCall(text);
  if (!call) return 0;
  auto j = nlohmann::json::parse(text);
  if (!j.is_object() || !j["method"].is_string() || j["method"].get<std::string>() != call->first) std::abort();
  if (!call->second.is_array()) std::abort();
  if (j.contains("args") ? j["args"] != call->second : !call->second.empty()) std::abort();
  (void)call->second.dump();
  return 0;
}
