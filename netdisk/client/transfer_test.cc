/*
 * Runs whole uploads and downloads against a disk server living in the test process, then checks
 * the bytes on both sides, the number of requests per endpoint, the progress reports and the
 * helper files. The fixture gives each test a fresh temporary folder, a fresh disk and a private
 * configuration folder. Hooks on the disk hold a request, restart the server or run code when a
 * request comes in, so an interruption falls at a known chunk instead of depending on timing.
 * Where a transfer must be killed or come from a second process, the command-line client is
 * started instead of calling the library. Request counts are the main evidence of resuming: a kept
 * chunk shows up as a request that was not made.
 */
#include "netdisk/client/transfer.h"

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <future>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "netdisk/client/api.h"
#include "netdisk/client/disk_fixture.h"
#include "netdisk/internal/names/timetext.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/netns.h"
#include "tests/support/python.h"
#include "tests/support/small_fs.h"
#include "tests/support/xdisplay.h"

namespace netdisk::client {
namespace {

namespace fs = std::filesystem;
using testing::DiskServer;
using vendral::testsupport::Eventually;
using vendral::testsupport::LineProcess;
using vendral::testsupport::ReadAll;
using vendral::testsupport::TempDir;
using vendral::testsupport::WriteAll;

// 65536 bytes, against the client's default of 4 MiB, so files of a few hundred kilobytes already
// take several chunks.
constexpr int64_t kChunk = 64 << 10;

// The same seed gives the same bytes on each run, and each byte is the low eight bits of one
// generator step. Random content makes a swapped or misplaced chunk show up in the comparison,
// which a repeated pattern could hide.
std::string Bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

class Transfer : public ::testing::Test {
 protected:
  // The variable is set before the disk or a client starts, so the client's records land under the
  // temporary folder and not in the user's own configuration. Command-line clients started by a
  // test inherit it.
  void SetUp() override {
    if (const char* v = std::getenv("XDG_CONFIG_HOME")) saved_ = v;
    ::setenv("XDG_CONFIG_HOME", (tmp_ / "config").c_str(), 1);
    disk_ = std::make_unique<DiskServer>(tmp_ / "data");
  }
  // The disk is stopped before the environment is put back, so it does not run on under the
  // restored setting.
  void TearDown() override {
    disk_.reset();
    if (saved_) ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
  }
  std::string Local(const std::string& name) { return tmp_ / name; }
  // Reads and writes the disk's folder directly, past its HTTP interface, so a test can plant or
  // change a file without adding to the request counts.
  std::string Remote(const std::string& rel) { return disk_->Files() + "/" + rel; }
  std::string Records() { return ReadAll(tmp_ / "config/netdisk/records.jsonl"); }

