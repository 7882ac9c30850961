// The shell's windows, tray and page bridge on a private X display, in process: window
// sizes and places as the X server reports them, close hides, the bridge's calls and events
// as a page sees them, and the page as a person sees it (a screenshot).
#include "internal/app/shell/testdata/desktop.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <system_error>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "pkg/notify/testdata/tray_host.h"
#include "internal/app/shell/assets.h"
#include "internal/app/shell/bridge.h"
#include "internal/app/shell/call_workers.h"
#include "internal/app/shell/size.h"
#include "internal/app/shell/testdata/desktop.h"
#include "internal/app/shell/windows.h"
#include "tests/support/eventually.h"

namespace pellora::app {
namespace {

using testing::Desktop;
namespace ts = ::vendral::testsupport;

TEST(Size, SavedSizeIsTakenOnlyWhenLargeEnough) {
  struct Case {
    std::optional<std::string> w, h;
    int wantW, wantH;
  } cases[] = {
      {std::nullopt, std::nullopt, 1000, 700}, {"700", "650", 1000, 650}, {"abc", "599", 1000, 700},
      {"800", "600", 800, 600},                {"1200x", " 900", 1000, 700}, {"1440", "", 1440, 700},
  };
  for (const auto& c : cases)
    EXPECT_EQ(WidthAndHeight(c.w, c.h), std::pair(c.wantW, c.wantH)) << c.w.value_or("-") << " " << c.h.value_or("-");
}

TEST(Assets, HtmlIsNeverCachedOtherFilesAre) {
  for (const char* p : {"/", "/index.html", "/index.html?x=1"}) {
    auto a = FindAsset(p);
    ASSERT_TRUE(a) << p;
    EXPECT_EQ(a->contentType, "text/html; charset=utf-8");
    EXPECT_EQ(a->headers.at("Cache-Control"), "no-store, no-cache, must-revalidate, max-age=0");
    EXPECT_EQ(a->headers.at("Pragma"), "no-cache");
    EXPECT_EQ(a->headers.at("Expires"), "0");
  }
  auto icon = FindAsset("/tray.png");
  ASSERT_TRUE(icon);
  EXPECT_TRUE(icon->headers.empty());
  EXPECT_EQ(icon->body.substr(1, 3), "PNG");
  EXPECT_FALSE(FindAsset("/../etc/passwd"));
}

// Runs `fn` on a thread with a stack of `bytes`, as small as a worker's may be.
void OnSmallStack(size_t bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t t;
  auto run = [](void* f) -> void* {
    (*static_cast<const std::function<void()>*>(f))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, run, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

std::string Nested(size_t depth) {
  return R"({"method":"GetVersion","args":[)" + std::string(depth, '[') + std::string(depth, ']') + "]}";
}

// Checked on a small stack: a deep call (well under the size cap) is refused as malformed
// before anything recurses over it.
TEST(Bridge, CallsAreCheckedBeforeAnythingRuns) {
  struct Case {
    std::string text;
    std::string err;  // "" when the call is taken
  } cases[] = {
      {R"({"method":"GetVersion","args":[]})", ""},
      {R"({"method":"GetVersion"})", ""},
      {R"({"method":"Login","args":"x"})", "Login: arguments must be a list"},
      {R"({"args":[]})", "malformed call"},
      {"not json", "malformed call"},
      {R"({"method":"X","args":[")" + std::string(kMaxCallBytes, 'a') + R"("]})", "call too large"},
      {Nested(kMaxCallNesting - 2), ""},
      {Nested(kMaxCallNesting - 1), "malformed call"},
      {Nested(5'000), "malformed call"},
      {Nested(200'000), "malformed call"},
      {R"({"method":"X","args":[")" + std::string(200'000, '[') + R"("]})", ""},  // brackets in a string
  };
  OnSmallStack(256 << 10, [&] {
    for (const auto& c : cases) {
      auto got = Bridge::ParseCall(c.text);
      EXPECT_EQ(got ? "" : got.error().Message(), c.err) << c.text.substr(0, 60);
    }
  });
  auto deepest = Bridge::ParseCall(Nested(kMaxCallNesting - 2));
  ASSERT_TRUE(deepest);
  EXPECT_EQ(deepest->first, "GetVersion");
  EXPECT_EQ(deepest->second.dump(), std::string(kMaxCallNesting - 1, '[') + std::string(kMaxCallNesting - 1, ']'));
}

// Calls that block run side by side; the extra idle threads they leave end, and Stop runs
// whatever was handed over before it joins.
TEST(CallWorkers, CallsRunSideBySideAndThreadsAreKeptFew) {
  CallWorkersOptions o;
  o.keepIdle = 1;
  o.linger = std::chrono::milliseconds(50);
  CallWorkers w(o);
  base::Mutex mu;
  base::CondVar cv;
  bool release = false;
  std::atomic<int> started{0}, ran{0};
  for (int i = 0; i < 4; ++i)
    EXPECT_TRUE(w.Go("m", [&] {
      ++started;
      base::MutexLock lk(mu);
      cv.Wait(mu, [&] { return release; });
    }));
  ASSERT_TRUE(ts::Eventually([&] { return started.load() == 4; }));
  EXPECT_EQ(w.Threads(), 4u);
  {
    base::MutexLock lk(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(ts::Eventually([&] { return w.Threads() == 1; }));
  for (int i = 0; i < 20; ++i) {
    std::atomic<bool> done{false};
    EXPECT_TRUE(w.Go("m", [&] { done = true; }));
    ASSERT_TRUE(ts::Eventually([&] { return done.load(); }));
  }
  EXPECT_TRUE(ts::Eventually([&] { return w.Threads() == 1; }));

  for (int i = 0; i < 200; ++i) EXPECT_TRUE(w.Go("m", [&] { ++ran; }));
  w.Stop();
  EXPECT_EQ(ran.load(), 200);
  EXPECT_EQ(w.Threads(), 0u);
  EXPECT_TRUE(w.Go("m", [&] { ++ran; }));
  w.Stop();
  EXPECT_EQ(ran.load(), 201);
}

// A gate that blocked calls wait at, and the order they came to it.
struct Gate {
  base::Mutex mu;
  base::CondVar cv;
  bool open = false;
  std::vector<int> arrived;

  std::function<void()> Call(int i) {
    return [this, i] {
      base::MutexLock lk(mu);
      arrived.push_back(i);
      cv.notify_all();
      cv.Wait(mu, [&] { return open; });
    };
  }
  bool WaitArrived(size_t n) {
    base::MutexLock lk(mu);
    return cv.WaitFor(mu, std::chrono::seconds(30), [&] { return arrived.size() >= n; });
  }
  std::vector<int> Arrived() {
    base::MutexLock lk(mu);
    return arrived;
  }
  void Open() {
    base::MutexLock lk(mu);
    open = true;
    cv.notify_all();
  }
};

// 300 calls that block: threads stop at the cap, the rest wait and run in the order given.
// One method holds only its share, so a quick one of another method runs meanwhile.
TEST(CallWorkers, ThreadsAreCappedAndTheRestWaitInOrder) {
  CallWorkers w;
  Gate gate;
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(w.Go("m" + std::to_string(i), gate.Call(i)));
  ASSERT_TRUE(gate.WaitArrived(64));
  EXPECT_EQ(w.Threads(), 64u);
  auto first = gate.Arrived();
  EXPECT_EQ(first.size(), 64u);
  std::sort(first.begin(), first.end());
  for (int i = 0; i < static_cast<int>(first.size()); ++i) EXPECT_EQ(first[static_cast<size_t>(i)], i);
  gate.Open();
  w.Stop();
  EXPECT_EQ(gate.Arrived().size(), 300u);

  // One slow method floods: it holds its share of the threads, its further calls wait behind
  // its own, and a quick call of another method runs at once.
  Gate slow;
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(w.Go("Block", slow.Call(i)));
  ASSERT_TRUE(slow.WaitArrived(16));
  std::atomic<bool> quick{false};
  ASSERT_TRUE(w.Go("GetVersion", [&] { quick = true; }));
  EXPECT_TRUE(ts::Eventually([&] { return quick.load(); }));
  EXPECT_EQ(slow.Arrived().size(), 16u);
  EXPECT_LE(w.Threads(), 17u);
  slow.Open();
  w.Stop();
  EXPECT_EQ(slow.Arrived().size(), 300u);

  // With a share of one, calls of one method run one after the other in the order given.
  CallWorkersOptions o;
  o.perKey = 1;
  CallWorkers one(o);
  std::vector<int> order;
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(one.Go("m", [&order, i] { order.push_back(i); }));
  one.Stop();
  std::vector<int> want(50);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(order, want);
}

// A thread that cannot start never throws out of Go: with a thread running the call waits for
// it, with none the call is refused.
TEST(CallWorkers, AThreadThatCannotStartRefusesOrWaits) {
  std::atomic<int> starts{0};
  CallWorkersOptions o;
  o.start = [&](std::function<void()> fn) -> std::thread {
    if (++starts > 1) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(fn));
  };
  CallWorkers w(o);
  Gate gate;
  ASSERT_TRUE(w.Go("a", gate.Call(0)));
  ASSERT_TRUE(gate.WaitArrived(1));
  ASSERT_TRUE(w.Go("b", gate.Call(1)));  // no second thread: waits for the first
  EXPECT_EQ(w.Threads(), 1u);
  gate.Open();
  ASSERT_TRUE(gate.WaitArrived(2));
  w.Stop();

  std::atomic<bool> ran{false};
  auto st = w.Go("c", [&] { ran = true; });
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("no worker for the call"), std::string::npos) << st.error().Message();
  w.Stop();
  EXPECT_FALSE(ran.load());
}

// A dispatcher that answers GetVersion, and Block, which waits until the test lets it go.
struct Api {
  base::Mutex mu;
  base::CondVar cv;
  bool release = false;
  std::atomic<int> blocked{0};
  std::atomic<bool> onMainThread{false};
  GThread* main = g_thread_self();

  Dispatcher Fn() {
    return [this](const std::string& m, const nlohmann::json& args) -> base::Result<std::string> {
      if (g_thread_self() == main) onMainThread = true;
      if (m == "GetVersion" && args.empty()) return std::string(R"({"Code":1,"Msg":"获取成功","Date":"20261023"})");
      if (m == "Block") {
        ++blocked;
        base::MutexLock lk(mu);
        cv.Wait(mu, [&] { return release; });
        return std::string(R"({"Code":1,"Msg":"获取成功","Date":null})");
      }
      if (m == "NetdiskPort") return std::string("18090");
      return std::unexpected(base::Error("unknown method: " + m));
    };
  }
  void Release() {
    base::MutexLock lk(mu);
    release = true;
    cv.notify_all();
  }
};

class Windows : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(desk_.Start(&why)) << why;
  }
  std::unique_ptr<Shell> Make(ShellOptions o = {}) {
    auto s = std::make_unique<Shell>(o, api_.Fn());
    s->Build();
    return s;
  }
  Desktop desk_;
  Api api_;
};

TEST_F(Windows, SizesPlacesAndCloseHides) {
  int saved[2] = {0, 0}, saves = 0;
  ShellOptions o;
  o.width = 1010;
  o.height = 710;
  o.saveSize = [&](int w, int h) { saved[0] = w, saved[1] = h, ++saves; };
  o.pageWait = std::chrono::minutes(2);  // a loaded test machine starts a web process slowly
  auto shell = Make(o);
  ASSERT_TRUE(Desktop::PageReady(shell->MainView()));
  auto mainG = desk_.Info(shell->MainWindow());
  EXPECT_EQ(mainG.width, 1010);
  EXPECT_EQ(mainG.height, 710);
  EXPECT_TRUE(mainG.viewable);
  EXPECT_STREQ(gtk_window_get_title(shell->MainWindow()), "Pellora");

  // The upload window exists hidden, then shows at the screen's bottom-right corner.
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(shell->UploadWindow())));
  shell->ShowUploadWindow();
  ASSERT_TRUE(Desktop::Pump([&] { return desk_.Info(shell->UploadWindow()).viewable; }));
  ASSERT_TRUE(Desktop::Pump([&] { return desk_.Info(shell->UploadWindow()).x == 1024 - 400; }));
  auto up = desk_.Info(shell->UploadWindow());
  EXPECT_EQ(up.width, 400);
  EXPECT_EQ(up.height, 300);
  EXPECT_EQ(up.y, 768 - 300);
  EXPECT_FALSE(gtk_window_get_decorated(shell->UploadWindow()));
  EXPECT_FALSE(gtk_window_get_resizable(shell->UploadWindow()));
  EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(shell->UploadWindow()));

  // The settings window only on first use.
  EXPECT_EQ(shell->SettingsWindow(), nullptr);
  shell->ShowSettingsWindow();
  // It shows at once, never blank: a note over the page until the page has text.
  auto noteShown = [&] {
    GList* kids = gtk_container_get_children(GTK_CONTAINER(gtk_bin_get_child(GTK_BIN(shell->SettingsWindow()))));
    const bool shown = g_list_length(kids) > 1;
    g_list_free(kids);
    return shown;
  };
  auto pageHasText = [&] {
    return Desktop::Js(shell->SettingsView(), "return String(document.body.innerText.trim().length > 0)") == "true";
  };
  ASSERT_TRUE(Desktop::Pump([&] { return shell->SettingsWindow() && desk_.Info(shell->SettingsWindow()).viewable; }));
  EXPECT_TRUE(noteShown() || pageHasText()) << "a blank window";
  ASSERT_TRUE(Desktop::Pump([&] { return !noteShown(); }, std::chrono::minutes(2)));
  EXPECT_TRUE(pageHasText());
  auto set = desk_.Info(shell->SettingsWindow());
  EXPECT_EQ(set.width, 460);
  EXPECT_EQ(set.height, 400);
  EXPECT_STREQ(gtk_window_get_title(shell->SettingsWindow()), "基础设置");

  // A close request hides every window; none is destroyed, and each comes back.
  for (GtkWindow* w : {shell->MainWindow(), shell->UploadWindow(), shell->SettingsWindow()}) {
    gtk_window_close(w);
    ASSERT_TRUE(Desktop::Pump([&] { return !desk_.Info(w).viewable; })) << gtk_window_get_title(w);
    EXPECT_NE(gtk_widget_get_window(GTK_WIDGET(w)), nullptr);
  }
  EXPECT_TRUE(shell->MainWindowHidden());
  shell->ShowMainWindow();
  ASSERT_TRUE(Desktop::Pump([&] { return desk_.Info(shell->MainWindow()).viewable; }));
  EXPECT_FALSE(shell->MainWindowHidden());
  // The page survived the hide.
  EXPECT_EQ(Desktop::Js(shell->MainView(), "return typeof window.pellora"), "object");

  // A burst of resizes is saved once, with the last size, 200 ms after it.
  for (int w : {850, 900, 950}) gtk_window_resize(shell->MainWindow(), w, 650);
  ASSERT_TRUE(Desktop::Pump([&] { return saved[0] == 950; }));
  EXPECT_EQ(saved[1], 650);
  EXPECT_EQ(saves, 1);
}

// A panel that refuses the first registration (busy at log-in, say) still gets the icon: the
// shell registers it again, and the icon's menu works.
// Also when the refused indicator is still held elsewhere (libayatana-appindicator keeps one
// whose bus answer never came): its object must not keep the new one off the bus.
TEST_F(Windows, TrayRegistersAgainAfterARefusal) {
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "the refused indicator still held" : "the refused indicator let go");
    cmd::testing::TrayHost tray(std::getenv("DBUS_SESSION_BUS_ADDRESS"));
    ASSERT_TRUE(tray.ok());
    tray.RefuseNext(1);
    auto shell = Make();
    ASSERT_TRUE(Desktop::Pump([&] { return tray.Refused() == 1; })) << "the shell never asked the panel";
    GObject* refused = held ? G_OBJECT(g_object_ref(shell->TrayIndicator())) : nullptr;
    ASSERT_TRUE(Desktop::Pump([&] { return !tray.Items().empty(); })) << "the icon was not registered again";
    ASSERT_TRUE(Desktop::PageReady(shell->MainView()));
    // The click waits for the shell's menu to answer, which needs this thread's main loop.
    std::atomic<int> clicked{-1};
    std::thread t([&] { clicked = tray.Click(tray.Items().back(), "隐藏") ? 1 : 0; });
    const bool answered = Desktop::Pump([&] { return clicked >= 0; });
    t.join();
    EXPECT_TRUE(answered && clicked == 1) << "no \"隐藏\" in the icon's menu";
    EXPECT_TRUE(Desktop::Pump([&] { return shell->MainWindowHidden(); }));
    shell.reset();
    if (refused) g_object_unref(refused);
  }
}

TEST_F(Windows, AutostartHidesTheMainWindowOnceLoadedUntilItIsShown) {
  ShellOptions o;
  o.autostart = true;
  auto shell = Make(o);
  ASSERT_TRUE(Desktop::Pump([&] { return shell->MainWindowHidden(); }));
  EXPECT_FALSE(desk_.Info(shell->MainWindow()).viewable);
  // Brought forward, it stays when the page loads again (the page's own reload after the start
  // can end this late: a hidden page's scripts wait until a window shows).
  shell->ShowMainWindow();
  ASSERT_TRUE(Desktop::Pump([&] { return desk_.Info(shell->MainWindow()).viewable; }));
  bool loaded = false;
  auto id = g_signal_connect(shell->MainView(), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer done) {
    if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(done) = true;
  }), &loaded);
  webkit_web_view_reload(shell->MainView());
  ASSERT_TRUE(Desktop::Pump([&] { return loaded; }));
  g_signal_handler_disconnect(shell->MainView(), id);
  EXPECT_FALSE(shell->MainWindowHidden());
  EXPECT_TRUE(desk_.Info(shell->MainWindow()).viewable);
}

