// The control API's request path with a normal configuration body.
//
// BM_CreateAndDelete: POST /api/v1/daemon with the desktop client's configuration record, then
// DELETE of the handle, over a real loopback connection to the real server and registry (the
// node's network side is a test node, so what is measured is the HTTP and decoding path).
// BM_NestingCheck: the depth check alone on the same body, the part every body now passes
// before the JSON parser. Goal: the check costs nothing measurable against a request.
// BM_HealthUnderLogStreamChurn/<hold ms>: 300 sequential GET /api/v1/health of the owner, each on
// a connection of its own as curl makes them (one each 5 ms), while another thread opens 1 to 16
// (at random) of the owner's log streams at a time, holds them <hold> ms and closes them, round after round,
// as a client reconnecting its stream does; 0: no streams. Counters: the
// median, 99th percentile and slowest answer in ms, and the requests not answered within 5 s.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "p2p-vendral/config/codec.h"
#include "subprocess/vendral_subprocess/test_server.h"

namespace {

using namespace vendral;

// What the desktop client sends: key, adapter, relays, NAT and UPnP, directory.
constexpr const char* kCreateBody = R"({"config": {
  "private_key": "",
  "tun": {"name": "tun0", "mtu": 1400, "address": "10.77.0.1/24"},
  "relay": {"enabled": false, "relay_servers": [{"address": "tcp://203.0.113.7:18080", "priority": 1}]},
  "nat": {"enabled": false}, "upnp": {"enabled": false},
  "provider": {"base_url": "http://198.51.100.254:8000"},
  "peers": [{"id": "peer-a", "addresses": ["tcp://198.51.100.2:54001"], "can_relay": true,
             "routes": [{"cidr": "10.1.0.0/16", "metric": 1}]},
            {"id": "peer-b", "routes": [{"cidr": "10.3.0.0/16", "metric": 0}]}]}})";

void BM_CreateAndDelete(benchmark::State& state) {
  subprocess::testing::TestServer srv;
  auto cli = srv.Client();
  cli.set_keep_alive(true);
  for (auto _ : state) {
    auto r = cli.Post("/api/v1/daemon", kCreateBody, "application/json");
    if (!r || r->status != 200) {
      state.SkipWithError("create failed");
      break;
    }
    auto h = nlohmann::json::parse(r->body)["data"]["handle"].get<uint64_t>();
    auto d = cli.Delete("/api/v1/daemon/" + std::to_string(h));
    if (!d || d->status != 200) {
      state.SkipWithError("delete failed");
      break;
    }
  }
}
BENCHMARK(BM_CreateAndDelete)->UseRealTime();

void BM_NestingCheck(benchmark::State& state) {
  const std::string body = kCreateBody;
  for (auto _ : state) benchmark::DoNotOptimize(config::CheckJSONNesting(body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_NestingCheck);

// A connection to the server on the loopback; -1 when it failed.
int Dial(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

bool Put(int fd, const std::string& s) {
  return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

// A connection with `request` sent; -1 when it failed.
int Send(int port, const std::string& request) {
  const int fd = Dial(port);
  if (fd < 0 || Put(fd, request)) return fd;
  ::close(fd);
  return -1;
}

// Milliseconds until a whole answer of "Connection: close" came (its end); -1 past `bound`.
double Answered(int port, const std::string& request, std::chrono::milliseconds bound) {
  const auto start = std::chrono::steady_clock::now();
  const int fd = Send(port, request);
  if (fd < 0) return -1;
  const auto end = start + bound;
  char buf[4096];
  double ms = -1;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    if (::recv(fd, buf, sizeof buf, 0) <= 0) {
      ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      break;
    }
  }
  ::close(fd);
  return ms;
}

void BM_HealthUnderLogStreamChurn(benchmark::State& state) {
  using subprocess::testing::kAuthLines;
  subprocess::testing::TestServer srv;
  const int port = srv.server.Port();
  const std::string health = "GET /api/v1/health HTTP/1.1\r\n" + kAuthLines + "Connection: close\r\n\r\n";
  const std::string stream = "GET /api/v1/logs/stream HTTP/1.1\r\n" + kAuthLines + "\r\n";
  for (auto _ : state) {
    std::atomic<bool> done{false};
    std::thread churn([&] {
      std::mt19937 rng(1);
      while (state.range(0) != 0 && !done) {
        std::vector<int> open;
        // Connected first, their heads then sent together, as streams started at once come.
        for (unsigned i = 0, k = 1 + rng() % 16; i < k; i++)
          if (const int fd = Dial(port); fd >= 0) open.push_back(fd);
        for (int fd : open) (void)Put(fd, stream);
        std::this_thread::sleep_for(std::chrono::milliseconds(state.range(0)));
        for (int fd : open) ::close(fd);
      }
    });
    std::vector<double> ms;
    int unanswered = 0;
    for (int i = 0; i < 300; i++) {
      const double t = Answered(port, health, std::chrono::seconds(5));
      if (t < 0) unanswered++;
      ms.push_back(t < 0 ? 5000 : t);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    done = true;
    churn.join();
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
    state.counters["max_ms"] = ms.back();
    state.counters["unanswered"] = unanswered;
  }
}
BENCHMARK(BM_HealthUnderLogStreamChurn)->Arg(0)->Arg(20)->Arg(200)->Arg(1000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
