// The drag pop-up in the real program: Pellora and libuntitled.so side by side in a folder of
// their own (the install layout), a GTK drag source running as `thunar` on a private display,
// the pointer driven through XTEST by xdotool. Every step waits for the line or the window
// state it causes.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/app/shell/testdata/desktop.h"
#include "internal/models/records.h"
#include "tests/support/eventually.h"

namespace pellora::cmd {
namespace {

namespace fs = std::filesystem;
namespace ts = ::vendral::testsupport;

constexpr auto kStartBound = std::chrono::seconds(90);

using Win = ts::WindowInfo;

class DragPopUp : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(desk_.Start(&why)) << why;
    dir_ = desk_.Dir() + "/app";
    fs::create_directories(dir_);
    // The library is looked for beside /proc/self/exe: a hard link keeps this folder's path
    // there (a symbolic link would name the build folder).
    std::error_code ec;
    fs::create_hard_link(PELLORA_EXE, dir_ + "/Pellora", ec);
    if (ec) fs::copy_file(PELLORA_EXE, dir_ + "/Pellora");
    fs::copy_file(DRAG_TOOL, desk_.Dir() + "/thunar");
    file_ = desk_.Dir() + "/报告.txt";
    ts::WriteAll(file_, "x");
    auto src = ts::LineProcess::Start({desk_.Dir() + "/thunar", "source", "40", "40", file_},
                                      {{"ASAN_OPTIONS", "detect_leaks=0"}, {"NO_AT_BRIDGE", "1"}});
    ASSERT_TRUE(src) << src.error().Message();
    source_ = std::move(*src);
    auto ready = source_->WaitFor([](const std::string& l) { return l.rfind("ready ", 0) == 0; }, kStartBound);
    ASSERT_TRUE(ready);
    sourceWindow_ = ready->substr(6);
    root_ = ts::Xwininfo(desk_.Display(), "-root").name;
  }

  // The client, hiding its main window once loaded so the bare root is there to drop on. The
  // wait is for the hide itself: a main window made but not yet shown looks the same to
  // xwininfo, and would come up over the source during the drag.
  void StartClient() {
    auto p = ts::LineProcess::Start({dir_ + "/Pellora", "--autostart"}, {{"PRODUCTION", "false"}});
    ASSERT_TRUE(p) << p.error().Message();
    client_ = std::move(*p);
    // Read without taking lines: the tests wait for earlier ones after this.
    ASSERT_TRUE(ts::Eventually([&] {
      for (const auto& l : client_->Lines())
        if (l.find("自启动：页面加载完成，隐藏主窗口") != std::string::npos) return true;
      return false;
    }, kStartBound)) << "the main window was never hidden";
    ASSERT_TRUE(ts::Eventually([&] { return Main().width > 0 && !Main().viewable; }, kStartBound));
  }

  // The client's lines and the source's, for a failure's message.
  void TearDown() override {
    if (!HasFailure()) return;
    std::string all;
    if (client_)
      for (const auto& l : client_->Lines()) all += l.substr(0, 300) + "\n";
    if (source_)
      for (const auto& l : source_->Lines()) all += "source: " + l + "\n";
    ADD_FAILURE() << "what the programs said:\n"
                  << all << "the drag library's log:\n"
                  << ts::ReadAll(dir_ + "/logs/drag_hook.log") << "the windows, topmost first:\n"
                  << ts::Output({"xwininfo", "-display", desk_.Display(), "-root", "-children"});
  }

  // The client's windows by their class; the upload window is the 400 × 300 one without a
  // title (it has an X window only once first shown), the main window the large one titled
  // "Pellora" (GTK's small client-leader window has the same title).
  Win Find(bool upload) {
    for (const auto& id : ts::WindowsOfClass(desk_.Display(), "^Pellora$")) {
      Win w = ts::Xwininfo(desk_.Display(), id);
      bool titled = w.name.find("\"Pellora\"") != std::string::npos;
      if (upload ? (w.width == 400 && w.height == 300 && !titled) : (titled && w.width >= 800)) return w;
    }
    return {};
  }
  Win Upload() { return Find(true); }
  Win Main() { return Find(false); }

  bool Xdo(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return ts::Exec(argv).has_value();
  }

  bool Logged(const std::string& message) {
    return client_->WaitFor([&](const std::string& l) { return l.find("\"message\":\"" + message + "\"") != std::string::npos; },
                            std::chrono::seconds(60))
        .has_value();
  }