TEST_F(Windows, BridgeCallsAndEvents) {
  auto shell = Make();
  WebKitWebView* v = shell->MainView();
  ASSERT_TRUE(Desktop::PageReady(v));
  EXPECT_EQ(Desktop::Js(v, "return JSON.stringify(await pellora.call('GetVersion', []))"),
            R"({"Code":1,"Msg":"获取成功","Date":"20261023"})");
  EXPECT_EQ(Desktop::Js(v, "return JSON.stringify(await pellora.call('NetdiskPort', []))"), "18090");
  auto bad = Desktop::Js(v, "try { await pellora.call('NoSuch', [1]); return 'resolved' } catch (e) { return String(e.message || e) }");
  ASSERT_TRUE(bad);
  EXPECT_NE(bad->find("NoSuch"), std::string::npos) << *bad;
  auto badArgs = Desktop::Js(v, "try { await pellora.call('GetVersion', 'x'); return 'resolved' } catch (e) { return String(e.message || e) }");
  EXPECT_NE(badArgs->find("GetVersion"), std::string::npos) << *badArgs;

  // A method that blocks never stalls the main thread: the page keeps answering meanwhile.
  Desktop::Js(v, "window.__blocked = pellora.call('Block', []).then(r => window.__done = JSON.stringify(r)); return 1");
  ASSERT_TRUE(Desktop::Pump([&] { return api_.blocked.load() == 1; }));
  EXPECT_EQ(Desktop::Js(v, "return JSON.stringify(await pellora.call('GetVersion', []))"),
            R"({"Code":1,"Msg":"获取成功","Date":"20261023"})");
  api_.Release();
  ASSERT_TRUE(Desktop::Pump([&] { return Desktop::Js(v, "return String(window.__done)") == R"({"Code":1,"Msg":"获取成功","Date":null})"; }));
  EXPECT_FALSE(api_.onMainThread.load());

  // Events from any thread reach the page in the order sent, payloads intact.
  Desktop::Js(v, R"(window.__got = [];
    for (const ev of ['change', 'drop', 'deviceNetWorkInfo', 'downLoad']) pellora.on(ev, p => window.__got.push([ev, p]));
    return 1)");
  std::thread sender([&] {
    for (int i = 0; i < 200; ++i) shell->SendMsg("change", std::to_string(i % 5));
    shell->SendMsg("deviceNetWorkInfo", {{"count", "1"}, {"sum", "2"}, {"ip", "10.1.2.3"}, {"networkName", "研发</script>"}});
    shell->SendMsg("downLoad", 42.5);
    shell->SendMsg("drop", std::vector<std::string>{"/tmp/a b", "/tmp/\xE6\x96\x87"});
  });
  sender.join();
  ASSERT_TRUE(Desktop::Pump([&] { return Desktop::Js(v, "return String(window.__got.length)") == "203"; }));
  std::string want = "[";
  for (int i = 0; i < 200; ++i) want += R"(["change",")" + std::to_string(i % 5) + R"("],)";
  want += R"(["deviceNetWorkInfo",{"count":"1","ip":"10.1.2.3","networkName":"研发</script>","sum":"2"}],)";
  want += R"(["downLoad",42.5],["drop",["/tmp/a b","/tmp/文"]]])";
  EXPECT_EQ(Desktop::Js(v, "return JSON.stringify(window.__got)"), want);
}

