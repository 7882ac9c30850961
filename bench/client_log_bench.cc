// Cost of the client's log path. Goals:
// - DailyRotatingWriter::Write of a 200-byte line costs at most 1.25x a raw write(2) of it to an
//   O_APPEND file (the day's bounds are cached, so a write does no calendar work);
// - a disabled level costs at most 5 ns and allocates nothing;
// - an enabled line, formatted and written, costs at most 2x the raw write(2) of that line.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/alloc_count.h"
#include "pkg/log.h"
#include "pkg/rotating_writer.h"

namespace {

namespace fs = std::filesystem;

struct Dir {
  Dir() {
    std::string t = (fs::temp_directory_path() / "client-log-bench-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~Dir() { fs::remove_all(path); }
  std::string path;
};

const std::string kLine = std::string(199, 'x') + "\n";

void BM_RawWrite200(benchmark::State& state) {
  Dir d;
  int fd = ::open((d.path + "/raw.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  for (auto _ : state) benchmark::DoNotOptimize(::write(fd, kLine.data(), kLine.size()));
  ::close(fd);
}
BENCHMARK(BM_RawWrite200);

void BM_RotatingWrite200(benchmark::State& state) {
  Dir d;
  auto w = pellora::pkg::NewDailyRotatingWriter(d.path, "app.log").value();
  for (auto _ : state) benchmark::DoNotOptimize(w->Write(kLine));
}
BENCHMARK(BM_RotatingWrite200);

void BM_DisabledLevel(benchmark::State& state) {
  pellora::pkg::Logger log("-");
  log.SetLevel(pellora::pkg::Level::Info);
  const std::string peer = "12D3KooWQYhTNQdmr3ArTeUHRYzFg94BKyTkoWBDWez9kSCVe2Xo";
  int64_t n = 0;
  uint64_t before = g_allocs.load();
  for (auto _ : state) {
    log.Debugf("route push: peer={}, n={}", peer, n++);
    benchmark::ClobberMemory();
  }
  state.counters["allocs"] = static_cast<double>(g_allocs.load() - before);
}
BENCHMARK(BM_DisabledLevel);

// The line an enabled call below writes, with the same length, written raw.
std::string SampleLine() {
  std::string line;
  pellora::pkg::AppendLogLine(line, base::WallClock::now(), pellora::pkg::Level::Info, "-", "client_log_bench.cc", 99,
                              "route push: peer=12D3KooWQYhTNQdmr3ArTeUHRYzFg94BKyTkoWBDWez9kSCVe2Xo, n=12345");
  return line;
}

void BM_RawWriteLogLine(benchmark::State& state) {
  Dir d;
  std::string line = SampleLine();
  int fd = ::open((d.path + "/raw.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  for (auto _ : state) benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
  ::close(fd);
  state.counters["bytes"] = static_cast<double>(line.size());
}
BENCHMARK(BM_RawWriteLogLine);

void BM_EnabledLineToRotatingFile(benchmark::State& state) {
  Dir d;
  pellora::pkg::Logger log("-");
  log.SetOutput(pellora::pkg::NewDailyRotatingWriter(d.path, "app.log").value());
  const std::string peer = "12D3KooWQYhTNQdmr3ArTeUHRYzFg94BKyTkoWBDWez9kSCVe2Xo";
  int64_t n = 12345;
  uint64_t before = g_allocs.load();
  for (auto _ : state) log.Infof("route push: peer={}, n={}", peer, n);
  state.counters["allocs/op"] =
      benchmark::Counter(static_cast<double>(g_allocs.load() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_EnabledLineToRotatingFile);

}  // namespace
