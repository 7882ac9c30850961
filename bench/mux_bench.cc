// Multiplexer throughput over a Unix socket pair, beside the raw socket pair in the same run.
//
// Goal: with 64 KiB writes, 1 and 8 streams reach at least 80% of the raw socket pair, and
// the data path makes no heap allocation per frame (counter "allocs_per_frame", expected 0
// in steady state). Writers and readers run for the whole benchmark; an iteration is the
// readers receiving 32 MiB more, so neither thread start-up nor a drained pipeline between
// iterations is timed.
//
// Each runs twice: with the Unix socket's default send buffer (sndbuf_kib:0, 208 KiB on
// Linux) and with a 4 MiB one (sndbuf_kib:4096), the size a TCP connection's send buffer grows
// to by itself (tcp_wmem), which is what the multiplexer runs over in the daemon. The counter
// "sndbuf_kib" shows the size the kernel actually set.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/net.h"
#include "p2p-vendral/transport/mux/mux.h"
#include "bench/alloc_count.h"


namespace {

using namespace vendral::transport;
constexpr size_t kWrite = 64 * 1024;
constexpr size_t kPerIteration = 32u << 20;

// Bytes received so far; the benchmark's thread sleeps until they reach its target (readers
// tell it only once they do, so the wait costs no CPU and no wake-up per read).
class Progress {
 public:
  void Add(size_t n) {
    const uint64_t v = bytes_.fetch_add(n, std::memory_order_acq_rel) + n;
    if (v >= target_.load(std::memory_order_acquire)) {
      base::MutexLock lk(mu_);
      cv_.notify_all();
    }
  }
  void WaitFor(uint64_t target) {
    base::MutexLock lk(mu_);
    target_.store(target, std::memory_order_release);
    cv_.Wait(mu_, [&] { return bytes_.load(std::memory_order_acquire) >= target; });
  }

 private:
  std::atomic<uint64_t> bytes_{0};
  std::atomic<uint64_t> target_{UINT64_MAX};
  base::Mutex mu_;
  base::CondVar cv_;
};

// Runs `write_once` in `writers` threads and `read_once` in `readers` threads until the end,
// timing iterations of kPerIteration received bytes; `stop` must make both fail.
template <class Write, class Read, class Stop>
void Pump(benchmark::State& state, int writers, int readers, Write write_once, Read read_once, Stop stop) {
  Progress progress;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < writers; ++i) {
    threads.emplace_back([&, i] {
      pthread_setname_np(pthread_self(), "app-writer");  // tells the threads apart in profiles
      std::vector<uint8_t> data(kWrite, 0x42);
      while (!done.load(std::memory_order_relaxed) && write_once(i, data)) {
      }
    });
  }
  for (int i = 0; i < readers; ++i) {
    threads.emplace_back([&, i] {
      pthread_setname_np(pthread_self(), "app-reader");
      std::vector<uint8_t> b(kWrite);
      for (;;) {
        const size_t n = read_once(i, b);
        if (n == 0) break;
        progress.Add(n);
      }
    });
  }
  uint64_t target = 0, allocs = 0;
  for (auto _ : state) {
    const uint64_t before = g_allocs.load();
    target += kPerIteration;
    progress.WaitFor(target);
    allocs += g_allocs.load() - before;
  }
  done = true;
  stop();
  for (auto& t : threads) t.join();
  state.SetBytesProcessed(static_cast<int64_t>(target));
  // One frame per 64 KiB write on a plain socket.
  state.counters["allocs_per_frame"] = static_cast<double>(allocs) / (static_cast<double>(target) / kWrite);
}