// The threads of this process, from /proc/self/status.
int ProcessThreads() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return -1;
}

// 300 slow calls from the page take a bounded number of threads and wait their turn; a quick
// call answers meanwhile, and every slow one answers once let go.
TEST_F(Windows, ManySlowCallsWaitAndAQuickOneAnswers) {
  auto shell = Make();
  WebKitWebView* v = shell->MainView();
  ASSERT_TRUE(Desktop::PageReady(v));
  const int before = ProcessThreads();
  Desktop::Js(v, R"(window.__slow = 0;
    for (let i = 0; i < 300; i++) pellora.call('Block', []).then(() => window.__slow++);
    return 1)");
  ASSERT_TRUE(Desktop::Pump([&] { return api_.blocked.load() >= 16; }));
  EXPECT_EQ(Desktop::Js(v, "return JSON.stringify(await pellora.call('GetVersion', []))"),
            R"({"Code":1,"Msg":"获取成功","Date":"20261023"})");
  EXPECT_EQ(api_.blocked.load(), 16);
  EXPECT_LE(ProcessThreads(), before + 64) << "before " << before;
  api_.Release();
  ASSERT_TRUE(Desktop::Pump([&] { return Desktop::Js(v, "return String(window.__slow)") == "300"; }));
  EXPECT_EQ(api_.blocked.load(), 300);
}

