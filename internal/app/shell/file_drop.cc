// Files dropped on the upload window reach the page as "drop", the way a path handed over by a
// second start does. Left to the web view, the drop would become a DOM event that carries file
// names but never their paths, so drags that offer text/uri-list stop at these handlers (they
// run before the web view's own); every other drag (text, links inside the page) is the web
// view's as before.
#include <string>
#include <vector>

#include "internal/app/shell/windows.h"

namespace pellora::app {
namespace {

GdkAtom UriList() { return gdk_atom_intern_static_string("text/uri-list"); }

bool CarriesUris(GdkDragContext* ctx) {
  for (GList* t = gdk_drag_context_list_targets(ctx); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == UriList()) return true;
  return false;
}

// Local paths of the file URIs; anything else (http, another host's file) is no path here.
std::vector<std::string> LocalPaths(GtkSelectionData* data) {
  std::vector<std::string> paths;
  gchar** uris = gtk_selection_data_get_uris(data);
  for (gchar** u = uris; u && *u; ++u) {
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(*u, &host, nullptr);
    if (path && (!host || g_strcmp0(host, "localhost") == 0)) paths.emplace_back(path);
    g_free(path);
    g_free(host);
  }
  g_strfreev(uris);
  return paths;
}

gboolean OnMotion(GtkWidget*, GdkDragContext* ctx, gint, gint, guint time, gpointer) {
  if (!CarriesUris(ctx)) return FALSE;
  gdk_drag_status(ctx, GDK_ACTION_COPY, time);
  return TRUE;
}

void OnLeave(GtkWidget* w, GdkDragContext* ctx, guint, gpointer) {
  // The web view saw no motion of this drag; its leave handling has nothing to end.
  if (CarriesUris(ctx)) g_signal_stop_emission_by_name(w, "drag-leave");
}

gboolean OnDrop(GtkWidget* w, GdkDragContext* ctx, gint, gint, guint time, gpointer self) {
  if (!CarriesUris(ctx)) return FALSE;
  static_cast<Shell*>(self)->NoteUploadDrop();
  gtk_drag_get_data(w, ctx, UriList(), time);
  return TRUE;
}

}  // namespace

void Shell::InstallFileDrop(WebKitWebView* view) {
  g_signal_connect(view, "drag-motion", G_CALLBACK(OnMotion), nullptr);
  g_signal_connect(view, "drag-leave", G_CALLBACK(OnLeave), nullptr);
  g_signal_connect(view, "drag-drop", G_CALLBACK(OnDrop), this);
  g_signal_connect(view, "drag-data-received",
                   G_CALLBACK(+[](GtkWidget* w, GdkDragContext* ctx, gint, gint, GtkSelectionData* data, guint,
                                  guint time, gpointer self) {
                     if (gtk_selection_data_get_target(data) != UriList()) return;
                     g_signal_stop_emission_by_name(w, "drag-data-received");
                     auto paths = LocalPaths(data);
                     gtk_drag_finish(ctx, !paths.empty(), FALSE, time);
                     if (paths.empty()) return;
                     auto* s = static_cast<Shell*>(self);
                     auto send = [&] { s->SendDrop(paths); };
                     if (s->opts_.guard) s->opts_.guard(send);
                     else send();
                   }),
                   this);
}

}  // namespace pellora::app
