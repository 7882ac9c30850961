#include "untitled/monitor.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/res.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "untitled/drag_log.h"
#include "untitled/x_window.h"

namespace untitled {
namespace {

// The events of the original hook range the monitor stands in for.
constexpr uint32_t kDragStart = 0x000E;
constexpr uint32_t kDragEnd = 0x000F;
constexpr uint32_t kDragImage = 0x8000;
constexpr uint32_t kEscapeKeysym = 0xff1b;

template <typename T>
using Owned = std::unique_ptr<T, FreeDeleter>;

// "<message> (0x%08X)", the form of a failed install.
std::string ErrorText(const char* message, uint32_t code) {
  char buf[24];
  std::snprintf(buf, sizeof buf, " (0x%08X)", code);
  return std::string(message) + buf;
}

std::string XErrorText(const xcb_generic_error_t* e) {
  const char* name = "X error";
  switch (e->error_code) {
    case XCB_REQUEST: name = "BadRequest"; break;
    case XCB_VALUE: name = "BadValue"; break;
    case XCB_WINDOW: name = "BadWindow"; break;
    case XCB_MATCH: name = "BadMatch"; break;
    case XCB_ACCESS: name = "BadAccess"; break;
    case XCB_ALLOC: name = "BadAlloc"; break;
    case XCB_IMPLEMENTATION: name = "BadImplementation"; break;
    default: break;
  }
  return ErrorText(name, e->error_code);
}

// An XI2 event mask for all master devices on one window: the header and one mask word.
struct XiMask {
  xcb_input_event_mask_t head;
  uint32_t bits;
};

class Monitor {
 public:
  explicit Monitor(State& s) : s_(s) {}
  ~Monitor() {
    if (q_) xcb_disconnect(q_);
    if (c_) xcb_disconnect(c_);
  }

  // Connects and installs the three inputs, logging each; false when nothing can be watched.
  bool Install();
  void Run();
  void Remove();

 private:
  bool InstallSelectionInput();
  void InstallRawInputs();
  uint32_t RawMask() const;
  void LoadEscapeKeycodes();

  void Handle(const xcb_generic_event_t* ev);
  void Flush();
  void OnWinEvent(uint32_t event, xcb_window_t w);
  void OnButtonRelease();
  void OnEscape();
  void SendDrop(DropCallback cb);

  State& s_;
  // Events arrive on `c_` and are only ever polled there; every question with an answer goes
  // on `q_`. Waiting for an answer on the events' own connection reads every event the server
  // queued meanwhile into memory at once: a program flooding the selection while this thread
  // was not scheduled left hundreds of thousands of them, tens of megabytes.
  xcb_connection_t* c_ = nullptr;
  xcb_connection_t* q_ = nullptr;
  xcb_window_t root_ = XCB_WINDOW_NONE;
  XAtoms atoms_;
  std::unique_ptr<XWindows> windows_;
  uint8_t xfixes_event_ = 0;
  uint8_t xi_opcode_ = 0;
  bool mouse_ = false;
  bool keyboard_ = false;
  std::vector<xcb_keycode_t> escape_;

  // What the events read so far ask of the X server, in their order, answered only when the
  // queue is drained or an input event needs them answered first. Any program can change the
  // selection's owner as fast as the server lets it; answering each change with round trips
  // would fall behind, and every round trip reads the events that came meanwhile into memory.
  // So only the latest owner change is kept, each window's map once, and at most
  // kMaxPendingMaps of those.
  struct Pending {
    uint32_t event;  // kDragStart or kDragEnd for the owner, kDragImage for a map to check
    xcb_window_t w;
  };
  static constexpr size_t kMaxPendingMaps = 16;
  static constexpr size_t kDrainBatch = 4096;
  std::deque<Pending> pending_;
  size_t pending_maps_ = 0;
  xcb_window_t owner_ = XCB_WINDOW_NONE;  // the latest owner the events named
  bool reload_keys_ = false;
};

bool Monitor::Install() {
  int screen_num = 0;
  c_ = xcb_connect(nullptr, &screen_num);
  q_ = xcb_connect(nullptr, nullptr);
  int err = xcb_connection_has_error(c_);
  if (!err) err = xcb_connection_has_error(q_);
  if (err) {
    const std::string why = ErrorText("cannot open display", static_cast<uint32_t>(err));
    WriteLog("win_event_hook valid=false");
    WriteLog("mouse_hook failed: " + why);
    WriteLog("keyboard_hook failed: " + why);
    return false;
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c_));
  for (int i = 0; i < screen_num && it.rem; ++i) xcb_screen_next(&it);
  root_ = it.data->root;