TEST_F(Windows, DropShowsMainHidesUploadAndReachesThePage) {
  auto shell = Make();
  WebKitWebView* v = shell->MainView();
  ASSERT_TRUE(Desktop::PageReady(v));
  Desktop::Js(v, "window.__drops = []; pellora.on('drop', p => window.__drops.push(p)); return 1");
  shell->HideMainWindow();
  shell->ShowUploadWindow();
  ASSERT_TRUE(Desktop::Pump([&] { return desk_.Info(shell->UploadWindow()).viewable; }));
  shell->SendDrop({"/etc/hostname"});
  ASSERT_TRUE(Desktop::Pump([&] { return Desktop::Js(v, "return JSON.stringify(window.__drops)") == R"([["/etc/hostname"]])"; }));
  EXPECT_TRUE(desk_.Info(shell->MainWindow()).viewable);
  EXPECT_FALSE(desk_.Info(shell->UploadWindow()).viewable);
}

// Whether the page's text holds `text`.
bool Shows(WebKitWebView* v, const std::string& text) {
  return Desktop::Js(v, "return String(document.body.innerText.includes(" + nlohmann::json(text).dump() + "))") == "true";
}

// Takes a screenshot of the display into <dir>/<name>.png once the main window's area is not
// blank (the page's header, cards and text make the picture vary); copied to $SH_KEEP_<NAME>
// when that is set, for a person to look at.
bool Screenshot(Desktop& desk, const std::string& name) {
  std::string png = desk.Dir() + "/" + name + ".png";
  bool ok = Desktop::Pump([&] {
    // Let the page paint what it holds before the X server is read.
    Desktop::Pump([] { return false; }, std::chrono::milliseconds(200));
    if (ts::Run({"import", "-display", desk.Display(), "-window", "root", png}) != 0) return false;
    std::string sd = ts::Output({"convert", png, "-crop", "1000x700+12+34", "-format", "%[fx:standard_deviation]", "info:"});
    return std::atof(sd.c_str()) > 0.05;
  });
  std::string env = "SH_KEEP_" + name;
  std::transform(env.begin(), env.end(), env.begin(), [](unsigned char c) { return std::toupper(c); });
  if (const char* keep = std::getenv(env.c_str()); keep && ok)
    std::filesystem::copy_file(png, keep, std::filesystem::copy_options::overwrite_existing);
  return ok;
}

