// What one thread wake-up costs on this machine: the floor under the CPU an idle hub spends per
// message (docs/performance.md, "Many peers on one hub"). Two threads hand a token back and forth
// through eventfds, each waiting in epoll_wait as the readiness loops do, so every round is two
// wake-ups of a sleeping thread. `pause_us` > 0 lets the machine go idle between rounds (the
// hub's case: messages a few milliseconds apart), which adds the pause's own timer wake-up.
// Counters: CPU of the whole process per wake-up (user and system, from getrusage), and the
// wall time of a round.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace {

double ProcessCPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Waits on `fd` with epoll, as a readiness loop does, and takes the count.
void WaitOn(int ep, int fd) {
  epoll_event ev{};
  while (epoll_wait(ep, &ev, 1, -1) != 1) {
  }
  uint64_t v;
  (void)!read(fd, &v, sizeof v);
}

void BM_WakeUp(benchmark::State& state) {
  const auto pause = std::chrono::microseconds(state.range(0));
  const int to_echo = eventfd(0, EFD_NONBLOCK), to_main = eventfd(0, EFD_NONBLOCK);
  const int ep_echo = epoll_create1(0), ep_main = epoll_create1(0);
  epoll_event ev{};
  ev.events = EPOLLIN;
  epoll_ctl(ep_echo, EPOLL_CTL_ADD, to_echo, &ev);
  epoll_ctl(ep_main, EPOLL_CTL_ADD, to_main, &ev);
  std::atomic<bool> stop{false};
  const uint64_t one = 1;
  std::thread echo([&] {
    for (;;) {
      WaitOn(ep_echo, to_echo);
      if (stop.load()) return;
      (void)!write(to_main, &one, sizeof one);
    }
  });
  const double cpu0 = ProcessCPUSeconds();
  uint64_t wakeups = 0;
  for (auto _ : state) {
    (void)!write(to_echo, &one, sizeof one);
    WaitOn(ep_main, to_main);
    wakeups += 2;
    if (pause.count() > 0) {
      state.PauseTiming();
      std::this_thread::sleep_for(pause);
      state.ResumeTiming();
      ++wakeups;
    }
  }
  const double cpu = ProcessCPUSeconds() - cpu0;
  stop = true;
  (void)!write(to_echo, &one, sizeof one);
  echo.join();
  for (int fd : {to_echo, to_main, ep_echo, ep_main}) close(fd);
  state.counters["cpu_us_per_wakeup"] = benchmark::Counter(1e6 * cpu / static_cast<double>(wakeups));
}
BENCHMARK(BM_WakeUp)->Arg(0)->Arg(1000)->Arg(5000)->UseRealTime()->Iterations(2000);

}  // namespace
