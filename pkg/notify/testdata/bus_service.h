// One object of a test's own on a session bus, served from a thread of its own: the desktop's
// side of a conversation (a notification server, a tray host) that the client under test talks to.
#pragma once

#include <gio/gio.h>

#include <string>
#include <thread>

#include "tests/support/eventually.h"

namespace pellora::notify::testing {

class BusService {
 public:
  // Exports the first interface of `xml` at `path` with `vtable` (handlers get `self`), then
  // takes the bus name `name`. Declare it after everything the handlers touch: it starts
  // answering before its constructor returns.
  BusService(const std::string& address, const char* xml, const char* path, const char* name,
             const GDBusInterfaceVTable* vtable, gpointer self) {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    g_main_context_push_thread_default(ctx_);
    conn_ = Connect(address);
    if (conn_) {
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
      g_dbus_connection_register_object(conn_, path, info->interfaces[0], vtable, self, nullptr, nullptr);
      g_dbus_node_info_unref(info);
      GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 0u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (r) {
        owned_ = true;
        g_variant_unref(r);
      }
    }
    g_main_context_pop_thread_default(ctx_);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(ctx_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(ctx_);
    });
  }
  ~BusService() {
    ::vendral::testsupport::Eventually([&] { return g_main_loop_is_running(loop_); });
    g_main_loop_quit(loop_);
    g_main_context_wakeup(ctx_);
    thread_.join();
    Close(conn_);
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;

  // Whether the object is on the bus under its name.
  bool owned() const { return owned_; }

  static GDBusConnection* Connect(const std::string& address) {
    return g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }
  static void Close(GDBusConnection* c) {
    if (!c) return;
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
  }

 private:
  GMainContext* ctx_;
  GMainLoop* loop_;
  GDBusConnection* conn_ = nullptr;
  bool owned_ = false;
  std::thread thread_;
};

}  // namespace pellora::notify::testing
