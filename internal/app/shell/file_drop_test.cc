// The upload window's own file drop, in process on a private display: files dragged from a
// real GTK drag source (xdotool through XTEST) onto the upload window reach the page as "drop"
// with their local paths, the main window comes forward and the upload window hides.
#include <gtest/gtest.h>

#include "internal/app/shell/testdata/bare_shell.h"
#include "internal/app/shell/testdata/desktop.h"
#include "internal/app/shell/windows.h"

namespace pellora::app {
namespace {

using testing::Desktop;
namespace ts = ::vendral::testsupport;

TEST(FileDrop, FilesDroppedOnTheUploadWindowReachThePage) {
  Desktop desk;
  std::string why;
  ASSERT_TRUE(desk.Start(&why)) << why;
  auto owned = testing::BareShell();
  Shell& shell = *owned;
  WebKitWebView* v = shell.MainView();
  ASSERT_TRUE(Desktop::PageReady(v));
  ASSERT_TRUE(Desktop::PageReady(shell.UploadView()));
  Desktop::Js(v, "window.__drops = []; pellora.on('drop', p => window.__drops.push(p)); return 1");
  shell.HideMainWindow();
  shell.ShowUploadWindow();
  ASSERT_TRUE(Desktop::Pump([&] { return desk.Info(shell.UploadWindow()).viewable; }));

  // Two files, one with a space and a CJK name: the URIs' escapes must not reach the page.
  const std::string a = desk.Dir() + "/报告 1.txt", b = desk.Dir() + "/b.bin";
  ts::WriteAll(a, "a");
  ts::WriteAll(b, "b");
  auto src = ts::LineProcess::Start({DRAG_TOOL, "source", "40", "40", a, b},
                                    {{"ASAN_OPTIONS", "detect_leaks=0"}, {"NO_AT_BRIDGE", "1"}});
  ASSERT_TRUE(src) << src.error().Message();
  // The tool's lines come while this thread runs the main loop the upload window needs.
  auto line = [&](const std::string& want) {
    return Desktop::Pump([&] { return (*src)->WaitFor(want, std::chrono::milliseconds(1)).has_value(); },
                         std::chrono::seconds(60));
  };
  ASSERT_TRUE(Desktop::Pump([&] {
    return (*src)->WaitFor([](const std::string& l) { return l.rfind("ready ", 0) == 0; }, std::chrono::milliseconds(1))
        .has_value();
  }, std::chrono::seconds(60)));
  auto xdo = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    return ts::Exec(args).has_value();
  };
  ASSERT_TRUE(xdo({"mousemove", "140", "115"}));
  ASSERT_TRUE(xdo({"mousedown", "1"}));
  for (int d : {10, 20, 40, 60}) ASSERT_TRUE(xdo({"mousemove", std::to_string(140 + d), std::to_string(115 + d / 2)}));
  ASSERT_TRUE(line("drag-begin"));
  ASSERT_TRUE(xdo({"mousemove", "700", "500"}));
  ASSERT_TRUE(xdo({"mousemove", "824", "618"}));
  ASSERT_TRUE(line("accepted"));
  ASSERT_TRUE(xdo({"mouseup", "1"}));
  ASSERT_TRUE(line("drag-end"));

  // The main window comes forward first, then the page hears of the files: each wait says
  // which step did not come. A loaded machine slows the web processes most, hence the bounds.
  constexpr auto kBound = std::chrono::seconds(90);
  ASSERT_TRUE(Desktop::Pump([&] { return desk.Info(shell.MainWindow()).viewable; }, kBound));
  EXPECT_TRUE(Desktop::Pump([&] { return !desk.Info(shell.UploadWindow()).viewable; }, kBound));
  ASSERT_TRUE(Desktop::Pump([&] { return Desktop::Js(v, "return String(window.__drops.length)") == "1"; }, kBound));
  EXPECT_EQ(Desktop::Js(v, "return JSON.stringify(window.__drops)"), nlohmann::json::array({nlohmann::json::array({a, b})}).dump());
}

}  // namespace
}  // namespace pellora::app
