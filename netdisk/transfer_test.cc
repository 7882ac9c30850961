// Chunked uploads and downloads over real HTTP: ranges, repair, resume after a crash, large
// files through the curl program, and the races the disk must survive.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "netdisk/disk_fixture.h"
#include "tests/support/eventually.h"
#include "tests/support/netns.h"
#include "tests/support/task_limit.h"

namespace netdisk {
namespace {

using nlohmann::json;
using testing::DiskTest;
namespace fs = std::filesystem;
using vendral::testsupport::ReadAll;
using vendral::testsupport::WriteAll;

constexpr int64_t MiB = 1 << 20;

// Repeatable bytes for a given seed, so a failing run can be reproduced. Only whole 8-byte words
// are filled: when n is not a multiple of 8, the last n % 8 bytes stay zero, as with the 5 odd
// bytes of a 2 MiB + 5 input.
std::string Random(size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    memcpy(&s[i], &v, 8);
  }
  return s;
}

using Transfers = DiskTest;

// Drives one task from rejected chunks to a finished file. 10 MiB in 4 MiB chunks makes three
// chunks, 4 + 4 + 2 MiB, so valid indexes are 0 to 2 and the last chunk has a length of its own.
TEST_F(Transfers, UploadChunkRangesRepairAndCompletion) {
  const std::string data = Random(10 * MiB, 1);
  std::string id = NewUpload("big.bin", 10 * MiB, 4 * MiB, "in");
  // The body holds 3 MiB for a 2 MiB chunk, yet the reply says got 2097153: the count ends one
  // byte past the wanted length instead of covering the whole body.
  auto bad = Chunk(id, 2, data.substr(8 * MiB) + std::string(MiB, 'x'));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json, json({{"error", "chunk length mismatch: want 2097152 got 2097153"}, {"want", 2097152}, {"got", 2097153}}));
  EXPECT_EQ(Chunk(id, 3, "").json["error"], "invalid argument: chunk index 3 out of range [0,3)");
  EXPECT_EQ(Chunk(id, -1, "").status, 400);
  EXPECT_EQ(Do("POST", "/api/upload/chunk?taskId=" + id + "&index=x", "a").json["error"],
            "query parameter index must be an integer");
  // substr clips at the end of the data, so the same expression yields 4 MiB for chunks 0 and 1
  // and the remaining 2 MiB for chunk 2.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Chunk(id, i, data.substr(i * 4 * MiB, 4 * MiB)).status, 200);
  // A chunk sent twice counts once: received bytes stay at 4 + 4 + 2 = 10 MiB rather than rising
  // to 14.
  auto twice = Chunk(id, 1, data.substr(4 * MiB, 4 * MiB));
  EXPECT_EQ(twice.json["progress"]["receivedBytes"], 10 * MiB);
  EXPECT_EQ(twice.json["progress"]["percent"], 100);
  // No temporary chunk file is left after rejected bodies.
  for (const auto& e : fs::directory_iterator(dir / ("uploads/" + id + "/chunks")))
    EXPECT_FALSE(e.path().filename().string().starts_with("part-")) << e.path();

  // A chunk lost from the staging folder is reported missing, then sent again.
  fs::remove(dir / ("uploads/" + id + "/chunks/1"));
  // The status follows the files in the staging folder, not just what the task had marked: without
  // chunk 1 it reports 10 - 4 = 6 MiB and the indexes 0 and 2.
  auto st = Do("GET", "/api/upload/status?taskId=" + id);
  EXPECT_EQ(st.json["receivedChunks"], json({0, 2}));
  EXPECT_EQ(st.json["progress"]["receivedBytes"], 6 * MiB);
  auto missing = Do("POST", "/api/upload/complete?taskId=" + id);
  EXPECT_EQ(missing.json, json({{"error", "missing chunks: 1"}, {"missing", {1}}}));
  ASSERT_EQ(Chunk(id, 1, data.substr(4 * MiB, 4 * MiB)).status, 200);
  // A well-formed digest that does not match. The refusal must keep the task and its chunks, since
  // the completions below use them without sending anything again.
  auto wrong = Do("POST", "/api/upload/complete?taskId=" + id, json{{"sha256", std::string(64, '0')}}.dump());
  EXPECT_EQ(wrong.json["error"], "invalid argument: sha256 mismatch");
  EXPECT_EQ(Do("POST", "/api/upload/complete?taskId=" + id, R"({"sha256":"zz"})").json["error"],
            "invalid argument: invalid sha256");
  // The digest is sent in upper case to show that its hex digits are compared without regard to
  // case.
  std::string upper = testing::Sha256Hex(data);
  for (char& c : upper) c = static_cast<char>(toupper(c));
  // A file already at the target makes the completion answer 409 unless overwrite is set. The
  // refused task stays usable: the next call completes it with the same chunks.
  Put("in/big.bin", "old");
  EXPECT_EQ(Do("POST", "/api/upload/complete?taskId=" + id, json{{"sha256", upper}}.dump()).status, 409);
  auto ok = Do("POST", "/api/upload/complete?taskId=" + id, json{{"sha256", upper}, {"overwrite", true}}.dump());
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json, json({{"file", "in/big.bin"}}));
  EXPECT_TRUE(ReadAll(Files("in/big.bin")) == data);
  EXPECT_FALSE(fs::exists(dir / ("uploads/" + id)));
  // The time cannot be known beforehand, so it is copied from the record itself; the comparison
  // then pins every other field and would also fail on an extra one.
  auto rec = Do("GET", "/api/records?action=upload").json["records"][0];
  EXPECT_EQ(rec, json({{"ts", rec["ts"]}, {"action", "upload"}, {"path", "in/big.bin"}, {"size", 10 * MiB},
                       {"ip", "127.0.0.1"}, {"task", id}}));
}

