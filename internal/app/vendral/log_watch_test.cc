// The log watcher: line rules, retries and stops against a local event-stream server (the
// daemon emits events only on a panic), then following the real daemon across its restart.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/app/vendral/client.h"
#include "base/mutex.h"
#include "internal/app/vendral/manager.h"
#include "internal/app/vendral/testdata/test_env.h"
#include "tests/support/eventually.h"
#include "tests/support/http_server.h"

namespace pellora::vendral {
namespace {

using namespace testenv;
using ts::Eventually;

struct Seen {
  base::Mutex mu;
  std::vector<std::string> events;
  void Add(const std::string& level, const std::string& detail) {
    base::MutexLock lk(mu);
    events.push_back(level + "|" + detail);
  }
  std::vector<std::string> Get() {
    base::MutexLock lk(mu);
    return events;
  }
};

TEST(LogWatch, LineRulesRetriesAndStop) {
  ts::TempDir dir;
  CoreLogger().SetLogDir(dir / "logs");
  std::atomic<int> requests = 0;
  std::atomic<bool> closing = false;
  ts::HttpServer server([&](httplib::Server& srv) {
    srv.Get("/api/v1/logs/stream", [&](const httplib::Request& r, httplib::Response& w) {
      const int n = ++requests;
      EXPECT_EQ(r.get_header_value("Accept"), "text/event-stream");
      EXPECT_EQ(r.get_header_value("Authorization"), "Bearer the-token") << "the stream is the daemon's too";
      if (n == 3) {
        w.status = 500;
        w.set_content("down", "text/plain");
        return;
      }
      w.set_chunked_content_provider("text/event-stream", [&, n](size_t, httplib::DataSink& sink) {
        std::string body;
        if (n == 1) {
          body =
              "data:{\"level\":\"info\",\"detail\":\"no blank\"}\n\n"
              "data: {\"level\":\"info\",\"detail\":\"\"}\n\n"
              "data: not json\n\n"
              ": comment\nevent: x\n"
              "data: {\"level\":\"panic\",\"detail\":\"x\"}\r\n\r\n"
              "data: {\"level\":\"\",\"detail\":\"boom\"}\n\n"
              "data: {\"level\":\"warn\",\"detail\":\"after\"}";  // the last line has no line end
        } else if (n == 2) {
          body = "data: " + std::string((1 << 20) + 10, 'x') + "\n";
        } else {
          // An open stream that sends nothing until the reader leaves.
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          return sink.is_writable() && !closing;
        }
        sink.write(body.data(), body.size());
        sink.done();
        return true;
      });
    });
  });

  base::FakeClock clock;
  Client client([&] { return server.URL("/api/v1"); }, [] { return std::string("the-token"); }, dir / "logs", clock);
  Seen seen;
  auto [stop, cancel] = base::WithCancel(base::Background());
  std::atomic<bool> returned = false;
  std::thread watcher([&, stop = stop] {
    client.WatchLogEvents(stop, [&](const std::string& level, const std::string& detail) {
      seen.Add(level, detail);
      if (detail == "boom") throw std::runtime_error("callback failed");
    });
    returned = true;
  });

  // The first stream: only well-formed "data: " lines with a detail reach the callback, a
  // callback that throws does not end watching, and the stream's end reconnects at once.
  ASSERT_TRUE(Eventually([&] { return requests >= 2; }));
  EXPECT_EQ(seen.Get(), (std::vector<std::string>{"panic|x", "|boom", "warn|after"}));
  EXPECT_EQ(CountOf(ReadLog(dir / "logs", "vendral_manager.log"), "vendral 日志事件处理失败: callback failed"), 1);

  // A line over 1 MiB and a refused stream each wait 3 s before the next try.
  ASSERT_TRUE(clock.WaitForSleepers(1, std::chrono::seconds(10)));
  EXPECT_EQ(requests, 2);
  clock.Advance(std::chrono::milliseconds(2999));
  EXPECT_EQ(requests, 2);
  clock.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(Eventually([&] { return requests == 3; }));
  ASSERT_TRUE(clock.WaitForSleepers(1, std::chrono::seconds(10)));
  clock.Advance(std::chrono::seconds(3));
  ASSERT_TRUE(Eventually([&] { return requests == 4; }));

  // Stop while that stream is open: the watcher returns without any wait on the clock.
  cancel();
  EXPECT_TRUE(Eventually([&] { return returned.load(); }));
  watcher.join();
  closing = true;
  EXPECT_EQ(seen.Get().size(), 3u);
}

// Open connections from this namespace to `port` (both ends are in it, so each shows twice:
// counted by the client's side, whose remote port is `port`).
int ConnectionsTo(int port) {
  std::ifstream f("/proc/thread-self/net/tcp");
  std::string line;
  std::getline(f, line);
  int n = 0;
  while (std::getline(f, line)) {
    std::istringstream ss(line);
    std::string sl, local, remote, state;
    ss >> sl >> local >> remote >> state;
    if (state == "01" && std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16) == port) n++;
  }
  return n;
}

TEST(LogWatch, FollowsTheRealDaemonAcrossItsRestart) {
  if (!ts::CanUseNamespaces()) GTEST_SKIP() << "needs root and ip netns";
  auto ns = MakeNs("w");
  ASSERT_TRUE(ns);
  ts::TempDir dir;
  CoreLogger().SetLogDir(dir / "logs");
  ns->Do([&] {
    Manager m(VENDRAL_SUBPROCESS_BIN, dir / "logs");
    ASSERT_TRUE(StartDaemon(m, 18080));
    base::FakeClock clock;  // only the watcher's retries run on it
    Client client([&] { return m.BaseURL(); }, [&] { return m.Token(); }, dir / "logs", clock);
    auto [stop, cancel] = base::WithCancel(base::Background());
    std::atomic<bool> returned = false;
    std::thread watcher([&, stop = stop] {
      client.WatchLogEvents(stop, [](const std::string&, const std::string&) {});
      returned = true;
    });
    struct Joiner {
      std::function<void()> cancel;
      std::thread& t;
      ~Joiner() {
        cancel();
        t.join();
      }
    } joiner{cancel, watcher};
    // The watcher retries every 3 s of its clock until the daemon answers.
    auto connected = [&] { return ConnectionsTo(18080) == 1; };
    ASSERT_GE(DriveUntil(clock, connected, std::chrono::seconds(3)), 0s);

    const pid_t first = m.ChildPid();
    ASSERT_TRUE(SignalOne(first, SIGKILL));
    ASSERT_TRUE(Eventually([&] { return m.IsRunning() && m.ChildPid() != first; }, std::chrono::seconds(90)));
    EXPECT_GE(DriveUntil(clock, connected, std::chrono::seconds(3), nullptr, std::chrono::seconds(120)), 0s);

    cancel();
    EXPECT_TRUE(Eventually([&] { return returned.load(); }));
  });
}

}  // namespace
}  // namespace pellora::vendral
