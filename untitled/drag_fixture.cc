/*
 * Builds a private X display holding a drag source, a drop target and a host process that loads
 * the library under test, then drives drags and follows them by the lines these processes print.
 * Start has to succeed first, since the other scene methods use the connection and processes it
 * sets up. Drag moves the real pointer through xdotool, while SentinelDrag imitates a drag by
 * taking the selection that drag and drop uses. Waiting for a printed line between steps keeps the
 * pointer from running ahead of the programs. LogMessages needs no scene and reads the log from a
 * folder.
 */
#include "untitled/drag_fixture.h"

#include "tests/support/eventually.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>

#include "tests/support/netns.h"

namespace untitled::testing {
namespace {

using vendral::testsupport::LineProcess;

// The error_code form reports a failed copy as a status where the plain form would throw. An
// existing file at the destination is replaced.
base::Status Copy(const std::string& from, const std::string& to) {
  std::error_code ec;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(base::Error("copy " + from + ": " + ec.message()));
  ::chmod(to.c_str(), 0755);
  return {};
}

// A GTK program under the sanitizers on a busy machine can take well over the usual bound to
// map its first window.
constexpr std::chrono::seconds kStartBound{60};

// The number starts after the six characters of "ready ", and base 16 accepts the 0x prefix, so
// "ready 0x1f" gives window 31.
base::Result<xcb_window_t> ReadyWindow(LineProcess& p) {
  auto line = p.WaitFor([](const std::string& l) { return l.rfind("ready 0x", 0) == 0; }, kStartBound);
  if (!line) return std::unexpected(base::Error("window never became ready"));
  return static_cast<xcb_window_t>(std::stoul(line->substr(6), nullptr, 16));
}

}  // namespace

// The processes and this connection are clients of the display, so the display goes last. Start
// may have failed at any step, hence the check for a connection that was never made.
DragScene::~DragScene() {
  host_.reset();
  source_.reset();
  target_.reset();
  if (c_) xcb_disconnect(c_);
  x_.reset();
}

// On failure, whatever was already started stays in the members, and the destructor takes it down.
base::Status DragScene::Start(const SceneOptions& o) {
  auto x = vendral::testsupport::Xvfb::Start();
  if (!x) return std::unexpected(x.error());
  x_ = std::move(*x);
  // The tests' own xdotool runs and the children inherit the display.
  ::setenv("DISPLAY", x_->Display().c_str(), 1);
  c_ = xcb_connect(x_->Display().c_str(), nullptr);
  // xcb_connect returns an object even when it fails, so the error has to be asked for; a null
  // check would not find it.
  if (xcb_connection_has_error(c_)) return std::unexpected(base::Error("cannot connect to " + x_->Display()));
  root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;

  // Source and target both run from the one copy named by source_as, which lets a test choose the
  // program name they run under.
  const std::string host = dir_ / "pellora", source = dir_ / o.source_as;
  if (auto st = Copy(UNTITLED_HOST, host); !st) return st;
  if (auto st = Copy(DRAG_TOOL, source); !st) return st;
  // A plain file at this path keeps a folder of that name from being created, so no log can be
  // written beneath it.
  if (o.logs_is_file) vendral::testsupport::WriteAll(dir_ / "logs", "not a folder\n");
  vendral::testsupport::WriteAll(dir_ / "report.txt", "dragged\n");

  // GTK's own leaks are none of these tests' business.
  const std::map<std::string, std::string> gtk_env = {{"ASAN_OPTIONS", "detect_leaks=0"}, {"GDK_BACKEND", "x11"},
                                                      {"NO_AT_BRIDGE", "1"}};
  auto src = LineProcess::Start({source, "source", "40", "40", dir_ / "report.txt"}, gtk_env);
  if (!src) return std::unexpected(src.error());
  source_ = std::move(*src);
  auto tgt = LineProcess::Start({source, "target", "400", "40"}, gtk_env);
  if (!tgt) return std::unexpected(tgt.error());
  target_ = std::move(*tgt);
  // Both programs are started before either is waited for, so their slow start-ups overlap.
  if (auto w = ReadyWindow(*source_); !w) return std::unexpected(w.error());
  auto tw = ReadyWindow(*target_);
  if (!tw) return std::unexpected(tw.error());
  // The window a program reports may sit inside another one, so the ancestor directly below the
  // root is kept.
  target_window_ = TopLevel(*tw);

  auto h = LineProcess::Start({host, UNTITLED_LIBRARY}, o.host_env);
  if (!h) return std::unexpected(h.error());
  host_ = std::move(*h);
  if (!host_->WaitFor("loaded", kStartBound)) return std::unexpected(base::Error("host did not load the library"));
  return {};
}

// The host echoes the command with its result, so "foo" must bring "ok foo 0". Another result
// never matches and shows up as a failed wait.
base::Status DragScene::Host(const std::string& cmd) {
  host_->Send(cmd);
  if (!host_->WaitFor("ok " + cmd + " 0")) return std::unexpected(base::Error("host command " + cmd + " failed"));
  return {};
}

// The count may lag behind the change that caused it, so each try asks again. A missing answer
// compares unequal and simply leads to the next try.
bool DragScene::MonitorsSettleAt(int n) {
  const std::string want = "monitors " + std::to_string(n);
  return vendral::testsupport::Eventually([&] {
    host_->Send("monitors");
    return host_->WaitFor([](const std::string& l) { return l.rfind("monitors ", 0) == 0; }) == want;
  });
}

base::Status DragScene::Xdo(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return vendral::testsupport::Exec(argv);
}

// Presses at the source and releases at (x, y). With want_start false the start callback is not
// waited for, for drags where the host may stay silent; before_release is an xdotool command run
// while the button is still down.
base::Status DragScene::Drag(int x, int y, bool want_start, const std::vector<std::string>& before_release) {
  const auto s = [](int v) { return std::to_string(v); };
  if (auto st = Xdo({"mousemove", s(kSourceX), s(kSourceY)}); !st) return st;
  if (auto st = Xdo({"mousedown", "1"}); !st) return st;
  // Past GTK's drag threshold in a few steps, as a hand would.
  for (int d : {10, 20, 40, 60})
    if (auto st = Xdo({"mousemove", s(kSourceX + d), s(kSourceY + d / 2)}); !st) return st;
  if (!source_->WaitFor("drag-begin")) return std::unexpected(base::Error("the source never started a drag"));
  if (want_start && !host_->WaitFor("start-cb")) return std::unexpected(base::Error("no start callback"));
  // A stop halfway gives the programs a motion event on the way, not one jump to the end.
  if (auto st = Xdo({"mousemove", s((kSourceX + x) / 2), s((kSourceY + y) / 2)}); !st) return st;
  if (auto st = Xdo({"mousemove", s(x), s(y)}); !st) return st;
  // Released before the target's status reached the source, GTK abandons the drop.
  if (x == kTargetX && y == kTargetY && !source_->WaitFor("accepted"))
    return std::unexpected(base::Error("the target never accepted the drag"));
  if (!before_release.empty())
    if (auto st = Xdo(before_release); !st) return st;
  if (auto st = Xdo({"mouseup", "1"}); !st) return st;
  if (!source_->WaitFor("drag-end")) return std::unexpected(base::Error("the source's drag never ended"));
  return {};
}

// No program drags here: a window of this connection claims XdndSelection, as a drag source does
// when its drag begins.
base::Status DragScene::SentinelDrag() {
  // The window is made once and serves later calls too. It is input-only and never mapped, so it
  // cannot cover anything on the screen.
  if (sentinel_ == 0) {
    sentinel_ = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, sentinel_, root_, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    // WM_CLASS holds two strings, instance and class, each ended by a zero byte. sizeof counts
    // both zeros, 16 bytes in all, where strlen would stop after "sentinel".
    static const char kClass[] = "sentinel\0Thunar";
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, sentinel_, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof kClass,
                        kClass);
  }
  auto* atom = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, 13, "XdndSelection"), nullptr);
  if (!atom) return std::unexpected(base::Error("cannot intern XdndSelection"));
  const xcb_atom_t selection = atom->atom;
  std::free(atom);
  // Taken again until the start callback comes: a monitor still installing its inputs misses
  // the first, one that is dragging ignores the rest. A minute: the host may first be catching
  // up on a flood of events on a loaded machine.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    xcb_set_selection_owner(c_, sentinel_, selection, XCB_CURRENT_TIME);
    // xcb buffers requests, so without the flush the claim could stay unsent during the wait.
    xcb_flush(c_);
    if (host_->WaitFor("start-cb", std::chrono::milliseconds(200))) break;
    if (std::chrono::steady_clock::now() > end)
      return std::unexpected(base::Error("no start callback for the sentinel drag"));
  }
  // No button is held in this drag, so a full click supplies the release that the drop callback
  // follows.
  if (auto st = Xdo({"click", "1"}); !st) return st;
  if (!host_->WaitFor([](const std::string& l) { return l.rfind("drop-cb ", 0) == 0; }))
    return std::unexpected(base::Error("no drop callback for the sentinel drag"));
  return {};
}

