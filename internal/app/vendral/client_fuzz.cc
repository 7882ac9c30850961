// libFuzzer entry for what the client reads from the core daemon: the control API's replies and
// the log stream's event lines. A daemon on the loopback answers with the input: its first byte
// picks the call (or the log stream), the second the status, the rest is the body (the log
// stream sends it in pieces of the size the second byte gives). Every call ends in a value or a
// clean failure; every event handed on carries a detail, and no more events come than lines.
//
// The client's console echo (a line per call, errors on standard error) is closed off with
// -close_fd_mask=3, which keeps libFuzzer's own report.
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "base/http_server.h"
#include "base/mutex.h"
#include "internal/app/vendral/client.h"

using namespace pellora;

namespace {

struct Daemon {
  httplib::Server http;
  base::ServeLoop serving{http};
  int port = 0;
  base::Mutex mu;
  int status = 200;
  std::string body;
  size_t piece = 1;
  int streams = 0;
  base::CancelFunc stop;

  Daemon() {
    http.set_logger([](const httplib::Request&, const httplib::Response&) {});
    http.Get("/api/v1/logs/stream", [this](const httplib::Request&, httplib::Response& res) {
      base::MutexLock lk(mu);
      // The watcher reopens a stream that ended; the second opening ends the watch.
      if (++streams > 1) {
        if (stop) stop();
        res.status = 503;
        return;
      }
      auto text = std::make_shared<std::string>(body);
      size_t step = piece;
      res.set_chunked_content_provider("text/event-stream", [text, step](size_t off, httplib::DataSink& sink) {
        if (off >= text->size()) {
          sink.done();
          return true;
        }
        return sink.write(text->data() + off, std::min(step, text->size() - off));
      });
    });
    auto answer = [this](const httplib::Request&, httplib::Response& res) {
      base::MutexLock lk(mu);
      res.status = status;
      res.set_content(body, "application/json");
    };
    for (const char* route : {"/api/v1/.*"}) {
      http.Get(route, answer);
      http.Post(route, answer);
      http.Delete(route, answer);
    }
    port = http.bind_to_any_port("127.0.0.1");
    if (port <= 0) std::abort();
    serving.Start();
  }
  ~Daemon() {
    serving.Stop();
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static std::vector<char*> args(*argv, *argv + *argc);
  static char mask[] = "-close_fd_mask=3";
  args.insert(args.begin() + 1, mask);
  args.push_back(nullptr);
  *argc += 1;
  *argv = args.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Daemon daemon;
  // No call log: a line per input would fill the disk over a long run.
  static vendral::Client client([] { return "http://127.0.0.1:" + std::to_string(daemon.port) + "/api/v1"; },
                                "/dev/null/vendral-fuzz");
  if (size < 2) return 0;
  static constexpr int kStatus[] = {200, 200, 200, 200, 400, 404, 500, 503};
  const std::string body(reinterpret_cast<const char*>(data + 2), size - 2);
  {
    base::MutexLock lk(daemon.mu);
    daemon.status = kStatus[data[1] % 8];
    daemon.body = body;
    daemon.piece = data[1] % 64 + 1;
    daemon.streams = 0;
  }
  switch (data[0] % 14) {
    case 0: (void)client.Health(); break;
    case 1: (void)client.CreateDaemon(nlohmann::json::object()); break;
    case 2: (void)client.CreateDaemonWithOptions("/tmp/x.yaml", nlohmann::json::object()); break;
    case 3: (void)client.CloseDaemon(1); break;
    case 4: (void)client.GetLocalID(1); break;
    case 5: (void)client.GetDeviceInfo(1); break;
    case 6: (void)client.GetPeerStatus(1, "12D3KooWA"); break;
    case 7: (void)client.SetPeerRoutes(1, "12D3KooWA", {{"10.0.0.1/32", 100}}); break;
    case 8: (void)client.GetRuntimeState(1); break;
    case 9: (void)client.GetPeerState(1, "12D3KooWA"); break;
    case 10: (void)client.ListConnections(1); break;
    case 11: (void)client.GetPeerRoutes(1); break;
    case 12: (void)client.Ping(1, "12D3KooWA", 1000); break;
    case 13: {
      auto [ctx, cancel] = base::WithCancel(base::Background());
      {
        base::MutexLock lk(daemon.mu);
        daemon.stop = cancel;
      }
      size_t events = 0;
      const size_t lines = static_cast<size_t>(std::count(body.begin(), body.end(), '\n')) + 1;
      client.WatchLogEvents(ctx, [&](const std::string&, const std::string& detail) {
        if (detail.empty()) std::abort();
        ++events;
      });
      {
        base::MutexLock lk(daemon.mu);
        daemon.stop = nullptr;
      }
      cancel();
      if (events > lines) std::abort();
      break;
    }
  }
  return 0;
}
