/*
 * Exercises the client's base address and error helpers, its decoding of replies and its local
 * records file. The reply test runs a local HTTP server that answers with whatever body was set
 * last, so real requests and the real decoding are under test. The records test runs in a fixture
 * that redirects the configuration folder through the environment, which keeps the user's own file
 * out of it. The other tests need neither server nor folder and mostly walk a table, printing the
 * row that failed.
 */
#include "netdisk/client/api.h"

#include <cstdlib>
#include <functional>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "netdisk/client/records.h"
#include "tests/support/files.h"
#include "tests/support/http_server.h"

namespace netdisk::client {
namespace {

using vendral::testsupport::ReadAll;
using vendral::testsupport::TempDir;

TEST(Base, Normalised) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"127.0.0.1:18090", "http://127.0.0.1:18090"},
      {" 127.0.0.1:18090/ ", "http://127.0.0.1:18090/"},  // no scheme: the slash stays
      {"http://10.0.0.2:18090/", "http://10.0.0.2:18090"},
      {"https://disk.example//", "https://disk.example"},
      {"http://h:1", "http://h:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeBase(c.in), c.want) << c.in;
}

// Status and state must both fit. "paused" with 400 and "gone" with 404 match neither sentinel,
// nor does 409 with "active" or with no state.
TEST(Error, MatchesSentinelsOnlyFor409WithTheirStates) {
  struct Case {
    int status;
    const char* state;
    bool changed, inactive;
  } cases[] = {
      {409, "gone", true, false},   {409, "paused", false, true}, {409, "queued", false, true},
      {409, "active", false, false}, {409, "", false, false},      {400, "paused", false, false},
      {404, "gone", false, false},
  };
  for (const auto& c : cases) {
    Error e{.status = c.status, .message = "m", .action = "", .state = c.state, .missing = {}};
    EXPECT_EQ(e.Matches(ErrSourceChanged), c.changed) << c.status << c.state;
    EXPECT_EQ(e.Matches(ErrTaskInactive), c.inactive) << c.status << c.state;
    // Is() on the base error must agree with Matches() on the refusal, because DownloadFile
    // decides on its second pass by Is(ErrSourceChanged) alone.
    EXPECT_EQ(e.AsBase().Is(ErrSourceChanged), c.changed);
    EXPECT_EQ(e.AsBase().Is(ErrTaskInactive), c.inactive);
    // Wrapping a sentinel must not change the text: 409 with "gone" reads the same as 409 with
    // "active".
    EXPECT_EQ(e.AsBase().Message(), "netdisk client: m (HTTP " + std::to_string(c.status) + ")");
  }
  // Empty action, state and missing leave their keys out. Comparing the dumped text also fixes the
  // order of the keys.
  EXPECT_EQ(Error({.status = 409, .message = "x", .action = "", .state = "", .missing = {}}).ToJSON().dump(), R"({"status":409,"message":"x"})");
  EXPECT_EQ(Error({.status = 409, .message = "x", .action = "", .state = "gone", .missing = {1, 2}}).ToJSON().dump(),
            R"({"status":409,"message":"x","state":"gone","missing":[1,2]})");
}

// A number where a whole one belongs, beyond every integer's range or with a fraction, fails the
// decoding like a wrong type: converting it was undefined (shown by the replies' fuzz target). A chunk
// longer than asked for fails too.
TEST(Replies, NumbersThatAreNoWholeNumbersAndLongChunksFail) {
  vendral::testsupport::HttpServer disk;
  const std::string base = disk.URL();
  struct Case {
    const char* name;
    const char* body;
    // The calls return different Reply types, so each lambda reduces its result to the failure,
    // with nullopt for success, and one loop can check them all.
    std::function<std::optional<Failure>()> call;
  } cases[] = {
      {"meta size", R"({"name":"a","size":1e300})", [&] { auto r = FileMeta(base, "/a"); return r ? std::nullopt : std::optional(r.error()); }},
      {"chunk size", R"({"taskId":"t","chunkSize":2.5})",
       [&] { auto r = UploadInit(base, "a", "/", 5, 5); return r ? std::nullopt : std::optional(r.error()); }},
      {"received list", R"({"receivedChunks":[1e10],"progress":{}})",
       [&] { auto r = UploadStatus(base, "t"); return r ? std::nullopt : std::optional(r.error()); }},
      {"task size", R"({"tasks":[{"taskId":"t","size":-1e300}]})",
       [&] { auto r = Tasks(base, "", ""); return r ? std::nullopt : std::optional(r.error()); }},
      {"task chunks", R"({"tasks":[{"taskId":"t","doneChunks":[0.5]}]})",
       [&] { auto r = Tasks(base, "", ""); return r ? std::nullopt : std::optional(r.error()); }},
  };
  for (const auto& c : cases) {
    disk.Reply(200, c.body, "application/json");
    auto failed = c.call();
    ASSERT_TRUE(failed.has_value()) << c.name;
    // The server answered 200, so a body that cannot be decoded must not look like a refusal.
    // UploadFile reads the two differently when it decides whether to abort a task.
    EXPECT_FALSE(failed->refused.has_value()) << c.name;
    EXPECT_NE(failed->err.Message().find("must be an integer"), std::string::npos) << c.name << ": " << failed->err.Message();
  }
  // A chunk longer than asked for fails; it is never cut to size (found by fuzzing).
  disk.Reply(200, "hello", "application/octet-stream");
  auto chunk = DownloadChunk(base, "t", 0, 3);
  ASSERT_FALSE(chunk.has_value()) << *chunk;
  EXPECT_FALSE(chunk.error().refused.has_value());
  EXPECT_EQ(chunk.error().err.Message(), "GET /api/download/chunk: reply longer than the 3 bytes asked for");
  // The boundary from above: five bytes against a limit of four. The same five bytes against a
  // limit of five pass below.
  auto one_over = DownloadChunk(base, "t", 0, 4);
  ASSERT_FALSE(one_over.has_value()) << *one_over;
  EXPECT_EQ(one_over.error().err.Message(), "GET /api/download/chunk: reply longer than the 4 bytes asked for");
  auto exact = DownloadChunk(base, "t", 0, 5);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(*exact, "hello");
  // Whole numbers still read.
  disk.Reply(200, R"({"name":"a","size":9007199254740993,"isDir":false})", "application/json");
  auto meta = FileMeta(base, "/a");
  ASSERT_TRUE(meta.has_value());
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; read through one it would come back
  // as 9007199254740992.
  EXPECT_EQ(meta->size, 9007199254740993);
}

// The environment belongs to the whole process, so the old value is put back after each test;
// otherwise later tests would go on using this test's folder.
class ConfigHome : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = std::getenv("XDG_CONFIG_HOME")) saved_ = v;
    ::setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_) ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
  }
  TempDir dir_;
  // Without a value when the variable was unset, which TearDown must tell apart from a variable
  // set to an empty string.
  std::optional<std::string> saved_;
};

