/*
 * Turns a window ID into the facts drag detection rests on, using blocking X requests, and finds
 * the window under the pointer. Class, Pid and IsDragImage share one cache: Entry finds or makes
 * the slot, and the matching Read method fills its field on first use. The shell tests check those
 * answers against the name lists, while WindowAtPointer picks a top-level by stacking order and
 * then descends with pointer queries. The cache changes inside const methods and has no lock, so
 * one thread at a time may use an instance.
 */
#include "untitled/x_window.h"

#include <xcb/res.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "untitled/shell_list.h"

namespace untitled {
namespace {

template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

}  // namespace

// Sends the three requests before waiting for a reply. `names` and `out` must stay in the same
// order, since the index alone ties an atom to its field.
bool InternAtoms(xcb_connection_t* c, XAtoms* atoms) {
  const std::string_view names[] = {"XdndSelection", "_NET_WM_WINDOW_TYPE",
                                    "_NET_WM_WINDOW_TYPE_DND"};
  xcb_atom_t* out[] = {&atoms->xdnd_selection, &atoms->net_wm_window_type,
                       &atoms->net_wm_window_type_dnd};
  xcb_intern_atom_cookie_t cookies[3];
  for (int i = 0; i < 3; ++i)
    cookies[i] = xcb_intern_atom(c, 0, static_cast<uint16_t>(names[i].size()), names[i].data());
  bool ok = true;
  for (int i = 0; i < 3; ++i) {
    Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c, cookies[i], nullptr));
    if (!r) {
      ok = false;
      // The loop goes on so the remaining replies are still collected; the failed atom's field
      // keeps its earlier value.
      continue;
    }
    *out[i] = r->atom;
  }
  return ok;
}

std::string ExeBaseName(uint32_t pid) {
  if (pid == 0) return "";
  std::error_code ec;
  // Reads the link itself without opening its target: /usr/bin/nautilus gives "nautilus".
  auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return "";
  return exe.filename().string();
}

// The reference lasts until the entry is erased or the cache cleared, so the Read methods, which
// run while a caller holds one, must not call Entry or Forget.
XWindows::Known& XWindows::Entry(xcb_window_t w) const {
  // Ids of windows whose end went unseen (children of top-levels) leave after a while.
  if (cache_.size() >= kCacheWindows && !cache_.contains(w)) cache_.clear();
  return cache_[w];
}

std::string XWindows::Class(xcb_window_t w) const {
  if (w == XCB_WINDOW_NONE) return "";
  Known& k = Entry(w);
  if (!k.have_class) {
    k.cls = ReadClass(w);
    // Set even when the read failed, so an empty class is also remembered until the entry goes.
    k.have_class = true;
  }
  return k.cls;
}

uint32_t XWindows::Pid(xcb_window_t w) const {
  if (w == XCB_WINDOW_NONE || !have_res_) return 0;
  Known& k = Entry(w);
  if (!k.have_pid) {
    k.pid = ReadPid(w);
    k.have_pid = true;
  }
  return k.pid;
}

bool XWindows::IsDragImage(xcb_window_t w) const {
  Known& k = Entry(w);
  if (!k.have_image) {
    k.image = ReadIsDragImage(w);
    k.have_image = true;
  }
  return k.image;
}

std::string XWindows::ReadClass(xcb_window_t w) const {
  // The length counts 4-byte units, so at most 1024 bytes are read.
  auto cookie = xcb_get_property(c_, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256);
  Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(c_, cookie, nullptr));
  // A missing property comes back as a reply with format 0, and ends here too.
  if (!r || r->format != 8) return "";
  const char* v = static_cast<const char*>(xcb_get_property_value(r.get()));
  int len = xcb_get_property_value_length(r.get());
  // WM_CLASS is "instance\0class\0"; the class is what names the program.
  const char* nul = static_cast<const char*>(std::memchr(v, '\0', static_cast<size_t>(len)));
  if (!nul) return "";
  const char* cls = nul + 1;
  const char* end = v + len;
  // For "nautilus\0Nautilus\0" (18 bytes) `cls` is at offset 9 and `cls_end` at 17. Without a
  // closing NUL the class runs to the end of the value.
  const char* cls_end = static_cast<const char*>(std::memchr(cls, '\0', static_cast<size_t>(end - cls)));
  return std::string(cls, cls_end ? cls_end : end);
}

