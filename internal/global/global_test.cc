/*
 * Tests the folder, application log, crash log and recovery functions against real files in
 * temporary folders. Times are fixed with a fake clock or a given moment and a set time zone, so
 * that dated folders and time lines can be compared exactly. The logger, the environment and the
 * panic reporter belong to the whole process, so tests that change them put them back for the
 * tests that follow.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <vector>
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/global/applog.h"
#include "base/mutex.h"
#include "internal/global/crashlog.h"
#include "internal/global/folders.h"
#include "internal/global/recover.h"
#include "pkg/cmd.h"
#include "pkg/log.h"
#include "pkg/panicreport/reporter.h"
#include "tests/support/files.h"
#include "tests/support/scoped_tz.h"
#include "tests/support/std_capture.h"

namespace pellora::global {
namespace {

using vendral::testsupport::ReadAll;
using vendral::testsupport::ScopedTZ;
using vendral::testsupport::StdCapture;
using vendral::testsupport::TempDir;
using vendral::testsupport::WriteAll;
namespace fs = std::filesystem;

// 2025-03-07 14:05:09 at UTC+08:00.
const base::WallTime kNoon = base::WallTime(std::chrono::seconds(1741327509));

// The probe has to be copied and run as a program of its own, since the folders depend on the
// executable and on the path it was started by.
TEST(Folders, BaseFolderResolvesLinksWhileOsPathKeepsThePathAsStarted) {
  TempDir dir;
  fs::create_directories(dir / "real");
  fs::create_directories(dir / "linked");
  fs::copy_file(DIRS_PROBE, dir / "real/probe");
  fs::create_symlink(dir / "real/probe", dir / "linked/probe");
  auto [out, st] = pkg::CmdHelper::RunHiddenCommand(dir / "linked/probe", {});
  ASSERT_TRUE(st.has_value()) << st.error().What() << out;
  // The first line is AppBaseDir, with the link resolved; the second is OsPath, which stays in the
  // folder of the link.
  EXPECT_EQ(out, (dir / "real") + "\n" + (dir / "linked") + "\n");

  // Started by a relative path, OsPath is still absolute.
  fs::path old = fs::current_path();
  fs::current_path(dir.path());
  auto [rel, st2] = pkg::CmdHelper::RunHiddenCommand("./linked/probe", {});
  // Put back before the assertions, so that a failing one cannot leave later tests in this
  // temporary folder.
  fs::current_path(old);
  ASSERT_TRUE(st2.has_value());
  // The relative start path is appended to the working folder as it stands, which is why "/./"
  // stays in the result.
  EXPECT_EQ(rel, (dir / "real") + "\n" + dir.path() + "/./linked\n");
}

TEST(Folders, JoinPathAddsPartsWithOneSeparator) {
  EXPECT_EQ(JoinPath("/opt/p", {"logs", "crash"}), "/opt/p/logs/crash");
  // The trailing slash of the base and the leading slash of the part become one, and the empty
  // part adds none.
  EXPECT_EQ(JoinPath("/opt/p/", {"/logs", "", "app.log"}), "/opt/p/logs/app.log");
  EXPECT_EQ(JoinAppPath({"tamsel.db"}), AppBaseDir() + "/tamsel.db");
}

TEST(AppLog, ProductionExactlyTrueKeepsLinesOffStandardOutput) {
  // The day folder follows local time: the fixed moment is 06:05:09 UTC and 14:05:09 here, on 7
  // March in both.
  ScopedTZ tz("Asia/Shanghai");
  struct Case {
    const char* production;  // nullptr: unset
    bool onStdout;
  };
  // Only the exact word keeps standard output quiet; other spellings and an unset variable do not.
  const Case cases[] = {{"true", false}, {"TRUE", true}, {"1", true}, {nullptr, true}};
  for (const auto& c : cases) {
    TempDir dir;
    base::FakeClock clock(kNoon);
    if (c.production) ::setenv("PRODUCTION", c.production, 1);
    else ::unsetenv("PRODUCTION");
    StdCapture out(1);
    SetupAppLog(dir.path(), clock);
    pkg::AppLog().Infof("网络 {} 已连接", "A");
    pkg::AppLog().Debugf("hidden at INFO");
    std::string stdoutText = out.Text();
    ::unsetenv("PRODUCTION");
    std::string file = ReadAll(dir / "logs/2025/03/07/app.log");
    EXPECT_NE(file.find(R"("level":"INFO","prefix":"-","file":"global_test.cc")"), std::string::npos) << file;
    EXPECT_NE(file.find(R"("message":"网络 A 已连接"})"), std::string::npos);
    // The level is INFO after the setup, so the debug line must not reach the file.
    EXPECT_EQ(file.find("hidden"), std::string::npos);
    // Without production mode both targets must get the same bytes, so the file itself is the
    // expected text.
    EXPECT_EQ(stdoutText, c.onStdout ? file : "") << (c.production ? c.production : "(unset)");
  }
  // The logger outlives this test, so it is turned away from the removed folders and the fake
  // clocks.
  pkg::AppLog().SetOutput(pkg::Stdout());
  pkg::AppLog().SetClock(base::Clock::Real());
}

TEST(AppLog, AnUnwritableLogFolderLeavesTheLoggerOnStandardOutput) {
  ScopedTZ tz("Asia/Shanghai");
  TempDir dir;
  // A plain file in the folder's place makes the setup fail even for root, whom permission bits
  // would not stop.
  WriteAll(dir / "logs", "a file, not a folder");
  base::FakeClock clock(kNoon);
  StdCapture err(2);
  StdCapture out(1);
  SetupAppLog(dir.path(), clock);
  pkg::AppLog().Infof("still here");
  // Off must silence errors too, not just the lower levels; INFO is put back afterwards because
  // later tests share the logger.
  pkg::AppLog().SetLevel(pkg::Level::Off);
  pkg::AppLog().Errorf("not even errors");
  pkg::AppLog().SetLevel(pkg::Level::Info);
  std::string o = out.Text();
  EXPECT_NE(o.find(R"("message":"still here"})"), std::string::npos) << o;
  EXPECT_EQ(o.find("not even"), std::string::npos);
  // Finding the text at position 0 checks the start only, as the system's reason follows the path.
  EXPECT_EQ(err.Text().rfind("初始化日志旋转器失败: 创建日志目录失败 " + (dir / "logs") + "/2025/03/07", 0), 0u);
  pkg::AppLog().SetClock(base::Clock::Real());
}

TEST(CrashLog, EntriesOfOneDayAppendToOneFile) {
  ScopedTZ tz("Asia/Shanghai");
  TempDir dir;
  EXPECT_EQ(CrashLogDirIn(dir.path(), kNoon), dir / "logs/crash/2025/03/07");
  WriteCrashLogIn(dir.path(), "app-crash.log", "panic: one\nstack:\nframe", kNoon);
  // 61 seconds later is 14:06:10 on the same day, so the entry joins the same file under its own
  // heading.
  WriteCrashLogIn(dir.path(), "app-crash.log", "panic: two", kNoon + std::chrono::seconds(61));
  EXPECT_EQ(ReadAll(dir / "logs/crash/2025/03/07/app-crash.log"),
            "\n=== app-crash.log ===\n时间: 2025-03-07 14:05:09\npanic: one\nstack:\nframe\n"
            "\n=== app-crash.log ===\n时间: 2025-03-07 14:06:10\npanic: two\n");
}

TEST(CrashLog, AFolderThatCannotBeMadeIsSaidOnStandardError) {
  ScopedTZ tz("Asia/Shanghai");
  TempDir dir;
  WriteAll(dir / "logs", "");
  StdCapture err(2);
  WriteCrashLogIn(dir.path(), "api-crash.log", "x", kNoon);
  // The message names "logs", the part of the path that is in the way, and not the full dated
  // folder.
  EXPECT_EQ(err.Text(), "创建崩溃日志目录失败: mkdir " + (dir / "logs") + ": not a directory\n");
}

TEST(Recover, AnEscapingExceptionIsWrittenToTheCrashLogAndReported) {
  TempDir dir;
  base::Mutex mu;
  std::vector<std::string> reported;
  // The callback may run on another thread, hence the lock; the sort further down makes the order
  // of the reports irrelevant.
  panicreport::SetReporter([&](const std::string& source, const std::string& value, const std::optional<std::string>&) {
    base::MutexLock lock(mu);
    reported.push_back(source + " " + value);
  });
  StdCapture err(2);
  // A function that ends normally gives true and must leave no report; the two expected below come
  // from the throwing ones.
  EXPECT_TRUE(RecoverIn(dir.path(), "app-crash.log", [] {}));
  EXPECT_FALSE(RecoverIn(dir.path(), "app-crash.log", [] { throw std::out_of_range("index 7 out of range"); }));
  // An int has no what(), so this goes through the catch-all and is reported as "unknown panic".
  EXPECT_FALSE(RecoverIn(dir.path(), "api-crash.log", [] { throw 42; }));
  // Reports must be complete before the reporter is removed and before `reported` and the captured
  // text are read.
  panicreport::WaitReports();
  panicreport::SetReporter(nullptr);
  EXPECT_EQ(err.Text(),
            "[panic-report] source=app panic: index 7 out of range\n[panic-report] source=app panic: unknown panic\n");
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, (std::vector<std::string>{"app index 7 out of range", "app unknown panic"}));
  // RecoverIn uses the present time, so the folder is worked out from the real clock and the entry
  // is compared only up to its time.
  std::string crash = ReadAll(CrashLogDirIn(dir.path(), base::WallClock::now()) + "/app-crash.log");
  EXPECT_EQ(crash.rfind("\n=== app-crash.log ===\n时间: ", 0), 0u) << crash;
  EXPECT_NE(crash.find("\npanic: index 7 out of range\nstack:\n"), std::string::npos) << crash;
}

}  // namespace
}  // namespace pellora::global
