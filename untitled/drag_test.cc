// The library in a real host process on a private X display, the pointer driven through
// XTEST. Each case is a fresh host (the library's state is per process) that loads the
// library by absolute path.
#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/support/netns.h"
#include "tests/support/signal_one.h"
#include "untitled/drag_fixture.h"

namespace untitled::testing {
namespace {

enum class Gesture {
  kDropOnTarget,    // a drag from the source released over the drop target
  kDropOnRoot,      // released over the bare desktop
  kEscThenRelease,  // Alt+Esc with the button held, then the release
  kClickNoDrag,     // a click on the target, no drag at all
};

struct Case {
  const char* name;
  std::string source_as;
  std::vector<std::string> setup;  // host commands before the gesture
  Gesture gesture;
  bool expect_start;  // the gesture's drag reaches the start callback
  bool sentinel;      // then a drag the library must see, proving nothing else came first
  std::vector<std::string> after;  // host commands after it
  bool logs_is_file;
  // What the host's callbacks print, in order: "{target}" is a window whose top-level is the
  // drop target, "{root}" the root, "{any}" any window.
  std::vector<std::string> callbacks;
  int monitors;  // library threads left at the end
  // Log messages matched word for word, in order (others may lie between): regular
  // expressions, with {pid} the source's PID and {root} the root window.
  std::vector<std::string> log;
  int triggers;  // "trigger start" lines in the whole log
};

const std::string kCb = R"(cb=0x[0-9a-f]+)";
const std::vector<std::string> kInstalled = {"listen_drag_start " + kCb, R"(monitor_thread tid=\d+)",
                                             "win_event_hook valid=true", "mouse_hook ok", "keyboard_hook ok",
                                             "listen_drag_drop " + kCb};
const std::string kSourceEvent = R"(event=0x(e|8000) hwnd=0x[0-9a-f]+ class=\S* pid={pid})";
const std::string kTrigger = R"(trigger start \((system dragstart|drag image created)\) -> cb\(\))";
const std::string kRelease = "mouse: WM_LBUTTONUP during drag -> send drop";
const std::string kStopped[] = {"stop_listening", "monitor_thread exit"};

std::vector<std::string> Join(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Case kCases[] = {
    {"DropOnTarget", "thunar", {"start", "drop"}, Gesture::kDropOnTarget, true, false, {"stop"}, false,
     {"start-cb", "drop-cb {target}"}, 0,
     Join({kInstalled, {kSourceEvent, kTrigger, kRelease, R"(send_drop hwnd=0x[0-9a-f]+ class=Thunar)"},
           {kStopped[0], kStopped[1]}}),
     1},
    {"EscMidDragThenNoDrop", "thunar", {"start", "drop"}, Gesture::kEscThenRelease, true, true, {}, false,
     {"start-cb", "start-cb", "drop-cb {any}"}, 1,
     Join({kInstalled, {kTrigger, "keyboard: ESC pressed, reset dragging", R"(event=0xe hwnd=0x[0-9a-f]+ class=Thunar pid=\d+)",
                        kTrigger, kRelease}}),
     2},
    {"SourceNotOnListStartsNothing", "dgsource", {"start", "drop"}, Gesture::kDropOnTarget, false, true, {}, false,
     {"start-cb", "drop-cb {any}"}, 1,
     Join({kInstalled, {kSourceEvent, R"(event=0xe hwnd=0x[0-9a-f]+ class=Thunar pid=\d+)", kTrigger, kRelease}}), 1},
    {"ReleaseWithoutDragDoesNothing", "thunar", {"start", "drop"}, Gesture::kClickNoDrag, false, true, {}, false,
     {"start-cb", "drop-cb {any}"}, 1, Join({kInstalled, {kTrigger, kRelease}}), 1},
    {"DropOnBareRootGivesRoot", "thunar", {"start", "drop"}, Gesture::kDropOnRoot, true, false, {}, false,
     {"start-cb", "drop-cb {root}"}, 1, Join({kInstalled, {kTrigger, kRelease, "send_drop hwnd={root} class="}}), 1},
    {"SecondStartKeepsFirstCallback", "thunar", {"start", "start2", "drop"}, Gesture::kDropOnTarget, true, false, {},
     false, {"start-cb", "drop-cb {target}"}, 1,
     {"listen_drag_start " + kCb, R"(monitor_thread tid=\d+)", "keyboard_hook ok", "listen_drag_start " + kCb,
      "listen_drag_drop " + kCb, kTrigger, kRelease},
     1},
    {"DropAloneInstallsNothing", "thunar", {"drop"}, Gesture::kDropOnTarget, false, false, {}, false, {}, 0,
     {"listen_drag_drop " + kCb}, 0},
    {"NothingAfterStopNorOnRestart", "thunar", {"start", "drop", "stop", "start"}, Gesture::kDropOnTarget, false,
     false, {}, false, {}, 0, Join({kInstalled, {kStopped[0], kStopped[1], "listen_drag_start " + kCb}}), 0},
    {"LogsIsAFileAllWorksUnlogged", "thunar", {"start", "drop"}, Gesture::kDropOnTarget, true, false, {}, true,
     {"start-cb", "drop-cb {any}", "start-cb", "drop-cb {target}"}, 1, {}, 0},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DragCase : public ::testing::TestWithParam<Case> {};

// Replaces every "{key}" in `s`.
std::string Fill(std::string s, const std::string& key, const std::string& value) {
  for (size_t p; (p = s.find(key)) != std::string::npos;) s.replace(p, key.size(), value);
  return s;
}

TEST_P(DragCase, Runs) {
  const Case& c = GetParam();
  DragScene scene;
  auto started = scene.Start({c.source_as, c.logs_is_file});
  ASSERT_TRUE(started) << "scene did not start: " << started.error().Message();

  bool monitor = false;
  for (auto& cmd : c.setup) {
    // Wait for the monitor's inputs before the next command, so the log's order is fixed.
    ASSERT_TRUE(scene.Host(cmd)) << cmd;
    if (cmd == "start" && !monitor && !c.logs_is_file) {
      monitor = true;
      ASSERT_TRUE(vendral::testsupport::Eventually([&] {
        auto log = scene.LogMessages();
        return log && std::find(log->begin(), log->end(), "keyboard_hook ok") != log->end();
      })) << "the monitor never installed its inputs";
    }
  }
  if (c.logs_is_file) {
    // Without a log, a first drag shows the monitor is listening.
    ASSERT_TRUE(scene.SentinelDrag());
  }

  switch (c.gesture) {
    case Gesture::kDropOnTarget:
      ASSERT_TRUE(scene.Drag(DragScene::kTargetX, DragScene::kTargetY, c.expect_start));
      if (c.expect_start) {
        EXPECT_TRUE(scene.target().WaitFor("received file://" + scene.folder() + "/report.txt"));
      }
      break;
    case Gesture::kDropOnRoot:
      ASSERT_TRUE(scene.Drag(DragScene::kRootX, DragScene::kRootY, c.expect_start));
      break;
    case Gesture::kEscThenRelease:
      ASSERT_TRUE(scene.Drag(DragScene::kTargetX, DragScene::kTargetY, c.expect_start, {"key", "alt+Escape"}));
      break;
    case Gesture::kClickNoDrag:
      ASSERT_TRUE(scene.Xdo({"mousemove", std::to_string(DragScene::kTargetX), std::to_string(DragScene::kTargetY)}));
      ASSERT_TRUE(scene.Xdo({"click", "1"}));
      break;
  }
  if (c.sentinel) {
    ASSERT_TRUE(scene.SentinelDrag());
  }
  if (!c.sentinel && !c.callbacks.empty()) {
    // The last callback the case expects is the drop; wait for it.
    ASSERT_TRUE(scene.host().WaitFor([](const std::string& l) { return l.rfind("drop-cb ", 0) == 0; }));
  }
  for (auto& cmd : c.after) ASSERT_TRUE(scene.Host(cmd)) << cmd;
  EXPECT_TRUE(scene.MonitorsSettleAt(c.monitors)) << "monitor threads never settled at " << c.monitors;

  std::vector<std::string> got;
  for (auto& l : scene.host().Lines()) {
    const bool start = l.rfind("start", 0) == 0 && l.find("-cb") != std::string::npos;
    if (start || l.rfind("drop-cb ", 0) == 0) got.push_back(l);
  }
  ASSERT_EQ(got.size(), c.callbacks.size()) << ::testing::PrintToString(got);
  for (size_t i = 0; i < got.size(); ++i) {
    const std::string& want = c.callbacks[i];
    if (want.rfind("drop-cb ", 0) != 0) {
      EXPECT_EQ(got[i], want);
      continue;
    }
    ASSERT_EQ(got[i].rfind("drop-cb 0x", 0), 0u) << got[i];
    const auto w = static_cast<xcb_window_t>(std::stoul(got[i].substr(10), nullptr, 16));
    if (want == "drop-cb {target}") {
      EXPECT_EQ(scene.TopLevel(w), scene.target_window()) << got[i];
    } else if (want == "drop-cb {root}") {
      EXPECT_EQ(w, scene.root()) << got[i];
    }
  }

  if (c.logs_is_file) {
    EXPECT_TRUE(std::filesystem::is_regular_file(scene.folder() + "/logs"));
    EXPECT_EQ(vendral::testsupport::ReadAll(scene.folder() + "/logs"), "not a folder\n");
    return;
  }
  auto log = scene.LogMessages();
  ASSERT_TRUE(log) << log.error().Message();
  char root[16];
  std::snprintf(root, sizeof root, "0x%x", scene.root());
  size_t at = 0;
  for (auto& pattern : c.log) {
    const std::regex re(Fill(Fill(pattern, "{pid}", std::to_string(scene.source().Pid())), "{root}", root));
    while (at < log->size() && !std::regex_match((*log)[at], re)) ++at;
    ASSERT_LT(at, log->size()) << "no line " << pattern << " in order in\n" << ::testing::PrintToString(*log);
    ++at;
  }
  const std::regex trigger(kTrigger);
  EXPECT_EQ(std::count_if(log->begin(), log->end(), [&](auto& l) { return std::regex_match(l, trigger); }), c.triggers);
  EXPECT_LE(std::count_if(log->begin(), log->end(), [](auto& l) { return l.rfind("monitor_thread tid=", 0) == 0; }), 1);
}

INSTANTIATE_TEST_SUITE_P(Untitled, DragCase, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A callback that stops the library runs on the monitor thread: stop_listening must not wait
// for that thread to end, and the drop that follows is not reported.
TEST(Stop, FromInsideTheStartCallback) {
  DragScene scene;
  ASSERT_TRUE(scene.Start({}));
  ASSERT_TRUE(scene.Host("stopper"));
  ASSERT_TRUE(scene.Host("drop"));
  ASSERT_TRUE(scene.Drag(DragScene::kTargetX, DragScene::kTargetY, true));
  EXPECT_TRUE(scene.MonitorsSettleAt(0));
  for (auto& l : scene.host().Lines()) EXPECT_NE(l.rfind("drop-cb", 0), 0u) << l;
  auto log = scene.LogMessages();
  ASSERT_TRUE(log);
  auto at = std::find(log->begin(), log->end(), "stop_listening");
  ASSERT_NE(at, log->end());
  EXPECT_NE(std::find(at, log->end(), "monitor_thread exit"), log->end());
  EXPECT_EQ(std::find(log->begin(), log->end(), "mouse: WM_LBUTTONUP during drag -> send drop"), log->end());
}

// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM"); -1 when it cannot be read.
long StatusKB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

// Another program takes and drops the drag selection 300,000 times as fast as the server
// lets it, twice. The first flood may raise the host's memory peak by what the allocator keeps
// at hand (under AddressSanitizer about 3.4 MB, whether the flood is 30,000 or 2,000,000
// events long); the second must add next to nothing (0.7 to 1.2 MB seen), or the
// monitor keeps something of every event. The host is stopped through the first flood, as a
// busy machine may leave it unscheduled: the whole flood then waits at the server for it, and
// must still not come into its memory at once. The log stays within its cap, and a real drag
// after the floods still reaches both callbacks.
TEST(Flood, SelectionFloodStaysBoundedAndADragStillReports) {
  // Freed memory goes back at once: the sanitizer's quarantine would otherwise count every
  // event ever read as memory held. Frames live on the real stack: the sanitizer's stand-in
  // stack for catching use after return touches new pages with every call up to its fixed
  // size (11 MB), so the host that keeps up with the second flood, calling far more often
  // than the stopped one catching up on the first, grew by megabytes it would never hold.
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  SceneOptions o;
  o.host_env["ASAN_OPTIONS"] =
      asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=0:detect_stack_use_after_return=0";
  DragScene scene;
  ASSERT_TRUE(scene.Start(o));
  ASSERT_TRUE(scene.Host("start"));
  ASSERT_TRUE(scene.Host("drop"));
  ASSERT_TRUE(vendral::testsupport::Eventually([&] {
    auto log = scene.LogMessages();
    return log && std::find(log->begin(), log->end(), "keyboard_hook ok") != log->end();
  }));
  const pid_t host = scene.host().Pid();

  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  static const char kClass[] = "flood\0Flood";
  const auto window = [&] {
    const xcb_window_t w = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof kClass, kClass);
    return w;
  };
  const xcb_window_t w = window(), w2 = window();
  auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 13, "XdndSelection"), nullptr);
  ASSERT_NE(atom, nullptr);
  const xcb_atom_t selection = atom->atom;
  std::free(atom);
  // `second` empty: the selection is taken and dropped; else two windows take it by turns, so
  // wherever the host's reading pauses, the latest owner is a window it knows nothing of yet.
  auto flood = [&](xcb_window_t second) {
    for (int i = 0; i < 300'000; ++i) {
      xcb_set_selection_owner(c, w, selection, XCB_CURRENT_TIME);
      xcb_set_selection_owner(c, second, selection, XCB_CURRENT_TIME);
      // Now and then the server is caught up with, so the flood is the monitor's, not this
      // connection's own backlog.
      if (i % 1000 == 999) std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  };
  const long peakBefore = StatusKB(host, "VmHWM");
  ASSERT_GT(peakBefore, 0);
  ASSERT_TRUE(vendral::testsupport::SignalOne(host, SIGSTOP));
  flood(w2);
  ASSERT_TRUE(vendral::testsupport::SignalOne(host, SIGCONT));
  // The monitor reads the display's events in order: once it reports the sentinel's drag, it
  // has read the whole flood. (A host that used no CPU for a while had not always: a loaded
  // machine leaves a runnable process unscheduled as long.)
  const auto caughtUp = scene.SentinelDrag();
  ASSERT_TRUE(caughtUp) << "after the first flood: " << caughtUp.error().Message();
  const long peakFirst = StatusKB(host, "VmHWM");
  flood(XCB_WINDOW_NONE);
  xcb_disconnect(c);
  const auto caughtUpAgain = scene.SentinelDrag();
  ASSERT_TRUE(caughtUpAgain) << "after the second flood: " << caughtUpAgain.error().Message();
  const long peakAfter = StatusKB(host, "VmHWM");
  EXPECT_LT(peakAfter - peakFirst, 2 * 1024)
      << "peak " << peakBefore << " kB before, " << peakFirst << " kB after one flood, " << peakAfter
      << " kB after the second";
  EXPECT_LT(peakFirst - peakBefore, 24 * 1024) << "peak " << peakBefore << " kB before, " << peakFirst << " kB after";

  const auto dragged = scene.Drag(DragScene::kTargetX, DragScene::kTargetY, true);
  EXPECT_TRUE(dragged) << dragged.error().Message();
  if (dragged) {
    EXPECT_TRUE(scene.target().WaitFor("received file://" + scene.folder() + "/report.txt"));
    EXPECT_TRUE(scene.host().WaitFor([](const std::string& l) { return l.rfind("drop-cb ", 0) == 0; }));
  }
  std::error_code ec;
  const auto logSize = std::filesystem::file_size(scene.folder() + "/logs/drag_hook.log", ec);
  EXPECT_FALSE(ec);
  EXPECT_LE(logSize, size_t{8} << 20);
}

// Without a display the monitor logs each failed input and ends; the exports still return 0.
TEST(NoDisplay, LoggedAndExportsReturnZero) {
  vendral::testsupport::TempDir dir;
  const std::string host = dir / "pellora";
  std::filesystem::copy_file(UNTITLED_HOST, host);
  auto p = vendral::testsupport::LineProcess::Start({host, UNTITLED_LIBRARY}, {{"DISPLAY", ""}});
  ASSERT_TRUE(p);
  auto& h = **p;
  ASSERT_TRUE(h.WaitFor("loaded"));
  h.Send("start");
  ASSERT_TRUE(h.WaitFor("ok start 0"));
  ASSERT_TRUE(vendral::testsupport::Eventually([&] {
    auto m = LogMessages(dir.path());
    return m && !m->empty() && m->back() == "monitor_thread exit";
  }));
  for (auto cmd : {"drop", "stop", "stop"}) {
    h.Send(cmd);
    EXPECT_TRUE(h.WaitFor(std::string("ok ") + cmd + " 0"));
  }
  const auto m = *LogMessages(dir.path());
  const std::vector<std::string> want = {"listen_drag_start " + kCb, R"(monitor_thread tid=\d+)",
                                         "win_event_hook valid=false",
                                         R"(mouse_hook failed: cannot open display \(0x[0-9A-F]{8}\))",
                                         R"(keyboard_hook failed: cannot open display \(0x[0-9A-F]{8}\))",
                                         "monitor_thread exit", "listen_drag_drop " + kCb, "stop_listening",
                                         "stop_listening"};
  ASSERT_EQ(m.size(), want.size()) << ::testing::PrintToString(m);
  for (size_t i = 0; i < m.size(); ++i) EXPECT_TRUE(std::regex_match(m[i], std::regex(want[i]))) << m[i];
}

// Only the three exports are visible, with C linkage.
TEST(Exports, OnlyTheThree) {
  const std::string out = vendral::testsupport::Output({"nm", "-D", "--defined-only", UNTITLED_LIBRARY});
  std::vector<std::string> names;
  std::regex sym(R"(^[0-9a-f]+ ([A-Za-z]) (\S+)$)");
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    std::string line = out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? out.size() : nl + 1;
    std::smatch m;
    if (std::regex_match(line, m, sym)) names.push_back(m[2]);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"listen_drag_drop", "listen_drag_start", "stop_listening"})) << out;
}

}  // namespace
}  // namespace untitled::testing
