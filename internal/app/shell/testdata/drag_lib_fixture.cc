// A stand-in for the drag library: it keeps the callbacks it is given and calls them when a test
// asks (fixture_fire_start, fixture_fire_drop), on the test's thread. Built once with all three
// exports and once without stop_listening, which the client must refuse as a whole.
#include <cstdint>

namespace {
uintptr_t (*g_start)() = nullptr;
uintptr_t (*g_drop)(uintptr_t) = nullptr;
}  // namespace

extern "C" {
__attribute__((visibility("default"))) int listen_drag_start(uintptr_t (*cb)()) {
  g_start = cb;
  return 0;
}
__attribute__((visibility("default"))) int listen_drag_drop(uintptr_t (*cb)(uintptr_t)) {
  g_drop = cb;
  return 0;
}
#ifndef DG_FIXTURE_NO_STOP
__attribute__((visibility("default"))) int stop_listening() {
  g_start = nullptr;
  g_drop = nullptr;
  return 0;
}
#endif
__attribute__((visibility("default"))) void fixture_fire_start() {
  if (g_start) g_start();
}
__attribute__((visibility("default"))) void fixture_fire_drop(uintptr_t window) {
  if (g_drop) g_drop(window);
}
}
