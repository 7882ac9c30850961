/*
 * Runs the record store against a temporary folder, checking the exact line written, paging by
 * cursor, filtering, and clearing by time. Expected file names and offsets depend on the time zone
 * that the fixture sets.
 */
#include "netdisk/internal/record/record.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/files.h"

namespace netdisk::record {
namespace {

using namespace std::chrono;
using vendral::testsupport::ReadAll;
using vendral::testsupport::TempDir;
using vendral::testsupport::WriteAll;

// `dir` must stay declared before `store`, which is built from its path. tzset makes the changed
// TZ take effect.
class Records : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
  // 2025-03-01T00:00:00+08:00
  names::Time Day1() { return system_clock::from_time_t(1740758400); }
  TempDir dir;
  Store store{dir.path()};
};

// The exact text also pins the key order, which ToJSON sets by insertion.
TEST_F(Records, LeavesOutZeroSizeAndEmptyTask) {
  ASSERT_TRUE(store.Write(Day1(), "mkdir", "docs", 0, "10.0.0.2", ""));
  EXPECT_EQ(ReadAll(dir / "2025-03-01.jsonl"),
            "{\"ts\":\"2025-03-01T00:00:00+08:00\",\"action\":\"mkdir\",\"path\":\"docs\",\"ip\":\"10.0.0.2\"}\n");
  EXPECT_FALSE(store.Write(Day1(), "", "x", 0, "", ""));
}

// 120 hourly records fill five days of 24. The first page takes 24 + 24 + 2 records, sizes 120
// down to 71; the bound is exclusive, so the second starts at 70 and ends at 21. The last 20 do
// not fill a page, hence no cursor.
TEST_F(Records, PagesAcrossDaysWithCursor) {
  for (int i = 0; i < 120; ++i) ASSERT_TRUE(store.Write(Day1() + hours(i), "upload", "f", i + 1, "ip", "t"));
  Query q{.limit = 50};
  auto p1 = *store.List(q);
  ASSERT_EQ(p1.records.size(), 50u);
  EXPECT_EQ(p1.records[0].size, 120);
  ASSERT_FALSE(p1.nextBefore.empty());
  q.before = names::ParseBound(p1.nextBefore);
  auto p2 = *store.List(q);
  ASSERT_EQ(p2.records.size(), 50u);
  EXPECT_EQ(p2.records[0].size, 70);
  q.before = names::ParseBound(p2.nextBefore);
  auto p3 = *store.List(q);
  EXPECT_EQ(p3.records.size(), 20u);
  EXPECT_EQ(p3.nextBefore, "");
  for (int lim : {0, 500}) EXPECT_EQ(store.List(Query{.limit = lim})->records.size(), 120u);
}

// The path filter drops other/b, the action filter drops docs/c, and neither the garbage nor the
// blank line yields a record.
TEST_F(Records, FiltersAndSkipsBadLines) {
  ASSERT_TRUE(store.Write(Day1(), "delete", "docs/a", 1, "1.1.1.1", ""));
  ASSERT_TRUE(store.Write(Day1(), "delete", "other/b", 1, "1.1.1.1", ""));
  ASSERT_TRUE(store.Write(Day1(), "upload", "docs/c", 1, "1.1.1.1", ""));
  std::string f = dir / "2025-03-01.jsonl";
  WriteAll(f, ReadAll(f) + "garbage\n\n");
  auto p = *store.List(Query{.action = "delete", .path = "docs/"});
  ASSERT_EQ(p.records.size(), 1u);
  EXPECT_EQ(p.records[0].path, "docs/a");
}

// The first two days go whole with two records each, and the third loses only its 09:00 record: 2
// + 2 + 1 = 5.
TEST_F(Records, ClearBoundInsideADayKeepsTheAfternoon) {
  for (int day = 0; day < 3; ++day)
    for (int h : {9, 15}) ASSERT_TRUE(store.Write(Day1() + hours(24 * day + h), "move", "p", 0, "", ""));
  auto cleared = store.Clear(Day1() + hours(24 * 2 + 12));  // noon of 3 March
  ASSERT_TRUE(cleared);
  EXPECT_EQ(*cleared, 5);
  EXPECT_FALSE(std::filesystem::exists(dir / "2025-03-01.jsonl"));
  auto left = *store.List(Query{});
  ASSERT_EQ(left.records.size(), 1u);
  EXPECT_EQ(names::FormatTime(left.records[0].ts), "2025-03-03T15:00:00+08:00");
  // A stray file whose name is no date goes whole with any bound.
  WriteAll(dir / "notes.jsonl", "{\"action\":\"x\"}\n");
  // The remaining 3 March file starts after this bound, so only the stray record counts.
  EXPECT_EQ(*store.Clear(Day1()), 1);
  EXPECT_FALSE(std::filesystem::exists(dir / "notes.jsonl"));
  EXPECT_EQ(*store.Clear(names::kZeroTime), 1);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace netdisk::record
