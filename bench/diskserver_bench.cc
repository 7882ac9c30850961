// The local disk server's source filter: one admission test against 1,000 members (goal
// ≤ 1 µs), and disk GETs over the loopback through the server with the filter against the
// same server without it (goal ≥ 95% of the throughput). See docs/performance.md.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "internal/app/diskserver/source_filter.h"
#include "netdisk/server.h"

namespace {

using pellora::diskserver::SourceFilter;

// 10.1.0.1 ... 10.1.3.232 as the cloud lists them, prefix and all.
std::vector<std::string> Members(int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back(fmt::format("10.1.{}.{}/32", i / 256, i % 256));
  return out;
}

SourceFilter& Filter() {
  static SourceFilter f;
  static bool once = [] {
    f.SetNetwork("10.1.250.1/32", Members(1000));
    return true;
  }();
  (void)once;
  return f;
}

// As a request meets it: the connection's remote address text, IPv4-mapped on the dual-stack
// socket; a member near the end of the list, and a stranger who searches it all.
void BM_SourceFilter(benchmark::State& state) {
  const char* remote = state.range(0) ? "::ffff:10.1.3.230" : "::ffff:10.1.9.9";
  auto& f = Filter();
  for (auto _ : state) benchmark::DoNotOptimize(f.Admit(remote));
}
BENCHMARK(BM_SourceFilter)->Arg(1)->Arg(0)->ArgName("member");

// Two disk servers on one data folder, one behind the filter. The loopback is admitted before
// any lookup, so the filtered server tests a member's address instead of the caller's: every
// request pays the full snapshot read, parse and member search.
struct Servers {
  std::string dir;
  std::unique_ptr<netdisk::WebServer> plain, filtered;
  Servers() {
    dir = (std::filesystem::temp_directory_path() / fmt::format("diskserver-bench-{}", ::getpid())).string();
    std::filesystem::create_directories(dir);
    netdisk::SetDataDir(dir);
    netdisk::ServerOptions a;
    a.port = 0;
    a.host = "127.0.0.1";
    netdisk::ServerOptions b = a;
    b.admit = [](const std::string&) { return Filter().Admit("::ffff:10.1.3.230"); };
    plain = std::make_unique<netdisk::WebServer>(a);
    filtered = std::make_unique<netdisk::WebServer>(b);
    if (!plain->Start() || !filtered->Start()) std::abort();
    for (int64_t size : {int64_t{4} << 10, int64_t{64} << 20}) {
      std::ofstream f(dir + "/files/" + std::to_string(size) + ".bin", std::ios::binary);
      std::string block(1 << 16, 'x');
      for (int64_t done = 0; done < size; done += static_cast<int64_t>(block.size()))
        f.write(block.data(), static_cast<std::streamsize>(std::min<int64_t>(size - done, static_cast<int64_t>(block.size()))));
      f.close();
      // The first read works out the ETag and stores it; later reads find it.
      httplib::Client("127.0.0.1", plain->Port()).Get("/s3/files/" + std::to_string(size) + ".bin");
    }
  }
  ~Servers() {
    filtered.reset();
    plain.reset();
    std::filesystem::remove_all(dir);
  }
};

Servers& TheServers() {
  static Servers s;
  return s;
}

void BM_DiskGet(benchmark::State& state) {
  auto& s = TheServers();
  const bool filtered = state.range(0) != 0;
  const int64_t size = state.range(1);
  httplib::Client c("127.0.0.1", (filtered ? s.filtered : s.plain)->Port());
  c.set_keep_alive(true);
  const std::string target = "/s3/files/" + std::to_string(size) + ".bin";
  for (auto _ : state) {
    size_t got = 0;
    auto r = c.Get(target, [&](const char*, size_t n) {
      got += n;
      return true;
    });
    if (!r || r->status != 200 || got != static_cast<size_t>(size)) {
      state.SkipWithError("GET failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_DiskGet)
    ->ArgNames({"filter", "bytes"})
    ->Args({0, 4 << 10})
    ->Args({1, 4 << 10})
    ->Args({0, 64 << 20})
    ->Args({1, 64 << 20})
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
