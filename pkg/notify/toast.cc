/*
 * Sends one notification over D-Bus and blocks until the reply comes or the call fails. Not
 * finding or not reaching a bus counts as success, with the text going to standard error instead;
 * only a failed call on an open connection comes back as an error. The notification id in the
 * reply is dropped.
 */
#include "pkg/notify/toast.h"

#include <gio/gio.h>

#include <cstdio>

#include <fmt/format.h>

namespace pellora::notify {

namespace {

constexpr int kCallTimeoutMs = 5000;

}  // namespace

base::Status ShowToast(const std::string& title, const std::string& message) {
  // A connection of our own for each toast (not the process-wide session bus singleton): a
  // toast is rare, and the bus address is read from the environment as it is now.
  GError* err = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  GDBusConnection* bus = nullptr;
  if (address != nullptr) {
    bus = g_dbus_connection_new_for_address_sync(
        address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    g_free(address);
  }
  // Covers a failed lookup as well as a failed connect. At most one of them has set err, since the
  // connect runs only after a lookup that succeeded.
  if (bus == nullptr) {
    if (err) g_error_free(err);
    std::fprintf(stderr, "%s: %s\n", title.c_str(), message.c_str());
    return base::Ok();
  }
  GVariantBuilder actions, hints;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // g_variant_new takes over the contents of both builders and the call consumes the floating
  // tuple, so neither is freed here.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
      "Notify",
      g_variant_new("(susssasa{sv}i)", "Pellora", 0u, "", title.c_str(), message.c_str(), &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &err);
  base::Status st = base::Ok();
  if (reply == nullptr) {
    std::string cause = err ? err->message : "unknown error";
    st = base::Fail(base::Error::WithCause(fmt::format("show toast failed: {}, {}", cause, ""), base::Error(cause)));
  } else {
    g_variant_unref(reply);
  }
  if (err) g_error_free(err);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return st;
}

}  // namespace pellora::notify