TEST_F(ConfigHome, LocalRecordsAreJSONLinesWithOptionalKeysLeftOut) {
  const auto start = std::chrono::system_clock::now();
  EXPECT_EQ(*LocalRecordsFile(), dir_ / "netdisk/records.jsonl");
  // Refused before the file is opened, so the two records below are the only lines in it.
  EXPECT_EQ(WriteLocalRecord(LocalRecord{}).error().Message(), "netdisk client: local record needs an action");
  ASSERT_TRUE(WriteLocalRecord({.action = "upload", .path = "a/b.txt", .peer = "127.0.0.1:1", .task = "t1", .size = 5, .err = ""}));
  ASSERT_TRUE(WriteLocalRecord({.action = "download", .path = "c", .peer = "p", .task = "", .size = 0, .err = ""}));
  std::string all = ReadAll(dir_ / "netdisk/records.jsonl");
  auto nl = all.find('\n');
  ASSERT_NE(nl, std::string::npos);
  auto first = nlohmann::json::parse(all.substr(0, nl));
  // Parsing everything after the first newline as one value also shows that there is no third
  // line, since the parser throws on further content.
  auto second = nlohmann::json::parse(all.substr(nl + 1));
  EXPECT_EQ(first["task"], "t1");
  EXPECT_EQ(first["size"], 5);
  // Stamped with the time of writing (whole seconds in the text).
  for (const auto& rec : {first, second}) {
    auto ts = names::ParseTime(rec["ts"].get<std::string>());
    ASSERT_TRUE(ts) << rec.dump();
    // The start is rounded down because the text drops the fraction: a record written at
    // 12:00:05.8 reads 12:00:05, which lies before a start of 12:00:05.7.
    EXPECT_GE(*ts, std::chrono::floor<std::chrono::seconds>(start)) << rec.dump();
    EXPECT_LE(*ts, std::chrono::system_clock::now()) << rec.dump();
  }
  EXPECT_FALSE(second.contains("task"));
  EXPECT_FALSE(second.contains("size"));
  EXPECT_FALSE(second.contains("err"));
  // The closing newline lets the next append begin on a line of its own.
  EXPECT_EQ(all.back(), '\n');
}

}  // namespace
}  // namespace netdisk::client