  bool have_atoms = InternAtoms(q_, &atoms_);
  bool have_res = false;
  if (const auto* ext = xcb_get_extension_data(q_, &xcb_res_id); ext && ext->present) {
    Owned<xcb_res_query_version_reply_t> v(
        xcb_res_query_version_reply(q_, xcb_res_query_version(q_, 1, 2), nullptr));
    have_res = v && (v->server_major > 1 || (v->server_major == 1 && v->server_minor >= 2));
  }
  windows_ = std::make_unique<XWindows>(q_, root_, atoms_, have_res);

  bool valid = have_atoms && InstallSelectionInput();
  WriteLog(std::string("win_event_hook valid=") + (valid ? "true" : "false"));
  if (valid) s_.win_event_hook.Set(true);
  InstallRawInputs();
  return true;
}

bool Monitor::InstallSelectionInput() {
  const auto* ext = xcb_get_extension_data(c_, &xcb_xfixes_id);
  if (!ext || !ext->present) return false;
  xfixes_event_ = ext->first_event;
  Owned<xcb_xfixes_query_version_reply_t> v(
      xcb_xfixes_query_version_reply(c_, xcb_xfixes_query_version(c_, 5, 0), nullptr));
  if (!v) return false;
  auto sel = xcb_xfixes_select_selection_input_checked(
      c_, root_, atoms_.xdnd_selection,
      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
  // Drag images are top-levels: their maps show up as the root's substructure.
  const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  auto attrs = xcb_change_window_attributes_checked(c_, root_, XCB_CW_EVENT_MASK, &mask);
  Owned<xcb_generic_error_t> e1(xcb_request_check(c_, sel));
  Owned<xcb_generic_error_t> e2(xcb_request_check(c_, attrs));
  return !e1 && !e2;
}

uint32_t Monitor::RawMask() const {
  return (mouse_ ? XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE : 0) |
         (keyboard_ ? XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS : 0);
}

void Monitor::InstallRawInputs() {
  std::string why;
  const auto* ext = xcb_get_extension_data(c_, &xcb_input_id);
  if (!ext || !ext->present) {
    why = ErrorText("XInputExtension missing", 0);
  } else {
    xi_opcode_ = ext->major_opcode;
    // Under 2.0 raw events stop while a client grabs the pointer, and a drag source grabs it
    // for the whole drag: the release that drops is exactly the event that would be lost.
    Owned<xcb_input_xi_query_version_reply_t> v(
        xcb_input_xi_query_version_reply(c_, xcb_input_xi_query_version(c_, 2, 2), nullptr));
    if (!v || v->major_version < 2 || (v->major_version == 2 && v->minor_version < 2))
      why = ErrorText("XInput 2.2 unavailable", 0);
  }
  if (!why.empty()) {
    WriteLog("mouse_hook failed: " + why);
    WriteLog("keyboard_hook failed: " + why);
    return;
  }
  auto select = [&](bool mouse, bool keyboard) -> std::string {
    const bool old_mouse = mouse_, old_keyboard = keyboard_;
    mouse_ = mouse;
    keyboard_ = keyboard;
    XiMask m{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, RawMask()};
    Owned<xcb_generic_error_t> e(xcb_request_check(c_, xcb_input_xi_select_events_checked(c_, root_, 1, &m.head)));
    if (!e) return "";
    mouse_ = old_mouse;
    keyboard_ = old_keyboard;
    return XErrorText(e.get());
  };
  if (why = select(true, false); why.empty()) {
    WriteLog("mouse_hook ok");
    s_.mouse_hook.Set(true);
  } else {
    WriteLog("mouse_hook failed: " + why);
  }
  LoadEscapeKeycodes();
  if (why = select(mouse_, true); why.empty()) {
    WriteLog("keyboard_hook ok");
    s_.keyboard_hook.Set(true);
  } else {
    WriteLog("keyboard_hook failed: " + why);
  }
}

void Monitor::LoadEscapeKeycodes() {
  escape_.clear();
  const xcb_setup_t* setup = xcb_get_setup(q_);
  const uint8_t count = static_cast<uint8_t>(setup->max_keycode - setup->min_keycode + 1);
  Owned<xcb_get_keyboard_mapping_reply_t> r(xcb_get_keyboard_mapping_reply(
      q_, xcb_get_keyboard_mapping(q_, setup->min_keycode, count), nullptr));
  if (!r || r->keysyms_per_keycode == 0) return;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r.get());
  const int n = xcb_get_keyboard_mapping_keysyms_length(r.get());
  for (int i = 0; i < n; ++i)
    if (syms[i] == kEscapeKeysym)
      escape_.push_back(static_cast<xcb_keycode_t>(setup->min_keycode + i / r->keysyms_per_keycode));
}

void Monitor::Run() {
  pollfd fds[2] = {{xcb_get_file_descriptor(c_), POLLIN, 0}, {s_.quit_fd, POLLIN, 0}};
  for (;;) {
    // Draining asks nothing of the server, so it keeps up with any flood; Flush's round trips
    // come once per batch, not once per event, and a flood that never pauses is still
    // answered batch by batch.
    bool any = false;
    for (size_t n = 0; n < kDrainBatch; ++n) {
      xcb_generic_event_t* raw = xcb_poll_for_event(c_);
      if (!raw) break;
      Owned<xcb_generic_event_t> ev(raw);
      any = true;
      if (s_.stopped.load(std::memory_order_acquire)) return;
      Handle(ev.get());
    }
    if (s_.stopped.load(std::memory_order_acquire)) return;
    Flush();
    if (xcb_connection_has_error(c_)) {
      WriteLog("monitor_thread display closed");
      return;
    }
    // Flush's round trips may have read events into XCB's queue, where poll would not see
    // them: the next pass takes them.
    if (any) continue;
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
  }
}

void Monitor::Flush() {
  while (!pending_.empty()) {
    const Pending p = pending_.front();
    pending_.pop_front();
    if (p.event == kDragImage) {
      --pending_maps_;
      if (windows_->IsDragImage(p.w)) OnWinEvent(kDragImage, p.w);
    } else {
      OnWinEvent(p.event, p.w);
    }
  }
  if (reload_keys_) {
    reload_keys_ = false;
    LoadEscapeKeycodes();
  }
}

void Monitor::Remove() {
  if (xcb_connection_has_error(c_)) return;
  if (s_.mouse_hook.Get()) {
    mouse_ = false;
    XiMask m{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, RawMask()};
    xcb_input_xi_select_events(c_, root_, 1, &m.head);
  }
  if (s_.keyboard_hook.Get()) {
    keyboard_ = false;
    XiMask m{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, RawMask()};
    xcb_input_xi_select_events(c_, root_, 1, &m.head);
  }
  if (s_.win_event_hook.Get()) {
    xcb_xfixes_select_selection_input(c_, root_, atoms_.xdnd_selection, 0);
    const uint32_t none = 0;
    xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &none);
  }
  // One round trip: the server has taken every removal when it answers.
  Owned<xcb_get_input_focus_reply_t> sync(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

void Monitor::Handle(const xcb_generic_event_t* ev) {
  const uint8_t type = ev->response_type & 0x7f;
  if (type == XCB_GE_GENERIC) {
    const auto* ge = reinterpret_cast<const xcb_ge_generic_event_t*>(ev);
    if (ge->extension != xi_opcode_) return;
    // A release or Esc acts on the drag the earlier events started or ended.
    Flush();
    const auto* raw = reinterpret_cast<const xcb_input_raw_button_release_event_t*>(ev);
    if (ge->event_type == XCB_INPUT_RAW_BUTTON_RELEASE) {
      if (raw->detail == 1) OnButtonRelease();
    } else if (ge->event_type == XCB_INPUT_RAW_KEY_PRESS) {
      // Modifiers are not looked at, so Alt+Esc counts as Esc.
      for (xcb_keycode_t k : escape_)
        if (raw->detail == k) return OnEscape();
    }
    return;
  }
  if (xfixes_event_ != 0 && type == xfixes_event_ + XCB_XFIXES_SELECTION_NOTIFY) {
    const auto* sel = reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(ev);
    const bool new_owner = sel->subtype == XCB_XFIXES_SELECTION_EVENT_SET_SELECTION_OWNER &&
                           sel->owner != XCB_WINDOW_NONE;
    // The owner before went away or gave the selection up: what was learnt of it may name
    // another window once its id is used again.
    if (sel->subtype != XCB_XFIXES_SELECTION_EVENT_SET_SELECTION_OWNER && owner_ != XCB_WINDOW_NONE)
      windows_->Forget(owner_);
    owner_ = sel->owner;
    for (auto it = pending_.begin(); it != pending_.end(); ++it)
      if (it->event != kDragImage) {
        pending_.erase(it);
        break;
      }
    pending_.push_back({new_owner ? kDragStart : kDragEnd, sel->owner});
    return;
  }
  if (type == XCB_MAP_NOTIFY) {
    const auto* map = reinterpret_cast<const xcb_map_notify_event_t*>(ev);
    // Drag images bypass the window manager; ordinary windows need no property read.
    if (!map->override_redirect) return;
    for (const Pending& p : pending_)
      if (p.event == kDragImage && p.w == map->window) return;
    if (pending_maps_ == kMaxPendingMaps) {
      for (auto it = pending_.begin(); it != pending_.end(); ++it)
        if (it->event == kDragImage) {
          pending_.erase(it);
          --pending_maps_;
          break;
        }
    }
    pending_.push_back({kDragImage, map->window});
    ++pending_maps_;
    return;
  }
  if (type == XCB_DESTROY_NOTIFY) {
    windows_->Forget(reinterpret_cast<const xcb_destroy_notify_event_t*>(ev)->window);
    return;
  }
  if (type == XCB_MAPPING_NOTIFY) {
    const auto* m = reinterpret_cast<const xcb_mapping_notify_event_t*>(ev);
    if (m->request == XCB_MAPPING_KEYBOARD) reload_keys_ = true;
  }
}

void Monitor::OnWinEvent(uint32_t event, xcb_window_t w) {
  const uint32_t pid = windows_->Pid(w);
  char head[64];
  std::snprintf(head, sizeof head, "event=0x%x hwnd=0x%x class=", event, w);
  WriteLog(std::string(head) + windows_->Class(w) + " pid=" + std::to_string(pid));

  if (event == kDragStart) {
    if (!windows_->IsShellWindow(w)) return;
    if (s_.dragging.exchange(true)) return;
    WriteLog("trigger start (system dragstart) -> cb()");
  } else if (event == kDragEnd) {
    s_.dragging.exchange(false);
    return;
  } else {
    if (!windows_->IsShellProcess(w)) return;
    if (s_.dragging.exchange(true)) return;
    WriteLog("trigger start (drag image created) -> cb()");
  }
  if (StartCallback cb = s_.start_cb.Get(); cb && !s_.stopped.load(std::memory_order_acquire)) cb();
}

void Monitor::OnButtonRelease() {
  if (!s_.dragging.exchange(false)) return;
  WriteLog("mouse: WM_LBUTTONUP during drag -> send drop");
  DropCallback cb = s_.drop_cb.Get();
  if (!cb) {
    WriteLog("send_drop: no drop callback registered");
    return;
  }
  SendDrop(cb);
}

void Monitor::SendDrop(DropCallback cb) {
  const xcb_window_t w = windows_->WindowAtPointer();
  if (w == XCB_WINDOW_NONE) {
    WriteLog("send_drop: GetCursorPos failed");
    return;
  }
  char head[48];
  std::snprintf(head, sizeof head, "send_drop hwnd=0x%x class=", w);
  WriteLog(std::string(head) + windows_->Class(w));
  if (!s_.stopped.load(std::memory_order_acquire)) cb(static_cast<uintptr_t>(w));
}

void Monitor::OnEscape() {
  WriteLog("keyboard: ESC pressed, reset dragging");
  s_.dragging.exchange(false);
}

void* MonitorThread(void* arg) {
  State& s = *static_cast<State*>(arg);
  pthread_setname_np(pthread_self(), "drag_monitor");
  const auto tid = static_cast<uint32_t>(::gettid());
  s.monitor_tid.store(tid, std::memory_order_release);
  WriteLog("monitor_thread tid=" + std::to_string(tid));
  {
    Monitor m(s);
    if (m.Install()) {
      m.Run();
      m.Remove();
    }
  }
  WriteLog("monitor_thread exit");
  {
    base::MutexLock lock(s.exit_mu);
    s.exited = true;
  }
  s.exit_cv.notify_all();
  return nullptr;
}

}  // namespace

void SpawnMonitorThread(State& s) {
  s.quit_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s.quit_fd < 0) {
    WriteLog(std::string("spawn_monitor_thread failed: eventfd: ") + std::strerror(errno));
    return;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // The host's signals stay with the host's threads.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_t t;
  s.spawned.store(true, std::memory_order_release);
  const int err = pthread_create(&t, &attr, MonitorThread, &s);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    s.spawned.store(false, std::memory_order_release);
    WriteLog(std::string("spawn_monitor_thread failed: ") + std::strerror(err));
  }
}

void StopMonitor(State& s) {
  if (!s.spawned.load(std::memory_order_acquire)) return;
  s.stopped.store(true, std::memory_order_release);
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(s.quit_fd, &one, sizeof one);
  // A callback that calls stop_listening runs on the monitor thread: it cannot wait for itself.
  if (s.monitor_tid.load(std::memory_order_acquire) == static_cast<uint32_t>(::gettid())) return;
  base::MutexLock lock(s.exit_mu);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!s.exited)
    if (!s.exit_cv.WaitUntil(s.exit_mu, deadline)) break;
}

}  // namespace untitled
