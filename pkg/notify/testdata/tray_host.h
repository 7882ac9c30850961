// A tray host on a session bus, as a desktop panel would be: the StatusNotifierWatcher that tray
// icons register with, and a way to click an item of a registered icon's menu over dbusmenu,
// the way the panel does when the user picks it.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "pkg/notify/testdata/bus_service.h"

namespace pellora::cmd::testing {

class TrayHost {
 public:
  struct Item {
    std::string service, path;
  };

  explicit TrayHost(const std::string& address)
      : caller_(notify::testing::BusService::Connect(address)),
        bus_(address,
             "<node><interface name='org.kde.StatusNotifierWatcher'>"
             "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
             "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
             "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
             "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
             "<property name='ProtocolVersion' type='i' access='read'/>"
             "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
             "<signal name='StatusNotifierHostRegistered'/>"
             "</interface></node>",
             "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher", &kVtable, this) {}
  ~TrayHost() { notify::testing::BusService::Close(caller_); }
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  bool ok() const { return bus_.owned() && caller_; }
  // The next `n` registrations are answered with an error, as a panel that is not ready would.
  void RefuseNext(int n) { refuse_ = n; }
  int Refused() const { return refused_; }
  std::vector<Item> Items() {
    base::MutexLock lock(mu_);
    return items_;
  }

  // Clicks the menu item labelled `label` of the icon `item`; false when it has none or the
  // click could not be sent.
  bool Click(const Item& item, const std::string& label) {
    GVariant* menu = g_dbus_connection_call_sync(
        caller_, item.service.c_str(), item.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, nullptr);
    if (!menu) return false;
    GVariant* v = nullptr;
    g_variant_get(menu, "(v)", &v);
    std::string menuPath = g_variant_get_string(v, nullptr);
    g_variant_unref(v);
    g_variant_unref(menu);

    GVariant* layout = g_dbus_connection_call_sync(
        caller_, item.service.c_str(), menuPath.c_str(), "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, nullptr);
    if (!layout) return false;
    GVariant* root = g_variant_get_child_value(layout, 1);
    std::optional<int> id = Find(root, label);
    g_variant_unref(root);
    g_variant_unref(layout);
    if (!id) return false;

    // Not waited for: the item may end the program before it answers.
    g_dbus_connection_call(caller_, item.service.c_str(), menuPath.c_str(), "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", *id, "clicked", g_variant_new_int32(0), 0u), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    return g_dbus_connection_flush_sync(caller_, nullptr, nullptr);
  }

 private:
  // A node of a dbusmenu layout is (id, properties, children).
  static std::optional<int> Find(GVariant* node, const std::string& label) {
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
    std::optional<int> out;
    const gchar* l = nullptr;
    if (g_variant_lookup(props, "label", "&s", &l) && label == l) out = id;
    for (gsize i = 0; !out && i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      out = Find(child, label);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(props);
    g_variant_unref(children);
    return out;
  }

  static void Call(GDBusConnection* conn, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                   GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
    auto* s = static_cast<TrayHost*>(self);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      if (s->refuse_ > 0) {
        --s->refuse_;
        ++s->refused_;
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.Failed", "not ready");
        return;
      }
      const gchar* arg = nullptr;
      g_variant_get(params, "(&s)", &arg);
      Item item = arg[0] == '/' ? Item{sender, arg} : Item{arg, "/StatusNotifierItem"};
      {
        base::MutexLock lock(s->mu_);
        s->items_.push_back(item);
      }
      g_dbus_connection_emit_signal(conn, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                    "StatusNotifierItemRegistered",
                                    g_variant_new("(s)", (item.service + item.path).c_str()), nullptr);
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
  }

  static GVariant* Property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                            gpointer self) {
    std::string n = name;
    if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (n == "ProtocolVersion") return g_variant_new_int32(0);
    auto* s = static_cast<TrayHost*>(self);
    base::MutexLock lock(s->mu_);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const auto& i : s->items_) g_variant_builder_add(&b, "s", (i.service + i.path).c_str());
    return g_variant_builder_end(&b);
  }

  static constexpr GDBusInterfaceVTable kVtable = {&TrayHost::Call, &TrayHost::Property, nullptr, {}};

  GDBusConnection* caller_;
  base::Mutex mu_;
  std::vector<Item> items_ GUARDED_BY(mu_);
  std::atomic<int> refuse_{0}, refused_{0};
  notify::testing::BusService bus_;  // last: it answers calls as soon as it is made
};

}  // namespace pellora::cmd::testing