  // Presses on the source and drags past GTK's threshold: the drag has begun. The source
  // comes to the top first: the main window may cover it.
  void Begin() {
    const auto s = [](int v) { return std::to_string(v); };
    // The main window a drop brought forward may still be coming up over the source.
    ASSERT_TRUE(ts::RaiseUnderPointer(desk_.Display(), sourceWindow_, 140, 115, kStartBound)) << "the source never came to the top";
    ASSERT_TRUE(Xdo({"mousedown", "1"}));
    for (int d : {10, 20, 40, 60}) ASSERT_TRUE(Xdo({"mousemove", s(140 + d), s(115 + d / 2)}));
    ASSERT_TRUE(source_->WaitFor("drag-begin", kStartBound));
  }
  // Moves to (x, y) and releases there.
  void DropAt(int x, int y, bool accepted) {
    ASSERT_TRUE(Xdo({"mousemove", std::to_string(x - 20), std::to_string(y - 20)}));
    ASSERT_TRUE(Xdo({"mousemove", std::to_string(x), std::to_string(y)}));
    if (accepted) {
      ASSERT_TRUE(source_->WaitFor("accepted", kStartBound));
    }
    ASSERT_TRUE(Xdo({"mouseup", "1"}));
    ASSERT_TRUE(source_->WaitFor("drag-end", kStartBound));
  }

  app::testing::Desktop desk_;
  std::string dir_, file_, root_, sourceWindow_;
  std::unique_ptr<ts::LineProcess> source_, client_;
};

TEST_F(DragPopUp, ShowsOnADragHidesOnADropElsewhereKeepsForItsOwnDrop) {
  fs::copy_file(UNTITLED_LIBRARY, dir_ + "/libuntitled.so");
  ASSERT_NO_FATAL_FAILURE(StartClient());
  // The monitor is ready once it has installed its inputs (the library's own log).
  ASSERT_TRUE(ts::Eventually([&] { return ts::ReadAll(dir_ + "/logs/drag_hook.log").find("keyboard_hook ok") != std::string::npos; },
                             kStartBound));
  const std::string rootId = root_.substr(0, root_.find(' '));

  // A drag from the file manager: the upload window at the screen's bottom-right corner.
  ASSERT_NO_FATAL_FAILURE(Begin());
  ASSERT_TRUE(Logged("drag-hook: onDragStart -> showUploadWindow"));
  ASSERT_TRUE(ts::Eventually([&] { return Upload().viewable; }, kStartBound));
  Win up = Upload();
  EXPECT_EQ(up.x, 1024 - 400);
  EXPECT_EQ(up.y, 768 - 300);
  // Dropped on the bare desktop: the root is the window at the drop, and the window hides.
  ASSERT_NO_FATAL_FAILURE(DropAt(500, 400, false));
  ASSERT_TRUE(Logged("drag-hook: onDragDrop hwnd=" + rootId));
  ASSERT_TRUE(Logged("drag-hook: drop outside, hide upload window"));
  EXPECT_TRUE(ts::Eventually([&] { return !Upload().viewable; }, kStartBound));

  // Dropped on the upload window itself: the binding keeps it, the window's own drop takes
  // the file to the page, which brings the main window forward and puts the upload window away.
  ASSERT_NO_FATAL_FAILURE(Begin());
  ASSERT_TRUE(Logged("drag-hook: onDragStart -> showUploadWindow"));
  ASSERT_TRUE(ts::Eventually([&] { return Upload().viewable; }, kStartBound));
  ASSERT_NO_FATAL_FAILURE(DropAt(824, 618, true));
  ASSERT_TRUE(Logged("drag-hook: drop inside app window, dropInside=true"));
  EXPECT_TRUE(ts::Eventually([&] { return Main().viewable && !Upload().viewable; }, kStartBound))
      << "main window viewable " << Main().viewable << ", upload window viewable " << Upload().viewable;

  // The transfer-window switch off: read at each drag start, so it holds at once.
  {
    auto db = models::DB::Open(dir_ + "/tamsel.db");
    ASSERT_TRUE(db) << db.error().Message();
    auto u = models::FirstUuid(**db);
    ASSERT_TRUE(u && *u);
    ASSERT_TRUE(models::UpdateUUID(**db, (**u).ID, {{"transfer_window", false}}));
  }
  ASSERT_NO_FATAL_FAILURE(Begin());
  ASSERT_TRUE(Logged("drag-hook: onDragStart skip, TransferWindow=false"));
  ASSERT_NO_FATAL_FAILURE(DropAt(500, 400, false));
  ASSERT_TRUE(Logged("drag-hook: drop outside, hide upload window"));
  EXPECT_FALSE(Upload().viewable);
}

TEST_F(DragPopUp, WithoutTheLibraryTheClientRunsWithoutThePopUp) {
  // A library in the working folder is not the client's: it is never loaded.
  ts::TempDir cwd;
  fs::copy_file(UNTITLED_LIBRARY, cwd / "libuntitled.so");
  const fs::path old = fs::current_path();
  fs::current_path(cwd.path());
  ASSERT_NO_FATAL_FAILURE(StartClient());
  fs::current_path(old);
  ASSERT_TRUE(Logged("跳过拖拽动态库加载: 未找到拖拽动态库 libuntitled.so"));
  ASSERT_NO_FATAL_FAILURE(Begin());
  ASSERT_NO_FATAL_FAILURE(DropAt(500, 400, false));
  EXPECT_FALSE(Upload().viewable);
  EXPECT_FALSE(fs::exists(dir_ + "/logs/drag_hook.log"));
}

}  // namespace
}  // namespace pellora::cmd