// "Saved" is said only once the file at its place is whole: a file still being written when the
// web view reports its download finished is waited for; one that stops short is a failure.
TEST(Bridge, SavedIsSaidOnlyOnceTheFileIsWhole) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("pellora-whole-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct Case {
    const char* what;
    std::string first, rest;  // written at once, and later (empty: never)
    bool whole;
  } cases[] = {
      {"whole at once", "0123456789", "", true},
      {"written on", "01234", "56789", true},
      {"stops short", "01234", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir / "f.bin";
    { std::ofstream(path, std::ios::binary) << c.first; }
    std::optional<bool> said;
    std::optional<uintmax_t> size_then;
    Bridge::WhenWhole(path, 10, std::chrono::milliseconds(300), [&](bool whole) {
      said = whole;
      size_then = fs::file_size(path);
    });
    if (!c.rest.empty()) {
      Desktop::Pump([] { return false; }, std::chrono::milliseconds(100));
      EXPECT_FALSE(said.has_value()) << "said before the file was whole";
      std::ofstream(path, std::ios::binary | std::ios::app) << c.rest;
    }
    ASSERT_TRUE(Desktop::Pump([&] { return said.has_value(); }));
    EXPECT_EQ(*said, c.whole);
    if (c.whole) EXPECT_EQ(*size_then, 10u);
  }
  fs::remove_all(dir);
}