// Each member's merge with a digest hashed the chunks on a thread of its own beside the copy;
// at the process's task limit (systemd's TasksMax) that thread could not start and the merge
// failed. The digest is taken on the shared pool, or after the copy when no pool thread can be
// had: at the limit a merge still completes, and its digest is still checked.
TEST_F(Transfers, AMergeAtTheTaskLimitStillChecksItsDigest) {
  const std::string data = Random(9 * MiB, 3);
  std::string id = NewUpload("limited.bin", 9 * MiB, 4 * MiB, "in");
  for (int i = 0; i < 3; ++i) {
    // The last chunk is short: for i = 2 the offset is 8 MiB and the minimum picks the 1 MiB that
    // remains of the 9.
    const size_t from = static_cast<size_t>(i) * 4 * MiB;
    ASSERT_EQ(Chunk(id, i, data.substr(from, std::min<size_t>(4 * MiB, data.size() - from))).status, 200);
  }
  // Taken only once all chunks are in, so that the completions alone run under the limit; it lasts
  // until the test returns. Where it cannot be put in force the test would prove nothing and is
  // skipped.
  vendral::testsupport::TaskLimit limit(0);
  if (!limit.Active()) GTEST_SKIP() << "no task limit here: " << limit.Why();
  // The wrong digest goes first: its refusal proves that the hash is really computed at the limit,
  // and because a refusal keeps the chunks, the right digest can then complete the same task.
  auto wrong = Do("POST", "/api/upload/complete?taskId=" + id, json{{"sha256", std::string(64, '0')}}.dump());
  EXPECT_EQ(wrong.json["error"], "invalid argument: sha256 mismatch") << wrong.status << " " << wrong.body;
  auto ok = Do("POST", "/api/upload/complete?taskId=" + id, json{{"sha256", testing::Sha256Hex(data)}}.dump());
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_TRUE(ReadAll(Files("in/limited.bin")) == data);
}

// Walks the task states with an empty file, then covers adoption, cancelling and a folder as
// target. An empty file still has one chunk, index 0 of zero bytes, which is sent before
// completing.
TEST_F(Transfers, UploadStatesEmptyFilesAndAdoption) {
  // Made by a plain init rather than NewUpload, whose tasks take chunks straight away, because the
  // test needs to see a task that is still queued.
  auto init = Do("POST", "/api/upload/init", R"({"name":"e","size":0})");
  const std::string id = init.json["taskId"];
  EXPECT_EQ(init.json["totalChunks"], 1);
  EXPECT_EQ(Chunk(id, 0, "").json, json({{"error", "task is queued"}, {"state", "queued"}}));
  Do("POST", "/api/tasks/" + id + "/resume");
  // Resuming a task that already runs is no error; it simply stays active.
  EXPECT_EQ(Do("POST", "/api/tasks/" + id + "/resume").json["task"]["state"], "active");
  Do("POST", "/api/tasks/" + id + "/pause");
  EXPECT_EQ(Chunk(id, 0, "").json["state"], "paused");
  Do("POST", "/api/tasks/" + id + "/resume");
  EXPECT_EQ(Chunk(id, 0, "").json["chunkBytes"], 0);
  EXPECT_EQ(Do("POST", "/api/upload/complete?taskId=" + id).status, 200);
  EXPECT_EQ(fs::file_size(Files("e")), 0u);

  // A chunk file on disk but not in the task (a crash between rename and marking) is adopted.
  std::string id2 = NewUpload("f", 6, 3);
  ASSERT_EQ(Chunk(id2, 0, "abc").status, 200);
  // The 3 bytes are exactly the length of chunk 1 (size 6, chunk size 3). Status then lists the
  // chunk and the completion merges it, although it was never sent over HTTP.
  WriteAll(dir / ("uploads/" + id2 + "/chunks/1"), "def");
  EXPECT_EQ(Do("GET", "/api/upload/status?taskId=" + id2).json["receivedChunks"], json({0, 1}));
  EXPECT_EQ(Do("POST", "/api/upload/complete?taskId=" + id2).status, 200);
  EXPECT_EQ(ReadAll(Files("f")), "abcdef");
  // Cancelling an upload removes its staging folder.
  std::string id3 = NewUpload("g", 6, 3);
  ASSERT_EQ(Chunk(id3, 0, "abc").status, 200);
  EXPECT_EQ(Do("DELETE", "/api/tasks/" + id3).json, json({{"canceled", id3}}));
  EXPECT_FALSE(fs::exists(dir / ("uploads/" + id3)));
  // Merging onto a folder.
  fs::create_directories(Files("adir"));
  std::string id4 = NewUpload("adir", 1, 1);
  ASSERT_EQ(Chunk(id4, 0, "a").status, 200);
  // Overwrite permits replacing a file, not a folder, so the completion is refused even with the
  // flag set.
  EXPECT_EQ(Do("POST", "/api/upload/complete?taskId=" + id4, R"({"overwrite":true})").json,
            json({{"error", "target is a directory"}}));
}

