#include "internal/app/shell/x11_window.h"

#include <gdk/gdkx.h>

namespace pellora::app {

bool OnX11() {
  GdkDisplay* d = gdk_display_get_default();
  return d && GDK_IS_X11_DISPLAY(d);
}

unsigned long XidOf(GtkWindow* w) {
  GdkWindow* gw = w ? gtk_widget_get_window(GTK_WIDGET(w)) : nullptr;
  return gw && GDK_IS_X11_WINDOW(gw) ? gdk_x11_window_get_xid(gw) : 0;
}

unsigned long TopLevelOf(unsigned long w) {
  GdkDisplay* gd = gdk_display_get_default();
  if (w == 0 || !gd || !GDK_IS_X11_DISPLAY(gd)) return 0;
  Display* d = GDK_DISPLAY_XDISPLAY(gd);
  // The window may be gone by now (the drop destroyed it): its error must not reach GDK's
  // handler, which would end the process.
  gdk_x11_display_error_trap_push(gd);
  for (int depth = 0; depth < 256; ++depth) {
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root, &parent, &kids, &n)) {
      w = 0;
      break;
    }
    if (kids) XFree(kids);
    if (w == root || parent == root || parent == None) break;
    w = parent;
  }
  if (gdk_x11_display_error_trap_pop(gd) != 0) return 0;
  return w;
}

}  // namespace pellora::app