  // Declared first and so destroyed last, after the disk whose data lies inside it.
  TempDir tmp_;
  // Empty when the variable was not set at all; TearDown then unsets it, since restoring an empty
  // string would not be the same state.
  std::optional<std::string> saved_;
  std::unique_ptr<DiskServer> disk_;
  std::vector<Option> opts_{WithChunkSize(kChunk)};
};

// Every progress report of one transfer.
struct Reports {
  base::Mutex mu;
  std::vector<std::pair<int64_t, int64_t>> seen;
  // The returned function keeps a pointer to this object, so a Reports must outlive the transfer
  // it is passed to. The lock covers the appending; the tests read `seen` without it, once the
  // transfer has returned.
  ProgressFunc Func() {
    return [this](int64_t d, int64_t t) {
      base::MutexLock lk(mu);
      seen.emplace_back(d, t);
    };
  }
};

TEST_F(Transfer, RoundTripInChunksLeavesNoHelpersAndRecordsBoth) {
  const auto start = std::chrono::system_clock::now();
  // Five full chunks and a tail of 123 bytes, so six chunk requests are expected: the short last
  // chunk counts as one of its own.
  const std::string data = Bytes(5 * kChunk + 123, 1);
  WriteAll(Local("a.bin"), data);
  Reports up, down;
  ASSERT_TRUE(UploadFile(disk_->Base(), Local("a.bin"), "in/deep", up.Func(), opts_));
  EXPECT_EQ(ReadAll(Remote("in/deep/a.bin")), data);
  EXPECT_EQ(up.seen.front(), std::make_pair(int64_t{0}, int64_t(data.size())));
  EXPECT_EQ(up.seen.back(), std::make_pair(int64_t(data.size()), int64_t(data.size())));
  EXPECT_EQ(disk_->Count("/api/upload/chunk"), 6);

  ASSERT_TRUE(DownloadFile(disk_->Base(), "in/deep/a.bin", Local("out/b.bin"), down.Func(), opts_));
  EXPECT_EQ(ReadAll(Local("out/b.bin")), data);
  EXPECT_EQ(down.seen.back(), std::make_pair(int64_t(data.size()), int64_t(data.size())));
  EXPECT_FALSE(fs::exists(Local("out/b.bin.netdisk-parts")));
  EXPECT_FALSE(fs::exists(Local("out/b.bin.netdisk-download")));
  EXPECT_TRUE(disk_->Tasks().List("", "").empty());
  std::string rec = Records();
  EXPECT_NE(rec.find(R"("action":"upload","path":"in/deep/a.bin")"), std::string::npos) << rec;
  EXPECT_NE(rec.find(R"("action":"download","path":"in/deep/a.bin")"), std::string::npos) << rec;
  // Each stamped with the time it was written (whole seconds in the text).
  const auto end = std::chrono::system_clock::now();
  // Goes through the records line by line, taking only text that ends in a newline. The lower
  // bound is floored to the second because the stamp has no fraction: a record written at
  // 12:00:05.7 reads back as 12:00:05, which is before a start of 12:00:05.3.
  for (size_t at = 0, nl; (nl = rec.find('\n', at)) != std::string::npos; at = nl + 1) {
    auto ts = names::ParseTime(nlohmann::json::parse(rec.substr(at, nl - at))["ts"].get<std::string>());
    ASSERT_TRUE(ts) << rec;
    EXPECT_GE(*ts, std::chrono::floor<std::chrono::seconds>(start)) << rec;
    EXPECT_LE(*ts, end) << rec;
  }

  // A stale upload marker beside the local file goes; a folder is refused before any request.
  WriteAll(Local("a.bin.netdisk-upload"), "stale");
  ASSERT_TRUE(UploadFile(disk_->Base(), Local("a.bin"), "", nullptr, opts_));
  EXPECT_FALSE(fs::exists(Local("a.bin.netdisk-upload")));
  // The count is taken after the good upload, so if it stays the same, the folder was refused
  // without the client even asking for the disk's tasks.
  int before = disk_->Count("/api/tasks");
  fs::create_directories(Local("folder"));
  auto st = UploadFile(disk_->Base(), Local("folder"), "", nullptr, opts_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), Local("folder") + " is a directory");
  EXPECT_EQ(disk_->Count("/api/tasks"), before);
}

TEST_F(Transfer, OnlyTheSameNameFolderSizeAndChunkSizeResumeATask) {
  const std::string data = Bytes(3 * kChunk, 11);
  WriteAll(Local("r.bin"), data);
  // Makes the first init request by hand, with a chunk size of 65536 and no chunk sent. The two
  // uploads after it each differ in one property and raise the count to 2 and 3; the last one
  // matches in full and leaves it at 3.
  auto left = UploadInit(disk_->Base(), "r.bin", "a", int64_t(data.size()), kChunk);  // a task left behind
  ASSERT_TRUE(left);
  ASSERT_TRUE(UploadFile(disk_->Base(), Local("r.bin"), "a", nullptr, {WithChunkSize(2 * kChunk)}));
  EXPECT_EQ(disk_->Count("/api/upload/init"), 2);
  ASSERT_TRUE(UploadFile(disk_->Base(), Local("r.bin"), "a/", nullptr, opts_));  // spelled differently
  EXPECT_EQ(disk_->Count("/api/upload/init"), 3);
  ASSERT_TRUE(UploadFile(disk_->Base(), Local("r.bin"), "a", nullptr, opts_));
  EXPECT_EQ(disk_->Count("/api/upload/init"), 3);
  EXPECT_FALSE(disk_->Tasks().Get(left->taskId));  // resumed and completed
  EXPECT_EQ(ReadAll(Remote("a/r.bin")), data);
}

TEST_F(Transfer, EmptyFileBothWays) {
  WriteAll(Local("empty"), "");
  ASSERT_TRUE(UploadFile(disk_->Base(), Local("empty"), "", nullptr, opts_));
  EXPECT_TRUE(fs::exists(Remote("empty")));
  EXPECT_EQ(fs::file_size(Remote("empty")), 0u);
  Reports down;
  ASSERT_TRUE(DownloadFile(disk_->Base(), "empty", Local("got"), down.Func(), opts_));
  EXPECT_EQ(fs::file_size(Local("got")), 0u);
  // One report of 0 of 0 is still expected, so a caller waiting for done to equal total gets its
  // signal. No download task is opened on the disk for an empty file.
  EXPECT_EQ(down.seen, (std::vector<std::pair<int64_t, int64_t>>{{0, 0}}));
  EXPECT_EQ(disk_->Count("/api/download/init"), 0);
}

TEST_F(Transfer, KilledUploadResumesWithOnlyTheMissingChunks) {
  const int chunks = 10;
  // 10 * 65536 - 7 = 655353 bytes: nine full chunks and a last one of 65529, so a resume that
  // counted bytes in whole chunks would miss the total.
  const std::string data = Bytes(chunks * kChunk - 7, 2);
  WriteAll(Local("big.bin"), data);
  // Lets four chunk requests through and holds the fifth. Once Held() is 1, four chunks are known
  // to be staged, and the kill cannot come too early or after the end.
  disk_->HoldAfter("/api/upload/chunk", 4);
  auto cli = LineProcess::Start({NETDISK_TRANSFER, "upload", disk_->Base(), Local("big.bin"), "up",
                                 "--chunk-size", std::to_string(kChunk)});
  ASSERT_TRUE(cli) << cli.error().Message();
  ASSERT_TRUE(Eventually([&] { return disk_->Held() == 1; }, std::chrono::seconds(60)));
  ASSERT_EQ(::kill((*cli)->Pid(), SIGKILL), 0);
  cli->reset();
  disk_->Restart();  // the held request is finished either way once the disk has stopped

  auto tasks = disk_->Tasks().List("upload", "");
  ASSERT_EQ(tasks.size(), 1u);
  const int64_t had = tasks[0].doneBytes;
  const int had_chunks = static_cast<int>(tasks[0].doneChunks.size());
  // Four or five, depending on whether the held request was still carried out while the disk
  // stopped. The later checks therefore use the number read here: with four done the first report
  // is 262144 and six chunks follow, with five it is 327680 and five follow.
  ASSERT_GE(had_chunks, 4);
  const int sent_before = disk_->Count("/api/upload/chunk");

  auto again = LineProcess::Start({NETDISK_TRANSFER, "upload", disk_->Base(), Local("big.bin"), "up",
                                   "--chunk-size", std::to_string(kChunk)});
  ASSERT_TRUE(again);
  auto first = (*again)->WaitFor([](const std::string& l) { return l.starts_with("progress "); });
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "progress " + std::to_string(had) + " " + std::to_string(data.size()));
  ASSERT_TRUE((*again)->WaitFor("progress " + std::to_string(data.size()) + " " + std::to_string(data.size()),
                                std::chrono::seconds(60)));
  // The last progress line speaks of bytes sent, so the test also waits for the file to appear in
  // the disk's folder before comparing it.
  ASSERT_TRUE(Eventually([&] { return fs::exists(Remote("up/big.bin")); }, std::chrono::seconds(60)));
  EXPECT_EQ(ReadAll(Remote("up/big.bin")), data);
  EXPECT_EQ(disk_->Count("/api/upload/chunk") - sent_before, chunks - had_chunks);
}

