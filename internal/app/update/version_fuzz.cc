// libFuzzer entry for the version service's reply: the body decoded, listed as the log shows it,
// and the newest build for this platform picked against a running version the first input byte
// chooses (none, a valid date, not a date). What is picked is an entry of this platform the
// reply listed; it asks for the prompt only when that entry is newer than the running build.
#include <cstdlib>
#include <string_view>

#include "internal/app/update/version.h"
#include "tests/fuzz/nesting.h"

using namespace pellora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kRunning[] = {"", "20261023", "2026-10-23", "20240229"};
  const std::string_view running = kRunning[data[0] % 4];
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  // Nesting thousands deep is bounded in the JSON reader separately; left out here.
  if (vendral::fuzz::NestedDeeperThan(body, 48)) return 0;
  auto list = update::ParseUpdateDate(body);
  if (!list) return 0;
  (void)update::ListText(list->recourds);
  auto v = update::PickVersion(list->recourds, running);
  if (!v) return 0;
  if (v->Os != update::kOs || v->Version.empty()) std::abort();
  bool listed = false, newer = false;
  for (const auto& e : list->recourds) {
    if (e.Os != update::kOs) continue;
    listed = listed || (e.Version == v->Version && e.Url == v->Url);
    newer = newer || (!running.empty() && e.Version > running);
  }
  if (!listed || v->Dialog != newer) std::abort();
  if (v->Dialog && !update::ValidVersion(v->Version)) std::abort();
  (void)update::ToJSON(*v).dump();
  return 0;
}
