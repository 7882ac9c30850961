// A notification server on a session bus, as a desktop's would be, for tests that check what
// the client shows.
#pragma once

#include <gio/gio.h>

#include <string>
#include <vector>

#include "base/mutex.h"
#include "pkg/notify/testdata/bus_service.h"

namespace pellora::notify::testing {

// A notification server on the bus, as a desktop's would be: it records every Notify.
class NotificationServer {
 public:
  struct Note {
    std::string app, summary, body;
  };

  explicit NotificationServer(const std::string& address)
      : bus_(address,
             "<node><interface name='org.freedesktop.Notifications'><method name='Notify'>"
             "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
             "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
             "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>"
             "</method></interface></node>",
             "/org/freedesktop/Notifications", "org.freedesktop.Notifications", &kVtable, this) {}
  bool ok() const { return bus_.owned(); }
  std::vector<Note> Notes() {
    base::MutexLock lock(mu_);
    return notes_;
  }

 private:
  static void Call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                   GDBusMethodInvocation* inv, gpointer self) {
    const gchar *app, *icon, *summary, *body;
    guint32 replaces;
    GVariantIter *actions, *hints;
    gint32 timeout;
    g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints, &timeout);
    g_variant_iter_free(actions);
    g_variant_iter_free(hints);
    auto* s = static_cast<NotificationServer*>(self);
    {
      base::MutexLock lock(s->mu_);
      s->notes_.push_back({app, summary, body});
    }
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", 1u));
  }

  static constexpr GDBusInterfaceVTable kVtable = {&NotificationServer::Call, nullptr, nullptr, {}};

  base::Mutex mu_;
  std::vector<Note> notes_ GUARDED_BY(mu_);
  BusService bus_;  // last: it answers calls as soon as it is made
};

}  // namespace pellora::notify::testing