// Interrupts a download by taking the disk down while chunk `at` is requested.
void InterruptDownload(DiskServer& disk, const std::string& remote, const std::string& local, int at,
                       const std::vector<Option>& opts) {
  // With `at` = 3, chunks 0, 1 and 2 are delivered and the request for chunk 3 is the one held
  // when the disk goes down. `result` is written by the thread and read only after the join.
  disk.HoldAfter("/api/download/chunk", at);
  base::Status result = base::Ok();
  std::thread t([&] { result = DownloadFile(disk.Base(), remote, local, nullptr, opts); });
  ASSERT_TRUE(Eventually([&] { return disk.Held() == 1; }, std::chrono::seconds(60)));
  disk.Restart();
  t.join();
  ASSERT_FALSE(result);
}

TEST_F(Transfer, DownloadResumesAfterDiskRestartAndRefetchesDamagedOrUnlistedChunks) {
  // Eight full chunks and one of 5 bytes, nine in all.
  const std::string data = Bytes(8 * kChunk + 5, 3);
  WriteAll(Remote("d.bin"), data);
  InterruptDownload(*disk_, "d.bin", Local("d.bin"), 3, opts_);
  const std::string parts = Local("d.bin.netdisk-parts");
  ASSERT_TRUE(fs::exists(parts + "/chunk-2"));
  // Chunk 1 cut short; chunk 4 present locally but never sent by the disk.
  fs::resize_file(parts + "/chunk-1", kChunk - 1);
  // The planted chunk has the full length, so its size alone would not give it away; it must be
  // dropped because the disk's task does not list it as sent. Were it kept, the result would hold
  // 65536 times 'x' in the middle.
  WriteAll(parts + "/chunk-4", std::string(kChunk, 'x'));

  const int before = disk_->Count("/api/download/chunk");
  Reports r;
  ASSERT_TRUE(DownloadFile(disk_->Base(), "d.bin", Local("d.bin"), r.Func(), opts_));
  EXPECT_EQ(ReadAll(Local("d.bin")), data);
  EXPECT_EQ(r.seen.front().first, 2 * kChunk);  // chunks 0 and 2 kept
  // 9 chunks in all, two kept: 1 and 3..8 fetched.
  EXPECT_EQ(disk_->Count("/api/download/chunk") - before, 7);
  EXPECT_EQ(disk_->Count("/api/download/init"), 1);  // the disk's task survived its restart
}

