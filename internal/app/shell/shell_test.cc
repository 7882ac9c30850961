// The shell's windows, tray and page bridge on a private X display, in process: window
// sizes and places as the X server reports them, close hides, the bridge's calls and events
// as a page sees them, and the page as a person sees it (a screenshot).
#include "internal/app/shell/testdata/desktop.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/testdata/tray_host.h"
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
namespace ts = vendral::testsupport;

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

TEST(Bridge, CallsAreCheckedBeforeAnythingRuns) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"method":"GetVersion","args":[]})", true},
      {R"({"method":"GetVersion"})", true},
      {R"({"method":"Login","args":"x"})", false},
      {R"({"args":[]})", false},
      {"not json", false},
      {R"({"method":"X","args":[")" + std::string(kMaxCallBytes, 'a') + R"("]})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Bridge::ParseCall(c.text).has_value(), c.ok) << c.text.substr(0, 60);
}

// Calls that block all run at once; the extra idle threads they leave end, and Stop runs
// whatever was handed over before it joins.
TEST(CallWorkers, NoCallWaitsForAnotherAndThreadsAreKeptFew) {
  CallWorkers w(1, std::chrono::milliseconds(50));
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> started{0}, ran{0};
  for (int i = 0; i < 4; ++i)
    w.Go([&] {
      ++started;
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return release; });
    });
  ASSERT_TRUE(ts::Eventually([&] { return started.load() == 4; }));
  EXPECT_EQ(w.Threads(), 4u);
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(ts::Eventually([&] { return w.Threads() == 1; }));
  for (int i = 0; i < 20; ++i) {
    std::atomic<bool> done{false};
    w.Go([&] { done = true; });
    ASSERT_TRUE(ts::Eventually([&] { return done.load(); }));
  }
  EXPECT_TRUE(ts::Eventually([&] { return w.Threads() == 1; }));

  for (int i = 0; i < 200; ++i) w.Go([&] { ++ran; });
  w.Stop();
  EXPECT_EQ(ran.load(), 200);
  EXPECT_EQ(w.Threads(), 0u);
  w.Go([&] { ++ran; });
  w.Stop();
  EXPECT_EQ(ran.load(), 201);
}

// A dispatcher that answers GetVersion, and Block, which waits until the test lets it go.
struct Api {
  std::mutex mu;
  std::condition_variable cv;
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
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return release; });
        return std::string(R"({"Code":1,"Msg":"获取成功","Date":null})");
      }
      if (m == "NetdiskPort") return std::string("18090");
      return std::unexpected(base::Error("unknown method: " + m));
    };
  }
  void Release() {
    std::lock_guard lk(mu);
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
  ASSERT_TRUE(Desktop::Pump([&] { return shell->SettingsWindow() && desk_.Info(shell->SettingsWindow()).viewable; },
                           std::chrono::minutes(2)));
  // It appears with its page, never blank: the page has text the moment the window is mapped.
  EXPECT_EQ(Desktop::Js(shell->SettingsView(), "return String(document.body.innerText.trim().length > 0)"), "true");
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
TEST_F(Windows, TrayRegistersAgainAfterARefusal) {
  cmd::testing::TrayHost tray(std::getenv("DBUS_SESSION_BUS_ADDRESS"));
  ASSERT_TRUE(tray.ok());
  tray.RefuseNext(1);
  auto shell = Make();
  ASSERT_TRUE(Desktop::Pump([&] { return tray.Refused() == 1; })) << "the shell never asked the panel";
  ASSERT_TRUE(Desktop::Pump([&] { return !tray.Items().empty(); })) << "the icon was not registered again";
  ASSERT_TRUE(Desktop::PageReady(shell->MainView()));
  // The click waits for the shell's menu to answer, which needs this thread's main loop.
  std::atomic<int> clicked{-1};
  std::thread t([&] { clicked = tray.Click(tray.Items().back(), "隐藏") ? 1 : 0; });
  const bool answered = Desktop::Pump([&] { return clicked >= 0; });
  t.join();
  ASSERT_TRUE(answered && clicked == 1) << "no \"隐藏\" in the icon's menu";
  EXPECT_TRUE(Desktop::Pump([&] { return shell->MainWindowHidden(); }));
}

TEST_F(Windows, AutostartHidesTheMainWindowOnceLoaded) {
  ShellOptions o;
  o.autostart = true;
  auto shell = Make(o);
  ASSERT_TRUE(Desktop::Pump([&] { return shell->MainWindowHidden(); }));
  EXPECT_FALSE(desk_.Info(shell->MainWindow()).viewable);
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

// A file the page assembles and hands to the web view is saved, and the page hears where.
TEST_F(Windows, APageDownloadIsSavedAndThePageHearsWhere) {
  auto shell = Make();
  WebKitWebView* v = shell->MainView();
  ASSERT_TRUE(Desktop::PageReady(v));
  const std::string name = "pellora-test-" + std::to_string(::getpid()) + ".txt";
  Desktop::Js(v, R"(window.__saved = []; pellora.on('downloadSaved', p => window.__saved.push(p));
    const a = document.createElement('a');
    a.href = URL.createObjectURL(new Blob(['网盘里的字节']));
    a.download = )" + nlohmann::json(name).dump() + R"(;
    document.body.appendChild(a); a.click(); a.remove(); return 1)");
  ASSERT_TRUE(Desktop::Pump([&] { return Desktop::Js(v, "return String(window.__saved.length)") == "1"; }));
  auto saved = nlohmann::json::parse(Desktop::Js(v, "return JSON.stringify(window.__saved[0])").value_or("{}"));
  ASSERT_TRUE(saved.contains("path")) << saved.dump();
  const std::string path = saved["path"];
  EXPECT_EQ(std::filesystem::path(path).filename().string(), name);
  EXPECT_EQ(saved["name"], name);
  std::ifstream in(path);
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(body, "网盘里的字节");
  std::filesystem::remove(path);
}

TEST_F(Windows, ScreenshotOfTheMainWindowShowsThePage) {
  auto shell = Make();
  WebKitWebView* v = shell->MainView();
  ASSERT_TRUE(Desktop::PageReady(v));
  // The page (the web UI, or the stand-in without it) shows the version it read and the state
  // the event announced.
  auto shows = [&](const std::string& text) {
    return Desktop::Js(v, "return String(document.body.innerText.includes(" + nlohmann::json(text).dump() + "))") == "true";
  };
  ASSERT_TRUE(Desktop::Pump([&] { return shows("20261023"); }));
  shell->SendMsg("change", "2");
  ASSERT_TRUE(Desktop::Pump([&] { return shows("已连接"); }));
  // Let the page paint what it holds before the X server is read.
  std::string png = desk_.Dir() + "/main.png";
  ASSERT_TRUE(Desktop::Pump([&] {
    Desktop::Pump([] { return false; }, std::chrono::milliseconds(200));
    if (ts::Run({"import", "-display", desk_.Display(), "-window", "root", png}) != 0) return false;
    // Not blank: the page's header, cards and text make the picture vary.
    std::string sd = ts::Output({"convert", png, "-crop", "1000x700+12+34", "-format", "%[fx:standard_deviation]", "info:"});
    return std::atof(sd.c_str()) > 0.05;
  }));
  if (const char* keep = std::getenv("SH_KEEP_SCREENSHOT")) std::filesystem::copy_file(png, keep, std::filesystem::copy_options::overwrite_existing);
}

}  // namespace
}  // namespace pellora::app