// A socket pair whose send buffers are `kib` KiB (0: the system's default).
auto BenchSocketPair(benchmark::State& state, int64_t kib) {
  auto sp = base::SocketPair();
  if (!sp) return sp;
  int effective = 0;
  for (auto* c : {sp->first.get(), sp->second.get()}) {
    const int fd = c->Poll().Fd();
    if (kib > 0) {
      // The kernel doubles what it is given. SO_SNDBUFFORCE passes net.core.wmem_max where
      // the process may; otherwise the limit applies and the counter shows it.
      const int v = static_cast<int>(kib * 1024 / 2);
      if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &v, sizeof v) != 0)
        (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &v, sizeof v);
    }
    socklen_t len = sizeof effective;
    (void)getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &effective, &len);
  }
  state.counters["sndbuf_kib"] = effective / 1024;
  return sp;
}

void RawSocketPair(benchmark::State& state) {
  auto sp = BenchSocketPair(state, state.range(0));
  if (!sp) {
    state.SkipWithError("socketpair");
    return;
  }
  Pump(
      state, 1, 1, [&](int, const std::vector<uint8_t>& d) { return sp->first->Write(d).has_value(); },
      [&](int, std::vector<uint8_t>& b) {
        auto r = sp->second->Read(b);
        return r ? *r : 0;
      },
      [&] {
        (void)sp->first->Close();
        (void)sp->second->Close();
      });
}

void MuxSocketPair(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  auto sp = BenchSocketPair(state, state.range(1));
  if (!sp) {
    state.SkipWithError("socketpair");
    return;
  }
  mux::Config cfg = mux::DefaultConfig();
  cfg.EnableKeepAlive = false;
  auto client = mux::Session::Client(sp->first, cfg);
  auto server = mux::Session::Server(sp->second, cfg);
  if (!client || !server) {
    state.SkipWithError("session");
    return;
  }
  std::vector<mux::StreamPtr> out, in;
  for (int i = 0; i < streams; ++i) {
    auto o = (*client)->OpenStream();
    auto a = (*server)->AcceptStream();
    if (!o || !a) {
      state.SkipWithError("stream");
      return;
    }
    out.push_back(*o);
    in.push_back(*a);
  }
  Pump(
      state, streams, streams,
      [&](int i, const std::vector<uint8_t>& d) { return out[static_cast<size_t>(i)]->Write(d).has_value(); },
      [&](int i, std::vector<uint8_t>& b) {
        auto r = in[static_cast<size_t>(i)]->Read(b);
        return r ? *r : 0;
      },
      [&] {
        (void)(*client)->Close();
        (void)(*server)->Close();
      });
}

// The cost of a session's life apart from its traffic: both ends started on a fresh socket
// pair, the start-up round trip measured, both closed.
void MuxSessionStartAndClose(benchmark::State& state) {
  mux::Config cfg = mux::DefaultConfig();
  for (auto _ : state) {
    auto sp = base::SocketPair();
    auto client = mux::Session::Client(sp->first, cfg);
    auto server = mux::Session::Server(sp->second, cfg);
    if (!client || !server) {
      state.SkipWithError("session");
      return;
    }
    while ((*client)->RTT().count() == 0 || (*server)->RTT().count() == 0) std::this_thread::yield();
    (void)(*client)->Close();
    (void)(*server)->Close();
  }
  state.SetItemsProcessed(state.iterations());
}

// Each multiplexer run right after the raw pair it is compared with: the machine's speed drifts.
BENCHMARK(RawSocketPair)->ArgName("sndbuf_kib")->Arg(0)->UseRealTime()->MinTime(2.0);
BENCHMARK(MuxSocketPair)->ArgNames({"streams", "sndbuf_kib"})->Args({1, 0})->Args({8, 0})->UseRealTime()->MinTime(2.0);
BENCHMARK(RawSocketPair)->ArgName("sndbuf_kib")->Arg(4096)->UseRealTime()->MinTime(2.0);
BENCHMARK(MuxSocketPair)
    ->ArgNames({"streams", "sndbuf_kib"})
    ->Args({1, 4096})
    ->Args({8, 4096})
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(MuxSessionStartAndClose)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