// A second download into the same target, from another process, fails at once while the first
// holds the target's helper files; the first then finishes whole and leaves nothing beside it.
TEST_F(Transfer, SecondDownloadIntoOneTargetIsRefusedWhileTheFirstRuns) {
  const std::string data = Bytes(4 * kChunk, 6);
  WriteAll(Remote("t.bin"), data);
  // Chunk 0 passes and the request for chunk 1 is held, so the first download is surely still
  // running, with its lock taken, when the second one starts.
  disk_->HoldAfter("/api/download/chunk", 1);
  base::Status first = base::Ok();
  std::thread t([&] { first = DownloadFile(disk_->Base(), "t.bin", Local("t.bin"), nullptr, opts_); });
  ASSERT_TRUE(Eventually([&] { return disk_->Held() == 1; }, std::chrono::seconds(60)));
  // A separate process is used because two downloads in this one would share a lane, and the
  // second would queue there by default instead of meeting the file lock.
  auto second = std::async(std::launch::async, [&] {
    return vendral::testsupport::Exec({NETDISK_TRANSFER, "download", disk_->Base(), Local("t.bin"), "t.bin",
                                       "--chunk-size", std::to_string(kChunk)});
  });
  // Without the lock it would join the first one's task and wait on the held chunk.
  const bool ended = second.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Released and joined before the checks: a failed ASSERT returns from the test, and a thread
  // still joinable at that point would end the whole process. The future would also block in its
  // destructor until the second client had ended.
  disk_->Release();
  t.join();
  ASSERT_TRUE(ended);
  auto refused = second.get();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("another download into " + Local("t.bin") + " is running"), std::string::npos)
      << refused.error().Message();
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(ReadAll(Local("t.bin")), data);
  for (const char* helper : {".netdisk-lock", ".netdisk-parts", ".netdisk-download"})
    EXPECT_FALSE(fs::exists(Local("t.bin") + helper)) << helper;
}

