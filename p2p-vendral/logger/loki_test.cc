/*
 * Runs the push client against an HTTP server on the loopback and checks the requests that arrive
 * there. A test builds the client through NewLokiCore or Init, writes entries, and makes a push
 * happen by one chosen trigger: a full batch, a tick, Sync, or stop. It then waits for a number of
 * requests before reading bodies, because pushes run on another task than the test. Diagnostics go
 * to a writer passed in, so exact lines can be compared.
 */
#include "p2p-vendral/logger/loki.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/mutex.h"
#include "tests/support/http_server.h"

namespace vendral::logger {
namespace {

using nlohmann::json;
// Limit for waits that normally end far sooner. Only a hang uses it up, so a generous value costs
// a passing run nothing.
constexpr auto kBound = std::chrono::seconds(20);

// A push endpoint on the loopback that records every request it is sent; 204 unless told
// otherwise.
struct LokiServer : testsupport::HttpServer {
  LokiServer() { Reply(204); }
};

// Collects the client's diagnostics.
struct Diag {
  // Guards `lines`: the client reports push failures from its own task while the test thread
  // reads.
  base::Mutex mu;
  std::vector<std::string> lines;
  // The returned function keeps a bare pointer to this object, so a Diag has to outlive the client
  // that writes to it. The tests declare it before the core for that reason.
  DiagWriter Writer() {
    return [this](std::string_view s) {
      base::MutexLock lk(mu);
      lines.emplace_back(s);
    };
  }
  std::vector<std::string> Get() {
    // Returns a copy made under the lock, so the caller can index and compare it while the client
    // goes on writing.
    base::MutexLock lk(mu);
    return lines;
  }
};

detail::Entry MakeEntry(Level l, const std::string& msg, base::WallTime t) {
  return detail::Entry{l, t, "conn", "logger/loki_test.cc:1", msg, nullptr, nullptr, ""};
}

// Values of every stream of a push, in order, as "level:msg".
std::vector<std::string> Messages(const std::string& body) {
  std::vector<std::string> out;
  // Parsing happens twice, since the second element of a value pair is a string that itself holds
  // a JSON document. An entry "7" in the info stream comes out as "info:7". The order is stream by
  // stream, so entries of different levels are not in the order they were written.
  const json parsed = json::parse(body);
  for (const auto& s : parsed["streams"])
    for (const auto& v : s["values"])
      out.push_back(s["stream"]["level"].get<std::string>() + ":" + json::parse(v[1].get<std::string>())["msg"].get<std::string>());
  return out;
}

// The fake clock stands still until advanced, so no tick can interfere with the first part: 250
// entries make two full batches, and the last 50 stay pending.
TEST(Loki, FullBatchesGoAtOnceAndTheRestAtTheTick) {
  LokiServer srv;
  base::FakeClock clock;
  Diag diag;
  // The two zeros ask for the default batch size and wait, which are read back below.
  auto core = NewLokiCore(true, srv.URL(), nullptr, 0, 0, "", clock, diag.Writer());
  ASSERT_TRUE(core.output);
  // The base class does not expose the client. The cast holds because NewLokiCore builds a
  // LokiOutput.
  auto* out = static_cast<LokiOutput*>(core.output.get());
  EXPECT_EQ(out->Client()->BatchSize(), 100);
  EXPECT_EQ(out->Client()->BatchWait(), std::chrono::seconds(5));

  for (int i = 0; i < 250; i++) core.output->Write(MakeEntry(Level::Info, std::to_string(i), clock.WallNow()));
  auto pushes = srv.WaitRequests(2);
  ASSERT_EQ(pushes.size(), 2u);
  for (size_t p = 0; p < 2; p++) {
    auto msgs = Messages(pushes[p].body);
    ASSERT_EQ(msgs.size(), 100u);
    // Batches keep the order of writing: the first covers 0 to 99, the second 100 to 199.
    EXPECT_EQ(msgs.front(), "info:" + std::to_string(p * 100));
    EXPECT_EQ(msgs.back(), "info:" + std::to_string(p * 100 + 99));
    EXPECT_EQ(pushes[p].path, "/loki/api/v1/push");
    EXPECT_EQ(pushes[p].Header("Content-Type"), "application/json");
  }

  // The ticker must already be asleep when the clock moves. A sleep begun after the advance would
  // count its 5 seconds from the new time, and nothing would end it.
  ASSERT_TRUE(clock.WaitForSleepers(1, kBound));
  clock.Advance(std::chrono::seconds(5));
  pushes = srv.WaitRequests(3);
  ASSERT_EQ(pushes.size(), 3u);
  auto rest = Messages(pushes[2].body);
  ASSERT_EQ(rest.size(), 50u);
  EXPECT_EQ(rest.front(), "info:200");
  // The pair is the entry time in Unix nanoseconds, then the JSON line with its line feed.
  const auto pair = json::parse(pushes[2].body)["streams"][0]["values"][0];
  // The entries were stamped before the clock advanced, so the pair holds the time of writing, not
  // of the push. It is a JSON string, not a number.
  EXPECT_EQ(pair[0], "1700000000000000000");
  EXPECT_TRUE(pair[1].get<std::string>().ends_with("}\n"));
  core.stop();
  // The start line is the sole diagnostic, which shows that none of the three pushes reported an
  // error.
  EXPECT_EQ(diag.Get(), std::vector<std::string>{"loki: url=" + srv.URL() + ", labels=map[app:z2evev]\n"});
}

TEST(Loki, StreamsPerLevelAndTheirLabels) {
  LokiServer srv;
  // "level" and "node_id" collide on purpose with labels the client sets itself. In the pushed
  // streams the entry's level and the node ID argument win, and only "team" passes through
  // unchanged.
  const std::map<std::string, std::string> configured{{"level", "x"}, {"node_id", "from-file"}, {"team", "a"}};
  const std::map<std::string, std::string> empty;
  struct Case {
    std::string name;
    const std::map<std::string, std::string>* labels;
    std::string node_id;
    std::map<std::string, std::string> want;  // without "level"
    std::string printed;
  };
  for (const Case& tc : std::vector<Case>{
           {"none configured", nullptr, "", {{"app", "z2evev"}}, "map[app:z2evev]"},
           {"node id", nullptr, "N1", {{"app", "z2evev"}, {"node_id", "N1"}}, "map[app:z2evev node_id:N1]"},
           {"configured", &configured, "N2", {{"node_id", "N2"}, {"team", "a"}}, "map[level:x node_id:N2 team:a]"},
           {"present but empty", &empty, "", {}, "map[]"},
       }) {
    Diag diag;
    // Three entries neither fill a batch of 10 nor wait out 60 seconds, so Sync is what pushes
    // them.
    auto core = NewLokiCore(true, srv.URL(), tc.labels, 10, 60, tc.node_id, base::Clock::Real(), diag.Writer());
    ASSERT_TRUE(core.output) << tc.name;
    // All cases share one server, so requests of earlier cases are counted first and this case
    // expects exactly one more.
    size_t before = srv.WaitRequests(0).size();
    auto now = base::WallClock::now();
    core.output->Write(MakeEntry(Level::Info, "i1", now));
    core.output->Write(MakeEntry(Level::Warn, "w1", now));
    core.output->Write(MakeEntry(Level::Info, "i2", now));
    core.output->Sync();
    auto pushes = srv.WaitRequests(before + 1);
    ASSERT_EQ(pushes.size(), before + 1) << tc.name;
    const auto streams = json::parse(pushes.back().body)["streams"];
    ASSERT_EQ(streams.size(), 2u) << tc.name;
    std::map<std::string, std::vector<std::string>> by_level;
    for (const auto& s : streams) {
      auto labels = s["stream"].get<std::map<std::string, std::string>>();
      std::string level = labels["level"];
      // The level differs per stream and is taken out, so that the remaining labels can be
      // compared with one expected map.
      labels.erase("level");
      EXPECT_EQ(labels, tc.want) << tc.name;
      for (const auto& v : s["values"]) by_level[level].push_back(json::parse(v[1].get<std::string>())["msg"]);
    }
    // i1 and i2 share a stream in their written order, although w1 was written between them.
    EXPECT_EQ(by_level["info"], (std::vector<std::string>{"i1", "i2"})) << tc.name;
    EXPECT_EQ(by_level["warn"], (std::vector<std::string>{"w1"})) << tc.name;
    core.stop();
    core.stop();  // a second stop does nothing
    // The start line shows the labels before any entry's level is applied, hence "level:x" in the
    // configured case.
    EXPECT_EQ(diag.Get().at(0), "loki: url=" + srv.URL() + ", labels=" + tc.printed + "\n") << tc.name;
  }
}

TEST(Loki, NothingWhenDisabledOrWithoutURL) {
  for (auto [enabled, url] : {std::pair{false, "http://127.0.0.1:1"}, {true, ""}}) {
    Diag diag;
    auto core = NewLokiCore(enabled, url, nullptr, 0, 0, "n", base::Clock::Real(), diag.Writer());
    EXPECT_FALSE(core.output);
    // `stop` is callable even without an output, so callers need no check before using it.
    ASSERT_TRUE(core.stop);
    core.stop();
    EXPECT_TRUE(diag.Get().empty());
  }
}

TEST(Loki, FailedPushesCostTheirBatchOnly) {
  LokiServer srv;
  // Only the first request gets the 500; the one after it is answered with 204 again.
  srv.ReplyNext({500});
  Diag diag;
  // A base URL ending in a slash is joined as it is.
  auto core = NewLokiCore(true, srv.URL() + "/", nullptr, 2, 60, "", base::Clock::Real(), diag.Writer());
  auto now = base::WallClock::now();
  core.output->Write(MakeEntry(Level::Info, "lost1", now));
  core.output->Write(MakeEntry(Level::Info, "lost2", now));  // a full batch
  // The first batch has reached the server before the next entry is written, so "kept" cannot
  // travel with it.
  ASSERT_EQ(srv.WaitRequests(1).size(), 1u);
  core.output->Write(MakeEntry(Level::Error, "kept", now));
  core.output->Sync();
  auto pushes = srv.WaitRequests(2);
  ASSERT_EQ(pushes.size(), 2u);
  // The client appends "/loki/api/v1/push" without trimming, so the slash at the end of the base
  // URL is doubled.
  EXPECT_EQ(pushes[0].path, "//loki/api/v1/push");
  EXPECT_EQ(Messages(pushes[0].body), (std::vector<std::string>{"info:lost1", "info:lost2"}));
  EXPECT_EQ(Messages(pushes[1].body), (std::vector<std::string>{"error:kept"}));
  auto lines = diag.Get();
  // One start line and one line for the failed batch. The two requests seen above also show that
  // the lost batch was not sent again.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "loki: unexpected status: 500\n");
  core.stop();

  // A service that is gone: one line per batch, logging goes on.
  Diag gone;
  auto dead = NewLokiCore(true, "http://127.0.0.1:1", nullptr, 0, 60, "", base::Clock::Real(), gone.Writer());
  dead.output->Write(MakeEntry(Level::Info, "x", now));
  // Sync returns once the push is done, failed or not, so its error line can be read right after.
  dead.output->Sync();
  lines = gone.Get();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].starts_with("loki: push error: Post \"http://127.0.0.1:1/loki/api/v1/push\": ")) << lines[1];
  dead.stop();
}

