// Cost of log calls. Goal: a debug line while debug is off costs at most 5 ns and formats
// nothing (the arguments below would be formatted only if the level were enabled).
#include <benchmark/benchmark.h>

#include "p2p-vendral/logger/logger.h"

namespace {

using vendral::logger::Config;

vendral::logger::Logger Make(const char* level, std::vector<std::string> outputs, const char* format = "") {
  Config c = vendral::logger::DefaultConfig();
  c.Level = level;
  c.Outputs = std::move(outputs);
  c.FilePath = "/dev/null";
  c.Format = format;
  if (!vendral::logger::Init(&c)) std::abort();
  return vendral::logger::NewLogger("connection");
}

void BM_DebugWhenOff(benchmark::State& state) {
  auto log = Make("info", {"discard"});
  const std::string peer = "12D3KooWQYhTNQdmr3ArTeUHRYzFg94BKyTkoWBDWez9kSCVe2Xo";
  int64_t n = 0;
  for (auto _ : state) {
    log.Debugf("Sending packet: peer={}, size={}", peer, n++);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DebugWhenOff);

void BM_InfoDiscarded(benchmark::State& state) {
  auto log = Make("info", {"discard"});
  int64_t n = 0;
  for (auto _ : state) log.Infof("Session established: peer={}, rtt={}", "ABCDEFGH...STUVWXYZ", n++);
}
BENCHMARK(BM_InfoDiscarded);

void BM_InfoTextLine(benchmark::State& state) {
  auto log = Make("info", {"file"});
  int64_t n = 0;
  for (auto _ : state) log.Infof("Session established: peer={}, rtt={}", "ABCDEFGH...STUVWXYZ", n++);
}
BENCHMARK(BM_InfoTextLine);

void BM_InfoJSONLine(benchmark::State& state) {
  auto log = Make("info", {"file"}, "json");
  int64_t n = 0;
  for (auto _ : state) log.Infof("Session established: peer={}, rtt={}", "ABCDEFGH...STUVWXYZ", n++);
}
BENCHMARK(BM_InfoJSONLine);

}  // namespace
