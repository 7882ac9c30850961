#include "internal/app/autostart/autostart.h"

#include <sys/stat.h>

#include <filesystem>

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include "tests/support/eventually.h"
#include "tests/support/files.h"

namespace pellora::autostart {
namespace {

namespace fs = std::filesystem;
namespace ts = ::vendral::testsupport;

Options In(const std::string& folder, std::string exe) {
  return Options{folder, [exe] { return base::Result<std::string>(exe); }};
}

size_t FilesIn(const std::string& folder) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(AutoStart, OpenTwiceWritesOneEntryAndCloseRemovesIt) {
  ts::TempDir dir;
  AutoStart a(In(dir.path(), "/opt/tamsel net/tamselNet"));
  EXPECT_FALSE(a.GetAutoState());
  auto closed = a.CloseAutoStart();
  ASSERT_TRUE(closed);
  EXPECT_FALSE(*closed);

  auto opened = a.OpenAutoStart();
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_TRUE(*opened);
  const std::string entry = dir / kEntryName;
  struct stat st{};
  ASSERT_EQ(::stat(entry.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(ts::ReadAll(entry),
            "[Desktop Entry]\nType=Application\nName=tamselNet\nExec=\"/opt/tamsel net/tamselNet\" --autostart\n"
            "Terminal=false\nX-GNOME-Autostart-Delay=10\n");

  // An existing entry is kept as it is, even when the client now runs from elsewhere.
  AutoStart moved(In(dir.path(), "/usr/bin/tamselNet"));
  opened = moved.OpenAutoStart();
  ASSERT_TRUE(opened);
  EXPECT_TRUE(*opened);
  EXPECT_EQ(FilesIn(dir.path()), 1u);
  EXPECT_NE(ts::ReadAll(entry).find("/opt/tamsel net/"), std::string::npos);

  closed = a.CloseAutoStart();
  ASSERT_TRUE(closed);
  EXPECT_FALSE(*closed);
  EXPECT_FALSE(a.GetAutoState());
  EXPECT_EQ(FilesIn(dir.path()), 0u);
}

TEST(AutoStart, FailuresCarryTheirTexts) {
  ts::TempDir dir;
  AutoStart noPath(Options{dir.path(), [] { return base::Result<std::string>(base::Fail("no auxv")); }});
  auto r = noPath.OpenAutoStart();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "开启开机自启失败：获取程序路径失败: no auxv");

  AutoStart noFolder(In(dir / "missing", "/usr/bin/tamselNet"));
  r = noFolder.OpenAutoStart();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "开启开机自启失败：创建任务失败: no such file or directory, 输出: " + dir / "missing" + "/" + kEntryName);

  // Something that is not a file under the entry's name cannot be removed.
  fs::create_directories(dir / kEntryName + "/x");
  AutoStart blocked(In(dir.path(), "/usr/bin/tamselNet"));
  r = blocked.CloseAutoStart();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("关闭开机自启失败：删除任务失败: ", 0), 0u) << r.error().Message();
  EXPECT_EQ(FilesIn(dir.path()), 1u);
}

// GLib's own reader of desktop entries launches the entry: the program must get exactly its
// path and "--autostart", whatever the path holds.
TEST(AutoStart, DesktopLauncherStartsThePathWithTheFlag) {
  ts::TempDir dir;
  const std::string folderName = "bin with \"quotes\" 'single' $HOME %f 100% \\back `tick`";
  const std::string exeName = "stand in $x %u %%";
  const std::string folder = dir / folderName;
  fs::create_directories(folder);
  const std::string exe = folder + "/" + exeName;
  fs::copy_file(STANDIN_BIN, exe);
  fs::permissions(exe, fs::perms::owner_all);
  fs::create_directories(dir / "autostart");
  // GLib's loader looks for the program before it expands field codes, so a "%" written "%%"
  // (as the format wants) sends it looking for the doubled name. The doubled names exist here
  // and lead to the same program; argv[0] shows which name was really started.
  auto doubled = [](const std::string& s) {
    std::string d;
    for (char c : s) d += c == '%' ? std::string("%%") : std::string(1, c);
    return d;
  };
  fs::create_directory_symlink(folderName, dir / doubled(folderName));
  fs::create_symlink(exeName, folder + "/" + doubled(exeName));

  AutoStart a(In(dir / "autostart", exe));
  ASSERT_TRUE(a.OpenAutoStart());

  const std::string out = dir / "argv";
  ::setenv("FW_ARGV_OUT", out.c_str(), 1);
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(a.EntryPath().c_str());
  ASSERT_NE(info, nullptr) << ts::ReadAll(a.EntryPath());
  GError* err = nullptr;
  bool launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &err);
  std::string why = err ? err->message : "";
  if (err) g_error_free(err);
  g_object_unref(info);
  ::unsetenv("FW_ARGV_OUT");
  ASSERT_TRUE(launched) << why;

  ASSERT_TRUE(ts::Eventually([&] { return fs::exists(out); }));
  EXPECT_EQ(ts::ReadAll(out), exe + std::string(1, '\0') + "--autostart" + std::string(1, '\0'));
}

}  // namespace
}  // namespace pellora::autostart
