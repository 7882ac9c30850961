/*
 * Runs the trash bin against real files in a temporary directory, with a fake clock that moves
 * only when a test advances it. The tests delete files through Move, then check what Restore, Get,
 * List, Enforce and Clear make of the item folders on disk. One test writes meta.json by hand
 * instead, to reach the parsing in Get directly.
 */
#include "netdisk/internal/api/trash.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "netdisk/internal/api/errors.h"
#include "tests/support/files.h"

namespace netdisk::api {
namespace {

using namespace std::chrono;
using vendral::testsupport::TempDir;
using vendral::testsupport::WriteAll;

// Member order matters: `trash` keeps a reference to `clock` and takes its path from `d`, so both
// are declared before it. `root` is optional because its folder exists only once SetUp has made
// it.
class TrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(d / "files");
    std::filesystem::create_directories(d / "trash");
    root.emplace(*Root::Open(d / "files"));
  }
  TempDir d;
  base::FakeClock clock;
  std::optional<Root> root;
  Trash trash{d / "trash", clock};
};

TEST_F(TrashTest, FolderSizeRestoreRecreatesParentsAndRefusesATakenPath) {
  std::filesystem::create_directories(d / "files/a/docs");
  WriteAll(d / "files/a/docs/x", "123");
  WriteAll(d / "files/a/docs/y", "12345");
  auto item = trash.Move(*root, "a/docs", "10.0.0.2");
  ASSERT_TRUE(item);
  EXPECT_TRUE(item->isDir);
  EXPECT_EQ(item->size, 8);
  // With the parent gone too, Restore has to recreate `a` before it can rename the payload back.
  std::filesystem::remove_all(d / "files/a");
  EXPECT_EQ(*trash.Restore(*root, item->id), "a/docs");
  EXPECT_EQ(vendral::testsupport::ReadAll(d / "files/a/docs/y"), "12345");
  EXPECT_FALSE(std::filesystem::exists(d / ("trash/" + item->id)));

  auto again = *trash.Move(*root, "a/docs", "");
  std::filesystem::create_directories(d / "files/a/docs");
  EXPECT_TRUE(trash.Restore(*root, again.id).error().Is(ErrExists));
  // The refused restore must leave the item in the bin, record included.
  EXPECT_TRUE(trash.Get(again.id));
  EXPECT_TRUE(trash.Move(*root, "/", "").error().Is(ErrInvalid));
  EXPECT_TRUE(trash.Purge("a.b").error().Is(ErrInvalid));
  EXPECT_TRUE(trash.Purge(std::string(33, 'a')).error().Is(ErrInvalid));
  // A well-formed id passes the id check and fails only at the lstat of its folder.
  EXPECT_TRUE(trash.Purge("0123456789abcdef").error().Is(ErrNotFound));
}

// Every item counts for the size cap, the 200 newest or not.
// A trash item's meta.json is read back from the disk: a size that is no whole int64 makes
// the item corrupt (1e300 was converted, which is undefined, and 1.5 became 1).
TEST_F(TrashTest, ASizeThatIsNoWholeNumberIsCorrupt) {
  struct {
    std::string meta;
    std::optional<int64_t> size;  // none: refused as corrupt
  } cases[] = {
      {R"({"path":"a","size":12})", 12},
      {R"({"path":"a","size":-3})", -3},
      {R"({"path":"a","size":9223372036854775807})", INT64_MAX},
      {R"({"path":"a","size":1e300})", std::nullopt},
      {R"({"path":"a","size":1.5})", std::nullopt},
      {R"({"path":"a","size":18446744073709551615})", std::nullopt},
      {R"({"path":"a","size":"12"})", std::nullopt},
  };
  for (const auto& c : cases) {
    // No payload is needed: Get reads only the record, whereas All would skip such a folder.
    std::filesystem::create_directories(d / "trash/t1");
    WriteAll(d / "trash/t1/meta.json", c.meta);
    auto item = trash.Get("t1");
    ASSERT_EQ(item.has_value(), c.size.has_value()) << c.meta;
    if (item) EXPECT_EQ(item->size, *c.size) << c.meta;
    else EXPECT_EQ(item.error().What(), "invalid argument: corrupt trash meta t1") << c.meta;
  }
}

TEST_F(TrashTest, EnforcePurgesOldThenOldestOverTheCap) {
  for (int i = 0; i < 250; ++i) {
    WriteAll(d / ("files/f" + std::to_string(i)), std::string(10, 'x'));
    ASSERT_TRUE(trash.Move(*root, "f" + std::to_string(i), ""));
    // An hour between deletions gives f0 to f249 distinct times, hour 0 to hour 249.
    clock.Advance(hours(1));
  }
  clock.Advance(hours(24 * 30) - hours(200));  // the first 50 are now older than 30 days
  // Now is hour 770 and the cutoff hour 50, so f0 to f49 go by age; f50, exactly at the cutoff,
  // stays. The remaining 200 items hold 2000 bytes, so the 100 oldest go to reach 1000.
  EXPECT_EQ(trash.Enforce(hours(24 * 30), 1000), 50 + 100);
  auto left = *trash.List(200, names::kZeroTime);
  ASSERT_EQ(left.items.size(), 100u);
  EXPECT_EQ(left.items.back().path, "f150");
  auto page = *trash.List(0, names::kZeroTime);
  EXPECT_EQ(page.items.size(), 50u);
  // The bound is f200's time and is exclusive, so the second page runs from f199 to f150.
  EXPECT_EQ(trash.List(50, names::ParseBound(page.nextBefore))->items.size(), 50u);
  EXPECT_EQ(*trash.Clear(), 100);
}

}  // namespace
}  // namespace netdisk::api
