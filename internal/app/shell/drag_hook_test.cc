// The drag binding's choice of library and its loading: which file is taken, what is never
// looked at, and the three attempts with their waits on a fake clock. The binding at work on a
// display is cmd/drag_hook_test.cc (the real program).
#include "internal/app/shell/drag_hook.h"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "internal/app/shell/testdata/bare_shell.h"
#include "internal/app/shell/testdata/desktop.h"
#include "internal/app/shell/windows.h"
#include "pkg/log.h"
#include "tests/support/files.h"

namespace pellora::app {
namespace {

namespace fs = std::filesystem;
namespace ts = ::vendral::testsupport;

// The application log's messages while it lives.
class AppLogLines : public pkg::Writer {
 public:
  AppLogLines() : old_(pkg::AppLog().Output()) {
    pkg::AppLog().SetOutput(std::shared_ptr<pkg::Writer>(this, [](pkg::Writer*) {}));
  }
  ~AppLogLines() override { pkg::AppLog().SetOutput(old_); }
  base::Result<size_t> Write(std::string_view b) override {
    base::MutexLock lk(mu_);
    for (size_t pos = 0; pos < b.size();) {
      size_t nl = b.find('\n', pos);
      if (nl == std::string_view::npos) nl = b.size();
      auto j = nlohmann::json::parse(b.substr(pos, nl - pos), nullptr, false);
      if (j.is_object()) lines_.push_back(j.value("level", "") + " " + j.value("message", ""));
      pos = nl + 1;
    }
    return b.size();
  }
  std::vector<std::string> Lines() {
    base::MutexLock lk(mu_);
    return lines_;
  }

