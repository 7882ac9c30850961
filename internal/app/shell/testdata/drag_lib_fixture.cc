// A stand-in for the drag library: its exports do nothing. Built once with all three and once
// without stop_listening, which the client must refuse as a whole.
#include <cstdint>

extern "C" {
__attribute__((visibility("default"))) int listen_drag_start(uintptr_t (*)()) { return 0; }
__attribute__((visibility("default"))) int listen_drag_drop(uintptr_t (*)(uintptr_t)) { return 0; }
#ifndef DG_FIXTURE_NO_STOP
__attribute__((visibility("default"))) int stop_listening() { return 0; }
#endif
}