TEST_F(Transfer, ForeignPartsFolderIsDiscarded) {
  const std::string data = Bytes(3 * kChunk, 4);
  WriteAll(Remote("f.bin"), data);
  fs::create_directories(Local("f.bin.netdisk-parts"));
  // The disk is new and has had no request yet, so this marker cannot name one of its tasks. The
  // planted chunk-0 has the right size but wrong bytes; three chunk requests for three chunks show
  // that it was not reused.
  WriteAll(Local("f.bin.netdisk-download"), "0123456789abcdef\n");
  WriteAll(Local("f.bin.netdisk-parts/chunk-0"), std::string(kChunk, 'z'));
  ASSERT_TRUE(DownloadFile(disk_->Base(), "f.bin", Local("f.bin"), nullptr, opts_));
  EXPECT_EQ(ReadAll(Local("f.bin")), data);
  EXPECT_EQ(disk_->Count("/api/download/chunk"), 3);
}

TEST_F(Transfer, SourceChangedOnceStartsAfreshTwiceFails) {
  // Each version extends the one before, 262144, 262148 and 262153 bytes, so a change shows in the
  // file's size and does not rest on its modification time.
  const std::string v1 = Bytes(4 * kChunk, 5), v2 = v1 + "more", v3 = v2 + "again";
  WriteAll(Remote("c.bin"), v1);
  // The file changes before the third chunk request of the first pass.
  disk_->OnRequest([&](const std::string& path, int n) {
    if (path == "/api/download/chunk" && n == 3) WriteAll(Remote("c.bin"), v2);
  });
  ASSERT_TRUE(DownloadFile(disk_->Base(), "c.bin", Local("c.bin"), nullptr, opts_));
  EXPECT_EQ(ReadAll(Local("c.bin")), v2);
  EXPECT_EQ(disk_->Count("/api/download/init"), 2);

  WriteAll(Remote("c2.bin"), v1);
  // Request numbers run on from the first half of the test, so the triggers are relative to this
  // count. The change at the second request spoils the first pass; with that pass ended there, the
  // fifth request is the third chunk of the second pass, and the change to v3 spoils that one too.
  const int base_n = disk_->Count("/api/download/chunk");
  disk_->OnRequest([&](const std::string& path, int n) {
    if (path != "/api/download/chunk") return;
    if (n == base_n + 2) WriteAll(Remote("c2.bin"), v2);
    if (n == base_n + 5) WriteAll(Remote("c2.bin"), v3);
  });
  auto st = DownloadFile(disk_->Base(), "c2.bin", Local("c2.bin"), nullptr, opts_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrSourceChanged)) << st.error().Message();
  // The failed download must not leave a partial or mixed file under the target's name.
  EXPECT_FALSE(fs::exists(Local("c2.bin")));
}

TEST_F(Transfer, StagedChunkLostBeforeCompletionIsSentAgainOnce) {
  const std::string data = Bytes(3 * kChunk + 1, 6);
  WriteAll(Local("s.bin"), data);
  // Four chunks have been sent when the first completion request arrives, and chunk 1 is deleted
  // from the staging folder just then. The client has to send that one again and ask once more: 4
  // + 1 = 5 chunk requests and two completions.
  disk_->OnRequest([&](const std::string& path, int n) {
    if (path != "/api/upload/complete" || n != 1) return;
    auto tasks = disk_->Tasks().List("upload", "");
    ASSERT_EQ(tasks.size(), 1u);
    fs::remove(tmp_ / ("data/uploads/" + tasks[0].id + "/chunks/1"));
  });
  ASSERT_TRUE(UploadFile(disk_->Base(), Local("s.bin"), "", nullptr, opts_));
  EXPECT_EQ(ReadAll(Remote("s.bin")), data);
  EXPECT_EQ(disk_->Count("/api/upload/chunk"), 5);
  EXPECT_EQ(disk_->Count("/api/upload/complete"), 2);
}