TEST(Loki, ASlowServiceNeverStallsTheLoggingThread) {
  LokiServer srv;
  srv.Hold(true);
  auto core = NewLokiCore(true, srv.URL(), nullptr, 100, 60, "", base::Clock::Real(), [](std::string_view) {});
  auto now = base::WallClock::now();
  // Logging runs on a thread of its own so that the wait for it can have a time limit.
  auto logging = std::async(std::launch::async, [&] {
    for (int i = 0; i < 350; i++) core.output->Write(MakeEntry(Level::Info, std::to_string(i), now));
  });
  // The first full batch hangs in the service; the logging thread is done regardless.
  ASSERT_EQ(srv.WaitRequests(1).size(), 1u);
  ASSERT_EQ(logging.wait_for(kBound), std::future_status::ready);
  // The service has to answer again before stop, which waits for the push in progress.
  srv.Hold(false);
  // Stop pushes everything still pending before it returns.
  core.stop();
  // Counts entries, not requests, so the way the pending 250 are split does not matter. They are
  // far below kMinPendingCap, so none may be dropped.
  size_t total = 0;
  for (const auto& p : srv.WaitRequests(0)) total += Messages(p.body).size();
  EXPECT_EQ(total, 350u);
}

TEST(Loki, TheLoggerPushesJSONLinesAndFlushesWhenReplaced) {
  LokiServer srv;
  Config pushing = DefaultConfig();
  pushing.Outputs = {"discard"};  // text layout elsewhere; pushed lines are JSON regardless
  pushing.Loki.Enabled = true;
  pushing.Loki.URL = srv.URL();
  // With an hour between ticks and a single entry, only replacing the logger or Shutdown can cause
  // the push.
  pushing.Loki.BatchWait = 3600;
  pushing.Loki.NodeID = "node-1";
  Config plain = DefaultConfig();
  plain.Outputs = {"discard"};

  ASSERT_TRUE(Init(&pushing));
  auto log = NewLogger("connection");
  log.Infow("hello", {F("k", 1)});
  log.Debug("below the threshold");
  ASSERT_TRUE(Init(&plain));  // stops the old client, which pushes what it holds
  auto pushes = srv.WaitRequests(1);
  ASSERT_EQ(pushes.size(), 1u);
  const auto stream = json::parse(pushes[0].body)["streams"].at(0);
  EXPECT_EQ(stream["stream"], (json{{"app", "z2evev"}, {"node_id", "node-1"}, {"level", "info"}}));
  ASSERT_EQ(stream["values"].size(), 1u);
  std::string line = stream["values"][0][1];
  ASSERT_TRUE(line.ends_with("}\n"));
  auto entry = json::parse(line);
  // The logger made as "connection" appears under the name "conn" in the pushed line.
  EXPECT_EQ(entry["logger"], "conn");
  EXPECT_EQ(entry["msg"], "hello");
  EXPECT_EQ(entry["k"], 1);

  // Shutdown at the end of the process pushes the rest too.
  ASSERT_TRUE(Init(&pushing));
  NewLogger("x").Info("last");
  Shutdown();
  pushes = srv.WaitRequests(2);
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(Messages(pushes[1].body), std::vector<std::string>{"info:last"});
  // Leaves the logger on "discard", so later tests do not log to this test's server.
  ASSERT_TRUE(Init(&plain));
}

}  // namespace
}  // namespace vendral::logger