// Downloads by chunk: each chunk served is marked done on the task, completion requires all of
// them, and a source that changes midway ends the task so that bytes of two versions are never
// joined.
TEST_F(Transfers, DownloadRangesAndChangedSource) {
  const std::string data = Random(10 * MiB, 2);
  Put("d/file.bin", data);
  Put("empty", "");
  // The JSON decodes to \d\file.bin. Backslashes and the leading separator are normalised, which
  // is why the task and the record below show d/file.bin.
  auto init = Do("POST", "/api/download/init", R"({"path":"\\d\\file.bin","chunkSize":4194304})");
  ASSERT_EQ(init.status, 200) << init.body;
  const std::string id = init.json["taskId"];
  EXPECT_EQ(Do("GET", "/api/download/chunk?taskId=" + id + "&index=0").json["state"], "queued");
  Do("POST", "/api/tasks/" + id + "/resume");
  std::string got;
  for (int i = 0; i < 3; ++i) {
    // The Origin header makes this a cross-origin request as the page sends it; the reply must
    // name that origin, or a browser would withhold the bytes from the page.
    auto c = Do("GET", "/api/download/chunk?taskId=" + id + "&index=" + std::to_string(i), "", {{"Origin", kPageOrigin}});
    ASSERT_EQ(c.status, 200);
    EXPECT_EQ(c.raw.Header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(c.raw.Header("Access-Control-Allow-Origin"), kPageOrigin);
    got += c.body;
  }
  EXPECT_TRUE(got == data);
  EXPECT_EQ(Do("GET", "/api/download/chunk?taskId=" + id + "&index=3").json, json({{"error", "chunk index out of range"}}));
  auto tasks = Do("GET", "/api/tasks?kind=download").json["tasks"];
  EXPECT_EQ(tasks[0]["path"], "d/file.bin");
  EXPECT_EQ(tasks[0]["dir"], "d");
  // Serving a chunk is what marks it; the client sends no separate acknowledgement. That is also
  // why completing straight after the loop succeeds.
  EXPECT_EQ(tasks[0]["doneChunks"], json({0, 1, 2}));
  EXPECT_EQ(Do("POST", "/api/download/complete?taskId=" + id).json, json({{"completed", id}}));
  EXPECT_EQ(Do("GET", "/api/records?action=download").json["records"][0]["path"], "d/file.bin");

  auto e = Do("POST", "/api/download/init", R"({"path":"empty"})");
  const std::string eid = e.json["taskId"];
  Do("POST", "/api/tasks/" + eid + "/resume");
  // The empty source also counts as one chunk, so completion is refused until chunk 0 has been
  // fetched, even though its body has length 0.
  EXPECT_EQ(Do("POST", "/api/download/complete?taskId=" + eid).json, json({{"error", "missing chunks: 0"}, {"missing", {0}}}));
  auto ec = Do("GET", "/api/download/chunk?taskId=" + eid + "&index=0");
  EXPECT_EQ(ec.status, 200);
  EXPECT_EQ(ec.raw.Header("Content-Length"), "0");
  EXPECT_EQ(Do("POST", "/api/download/complete?taskId=" + eid).status, 200);

  // One byte appended between two chunks: the task ends "gone", once.
  auto g = Do("POST", "/api/download/init", R"({"path":"d/file.bin"})");
  const std::string gid = g.json["taskId"];
  Do("POST", "/api/tasks/" + gid + "/resume");
  ASSERT_EQ(Do("GET", "/api/download/chunk?taskId=" + gid + "&index=0").status, 200);
  // Replaces the source with a copy one byte longer after chunk 0 was served. The next request
  // reports the change along with the state gone, and the one after it gets 404 because the task
  // no longer exists.
  Put("d/file.bin", data + "!");
  EXPECT_EQ(Do("GET", "/api/download/chunk?taskId=" + gid + "&index=1").json,
            json({{"error", "source file changed"}, {"state", "gone"}}));
  EXPECT_EQ(Do("GET", "/api/download/chunk?taskId=" + gid + "&index=1").status, 404);

  // Upload and download tasks share one id space, so each transfer endpoint has to check the kind
  // of the task it is given; both directions are tried here.
  std::string up = NewUpload("u", 1, 1);
  EXPECT_EQ(Do("GET", "/api/download/chunk?taskId=" + up + "&index=0").json, json({{"error", "task is not a download"}}));
  EXPECT_EQ(Do("POST", "/api/download/complete?taskId=" + up).json, json({{"error", "task is not a download"}}));
  auto dl = Do("POST", "/api/download/init", R"({"path":"empty"})");
  EXPECT_EQ(Chunk(dl.json["taskId"], 0, "").json, json({{"error", "task is not an upload"}}));
}

// A file above the 128 MiB body cap moves up and back in 64 MiB chunks, the curl program
// sending the chunks (Expect: 100-continue) as the transfer client does.
TEST_F(Transfers, LargeFileThroughCurlInSixtyFourMiBChunks) {
  // 130 MiB splits into 64 + 64 + 2 MiB. The whole exceeds what one request body may carry, while
  // each chunk fits.
  const int64_t size = 130 * MiB;
  const std::string data = Random(static_cast<size_t>(size), 3);
  const std::string src = dir / "src.bin";
  WriteAll(src, data);
  std::string id = NewUpload("large.bin", size, 64 * MiB);
  for (int i = 0; i < 3; ++i) {
    const std::string part = dir / ("part" + std::to_string(i));
    WriteAll(part, data.substr(static_cast<size_t>(i * 64 * MiB), 64 * MiB));
    // The reply body is discarded and only the status code is printed, so the output compares
    // directly with "200". --data-binary sends the file unchanged, where plain --data would strip
    // line breaks from it.
    auto out = vendral::testsupport::Output({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST",
                                             "-H", "Content-Type: application/octet-stream", "--data-binary",
                                             "@" + part, Url("/api/upload/chunk?taskId=" + id + "&index=" + std::to_string(i))});
    EXPECT_EQ(out, "200") << i;
    // Removed at once so that only one part at a time takes space beside the source and the staged
    // chunks.
    fs::remove(part);
  }
  auto done = Do("POST", "/api/upload/complete?taskId=" + id, json{{"sha256", testing::Sha256Hex(data)}}.dump());
  ASSERT_EQ(done.status, 200) << done.body;
  auto init = Do("POST", "/api/download/init", json{{"path", "large.bin"}, {"chunkSize", 64 * MiB}}.dump());
  const std::string did = init.json["taskId"];
  Do("POST", "/api/tasks/" + did + "/resume");
  std::string back;
  for (int i = 0; i < 3; ++i) back += Do("GET", "/api/download/chunk?taskId=" + did + "&index=" + std::to_string(i)).body;
  // Digests are compared instead of the strings, so a mismatch prints two short hex values and not
  // 130 MiB of random bytes.
  EXPECT_EQ(testing::Sha256Hex(back), testing::Sha256Hex(data));
}

// Six senders each post all 32 chunks, 192 requests for 32 KiB of data, while a reader keeps
// parsing the task file. Duplicates must not inflate the count, and the file must be valid JSON
// whenever it is read.
TEST_F(Transfers, ParallelDuplicateChunksCountOnceAndTheTaskFileStaysValid) {
  const int chunks = 32;
  const std::string data = Random(chunks * 1024, 4);
  std::string id = NewUpload("p.bin", chunks * 1024, 1024);
  const std::string task_file = dir / ("tasks/" + id + ".json");
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop) {
      // With exceptions turned off, parse returns a discarded value for malformed text, so a
      // half-written task file is counted here instead of ending the thread with a throw.
      if (json::parse(ReadAll(task_file), nullptr, false).is_discarded()) ++bad;
    }
  });
  std::vector<std::thread> senders;
  for (int w = 0; w < 6; ++w)
    senders.emplace_back([&, w] {
      base::HttpClient c;
      for (int k = 0; k < chunks; ++k) {
        // 7 shares no factor with 32, so k * 7 visits every index once per sender, and w * 5
        // shifts the start: sender 0 goes 0, 7, 14 and sender 1 goes 5, 12, 19. The same chunk
        // thus arrives from several senders in different orders.
        int i = (k * 7 + w * 5) % chunks;
        base::HttpRequest req{"POST", Url("/api/upload/chunk?taskId=" + id + "&index=" + std::to_string(i)),
                              {{"Content-Type", "application/octet-stream"}}, data.substr(i * 1024, 1024), 0};
        auto r = c.Do(base::Background(), req);
        EXPECT_TRUE(r && r->status == 200);
      }
    });
  for (auto& t : senders) t.join();
  // Set only after all senders have joined, so the reader watches the task file throughout the
  // uploads.
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  auto st = Do("GET", "/api/upload/status?taskId=" + id);
  EXPECT_EQ(st.json["progress"]["receivedBytes"], chunks * 1024);
  ASSERT_EQ(Do("POST", "/api/upload/complete?taskId=" + id).status, 200);
  EXPECT_TRUE(ReadAll(Files("p.bin")) == data);
}