// A file the page assembles and hands to the web view is saved, and the page hears where only
// once the file is whole there: checked at the moment it hears, for a small file and for one
// large enough that the web view is still writing it when its download reports finished.
TEST_F(Windows, APageDownloadIsSavedAndThePageHearsWhereOnceWhole) {
  auto shell = Make();
  WebKitWebView* v = shell->MainView();
  ASSERT_TRUE(Desktop::PageReady(v));
  Desktop::Js(v, R"(window.__saved = []; pellora.on('downloadSaved', p => window.__saved.push(p)); return 1)");
  struct Case {
    const char* what;
    std::string make;  // a script expression of the Blob's parts
    size_t size;
  } cases[] = {
      {"small", R"(['网盘里的字节'])", std::string("网盘里的字节").size()},
      {"64 MiB", R"(Array.from({length: 64}, (_, i) => new Uint8Array(1 << 20).fill(i)))", size_t{64} << 20},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string name = "pellora-test-" + std::to_string(::getpid()) + "-" + std::to_string(i) + ".bin";
    Desktop::Js(v, R"(const a = document.createElement('a');
      a.href = URL.createObjectURL(new Blob()" + c.make + R"());
      a.download = )" + nlohmann::json(name).dump() + R"(;
      document.body.appendChild(a); a.click(); a.remove(); return 1)");
    // The size when the page has heard.
    ASSERT_TRUE(Desktop::Pump([&] { return Desktop::Js(v, "return String(window.__saved.length)") == std::to_string(i + 1); }));
    auto saved = nlohmann::json::parse(Desktop::Js(v, "return JSON.stringify(window.__saved[" + std::to_string(i) + "])").value_or("{}"));
    ASSERT_TRUE(saved.contains("path")) << saved.dump();
    const std::string path = saved["path"];
    std::error_code ec;
    EXPECT_EQ(std::filesystem::file_size(path, ec), c.size) << path;
    EXPECT_EQ(std::filesystem::path(path).filename().string(), name);
    EXPECT_EQ(saved["name"], name);
    if (i == 0) {
      std::ifstream in(path);
      std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(body, "网盘里的字节");
    }
    std::filesystem::remove(path);
  }
}

