// What the monitor asks the X server about a window: its class, the process of its client,
// whether it is a drag image, and which window lies under the pointer. Every request's error
// comes back to that request alone (XCB), so a window that vanishes mid-query only reads as
// "no class, no process".
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <unordered_map>

namespace untitled {

// Frees what XCB hands over from malloc (its replies).
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

struct XAtoms {
  xcb_atom_t xdnd_selection = XCB_ATOM_NONE;
  xcb_atom_t net_wm_window_type = XCB_ATOM_NONE;
  xcb_atom_t net_wm_window_type_dnd = XCB_ATOM_NONE;
};

// Interns the atoms in one round trip; false when the server refuses.
bool InternAtoms(xcb_connection_t* c, XAtoms* atoms);

// The base name of /proc/<pid>/exe, empty when it cannot be read.
std::string ExeBaseName(uint32_t pid);

class XWindows {
 public:
  // `have_res`: the server speaks X-Resource 1.2, so client PIDs can be asked for.
  XWindows(xcb_connection_t* c, xcb_window_t root, const XAtoms& atoms, bool have_res)
      : c_(c), root_(root), atoms_(atoms), have_res_(have_res) {}

  xcb_window_t root() const { return root_; }

  // The class part of WM_CLASS; empty when the window has none or is gone.
  std::string Class(xcb_window_t w) const;
  // The PID of the window's client from X-Resource; 0 when unknown.
  uint32_t Pid(xcb_window_t w) const;
  // Whether _NET_WM_WINDOW_TYPE names _NET_WM_WINDOW_TYPE_DND.
  bool IsDragImage(xcb_window_t w) const;

  // The answers above are kept per window (a program that takes the selection over and over
  // costs one round trip per question, not one per event), until the window is said to be
  // gone or kCacheWindows windows are kept.
  static constexpr size_t kCacheWindows = 256;
  void Forget(xcb_window_t w) const { cache_.erase(w); }

  // The shell tests: the client's executable is a known file manager or desktop, or the
  // window's class is one of theirs.
  bool IsShellProcess(xcb_window_t w) const;
  bool IsShellWindow(xcb_window_t w) const;

  // The deepest window under the pointer, looking through the drag image that follows it (a
  // plain pointer query would name the source's own icon). The root over the bare desktop;
  // 0 only when the pointer cannot be read.
  xcb_window_t WindowAtPointer() const;

 private:
  xcb_window_t TopLevelAt(int16_t x, int16_t y) const;
  struct Known {
    bool have_class = false, have_pid = false, have_image = false;
    std::string cls;
    uint32_t pid = 0;
    bool image = false;
  };
  Known& Entry(xcb_window_t w) const;
  std::string ReadClass(xcb_window_t w) const;
  uint32_t ReadPid(xcb_window_t w) const;
  bool ReadIsDragImage(xcb_window_t w) const;

  mutable std::unordered_map<xcb_window_t, Known> cache_;
  xcb_connection_t* c_;
  xcb_window_t root_;
  XAtoms atoms_;
  bool have_res_;
};

}  // namespace untitled
