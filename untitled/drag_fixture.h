// A desktop for the library's tests: a private Xvfb, the GTK drag source (under a name of the
// test's choosing) and drop-target windows, and a fresh host process that loads the library,
// all in a folder of their own so the host's logs/ folder is the test's alone.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "tests/support/files.h"
#include "tests/support/xdisplay.h"

namespace untitled::testing {

// The messages of <folder>/logs/drag_hook.log, each line checked to be "[<seconds>] <message>".
base::Result<std::vector<std::string>> LogMessages(const std::string& folder);

struct SceneOptions {
  std::string source_as = "thunar";  // the name the drag source runs under
  bool logs_is_file = false;         // a plain file named logs beside the host
  std::map<std::string, std::string> host_env = {};  // added to the host's environment
};

class DragScene {
 public:
  // Where the windows are: the source's body, the target's and a bare patch of root.
  static constexpr int kSourceX = 140, kSourceY = 115;
  static constexpr int kTargetX = 500, kTargetY = 115;
  static constexpr int kRootX = 800, kRootY = 600;

  DragScene() = default;
  ~DragScene();
  base::Status Start(const SceneOptions& o);

  vendral::testsupport::LineProcess& host() { return *host_; }
  vendral::testsupport::LineProcess& source() { return *source_; }
  vendral::testsupport::LineProcess& target() { return *target_; }
  xcb_window_t root() const { return root_; }
  xcb_window_t target_window() const { return target_window_; }
  const std::string& folder() const { return dir_.path(); }

  // Runs a host command and waits for its "ok".
  base::Status Host(const std::string& cmd);
  // xdotool on the scene's display, driving the pointer and keys through XTEST.
  base::Status Xdo(const std::vector<std::string>& args);
  // Drags from the source's body to (x, y) and releases there. `want_start`: waits for the
  // host's start callback before leaving the source; otherwise for the source's own drag.
  // `before_release` runs with the button still held.
  base::Status Drag(int x, int y, bool want_start, const std::vector<std::string>& before_release = {});
  // A drag the library must see whatever came before: a window of class Thunar takes the
  // XdndSelection, the host's start callback is awaited, then a click drops.
  base::Status SentinelDrag();
  // Asks the host how many library monitor threads run until it answers `n`. stop_listening
  // returns once the monitor removed its inputs and said so; the thread may still be ending.
  bool MonitorsSettleAt(int n);
  // The child of the root that holds `w` (w itself when it is one).
  xcb_window_t TopLevel(xcb_window_t w);
  base::Result<std::vector<std::string>> LogMessages() { return testing::LogMessages(folder()); }

 private:
  vendral::testsupport::TempDir dir_;
  std::unique_ptr<vendral::testsupport::Xvfb> x_;
  std::unique_ptr<vendral::testsupport::LineProcess> host_, source_, target_;
  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0, target_window_ = 0, sentinel_ = 0;
};

}  // namespace untitled::testing