uint32_t XWindows::ReadPid(xcb_window_t w) const {
  xcb_res_client_id_spec_t id{w, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
  auto cookie = xcb_res_query_client_ids(c_, 1, &id);
  Reply<xcb_res_query_client_ids_reply_t> r(xcb_res_query_client_ids_reply(c_, cookie, nullptr));
  if (!r) return 0;
  for (auto it = xcb_res_query_client_ids_ids_iterator(r.get()); it.rem; xcb_res_client_id_value_next(&it)) {
    // The length check ensures there is a word to read before the PID is dereferenced.
    if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) &&
        xcb_res_client_id_value_value_length(it.data) >= 1)
      return *xcb_res_client_id_value_value(it.data);
  }
  return 0;
}

bool XWindows::ReadIsDragImage(xcb_window_t w) const {
  auto cookie = xcb_get_property(c_, 0, w, atoms_.net_wm_window_type, XCB_ATOM_ATOM, 0, 32);
  Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(c_, cookie, nullptr));
  if (!r || r->format != 32) return false;
  auto* types = static_cast<const xcb_atom_t*>(xcb_get_property_value(r.get()));
  // The length is in bytes and an atom takes 4, so 8 bytes hold two types.
  int n = xcb_get_property_value_length(r.get()) / 4;
  for (int i = 0; i < n; ++i)
    if (types[i] == atoms_.net_wm_window_type_dnd) return true;
  return false;
}

bool XWindows::IsShellProcess(xcb_window_t w) const {
  // An unknown PID of 0 gives an empty name, which matches no list entry. The link is read again
  // on each call; only the PID is cached.
  return IsShellExecutable(ExeBaseName(Pid(w)));
}

bool XWindows::IsShellWindow(xcb_window_t w) const {
  // The class goes first: a match saves the PID query and the /proc read.
  return IsShellClass(Class(w)) || IsShellProcess(w);
}

xcb_window_t XWindows::TopLevelAt(int16_t x, int16_t y) const {
  Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr));
  if (!tree) return XCB_WINDOW_NONE;
  const xcb_window_t* kids = xcb_query_tree_children(tree.get());
  const int n = xcb_query_tree_children_length(tree.get());
  // One batch of requests for all top-levels, then the replies: one round trip, not 2n.
  std::vector<xcb_get_window_attributes_cookie_t> attrs(static_cast<size_t>(n));
  std::vector<xcb_get_geometry_cookie_t> geoms(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    attrs[static_cast<size_t>(i)] = xcb_get_window_attributes(c_, kids[i]);
    geoms[static_cast<size_t>(i)] = xcb_get_geometry(c_, kids[i]);
  }
  xcb_window_t found = XCB_WINDOW_NONE;
  // Children come bottom to top; the topmost one holding the point wins. Every reply is
  // collected so none is left queued on the connection.
  for (int i = 0; i < n; ++i) {
    Reply<xcb_get_window_attributes_reply_t> a(
        xcb_get_window_attributes_reply(c_, attrs[static_cast<size_t>(i)], nullptr));
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c_, geoms[static_cast<size_t>(i)], nullptr));
    // A window destroyed since the tree was read has no replies and is skipped.
    if (!a || !g || a->map_state != XCB_MAP_STATE_VIEWABLE) continue;
    // Width and height leave out the border, while x and y mark its outer corner: x=100, width 200
    // and border 1 cover 100 to 301.
    const int bw = 2 * g->border_width;
    if (x < g->x || y < g->y || x >= g->x + g->width + bw || y >= g->y + g->height + bw) continue;
    // Tested last because it may cost a round trip.
    if (a->override_redirect && IsDragImage(kids[i])) continue;
    found = kids[i];
  }
  return found;
}

xcb_window_t XWindows::WindowAtPointer() const {
  Reply<xcb_query_pointer_reply_t> p(xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root_), nullptr));
  if (!p || !p->same_screen) return XCB_WINDOW_NONE;
  xcb_window_t w = TopLevelAt(p->root_x, p->root_y);
  // Also reached when the window tree could not be read.
  if (w == XCB_WINDOW_NONE) return root_;
  // Below the top level the server's own answer is right: the drag image is not a child.
  for (;;) {
    Reply<xcb_query_pointer_reply_t> q(xcb_query_pointer_reply(c_, xcb_query_pointer(c_, w), nullptr));
    // If a query fails partway down, the deepest window reached so far is the answer.
    if (!q || q->child == XCB_WINDOW_NONE) return w;
    w = q->child;
  }
}

}  // namespace untitled
