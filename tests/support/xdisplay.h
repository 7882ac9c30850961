// A private X display and D-Bus session bus for tests of windows, drags and notifications, and
// the programs a test runs on them: each test starts its own Xvfb on a free display number (the
// server picks it) and its own bus, so tests run side by side and leave nothing behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace vendral::testsupport {

// Xvfb on a display number of its own; stopped (and reaped) by the destructor.
class Xvfb {
 public:
  static base::Result<std::unique_ptr<Xvfb>> Start(const std::string& screen = "1024x768x24");
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  // ":N", for DISPLAY.
  const std::string& Display() const { return display_; }

 private:
  Xvfb() = default;
  pid_t pid_ = -1;
  std::string display_;
};

class Process;

// A private D-Bus session bus on a path socket in `dir`, for one test; stopped by the
// destructor. Start returns once the bus takes clients (its socket file appears at bind,
// before it listens).
class SessionBus {
 public:
  static base::Result<std::unique_ptr<SessionBus>> Start(const std::string& dir);
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;
  // "unix:path=...", for DBUS_SESSION_BUS_ADDRESS.
  const std::string& Address() const { return address_; }

 private:
  SessionBus() = default;
  std::unique_ptr<Process> daemon_;
  std::string address_;
};

// A child whose standard input the test writes lines to and whose standard output it reads
// line by line (standard error stays the test's). Killed and reaped by the destructor.
class LineProcess {
 public:
  // `env` is added to (or overrides) the test's own environment; a program name without a
  // slash is searched in PATH.
  static base::Result<std::unique_ptr<LineProcess>> Start(const std::vector<std::string>& argv,
                                                          const std::map<std::string, std::string>& env = {});
  ~LineProcess();
  LineProcess(const LineProcess&) = delete;
  LineProcess& operator=(const LineProcess&) = delete;

  pid_t Pid() const { return pid_; }
  void Send(const std::string& line);
  // Waits (bounded generously) for a line, not yet taken by an earlier wait, for which
  // `match` holds, and returns it; every line before it counts as taken too.
  std::optional<std::string> WaitFor(const std::function<bool(const std::string&)>& match,
                                     std::chrono::milliseconds bound = std::chrono::seconds(15));
  std::optional<std::string> WaitFor(const std::string& exact,
                                     std::chrono::milliseconds bound = std::chrono::seconds(15));
  // Every line printed so far.
  std::vector<std::string> Lines();

 private:
  LineProcess() = default;
  void Read();

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::thread reader_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
  size_t taken_ GUARDED_BY(mu_) = 0;
  bool eof_ GUARDED_BY(mu_) = false;
};

// What xwininfo says of a window: its place and size on the screen, whether it is mapped and
// viewable, and its id with its title ("0x1c00007 \"Pellora\"").
struct WindowInfo {
  int x = -1, y = -1, width = -1, height = -1;
  bool viewable = false;
  std::string name;
};
// `window` is an id ("0x…" or decimal) or "-root". Never waits: an id that is not one would
// make xwininfo wait for a click on the screen.
WindowInfo Xwininfo(const std::string& display, const std::string& window);

// The ids of the windows whose class matches `regex` (as xdotool's search takes it). Only the
// ids: a window that goes away during the search makes xdotool print an error among them.
std::vector<std::string> WindowsOfClass(const std::string& display, const std::string& regex);

// Raises `window` (an X window id, "0x…" or decimal) on `display` until it is the topmost
// viewable window at (x, y), then moves the pointer there: a window the program under test
// brings forward may still be coming up over it, and a press would land there instead. False
// when the window never came to the top within `bound`.
bool RaiseUnderPointer(const std::string& display, const std::string& window, int x, int y,
                       std::chrono::milliseconds bound = std::chrono::seconds(30));

}  // namespace vendral::testsupport