TEST_F(Transfers, RacingCompletions) {
  // Two tasks onto one target: with overwrite the result is one input whole; without, one
  // wins and the other gets 409. No temporary file is left either way.
  for (bool overwrite : {true, false}) {
    // Different seeds make the inputs distinguishable, so a result mixing chunks of both would
    // equal neither.
    const std::string a = Random(3 * MiB, 5), b = Random(3 * MiB, 6);
    std::string ia = NewUpload("same.bin", 3 * MiB, MiB), ib = NewUpload("same.bin", 3 * MiB, MiB);
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(Chunk(ia, i, a.substr(i * MiB, MiB)).status, 200);
      ASSERT_EQ(Chunk(ib, i, b.substr(i * MiB, MiB)).status, 200);
    }
    // Clears the file left by the overwrite pass. Otherwise both completions of the second pass
    // would meet an existing target and neither could win.
    fs::remove(Files("same.bin"));
    int sa = 0, sb = 0;
    const std::string body = json{{"overwrite", overwrite}}.dump();
    std::thread ta([&] {
      base::HttpClient c;
      sa = c.PostJSON(base::Background(), Url("/api/upload/complete?taskId=" + ia), body)->status;
    });
    std::thread tb([&] {
      base::HttpClient c;
      sb = c.PostJSON(base::Background(), Url("/api/upload/complete?taskId=" + ib), body)->status;
    });
    ta.join();
    tb.join();
    const std::string result = ReadAll(Files("same.bin"));
    EXPECT_TRUE(result == a || result == b);
    if (overwrite) {
      // Both must answer 200. Without overwrite the pair is one 200 and one 409, in either order,
      // hence the min and max below.
      EXPECT_EQ(sa + sb, 400);
    } else {
      EXPECT_EQ(std::min(sa, sb), 200);
      EXPECT_EQ(std::max(sa, sb), 409);
      // The stored bytes must belong to the task that was told 200, not merely to one of the two.
      EXPECT_TRUE(result == (sa == 200 ? a : b));
    }
    for (const auto& e : fs::directory_iterator(Files("")))
      EXPECT_FALSE(e.path().filename().string().starts_with(".netdisk-merge-")) << e.path();
    // In the pass without overwrite this drops the task that got 409 and still holds its chunks.
    // With overwrite both tasks have already finished, and the reply is ignored.
    Do("DELETE", "/api/tasks/" + (sa == 200 ? ib : ia));
  }
  // Two completions of one task: one merge and one record; the other is told "not found".
  std::string id = NewUpload("once.bin", 2 * MiB, MiB);
  const std::string d = Random(2 * MiB, 7);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(Chunk(id, i, d.substr(i * MiB, MiB)).status, 200);
  std::vector<int> codes(4);
  std::vector<std::thread> th;
  for (int k = 0; k < 4; ++k)
    th.emplace_back([&, k] {
      base::HttpClient c;
      // Each thread writes only its own element of a vector sized beforehand, so the results need
      // no lock; they are read after the joins.
      codes[k] = c.PostJSON(base::Background(), Url("/api/upload/complete?taskId=" + id), "{}")->status;
    });
  for (auto& t : th) t.join();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 200), 1);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 404), 3);
  EXPECT_EQ(Do("GET", "/api/records?action=upload&path=once").json["records"].size(), 1u);
}

