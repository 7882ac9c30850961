/*
 * Runs the registry against a real temporary folder and checks both what its methods return and
 * what ends up in the task files. Where persistence matters, a second registry is opened on the
 * same folder, so the result comes from disk and not from the first one's memory. The threaded
 * tests race marks against each other or against a deletion, and inspect the folder only after
 * every thread is joined.
 */
#include "netdisk/internal/task/registry.h"

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/files.h"

namespace netdisk::task {
namespace {

using vendral::testsupport::ReadAll;
using vendral::testsupport::TempDir;
using vendral::testsupport::WriteAll;

Task Upload(int64_t size, int64_t chunk = 0) {
  Task t;
  t.kind = kUpload;
  t.name = "f";
  t.size = size;
  t.chunkSize = chunk;
  return t;
}

// An unchanged inode shows that the path still names the same file and no new one was moved over
// it.
ino_t Inode(const std::string& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

TEST(Registry, LoadSkipsWhatIsNotATask) {
  TempDir d;
  auto reg = Registry::New(d.path());
  ASSERT_TRUE(reg);
  auto t = (*reg)->Create(Upload(10));
  ASSERT_TRUE(t);
  WriteAll(d / "bad.json", "{not json");
  WriteAll(d / "noid.json", R"({"id":"","kind":"upload"})");
  // Both the dots and the slash break SafeID's rule; joined to the folder, this id would name a
  // path outside it.
  WriteAll(d / "unsafe.json", R"({"id":"../x","kind":"upload"})");
  WriteAll(d / "0123456789abcdef", ReadAll(d / (t->id + ".json")));  // no extension
  WriteAll(d / (t->id + "-123"), "{");                                // left-over temporary file
  auto again = Registry::New(d.path());
  ASSERT_TRUE(again);
  auto all = (*again)->List("", "");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].id, t->id);
  EXPECT_TRUE(std::filesystem::exists(d / "bad.json"));
}

TEST(Registry, ChunkCountsAndLimits) {
  TempDir d;
  auto reg = *Registry::New(d.path());
  // An empty file still counts as one chunk, and a single byte past the default size adds a
  // second.
  EXPECT_EQ(reg->Create(Upload(0))->totalChunks, 1);
  EXPECT_EQ(reg->Create(Upload(kDefaultChunkSize + 1))->totalChunks, 2);
  // 4 TiB in chunks of 4096 bytes is 2^42 / 2^12 = 1073741824 chunks, far above kMaxChunks
  // (1048576).
  auto huge = reg->Create(Upload(int64_t{4} << 40, 4096));
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().Is(ErrInvalidTask));
  EXPECT_EQ(huge.error().Message(), "invalid task: too many chunks (1073741824), reduce size or increase chunkSize");
  EXPECT_TRUE(reg->Create(Upload(-1)).error().Is(ErrInvalidTask));
  auto t = *reg->Create(Upload(5));
  auto j = nlohmann::json::parse(ReadAll(d / (t.id + ".json")));
  EXPECT_TRUE(j["doneChunks"].is_array());
  EXPECT_EQ(j["state"], "queued");
  EXPECT_EQ(j["modTime"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(t.id.size(), 16u);
}

TEST(Registry, MarkingTwiceCountsAndWritesOnce) {
  TempDir d;
  auto reg = *Registry::New(d.path());
  // 30 bytes in tens give indices 0 to 2, so 2 is the last valid one and 3 below must fail.
  auto t = *reg->Create(Upload(30, 10));
  ASSERT_TRUE(reg->MarkChunk(t.id, 2, 10));
  const std::string file = d / (t.id + ".json");
  ino_t before = Inode(file);
  auto again = reg->MarkChunk(t.id, 2, 10);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->doneBytes, 10);
  EXPECT_EQ(Inode(file), before);
  EXPECT_FALSE(reg->MarkChunk(t.id, 3, 1));
  EXPECT_TRUE(reg->MarkChunk("nope", 0, 1).error().Is(ErrTaskNotFound));
}

TEST(Registry, ListFiltersOldestFirst) {
  TempDir d;
  base::FakeClock clock;
  auto reg = *Registry::New(d.path(), clock);
  std::vector<std::string> paused;
  for (int i = 0; i < 4; ++i) {
    Task t = Upload(1);
    if (i == 3) t.kind = kDownload;
    auto c = *reg->Create(t);
    clock.Advance(std::chrono::seconds(1));
    // Tasks 0 and 2 become paused uploads, 1 is an upload left unpaused and 3 a paused download,
    // so each filter has something to drop.
    if (i != 1) {
      EXPECT_TRUE(reg->Update(c.id, [](Task& x) { x.state = kPaused; }));
      if (i != 3) paused.push_back(c.id);
    }
  }
  auto got = reg->List(kUpload, kPaused);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, paused[0]);
  EXPECT_EQ(got[1].id, paused[1]);
}

// Chunks marked in parallel with a deletion: the deleted task never comes back from disk.
TEST(Registry, ParallelMarksCannotResurrectADeletedTask) {
  TempDir d;
  for (int round = 0; round < 20; ++round) {
    auto reg = *Registry::New(d.path());
    auto t = *reg->Create(Upload(64, 1));
    std::vector<std::thread> th;
    for (int w = 0; w < 4; ++w)
      th.emplace_back([&, w] {
        // Each worker takes every fourth index, so no chunk is marked twice. Results are ignored
        // because marks may come after the deletion.
        for (int i = w; i < 64; i += 4) (void)reg->MarkChunk(t.id, i, 1);
      });
    th.emplace_back([&] { (void)reg->Delete(t.id); });
    for (auto& x : th) x.join();
    EXPECT_FALSE(std::filesystem::exists(d / (t.id + ".json")));
    EXPECT_TRUE((*Registry::New(d.path()))->List("", "").empty());
  }
}

TEST(Registry, ParallelMarksAreAllCounted) {
  TempDir d;
  auto reg = *Registry::New(d.path());
  auto t = *reg->Create(Upload(200, 1));
  std::vector<std::thread> th;
  for (int w = 0; w < 8; ++w)
    th.emplace_back([&] {
      // All eight threads mark the same 200 chunks: 1600 calls, of which only 200 may add a byte.
      for (int i = 0; i < 200; ++i) (void)reg->MarkChunk(t.id, i, 1);
    });
  for (auto& x : th) x.join();
  auto loaded = (*Registry::New(d.path()))->Get(t.id);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->doneBytes, 200);
  EXPECT_TRUE(loaded->Missing().empty());
}

}  // namespace
}  // namespace netdisk::task
