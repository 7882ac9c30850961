/*
 * Runs ShowToast against a session bus started for the test, with and without a notification
 * server on it, and against an address where no bus listens. ShowToast finds its bus through
 * DBUS_SESSION_BUS_ADDRESS, so the tests change that process-wide variable and must not run side
 * by side in one process. The server records a call before it replies, so its notes can be read as
 * soon as ShowToast returns.
 */
#include "pkg/notify/toast.h"

#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/netns.h"
#include "tests/support/std_capture.h"
#include "tests/support/xdisplay.h"
#include "pkg/notify/testdata/notification_server.h"

namespace pellora::notify {
namespace {

namespace ts = ::vendral::testsupport;
using testing::NotificationServer;

// A private session bus for one test, named in the environment while it lives.
class PrivateBus {
 public:
  PrivateBus() {
    auto bus = ts::SessionBus::Start(dir_.path());
    if (!bus) return;
    bus_ = std::move(*bus);
    // Copied into a string, because the setenv below may invalidate the pointer that getenv
    // returned.
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) old_ = old;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->Address().c_str(), 1);
  }
  ~PrivateBus() {
    if (old_) ::setenv("DBUS_SESSION_BUS_ADDRESS", old_->c_str(), 1);
    else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  bool ok() const { return bus_ != nullptr; }
  const std::string& address() const { return bus_->Address(); }

 private:
  // Declared before bus_ and so destroyed after it: the bus was started with this folder's path.
  ts::TempDir dir_;
  std::unique_ptr<ts::SessionBus> bus_;
  std::optional<std::string> old_;
};

TEST(ShowToast, TitleAndMessageArriveExactly) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << "dbus-daemon did not start";
  // Declared after the bus, so its connection is closed before the bus goes away.
  NotificationServer server(bus.address());
  ASSERT_TRUE(server.ok());
  const std::string title = "It's \"done\" $(id)";
  const std::string message = "下载完成: '`rm -rf x`'; $HOME \\ end";
  auto st = ShowToast(title, message);
  ASSERT_TRUE(st.has_value()) << st.error().What();
  auto notes = server.Notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].app, "Pellora");
  EXPECT_EQ(notes[0].summary, title);
  EXPECT_EQ(notes[0].body, message);
}

TEST(ShowToast, ABusWithoutANotificationServiceRefusesTheCall) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  auto st = ShowToast("t", "m");
  ASSERT_FALSE(st.has_value());
  // rfind from position 0 can match only at the very start, which makes this a prefix test.
  EXPECT_EQ(st.error().Message().rfind("show toast failed: ", 0), 0u) << st.error().Message();
  EXPECT_NE(st.error().Message().find("org.freedesktop.Notifications"), std::string::npos) << st.error().Message();
  EXPECT_TRUE(st.error().Message().ends_with(", "));
}

TEST(ShowToast, WithoutASessionBusItGoesToStandardError) {
  ts::TempDir dir;
  const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus")).c_str(), 1);
  // Nothing creates no-bus in the fresh folder, so the connect fails and ShowToast takes its
  // fallback.
  ts::StdCapture err(2);
  auto st = ShowToast("更新", "新版本可用");
  std::string text = err.Text();
  if (saved) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved->c_str(), 1);
  else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_TRUE(st.has_value());
  EXPECT_EQ(text, "更新: 新版本可用\n");
}

}  // namespace
}  // namespace pellora::notify