// Eight threads fetch one chunk each while the main thread deletes the file. Either outcome is
// allowed per chunk, but a 200 must carry exactly the original bytes.
TEST_F(Transfers, DeletionDuringADownload) {
  const std::string data = Random(8 * MiB, 8);
  Put("v.bin", data);
  auto init = Do("POST", "/api/download/init", R"({"path":"v.bin","chunkSize":1048576})");
  const std::string id = init.json["taskId"];
  Do("POST", "/api/tasks/" + id + "/resume");
  std::vector<int> codes(8);
  std::vector<std::string> bodies(8);
  std::vector<std::thread> th;
  for (int i = 0; i < 8; ++i)
    th.emplace_back([&, i] {
      base::HttpClient c;
      auto r = c.Get(base::Background(), Url("/api/download/chunk?taskId=" + id + "&index=" + std::to_string(i)));
      // A request with no reply at all is stored as 0, which fails the check for 409 or 404 below:
      // deletion must not break a connection.
      codes[i] = r ? r->status : 0;
      bodies[i] = r ? r->body : "";
    });
  // Sent while the downloads may still be running; joining the threads first would leave no race
  // to test.
  EXPECT_EQ(Do("DELETE", "/api/file?path=v.bin").status, 200);
  for (auto& t : th) t.join();
  for (int i = 0; i < 8; ++i) {
    // Each chunk is whole from the file it opened, or the task is gone.
    if (codes[i] == 200) {
      EXPECT_TRUE(bodies[i] == data.substr(i * MiB, MiB)) << i;
    } else {
      EXPECT_TRUE(codes[i] == 409 || codes[i] == 404) << codes[i];
    }
  }
  EXPECT_NE(Do("GET", "/api/download/chunk?taskId=" + id + "&index=0").status, 200);
}