// A disk that fills up: at an upload's completion (the chunks all staged), for a new upload,
// and for a chunk. Each is a 507 with the disk's own error; the staged upload is kept, and
// once space is freed the next run sends no chunk again and completes. On a 16 MiB tmpfs.
TEST_F(Transfer, FullDiskKeepsTheStagedUploadAndResumes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  const std::string mnt = tmp_ / "small";
  std::string why;
  auto small = vendral::testsupport::SmallFs::Mount(mnt, 16, why);
  if (!small) GTEST_SKIP() << why;
  // Replaces the disk from SetUp with one whose data lies on the small mount. The local files stay
  // outside it, so only the disk runs out of space and not the client.
  disk_ = std::make_unique<DiskServer>(mnt + "/data");
  const std::string filler = mnt + "/data/files/filler";
  auto fill = [&] { vendral::testsupport::SmallFs::Fill(filler); };
  const std::string data = Bytes(3 << 20, 8);
  WriteAll(Local("big.bin"), data);
  const std::vector<Option> opts{WithChunkSize(1 << 20)};
  // A task made while there was room, whose chunk comes once there is none.
  auto later = UploadInit(disk_->Base(), "later.bin", "", 4 << 20, 4 << 20);
  ASSERT_TRUE(later);
  ASSERT_TRUE(ResumeTask(disk_->Base(), later->taskId));
  // Filling up only at the first completion request leaves room for the three 1 MiB chunks to be
  // staged, so it is the completion that fails and not a chunk.
  disk_->OnRequest([&](const std::string& path, int n) {
    if (path == "/api/upload/complete" && n == 1) fill();
  });
  auto first = UploadFile(disk_->Base(), Local("big.bin"), "", nullptr, opts);
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().Message().find("insufficient storage (HTTP 507)"), std::string::npos) << first.error().Message();
  std::optional<task::Task> staged;
  // The list also holds the task for later.bin, so the right one is picked by name.
  for (auto& t : disk_->Tasks().List("upload", ""))
    if (t.name == "big.bin") staged = t;
  ASSERT_TRUE(staged) << "the staged upload was dropped";
  EXPECT_EQ(staged->doneChunks.size(), 3u);

  auto init = UploadInit(disk_->Base(), "new.bin", "", 1, 1 << 20);
  ASSERT_FALSE(init);
  ASSERT_TRUE(init.error().refused);
  EXPECT_EQ(init.error().refused->status, 507);
  EXPECT_EQ(init.error().refused->message, "insufficient storage");
  // The task was made with a size and a chunk size of 4 MiB, so index 0 is its only chunk and the
  // body is the whole file.
  auto chunk = UploadChunk(disk_->Base(), later->taskId, 0, std::string(4 << 20, 'l'));
  ASSERT_FALSE(chunk);
  ASSERT_TRUE(chunk.error().refused) << chunk.error().err.Message();
  EXPECT_EQ(chunk.error().refused->status, 507);
  // The same chunk from a sender whose body is still on its way when the refusal comes (a
  // small send buffer paces it as a network would; on the loopback the whole chunk sat in the
  // buffers): it reads the 507 whole, where the connection used to be reset under it ("Broken
  // pipe" in the command-line client).
  auto paced = vendral::testsupport::RunPython(R"(
import select, socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 16384)
s.connect(('127.0.0.1', int(sys.argv[1])))
piece = bytes(range(256)) * 256
s.sendall(b'POST /api/upload/chunk?taskId=%s&index=0 HTTP/1.1\r\nHost: 127.0.0.1\r\n'
          b'Content-Type: application/octet-stream\r\nContent-Length: %d\r\n\r\n' % (sys.argv[2].encode(), 4 << 20))
