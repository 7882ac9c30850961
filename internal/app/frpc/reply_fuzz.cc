// libFuzzer entry for the tunnel helper's replies to its HTTP API (the log stream is
// vendral_client_fuzz's): the first input byte picks the health reply or an apply/stop reply,
// the second whether the status is 200, the rest is the body. A failure is worded by the client,
// never an exception's text; IDs come only from whole numbers.
#include <cstdlib>
#include <string>

#include "internal/app/frpc/client.h"
#include "tests/fuzz/nesting.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  base::HttpResponse r;
  r.status = data[1] & 1 ? 200 : 400 + data[1] / 2;
  r.body.assign(reinterpret_cast<const char*>(data + 2), size - 2);
  if (vendral::fuzz::NestedDeeperThan(r.body, 48)) return 0;
  auto check = [](const base::Error& e) {
    if (e.What().find("json.exception") != std::string::npos) std::abort();
  };
  if (data[0] & 1) {
    auto ids = pellora::frpc::decodeHealthResponse(r);
    if (!ids) check(ids.error());
  } else if (auto st = pellora::frpc::decodeAPIResponse(r, "apply tunnel"); !st) {
    check(st.error());
  }
  return 0;
}