// Binds to port 0 so that the kernel picks a port, reads it back and closes the socket. The number
// is needed in advance because the server runs as a separate program and must return on the same
// port after a restart. Nothing reserves it once this returns.
int FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // getsockname reads this as the size of the buffer and overwrites it with the size of the
  // address, so it has to be set before the call.
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// The server is SIGKILLed while a chunk is half received; after a restart the task is
// back, no partial chunk is kept, a chunk renamed but never marked is adopted, and the
// upload resumes and completes.
TEST_F(Transfers, CrashMidChunkThenResume) {
  // The fixture's server lives in this process and cannot be killed on its own, so it is dropped
  // and a child process on a separate data folder takes its place.
  server.reset();
  const int port = FreePort();
  const std::string data_dir = dir / "served";
  const std::vector<std::string> argv = {NETDISK_SERVE, "--data", data_dir, "--port", std::to_string(port)};
  auto proc = vendral::testsupport::Process::Start(argv, "ready");
  ASSERT_TRUE(proc) << proc.error().Message();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  base::HttpClient c;
  auto init = c.PostJSON(base::Background(), base + "/api/upload/init", R"({"name":"r.bin","size":3145728,"chunkSize":1048576})");
  ASSERT_TRUE(init && init->status == 200);
  const std::string id = json::parse(init->body)["taskId"];
  // An upload made by a plain init starts queued and would refuse chunks, so it is resumed before
  // the first send.
  auto resume = c.PostJSON(base::Background(), base + "/api/tasks/" + id + "/resume", "");
  ASSERT_TRUE(resume) << resume.error().Message();
  const std::string data = Random(3 * MiB, 9);
  auto send = [&](int i) {
    base::HttpRequest req{"POST", base + "/api/upload/chunk?taskId=" + id + "&index=" + std::to_string(i),
                          {{"Content-Type", "application/octet-stream"}}, data.substr(i * MiB, MiB), 0};
    auto r = c.Do(base::Background(), req);
    return r ? r->status : 0;
  };
  ASSERT_EQ(send(0), 200);
  // Half of chunk 1 on a raw connection, then the kill.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Content-Length announces 1 MiB but only 512 KiB follow, which leaves the handler waiting for
  // the rest with its temporary file open.
  std::string head = "POST /api/upload/chunk?taskId=" + id + "&index=1 HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                     std::to_string(MiB) + "\r\n\r\n" + data.substr(MiB, MiB / 2);
  ASSERT_EQ(::send(s, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  const std::string chunks = data_dir + "/uploads/" + id + "/chunks";
  // Waits for the temporary file to appear. A kill before the handler has begun to write would
  // leave nothing half-made, and the checks after the restart would pass without testing anything.
  ASSERT_TRUE(vendral::testsupport::Eventually([&] {
    for (const auto& e : fs::directory_iterator(chunks))
      if (e.path().filename().string().starts_with("part-")) return true;  // the handler is mid-body
    return false;
  }));
  ::kill(proc.value()->Pid(), SIGKILL);
  ::close(s);
  // Lets go of the killed process before its folder is altered and before a new server is started
  // on the same port.
  proc->reset();
  // Chunk 2 whole on disk but never marked: a crash between its rename and its marking.
  WriteAll(chunks + "/2", data.substr(2 * MiB));

  auto again = vendral::testsupport::Process::Start(argv, "ready");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_FALSE(fs::exists(chunks + "/1"));
  for (const auto& e : fs::directory_iterator(chunks))
    EXPECT_FALSE(e.path().filename().string().starts_with("part-")) << e.path();
  auto tasks = json::parse(c.Get(base::Background(), base + "/api/tasks")->body)["tasks"];
  ASSERT_EQ(tasks.size(), 1u);
  // The task list shows only what was marked before the kill, chunk 0. The status request below
  // looks at the staging folder and so also reports chunk 2, which was placed there by hand.
  EXPECT_EQ(tasks[0]["doneChunks"], json::array({0}));
  auto st = json::parse(c.Get(base::Background(), base + "/api/upload/status?taskId=" + id)->body);
  EXPECT_EQ(st["receivedChunks"], json({0, 2}));
  // Only chunk 1 has to be sent again; the completion then checks the digest over the kept, the
  // resent and the adopted chunk together.
  ASSERT_EQ(send(1), 200);
  auto done = c.PostJSON(base::Background(), base + "/api/upload/complete?taskId=" + id,
                         json{{"sha256", testing::Sha256Hex(data)}}.dump());
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200) << done->body;
  EXPECT_TRUE(ReadAll(data_dir + "/files/r.bin") == data);
}

}  // namespace
}  // namespace netdisk

