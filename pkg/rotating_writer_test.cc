#include "pkg/rotating_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/scoped_tz.h"

namespace pellora::pkg {
namespace {

using vendral::testsupport::ReadAll;
using vendral::testsupport::ScopedTZ;
using vendral::testsupport::TempDir;
using vendral::testsupport::WriteAll;
namespace fs = std::filesystem;

// 2025-03-07 23:59:58.5 at UTC+08:00.
base::WallTime BeforeMidnight() {
  return base::WallTime(std::chrono::seconds(1741363198)) + std::chrono::milliseconds(500);
}

unsigned Mode(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(DailyRotatingWriter, FirstWriteAfterMidnightOpensTheNextDaysFile) {
  ScopedTZ tz("Asia/Shanghai");
  mode_t old = ::umask(0);
  TempDir dir;
  base::FakeClock clock(BeforeMidnight());
  auto w = NewDailyRotatingWriter(dir / "logs", "app.log", clock);
  ASSERT_TRUE(w.has_value()) << w.error().What();
  EXPECT_EQ((*w)->Path(), dir / "logs/2025/03/07/app.log");
  ASSERT_EQ((*w)->Write("one\n").value(), 4u);
  clock.Advance(std::chrono::milliseconds(1499));  // 23:59:59.999
  ASSERT_TRUE((*w)->Write("two\n").has_value());
  clock.Advance(std::chrono::milliseconds(1));  // 00:00:00.000 on the 8th
  ASSERT_TRUE((*w)->Write("three\n").has_value());
  ::umask(old);

  EXPECT_EQ(ReadAll(dir / "logs/2025/03/07/app.log"), "one\ntwo\n");
  EXPECT_EQ(ReadAll(dir / "logs/2025/03/08/app.log"), "three\n");
  // The user's alone, whatever the umask: the lines carry peer IDs, addresses and routes.
  for (const char* folder : {"logs", "logs/2025", "logs/2025/03", "logs/2025/03/08"}) EXPECT_EQ(Mode(dir / folder), 0700u) << folder;
  EXPECT_EQ(Mode(dir / "logs/2025/03/08/app.log"), 0600u);
}

TEST(DailyRotatingWriter, AppendsToAnExistingFileAndNeverTruncates) {
  ScopedTZ tz("Asia/Shanghai");
  TempDir dir;
  base::FakeClock clock(BeforeMidnight());
  fs::create_directories(dir / "2025/03/07");
  WriteAll(dir / "2025/03/07/x.log", "earlier\n");
  // Made by an older version: open to every user.
  for (const char* folder : {"2025", "2025/03", "2025/03/07"}) ::chmod((dir / folder).c_str(), 0755);
  ::chmod((dir / "2025/03/07/x.log").c_str(), 0644);
  auto w = NewDailyRotatingWriter(dir.path(), "x.log", clock);
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE((*w)->Write("later\n").has_value());
  auto again = NewDailyRotatingWriter(dir.path(), "x.log", clock);
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE((*again)->Write("third\n").has_value());
  EXPECT_EQ(ReadAll(dir / "2025/03/07/x.log"), "earlier\nlater\nthird\n");
  for (const char* folder : {"2025", "2025/03", "2025/03/07"}) EXPECT_EQ(Mode(dir / folder), 0700u) << folder;
  EXPECT_EQ(Mode(dir / "2025/03/07/x.log"), 0600u);
}

TEST(DailyRotatingWriter, FailedOpensReportTheirCauseAndAreRetriedByTheNextWrite) {
  ScopedTZ tz("Asia/Shanghai");
  TempDir dir;
  base::FakeClock clock(BeforeMidnight());
  // A plain file where the first day's folder must go.
  fs::create_directories(dir / "2025/03");
  WriteAll(dir / "2025/03/07", "in the way");
  auto first = NewDailyRotatingWriter(dir.path(), "a.log", clock);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().What(),
            "创建日志目录失败 " + (dir / "2025/03/07") + ": mkdir " + (dir / "2025/03/07") + ": not a directory");

  // The next day's file cannot be opened (a folder holds its name); later it can.
  fs::remove(dir / "2025/03/07");
  auto w = NewDailyRotatingWriter(dir.path(), "a.log", clock);
  ASSERT_TRUE(w.has_value());
  fs::create_directories(dir / "2025/03/08/a.log");
  clock.Advance(std::chrono::seconds(2));
  auto r = (*w)->Write("lost\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What(), "打开日志文件失败 " + (dir / "2025/03/08/a.log") + ": open " +
                                  (dir / "2025/03/08/a.log") + ": is a directory");
  fs::remove(dir / "2025/03/08/a.log");
  ASSERT_TRUE((*w)->Write("kept\n").has_value());
  EXPECT_EQ(ReadAll(dir / "2025/03/08/a.log"), "kept\n");
}

TEST(DailyRotatingWriter, AfterCloseWritesFailUntilTheDateChanges) {
  ScopedTZ tz("Asia/Shanghai");
  TempDir dir;
  base::FakeClock clock(BeforeMidnight());
  auto w = NewDailyRotatingWriter(dir.path(), "c.log", clock);
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE((*w)->Close().has_value());
  auto r = (*w)->Write("x\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What(), "write " + (dir / "2025/03/07/c.log") + ": file already closed");
  EXPECT_FALSE((*w)->Close().has_value());
  clock.Advance(std::chrono::seconds(2));
  ASSERT_TRUE((*w)->Write("y\n").has_value());
  EXPECT_EQ(ReadAll(dir / "2025/03/08/c.log"), "y\n");
}

TEST(DailyRotatingWriter, DaysFollowTheLocalCalendarAcrossADaylightSavingSwitch) {
  // 2025-03-09 in New York has 23 hours; the writer must switch at local midnight, not 24 h
  // after the previous one.
  ScopedTZ tz("America/New_York");
  TempDir dir;
  base::FakeClock clock(base::WallTime(std::chrono::seconds(1741410000)));  // 2025-03-08 00:00 EST
  auto w = NewDailyRotatingWriter(dir.path(), "d.log", clock);
  ASSERT_TRUE(w.has_value());
  clock.Advance(std::chrono::hours(24));  // 2025-03-09 00:00 EST
  ASSERT_TRUE((*w)->Write("a\n").has_value());
  clock.Advance(std::chrono::hours(23));  // 2025-03-10 00:00 EDT
  ASSERT_TRUE((*w)->Write("b\n").has_value());
  EXPECT_EQ(ReadAll(dir / "2025/03/09/d.log"), "a\n");
  EXPECT_EQ(ReadAll(dir / "2025/03/10/d.log"), "b\n");
}

int64_t DaysBytes(const fs::path& base) {
  int64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(base))
    if (e.is_regular_file() && e.path().string().find("/crash/") == std::string::npos &&
        e.path().filename() != "notes.txt")
      total += static_cast<int64_t>(e.file_size());
  return total;
}

// A flapping peer's day: the files split at their size, the folder stays under its total with
// the oldest files going first (never a file being written), the days older than a week go,
// and nothing but day folders is touched.
TEST(DailyRotatingWriter, TheFolderKeepsItsTotalAndItsDays) {
  ScopedTZ tz("Asia/Shanghai");
  TempDir dir;
  const fs::path base = dir / "logs";
  base::FakeClock clock(BeforeMidnight());  // 2025-03-07
  const auto longAgo = fs::file_time_type::clock::now() - std::chrono::hours(24 * 5);
  auto seed = [&](const std::string& rel, size_t n) {
    fs::create_directories((base / rel).parent_path());
    WriteAll(base / rel, std::string(n, 'o'));
    fs::last_write_time(base / rel, longAgo);
  };
  seed("2025/02/27/app.log", 10);   // eight days before the 7th: goes at once
  seed("2025/03/01/app.log", 10);   // the oldest day kept
  seed("2025/03/05/x.log", 3000);
  seed("crash/2025/02/01/c.log", 10);
  seed("notes.txt", 10);
  const LogFolderLimits limits{.fileBytes = 1000, .folderBytes = 4000, .keepDays = 7};
  auto other = NewDailyRotatingWriter(base, "vendral_api.log", clock, limits);
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(fs::exists(base / "2025/02/27")) << "older than the kept days";
  EXPECT_FALSE(fs::exists(base / "2025/02")) << "an emptied month goes too";
  EXPECT_TRUE(fs::exists(base / "2025/03/01/app.log"));
  ASSERT_TRUE((*other)->Write("api\n").has_value());

  auto w = NewDailyRotatingWriter(base, "app.log", clock, limits);
  ASSERT_TRUE(w.has_value());
  const std::string line(49, 'l');
  for (int i = 0; i < 200; i++) ASSERT_TRUE((*w)->Write(line + "\n").has_value());

  EXPECT_FALSE(fs::exists(base / "2025/03/05")) << "the oldest files went first";
  EXPECT_FALSE(fs::exists(base / "2025/03/01"));
  EXPECT_LE(DaysBytes(base), limits.folderBytes + limits.fileBytes);  // the total and the file being written
  EXPECT_EQ(ReadAll(base / "2025/03/07/vendral_api.log"), "api\n") << "a file being written stays";
  EXPECT_EQ(ReadAll(base / "2025/03/07/app.log").size() % 50, 0u) << "lines are never split";
  EXPECT_GE(fs::file_size(base / "2025/03/07/app.log"), 50u);
  size_t backups = 0;
  for (const auto& e : fs::directory_iterator(base / "2025/03/07"))
    if (e.path().filename().string().starts_with("app-2025-03-07T15-59-")) ++backups;  // the UTC time of the split
  EXPECT_GE(backups, 2u);
  EXPECT_TRUE(fs::exists(base / "crash/2025/02/01/c.log"));
  EXPECT_TRUE(fs::exists(base / "notes.txt"));

  // A week later the 7th is gone as well.
  clock.Advance(std::chrono::hours(24 * 7));
  ASSERT_TRUE((*w)->Write("later\n").has_value());
  EXPECT_FALSE(fs::exists(base / "2025/03/07"));
  EXPECT_EQ(ReadAll(base / "2025/03/14/app.log"), "later\n");
}

TEST(LogOutput, WritesPrimaryThenExtraAndReportsPrimaryOnly) {
  TempDir dir;
  base::FakeClock clock;
  auto file = NewDailyRotatingWriter(dir.path(), "o.log", clock).value();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);  // the extra side fails (EPIPE); the primary's result is what counts
  std::signal(SIGPIPE, SIG_IGN);
  LogOutput out(file, std::make_shared<FdWriter>(fds[1]));
  auto r = out.Write("line\n");
  ::close(fds[1]);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 5u);
  EXPECT_EQ(ReadAll(file->Path()), "line\n");
}

}  // namespace
}  // namespace pellora::pkg
