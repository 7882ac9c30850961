// The library's three exports, with C linkage: the only symbols it shows. Each always
// returns 0; what goes wrong is logged.
#include <cstdint>
#include <mutex>

#include "untitled/drag_log.h"
#include "untitled/monitor.h"
#include "untitled/state.h"

#define UNTITLED_EXPORT extern "C" __attribute__((visibility("default")))

namespace untitled {

State& TheState() {
  static State* s = new State();  // never freed: the monitor thread holds it to the end
  return *s;
}

}  // namespace untitled

using untitled::Hex;
using untitled::WriteLog;

UNTITLED_EXPORT int listen_drag_start(untitled::StartCallback cb) {
  auto& s = untitled::TheState();
  WriteLog("listen_drag_start cb=" + Hex(reinterpret_cast<uintptr_t>(cb)));
  s.start_cb.Set(cb);
  std::call_once(s.monitor_started, [&] { untitled::SpawnMonitorThread(s); });
  return 0;
}

UNTITLED_EXPORT int listen_drag_drop(untitled::DropCallback cb) {
  WriteLog("listen_drag_drop cb=" + Hex(reinterpret_cast<uintptr_t>(cb)));
  untitled::TheState().drop_cb.Set(cb);
  return 0;
}

UNTITLED_EXPORT int stop_listening() {
  auto& s = untitled::TheState();
  WriteLog("stop_listening");
  s.dragging.exchange(false);
  untitled::StopMonitor(s);
  return 0;
}
