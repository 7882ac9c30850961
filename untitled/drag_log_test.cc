/*
 * Checks the log writer against real files in a fresh temporary folder per test, reading back what
 * Write left on disk. The cases cover line format, rotation at a small cap, and recovery once a
 * blocked logs path is freed. Hex is checked on its own, without a file.
 */
#include "untitled/drag_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "tests/support/files.h"

namespace untitled {
namespace {

using vendral::testsupport::ReadAll;
using vendral::testsupport::TempDir;
using vendral::testsupport::WriteAll;

TEST(DragLog, LinesCarryUnixSecondsAndMessage) {
  TempDir dir;
  DragLog log(dir.path());
  // Whole seconds, truncated as Write does, so a line written within the same second still
  // compares equal.
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  log.Write("listen_drag_start cb=0x1f");
  log.Write("stop_listening");
  const std::string text = ReadAll(dir / "logs/drag_hook.log");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, std::regex(R"(\[(\d+)\] listen_drag_start cb=0x1f\n\[\d+\] stop_listening\n)")))
      << text;
  EXPECT_GE(std::stoll(m[1]), before);
  EXPECT_LE(std::stoll(m[1]), before + 60);
}

TEST(DragLog, FullFileMovesAsideKeepingOneOld) {
  TempDir dir;
  DragLog log(dir.path(), 64);  // three 27-byte lines do not fit
  // Two lines fit in 64 bytes and a third rotates first, so messages pair up as 0-1, 2-3, 4-5,
  // leaving 6 alone; each rename replaces the previous .1 file.
  for (int i = 0; i < 7; ++i) log.Write("message number " + std::to_string(i));
  const std::string cur = ReadAll(dir / "logs/drag_hook.log");
  const std::string old = ReadAll(dir / "logs/drag_hook.log.1");
  EXPECT_NE(cur.find("message number 6\n"), std::string::npos) << cur;
  EXPECT_EQ(cur.find("message number 3\n"), std::string::npos) << cur;
  EXPECT_NE(old.find("message number 4\n"), std::string::npos) << old;
  EXPECT_NE(old.find("message number 5\n"), std::string::npos) << old;
  EXPECT_LE(cur.size(), 64u);
  EXPECT_FALSE(std::filesystem::exists(dir / "logs/drag_hook.log.2"));
}

TEST(DragLog, UnwritableFolderDropsMessagesAndRetriesLater) {
  TempDir dir;
  WriteAll(dir / "logs", "a file, not a folder\n");
  DragLog log(dir.path());
  log.Write("lost");
  EXPECT_EQ(ReadAll(dir / "logs"), "a file, not a folder\n");
  std::filesystem::remove(dir / "logs");
  // The failed open left no descriptor, so this call tries again and creates the folder itself.
  log.Write("kept");
  EXPECT_NE(ReadAll(dir / "logs/drag_hook.log").find("] kept\n"), std::string::npos);
}

TEST(DragLog, HexIsLowerCaseWithPrefix) {
  EXPECT_EQ(Hex(0), "0x0");
  // Wider than 32 bits, so a truncated value would show.
  EXPECT_EQ(Hex(0x7FFDEADBEEF), "0x7ffdeadbeef");
}

}  // namespace
}  // namespace untitled
