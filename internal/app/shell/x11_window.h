// What the drag binding asks of GTK's X connection, kept apart: Xlib's macros (Status, None,
// Bool) collide with the rest of the tree's names. Main thread only.
#pragma once

#include <gtk/gtk.h>

namespace pellora::app {

// GTK runs on an X11 display.
bool OnX11();
// The X window of `w`; 0 before it has one.
unsigned long XidOf(GtkWindow* w);
// The child of the root that holds X window `w` (w itself when it is one, the root for the
// root); 0 for 0 or a window that is gone.
unsigned long TopLevelOf(unsigned long w);

}  // namespace pellora::app