s.sendall(piece)
select.select([s], [], [], 10)
try:
    for _ in range((4 << 20) // len(piece) - 1):
        s.sendall(piece)
    reply = b''
    while True:
        d = s.recv(65536)
        if not d: break
        reply += d
    head, _, body = reply.partition(b'\r\n\r\n')
    print(head.split(b'\r\n')[0].decode(), body.decode())
except OSError as e:
    print('connection failed: %r' % e)
)", {disk_->Base().substr(disk_->Base().find(':') + 1), later->taskId});
  // The script sends 64 pieces of 65536 bytes: one, then a wait of up to ten seconds for a reply,
  // then the other 63. It prints the status line and body, or "connection failed" if the socket
  // broke. That text fails the next check and shows the reason in its output.
  ASSERT_TRUE(paced);
  EXPECT_NE(paced->find("HTTP/1.1 507"), std::string::npos) << *paced;
  EXPECT_NE(paced->find("\"error\":\"insufficient storage\""), std::string::npos) << *paced;

  fs::remove(filler);
  // Taken after the refused chunks for later.bin, so the comparison below sees only what the
  // resumed upload sends, which must be nothing.
  const int sent = disk_->Count("/api/upload/chunk");
  ASSERT_TRUE(UploadFile(disk_->Base(), Local("big.bin"), "", nullptr, opts));
  EXPECT_EQ(disk_->Count("/api/upload/chunk"), sent);
  // Compared inside EXPECT_TRUE so that a mismatch does not print 3 MiB of binary data.
  EXPECT_TRUE(ReadAll(disk_->Files() + "/big.bin") == data);
}

TEST_F(Transfer, UploadsTakeTurnsWhileADownloadRunsBeside) {
  WriteAll(Local("u1"), Bytes(2 * kChunk, 7));
  WriteAll(Local("u2"), Bytes(2 * kChunk, 8));
  WriteAll(Remote("dl"), Bytes(2 * kChunk, 9));
  base::Mutex mu;
  std::vector<std::string> order;
  auto note = [&](std::string s) {
    base::MutexLock lk(mu);
    order.push_back(std::move(s));
  };
  // Only upload chunks are held, so the download further down can finish while the first upload
  // keeps its lane.
  disk_->HoldAfter("/api/upload/chunk", 0);  // the first upload stops at its first chunk
  std::thread a([&] {
    EXPECT_TRUE(UploadFile(disk_->Base(), Local("u1"), "", nullptr, opts_));
    note("u1 done");
  });
  // The second upload's thread starts only after this wait, which settles that u1 is the one in
  // the lane. With queueing on by default, u2 then waits its turn instead of failing.
  ASSERT_TRUE(Eventually([&] { return disk_->Held() == 1; }));
  // Written by thread b and read after its join, so it needs no lock.
  bool second_started = false;
  std::thread b([&] {
    auto started = [&, once = false](int64_t, int64_t) mutable {
      if (!once) note("u2 start");
      once = true;
      second_started = true;
    };
    EXPECT_TRUE(UploadFile(disk_->Base(), Local("u2"), "", started, opts_));
  });
  // A download is not held up by the upload in progress.
  ASSERT_TRUE(DownloadFile(disk_->Base(), "dl", Local("dl"), nullptr, opts_));
  // Still 1 after the download has returned: the first upload was stuck at its chunk all that
  // time.
  EXPECT_EQ(disk_->Held(), 1);
  disk_->Release();
  a.join();
  b.join();
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0], "u1 done");
  EXPECT_TRUE(second_started);
}

TEST_F(Transfer, DeadProxyInTheEnvironmentLeavesLoopbackTransfersAlone) {
  WriteAll(Local("p"), Bytes(kChunk + 1, 10));
  for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy"}) ::setenv(v, "http://127.0.0.1:1", 1);
  auto st = UploadFile(disk_->Base(), Local("p"), "", nullptr, opts_);
  auto dl = DownloadFile(disk_->Base(), "p", Local("p2"), nullptr, opts_);
  // Cleared before the results are checked, since a failed ASSERT returns at once and would leave
  // the dead proxy set for the tests that run after this one.
  for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy"}) ::unsetenv(v);
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_TRUE(dl) << dl.error().Message();
  EXPECT_EQ(ReadAll(Local("p2")), ReadAll(Local("p")));
}

}  // namespace
}  // namespace netdisk::client