TEST_F(Windows, ScreenshotOfTheMainWindowShowsThePage) {
  auto shell = Make();
  WebKitWebView* v = shell->MainView();
  ASSERT_TRUE(Desktop::PageReady(v));
  // The page (the web UI, or the stand-in without it) shows the version it read and the state
  // the event announced.
  ASSERT_TRUE(Desktop::Pump([&] { return Shows(v, "20261023"); }));
  shell->SendMsg("change", "2");
  ASSERT_TRUE(Desktop::Pump([&] { return Shows(v, "已连接"); }));
  EXPECT_TRUE(Screenshot(desk_, "screenshot"));
}

// Calls nested deeper than any page's, posted as raw text past window.pellora, are refused as
// malformed on the main thread; the program, its page and its next calls go on.
TEST_F(Windows, HostileCallsLeaveThePageIntact) {
  auto shell = Make();
  WebKitWebView* v = shell->MainView();
  ASSERT_TRUE(Desktop::PageReady(v));
  ASSERT_TRUE(Desktop::Pump([&] { return Shows(v, "20261023"); }));
  for (int depth : {5'000, 200'000}) {
    auto got = Desktop::Js(v, "const d = " + std::to_string(depth) + R"(;
      const text = '{"method":"GetVersion","args":[' + '['.repeat(d) + ']'.repeat(d) + ']}';
      try { await window.webkit.messageHandlers.pellora.postMessage(text); return 'resolved' }
      catch (e) { return String(e.message || e) })");
    EXPECT_EQ(got, "malformed call") << depth;
  }
  EXPECT_EQ(Desktop::Js(v, "return JSON.stringify(await pellora.call('GetVersion', []))"),
            R"({"Code":1,"Msg":"获取成功","Date":"20261023"})");
  shell->SendMsg("change", "2");
  ASSERT_TRUE(Desktop::Pump([&] { return Shows(v, "已连接"); }));
  EXPECT_TRUE(Screenshot(desk_, "hostile"));
}

}  // namespace
}  // namespace pellora::app
