// Rotation by size and the trimming of backups by count and age, in a real folder: through the
// logger's own settings, and on one rotating file driven by a fake clock.
#include "base/rotating_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "p2p-vendral/logger/logger_test_util.h"

namespace vendral::logger {
namespace {

using base::BackupPath;
using base::Backups;
using base::LimitsFromSettings;
using base::RotatingFile;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

class RotateTest : public testing::LoggerFixture {};

// The daemon's settings: 1 MB files, two backups, seven days. A backup from ten days ago and
// the surplus ones go; a file that only looks like a backup stays; no line is split.
TEST_F(RotateTest, TheDaemonsLogFileFollowsMaxSizeMaxBackupsAndMaxAge) {
  const fs::path file = dir_ / "z2evev.log";
  const auto now = base::WallClock::now();
  const std::string old = BackupPath(file.string(), now - 24h * 10);
  const std::string recent = BackupPath(file.string(), now - 24h * 2);
  testsupport::WriteAll(old, "old\n");
  testsupport::WriteAll(recent, "recent\n");
  testsupport::WriteAll((dir_ / "z2evev-notes.log").string(), "mine\n");

  Config c = DefaultConfig();
  c.Outputs = {"file"};
  c.FilePath = file.string();
  c.MaxSize = 1;
  c.MaxBackups = 2;
  c.MaxAge = 7;
  ASSERT_TRUE(Init(&c));
  EXPECT_FALSE(fs::exists(old)) << "older than max_age";
  EXPECT_TRUE(fs::exists(recent));

  auto log = NewLogger("conn");
  const std::string payload(1000, 'x');
  for (int i = 0; i < 3500; i++) log.Infof("line {} {}", i, payload);

  auto backups = Backups(file.string());
  ASSERT_EQ(backups.size(), 2u) << "max_backups";
  EXPECT_FALSE(fs::exists(recent)) << "the oldest backup went first";
  EXPECT_TRUE(fs::exists(dir_ / "z2evev-notes.log"));
  EXPECT_EQ(Names(dir_).size(), 4u);  // the file, two backups, the look-alike
  for (const auto& b : backups) {
    SCOPED_TRACE(b.path);
    EXPECT_LE(fs::file_size(b.path), 1024u * 1024u);
    EXPECT_GT(fs::file_size(b.path), 1000u * 1024u);
    const std::string text = testing::ReadFile(b.path);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(text.find("    line "), std::string::npos);
  }
  // The newest lines are in the file itself.
  EXPECT_NE(testing::ReadFile(file).find("line 3499 "), std::string::npos);
}

// One file on a fake clock: backups named by the rotation's UTC time; the age counted from the
// name; a write longer than the size lands whole in a file of its own.
TEST_F(RotateTest, BackupsAreNamedByTheirTimeAndTrimmedByCountAndAge) {
  base::FakeClock clock(base::WallTime(std::chrono::seconds(1'765'942'122)) + 123ms);  // 2025-12-17 03:28:42.123 UTC
  const std::string path = (dir_ / "app.log").string();
  EXPECT_EQ(BackupPath(path, clock.WallNow()), (dir_ / "app-2025-12-17T03-28-42.123.log").string());
  EXPECT_EQ(BackupPath((dir_ / "plain").string(), clock.WallNow()), (dir_ / "plain-2025-12-17T03-28-42.123").string());

  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  RotatingFile f(path, fd, {.max_bytes = 10, .max_backups = 0, .max_age = 24h}, clock);
  ASSERT_TRUE(f.Write("aaaa\n"));
  ASSERT_TRUE(f.Write("bbbb\n"));  // exactly full
  clock.Advance(1s);
  ASSERT_TRUE(f.Write("cccc\n"));  // rotates
  clock.Advance(1s);
  ASSERT_TRUE(f.Write("a line longer than ten\n"));
  clock.Advance(1s);
  ASSERT_TRUE(f.Write("dd\n"));
  EXPECT_EQ(Names(dir_), (std::set<std::string>{"app.log", "app-2025-12-17T03-28-43.123.log",
                                                 "app-2025-12-17T03-28-44.123.log", "app-2025-12-17T03-28-45.123.log"}));
  EXPECT_EQ(testing::ReadFile(dir_ / "app-2025-12-17T03-28-43.123.log"), "aaaa\nbbbb\n");
  EXPECT_EQ(testing::ReadFile(dir_ / "app-2025-12-17T03-28-44.123.log"), "cccc\n");
  EXPECT_EQ(testing::ReadFile(dir_ / "app-2025-12-17T03-28-45.123.log"), "a line longer than ten\n");
  EXPECT_EQ(testing::ReadFile(dir_ / "app.log"), "dd\n");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
      << "the new file keeps the old one's mode";

  // A day later the next rotation removes what is older than the age; then a count of one.
  clock.Advance(24h + 1s);
  ASSERT_TRUE(f.Write("eeeeeeeeee\n"));
  EXPECT_EQ(Backups(path).size(), 1u);
  f.SetLimits({.max_bytes = 10, .max_backups = 1, .max_age = 0s});
  clock.Advance(1s);
  ASSERT_TRUE(f.Write("ffff\n"));
  clock.Advance(1s);
  ASSERT_TRUE(f.Write("gggggggggg\n"));
  auto left = Backups(path);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(testing::ReadFile(left[0].path), "ffff\n");
}

// Writers on several threads while the file rotates under them: every line lands once, whole.
TEST_F(RotateTest, ConcurrentWritersLoseNoLineAcrossRotations) {
  const std::string path = (dir_ / "busy.log").string();
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  RotatingFile f(path, fd, {.max_bytes = 4096});
  constexpr int kThreads = 4, kLines = 500;
  {
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++)
      ts.emplace_back([&f, t] {
        for (int i = 0; i < kLines; i++) (void)f.Write(fmt::format("{}:{:04d}:{}\n", t, i, std::string(40, 'z')));
      });
    for (auto& t : ts) t.join();
  }
  std::multiset<std::string> lines;
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_LE(fs::file_size(e.path()), 4096u) << e.path();
    std::istringstream in(testing::ReadFile(e.path()));
    for (std::string l; std::getline(in, l);) lines.insert(l);
  }
  EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  for (int t = 0; t < kThreads; t++)
    for (int i = 0; i < kLines; i += 97)
      EXPECT_EQ(lines.count(fmt::format("{}:{:04d}:{}", t, i, std::string(40, 'z'))), 1u) << t << " " << i;
}

TEST(RotateLimitsTest, FromTheSettings) {
  struct Case {
    int size, backups, age;
    int64_t bytes;
    int kept;
    base::Duration maxAge;
  };
  for (const auto& c : std::vector<Case>{
           {100, 3, 7, 100LL << 20, 3, 24h * 7},
           {0, 0, 0, 100LL << 20, 0, 0s},  // size 0 is the default; no count, no age
           {-1, -2, -3, 0, 0, 0s},         // never rotated, all kept
       }) {
    SCOPED_TRACE(c.size);
    auto l = LimitsFromSettings(c.size, c.backups, c.age);
    EXPECT_EQ(l.max_bytes, c.bytes);
    EXPECT_EQ(l.max_backups, c.kept);
    EXPECT_EQ(l.max_age, c.maxAge);
  }
}

}  // namespace
}  // namespace vendral::logger