 private:
  std::shared_ptr<pkg::Writer> old_;
  base::Mutex mu_;
  std::vector<std::string> lines_;
};

void Place(const std::string& from, const std::string& to) {
  fs::create_directories(fs::path(to).parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

TEST(DragLibPath, BesideTheExecutableThenTestAppNeverTheWorkingFolder) {
  struct Case {
    const char* name;
    std::vector<std::string> present;  // below the case's folder: exe/..., cwd/...
    std::string want;                  // the path below the case's folder, or the error
  } cases[] = {
      {"BesideWinsOverTestApp", {"exe/libuntitled.so", "exe/testApp/libuntitled.so"}, "exe/libuntitled.so"},
      {"TestAppWhenNoneBeside", {"exe/testApp/libuntitled.so", "cwd/libuntitled.so"}, "exe/testApp/libuntitled.so"},
      {"WorkingFolderIsNeverLoaded",
       {"cwd/libuntitled.so", "cwd/testApp/libuntitled.so"},
       "未找到拖拽动态库 libuntitled.so"},
      {"NoneAnywhere", {}, "未找到拖拽动态库 libuntitled.so"},
  };
  const fs::path oldCwd = fs::current_path();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ts::TempDir dir;
    fs::create_directories(dir / "exe");
    fs::create_directories(dir / "cwd");
    for (const auto& p : c.present) Place(DG_FIXTURE_FULL, dir / p);
    fs::current_path(dir / "cwd");
    // A relative folder is made absolute: the loader never searches on its own.
    auto got = ResolveDragLibPath("../exe");
    fs::current_path(oldCwd);
    if (c.want.rfind("exe/", 0) == 0) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, dir / c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

TEST(DragLibLoad, ThreeAttemptsOneAndTwoSecondsApart) {
  struct Case {
    const char* name;
    const char* library;  // a fixture, or nullptr for a file that is no library
    std::string cause;    // how the last attempt's error begins
  } cases[] = {
      {"AllThreeExports", DG_FIXTURE_FULL, ""},
      {"WithoutStopListening", DG_FIXTURE_NOSTOP, "解析导出函数 stop_listening 失败: "},
      {"NotALibrary", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ts::TempDir dir;
    const std::string path = dir / "libuntitled.so";
    if (c.library) Place(c.library, path);
    else ts::WriteAll(path, "not an ELF file\n");
    const bool fails = !c.library || !c.cause.empty();

    AppLogLines log;
    base::FakeClock clock;
    base::Result<DragLibrary> got = std::unexpected(base::Error("not run"));
    std::thread loader([&] { got = LoadDragLibWithRetry(path, clock); });
    if (fails) {
      // Each wait is exactly its length: a step short of it leaves the loader asleep.
      for (int n : {1, 2}) {
        ASSERT_TRUE(clock.WaitForSleepers(1, std::chrono::seconds(30)));
        EXPECT_EQ(log.Lines().size(), static_cast<size_t>(n));
        clock.Advance(std::chrono::seconds(n) - std::chrono::milliseconds(1));
        EXPECT_EQ(clock.Sleepers(), 1);
        clock.Advance(std::chrono::milliseconds(1));
      }
    }
    loader.join();
    if (!fails) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_NE(got->listenStart, nullptr);
      EXPECT_NE(got->listenDrop, nullptr);
      EXPECT_NE(got->stopListening, nullptr);
      EXPECT_TRUE(log.Lines().empty());
      continue;
    }
    ASSERT_FALSE(got);
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 3u);
    // Every attempt fails alike; the dynamic linker's own text follows the fixed part.
    const std::string attempt = "WARN 加载拖拽动态库 " + path + " 失败(第";
    std::string cause = lines[2].substr(lines[2].find("): ") + 3);
    if (c.library) {
      EXPECT_EQ(cause.rfind(c.cause, 0), 0u) << cause;
    } else {
      EXPECT_NE(cause.find(path), std::string::npos) << cause;
    }
    for (int n = 1; n <= 3; ++n)
      EXPECT_EQ(lines[n - 1], attempt + std::to_string(n) + "次): " + cause);
    EXPECT_EQ(got.error().Message(), "加载拖拽动态库 " + path + " 失败，已重试3次: " + cause);
  }
}

TEST(DragHook, StartWithoutTheLibraryLogsAndRunsOn) {
  ts::TempDir dir;
  AppLogLines log;
  x11DragHook hook(X11DragHookOptions{.exeDir = dir.path(), .clock = nullptr, .transferWindow = nullptr});
  // The window is never touched on this path; only its presence counts.
  auto* window = reinterpret_cast<GtkWindow*>(&hook);
  auto* app = reinterpret_cast<Shell*>(&hook);
  EXPECT_TRUE(hook.Start(app, window));
  hook.Stop();
  hook.Stop();
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"ERROR 跳过拖拽动态库加载: 未找到拖拽动态库 libuntitled.so"});
  // Nothing to watch for: no library is even looked for.
  AppLogLines none;
  x11DragHook idle(X11DragHookOptions{.exeDir = dir.path(), .clock = nullptr, .transferWindow = nullptr});
  EXPECT_TRUE(idle.Start(nullptr, window));
  EXPECT_TRUE(none.Lines().empty());
}

// What a drop means, with the library's two callbacks fired by hand on a display: the window it
// names, and whether the upload window took the drop itself. The library looks at the window
// under the pointer when its thread gets to it; by then the upload window's own drop may have
// brought the main window over the spot.
TEST(DragHook, ADropTheUploadWindowTookIsInsideWhateverWindowIsThereNow) {
  testing::Desktop desk;
  std::string why;
  ASSERT_TRUE(desk.Start(&why)) << why;
  auto owned = testing::BareShell();
  Shell& shell = *owned;
  gtk_widget_realize(GTK_WIDGET(shell.UploadWindow()));
  ts::TempDir dir;
  const std::string path = dir / "libuntitled.so";
  Place(DG_FIXTURE_FULL, path);
  AppLogLines log;
  x11DragHook hook(X11DragHookOptions{.exeDir = dir.path(), .clock = nullptr, .transferWindow = [] { return base::Result<bool>(true); }});
  ASSERT_TRUE(hook.Start(&shell, shell.UploadWindow()));
  void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr) << "the binding did not load the fixture";
  auto fireStart = reinterpret_cast<void (*)()>(::dlsym(lib, "fixture_fire_start"));
  auto fireDrop = reinterpret_cast<void (*)(uintptr_t)>(::dlsym(lib, "fixture_fire_drop"));
  ASSERT_TRUE(fireStart && fireDrop);
  auto xid = [](GtkWindow* w) { return gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(w))); };

  const std::string inside = "INFO drag-hook: drop inside app window, dropInside=true";
  const std::string outside = "INFO drag-hook: drop outside, hide upload window";
  struct {
    const char* name;
    bool taken;  // the upload window took the drop
    GtkWindow* at;
    const std::string& want;
  } cases[] = {
      {"OnTheUploadWindow", false, shell.UploadWindow(), inside},
      {"TakenByTheUploadWindowThenCoveredByTheMain", true, shell.MainWindow(), inside},
      {"OnTheMainWindow", false, shell.MainWindow(), outside},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = log.Lines().size();
    fireStart();
    if (c.taken) shell.NoteUploadDrop();
    fireDrop(xid(c.at));
    std::vector<std::string> said;
    ASSERT_TRUE(testing::Desktop::Pump([&] {
      auto all = log.Lines();
      said.assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
      return std::find(said.begin(), said.end(), c.want) != said.end();
    })) << ::testing::PrintToString(said);
    EXPECT_EQ(std::count(said.begin(), said.end(), c.want == inside ? outside : inside), 0);
  }
  hook.Stop();
}

}  // namespace
}  // namespace pellora::app