// Climbs until the parent is the root. A window that has vanished gives 0, and the root itself,
// whose parent is 0, is returned as it is.
xcb_window_t DragScene::TopLevel(xcb_window_t w) {
  for (;;) {
    auto* t = xcb_query_tree_reply(c_, xcb_query_tree(c_, w), nullptr);
    if (!t) return 0;
    const xcb_window_t parent = t->parent;
    std::free(t);
    if (parent == root_ || parent == 0) return w;
    w = parent;
  }
}

// Returns the text after the bracketed number of each line, so "[12] started" gives "started".
// Reading is strict: a malformed line or a last line cut short fails the whole call, which exposes
// torn writes. Empty text gives an empty list.
base::Result<std::vector<std::string>> LogMessages(const std::string& folder) {
  const std::string text = vendral::testsupport::ReadAll(folder + "/logs/drag_hook.log");
  static const std::regex kLine(R"(\[(\d+)\] (.*))");
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) return std::unexpected(base::Error("log ends without a line feed"));
    const std::string line = text.substr(pos, nl - pos);
    std::smatch m;
    if (!std::regex_match(line, m, kLine)) return std::unexpected(base::Error("malformed log line: " + line));
    out.push_back(m[2]);
    pos = nl + 1;
  }
  return out;
}

}  // namespace untitled::testing
