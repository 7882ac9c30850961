// A small GTK window for drag-and-drop tests under Xvfb.
//
//   vendral_dragtool source X Y FILE...   a window at X,Y whose body drags the files' URIs
//   vendral_dragtool target X Y           a window at X,Y that accepts dropped URIs
//
// Prints "ready 0x<window id>" once the window is drawn; then the source prints "drag-begin",
// "accepted" once a target under the pointer takes the drag, and "drag-end", and the target
// "received <uri>" per dropped file: one line each, so a test waits for the event instead of
// guessing at timing. "drag-end" waits for the drag's icon to be gone: after a drop nothing
// took, GTK slides the icon back to where the drag began for half a second, and a press
// there in that time lands on the icon, not on the source, and starts no drag. The source's
// program name is its file name: copied as `thunar` it is a file manager to whoever looks at
// its process or its WM_CLASS.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<std::string> g_uris;
bool g_ready = false;

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

gboolean OnDraw(GtkWidget* window, cairo_t*, gpointer) {
  if (!g_ready) {
    g_ready = true;
    char id[32];
    std::snprintf(id, sizeof id, "0x%lx", GDK_WINDOW_XID(gtk_widget_get_window(window)));
    Say(std::string("ready ") + id);
  }
  return FALSE;
}

void OnDragDataGet(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  std::vector<gchar*> uris;
  for (auto& u : g_uris) uris.push_back(const_cast<gchar*>(u.c_str()));
  uris.push_back(nullptr);
  gtk_selection_data_set_uris(data, uris.data());
}

// The source learns from the target's status whether a release there would drop: "accepted"
// tells a test that releasing now delivers the files.
void OnActionChanged(GdkDragContext*, GdkDragAction action, gpointer) {
  if (action != 0) Say("accepted");
}

void OnDragBegin(GtkWidget*, GdkDragContext* ctx, gpointer) {
  Say("drag-begin");
  g_signal_connect(ctx, "action-changed", G_CALLBACK(OnActionChanged), nullptr);
}

// Polled: GDK gives no signal when the slide ends. It then lets go of the context, whose
// window goes with it; holding the context would keep the icon on the screen.
gboolean SayEndOnceTheIconIsGone(gpointer data) {
  auto** ctx = static_cast<GdkDragContext**>(data);
  GdkWindow* icon = *ctx ? gdk_drag_context_get_drag_window(*ctx) : nullptr;
  if (icon && gdk_window_is_visible(icon)) return G_SOURCE_CONTINUE;
  Say("drag-end");
  if (*ctx) g_object_remove_weak_pointer(G_OBJECT(*ctx), reinterpret_cast<gpointer*>(ctx));
  delete ctx;
  return G_SOURCE_REMOVE;
}

void OnDragEnd(GtkWidget*, GdkDragContext* context, gpointer) {
  auto** ctx = new GdkDragContext*(context);
  g_object_add_weak_pointer(G_OBJECT(context), reinterpret_cast<gpointer*>(ctx));
  g_timeout_add(10, SayEndOnceTheIconIsGone, ctx);
}

void OnDragDataReceived(GtkWidget*, GdkDragContext* ctx, gint, gint, GtkSelectionData* data, guint,
                        guint time, gpointer) {
  gchar** uris = gtk_selection_data_get_uris(data);
  for (gchar** u = uris; u && *u; ++u) Say(std::string("received ") + *u);
  g_strfreev(uris);
  gtk_drag_finish(ctx, TRUE, FALSE, time);
}

GtkWidget* MakeWindow(const char* title, int x, int y, const char* text, const char* colour) {
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w), title);
  gtk_window_set_default_size(GTK_WINDOW(w), 200, 150);
  gtk_window_move(GTK_WINDOW(w), x, y);
  GtkWidget* label = gtk_label_new(text);
  GtkCssProvider* css = gtk_css_provider_new();
  std::string rule = std::string("window { background-color: ") + colour + "; font-size: 18px; }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(w), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  gtk_container_add(GTK_CONTAINER(w), label);
  g_signal_connect(w, "draw", G_CALLBACK(OnDraw), nullptr);
  g_signal_connect(w, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s source X Y FILE... | target X Y\n", argv[0]);
    return 1;
  }
  const std::string mode = argv[1];
  const int x = std::atoi(argv[2]), y = std::atoi(argv[3]);
  static GtkTargetEntry uri_list = {const_cast<gchar*>("text/uri-list"), 0, 0};
  GtkWidget* w;
  if (mode == "source") {
    for (int i = 4; i < argc; ++i) {
      gchar* uri = g_filename_to_uri(argv[i], nullptr, nullptr);
      if (uri) g_uris.emplace_back(uri);
      g_free(uri);
    }
    w = MakeWindow("drag source", x, y, "drag me", "#9fd4a3");
    gtk_drag_source_set(w, GDK_BUTTON1_MASK, &uri_list, 1, GDK_ACTION_COPY);
    g_signal_connect(w, "drag-data-get", G_CALLBACK(OnDragDataGet), nullptr);
    g_signal_connect(w, "drag-begin", G_CALLBACK(OnDragBegin), nullptr);
    g_signal_connect(w, "drag-end", G_CALLBACK(OnDragEnd), nullptr);
  } else if (mode == "target") {
    w = MakeWindow("drop target", x, y, "drop here", "#a3bde0");
    gtk_drag_dest_set(w, GTK_DEST_DEFAULT_ALL, &uri_list, 1, GDK_ACTION_COPY);
    g_signal_connect(w, "drag-data-received", G_CALLBACK(OnDragDataReceived), nullptr);
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 1;
  }
  gtk_widget_show_all(w);
  gtk_main();
  return 0;
}
