// Desktop notifications: a D-Bus notification (org.freedesktop.Notifications.Notify) on the
// session bus; without a bus, "title: message" on standard error.
#pragma once

#include <string>

#include "base/error.h"

namespace pellora::notify {

// Title and message travel as D-Bus arguments, never inside a script or command line.
// A refused call fails "show toast failed: %w, %s" (the cause and the output, empty here).
base::Status ShowToast(const std::string& title, const std::string& message);

}  // namespace pellora::notify