namespace netdisk {
namespace {

// The real server killed (SIGKILL, by its own fault point NETDISK_CRASH_AT) at each step of the
// writes that move a file between places, then started again on the same data: nothing is
// lost, nothing half-made is listed, and the operation can be done again.
TEST(Crashes, AtEachStepNothingIsLostOrLeftListed) {
  vendral::testsupport::TempDir dir;
  const int port = FreePort();
  // All cases share this folder, and each begins with what the earlier ones left in it, so their
  // order matters: the S3 put case expects b.bin from the merge case to be listed.
  const std::string data_dir = dir / "served";
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  base::HttpClient c;
  auto call = [&](const std::string& method, const std::string& target, const std::string& body = "") {
    base::HttpRequest req{method, base + target, {{"Content-Type", "application/json"}}, body, 0};
    auto r = c.Do(base::Background(), req);
    // No reply becomes status 0 with a null body, which is how a killed server shows up here. A
    // body that is not JSON gives a discarded value rather than an exception.
    return r ? std::pair(r->status, json::parse(r->body, nullptr, false)) : std::pair(0, json());
  };
  // The variable is set through env, so it reaches the child alone and not this test process. env
  // replaces itself with the server, so the process id is the server's own and the wait below sees
  // how it died. An empty step is used for the normal restart.
  auto serve = [&](const std::string& crash_at) {
    std::vector<std::string> argv = {"env", "NETDISK_CRASH_AT=" + crash_at, NETDISK_SERVE, "--data", data_dir,
                                     "--port", std::to_string(port)};
    auto p = vendral::testsupport::Process::Start(argv, "ready");
    EXPECT_TRUE(p) << p.error().Message();
    return p ? std::move(*p) : nullptr;
  };
  // The call that reaches the step kills the server; it is reaped by its Process.
  auto crashes = [&](vendral::testsupport::Process& p, const std::string& method, const std::string& target,
                     const std::string& body = "") {
    EXPECT_EQ(call(method, target, body).first, 0) << "the server answered " << target;
    siginfo_t info{};
    // WNOWAIT reads the exit state but leaves the child to be reaped, so the Process object can
    // still wait for it in its destructor. The call also blocks until the server has really ended.
    EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(p.Pid()), &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(info.si_status, SIGKILL);
  };
  auto listed = [&](const std::string& folder) {
    std::vector<std::string> names;
    const json listing = call("GET", "/api/files?path=" + folder).second;
    for (const auto& e : listing["entries"]) names.push_back(e["name"]);
    // Sorted so that the comparisons do not depend on the order in which the server lists a
    // folder.
    std::sort(names.begin(), names.end());
    return names;
  };
  auto trash = [&] { return call("GET", "/api/trash").second["items"]; };
  // The odd size gives three chunks of 1 MiB, 1 MiB and 5 bytes, so the merge also handles a short
  // last chunk.
  const std::string data = Random(2 * MiB + 5, 3);
  fs::create_directories(data_dir + "/files/up");
  WriteAll(data_dir + "/files/a.txt", "aaa");

  // One crash point: run drives a server started with that step until it dies, and after checks a
  // fresh server on the same data and, where it applies, repeats the operation.
  struct Case {
    std::string step;
    std::function<void(vendral::testsupport::Process&)> run;   // reaches the step
    std::function<void()> after;                              // on the restarted server
  };
  // Carries an id from run to after across the restart. The merge case stores its task id here and
  // the multipart case its upload id.
  std::string upload;
  const std::vector<Case> cases = {
      {"delete:recorded",
       [&](auto& p) { crashes(p, "DELETE", "/api/file?path=a.txt"); },
       [&] {
         // Killed once the trash record exists but before the file has moved: the file must still
         // be in its folder, and the record without data must not be listed as trash.
         EXPECT_EQ(listed(""), (std::vector<std::string>{"a.txt", "up"}));
         EXPECT_EQ(trash(), json::array());
         EXPECT_EQ(ReadAll(data_dir + "/files/a.txt"), "aaa");
       }},
      {"restore:moved",
       [&](auto& p) {
         // The delete succeeds this time because the server was started with the restore step
         // only; it supplies the trash item to restore.
         ASSERT_EQ(call("DELETE", "/api/file?path=a.txt").first, 200);
         ASSERT_EQ(trash().size(), 1u);
         crashes(p, "POST", "/api/trash/restore", json{{"id", trash()[0]["id"]}}.dump());
       },
       [&] {
         // The file was already back in place when the server died, so it must be listed once, and
         // the restart must clear what the trash still held for it.
         EXPECT_EQ(listed(""), (std::vector<std::string>{"a.txt", "up"}));
         EXPECT_EQ(trash(), json::array());
         EXPECT_EQ(fs::is_empty(data_dir + "/trash"), true);
       }},
      {"merge:written",
       [&](auto& p) {
         auto init = call("POST", "/api/upload/init",
                          json{{"name", "b.bin"}, {"dir", "up"}, {"size", data.size()}, {"chunkSize", MiB}}.dump());
         ASSERT_EQ(init.first, 200);
         upload = init.second["taskId"];
         ASSERT_EQ(call("POST", "/api/tasks/" + upload + "/resume").first, 200);
         for (int i = 0; i < 3; i++) {
           base::HttpRequest req{"POST", base + "/api/upload/chunk?taskId=" + upload + "&index=" + std::to_string(i),
                                 {{"Content-Type", "application/octet-stream"}}, data.substr(i * MiB, MiB), 0};
           auto r = c.Do(base::Background(), req);
           ASSERT_TRUE(r && r->status == 200);
         }
         crashes(p, "POST", "/api/upload/complete?taskId=" + upload, json{{"sha256", testing::Sha256Hex(data)}}.dump());
       },
       [&] {
         EXPECT_EQ(listed("up"), std::vector<std::string>{});
         // Scans the whole data folder, not just the listing, since a leftover merge file could be
         // hidden from listings and still take up space.
         for (const auto& e : fs::recursive_directory_iterator(data_dir))
           EXPECT_EQ(e.path().filename().string().find("merge"), std::string::npos) << e.path();
         // Completes the same task without sending any chunk again, so the chunks must outlive an
         // interrupted merge.
         auto done = call("POST", "/api/upload/complete?taskId=" + upload, json{{"sha256", testing::Sha256Hex(data)}}.dump());
         EXPECT_EQ(done.first, 200) << done.second;
         EXPECT_TRUE(ReadAll(data_dir + "/files/up/b.bin") == data);
       }},
      {"s3-put:written",
       [&](auto& p) {
         base::HttpRequest put{"PUT", base + "/s3/files/up/s.bin", {}, data, 0};
         // The request gets no answer because the server dies after writing the data. It is sent
         // directly, since the crash helper would label the body as JSON.
         EXPECT_FALSE(c.Do(base::Background(), put));
         siginfo_t info{};
         EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(p.Pid()), &info, WEXITED | WNOWAIT), 0);
         EXPECT_EQ(info.si_status, SIGKILL);
       },
       [&] {
         EXPECT_EQ(listed("up"), std::vector<std::string>{"b.bin"});
         for (const auto& e : fs::recursive_directory_iterator(data_dir))
           EXPECT_FALSE(e.path().filename().string().starts_with(".netdisk") ||
                        e.path().filename().string().starts_with("put-"))
               << e.path();
         base::HttpRequest put{"PUT", base + "/s3/files/up/s.bin", {}, data, 0};
         auto r = c.Do(base::Background(), put);
         ASSERT_TRUE(r && r->status == 200);
         EXPECT_TRUE(ReadAll(data_dir + "/files/up/s.bin") == data);
       }},
      {"s3-part-again:recorded",
       [&](auto& p) {
         base::HttpRequest req{"POST", base + "/s3/files/mp.bin?uploads", {}, "", 0};
         auto r = c.Do(base::Background(), req);
         ASSERT_TRUE(r && r->status == 200);
         // 10 is the length of "<UploadId>", so at points to the first character of the id and the
         // closing tag ends it.
         const size_t at = r->body.find("<UploadId>") + 10;
         upload = r->body.substr(at, r->body.find("</UploadId>") - at);
         base::HttpRequest first{"PUT", base + "/s3/files/mp.bin?partNumber=1&uploadId=" + upload, {}, "first", 0};
         // The first sending of the part must succeed: the crash point lies only on the path that
         // replaces a part already stored.
         auto f = c.Do(base::Background(), first);
         ASSERT_TRUE(f && f->status == 200) << (f ? f->body : f.error().Message());
         // Sent again; killed between its record and its data.
         base::HttpRequest again{"PUT", base + "/s3/files/mp.bin?partNumber=1&uploadId=" + upload, {}, "second", 0};
         EXPECT_FALSE(c.Do(base::Background(), again));
         siginfo_t info{};
         EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(p.Pid()), &info, WEXITED | WNOWAIT), 0);
         EXPECT_EQ(info.si_status, SIGKILL);
       },
       [&] {
         // The part listed is whole: its ETag is its bytes' MD5, or it is not listed at all.
         auto listed = c.Get(base::Background(), base + "/s3/files/mp.bin?uploadId=" + upload);
         ASSERT_TRUE(listed && listed->status == 200);
         const size_t at = listed->body.find("<ETag>");
         // A part that is not listed is an allowed result, as the client would see that it must
         // send it again. What may not happen is a listed ETag that belongs to other bytes.
         if (at == std::string::npos) return;
         std::string etag = listed->body.substr(at + 6, listed->body.find("</ETag>") - at - 6);
         // The quotes around the ETag arrive as XML entities of 6 characters each. They are turned
         // back into plain quotes, so that the value can be compared with a quoted digest below.
         for (size_t q; (q = etag.find("&quot;")) != std::string::npos;) etag.replace(q, 6, "\"");
         const std::string body = "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>" + etag +
                                  "</ETag></Part></CompleteMultipartUpload>";
         base::HttpRequest done{"POST", base + "/s3/files/mp.bin?uploadId=" + upload, {}, body, 0};
         auto d = c.Do(base::Background(), done);
         ASSERT_TRUE(d && d->status == 200) << (d ? d->body : d.error().Message());
         const std::string got = ReadAll(data_dir + "/files/mp.bin");
         // With a single part the finished file is that part, so its MD5 must equal the listed
         // ETag. Both "first" and "second" would be accepted, but not the record of one with the
         // data of the other.
         EXPECT_EQ("\"" + testing::DigestHex(got, EVP_md5()) + "\"", etag) << got;
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.step);
    {
      // The inner block ends the life of this Process before the next one starts, so the killed
      // server is reaped and the port is free for its successor.
      auto p = serve(k.step);
      ASSERT_TRUE(p);
      k.run(*p);
    }
    // Started without a crash step on the data the killed server left, so the checks see what
    // recovery at startup made of it.
    auto p = serve("");
    ASSERT_TRUE(p);
    k.after();
  }
}

}  // namespace
}  // namespace netdisk
