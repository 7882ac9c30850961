// Pushes per second from the in-process cloud double through the rotating stream manager to a
// counting handler, against a bare Read loop on an equal channel. Goal: at least 80 % of the
// bare loop, with the process's thread count the same before and after a run (no thread per
// message); see docs/control-stream.md. Each iteration pushes a batch and waits for all of it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "saascliRpc/dial.h"
#include "base/mutex.h"
#include "saascliRpc/log.h"
#include "saascliRpc/rotating_stream_manager.h"
#include "tests/support/threads.h"
#include "tests/tools/cloud_double/cloud_double.h"

namespace {

constexpr int kBatch = 1000;

int Threads() { return vendral::testsupport::ThreadCount(); }

struct Counter {
  base::Mutex mu;
  base::CondVar cv;
  int64_t n = 0;
  void Add() {
    base::MutexLock lk(mu);
    ++n;
    cv.notify_all();
  }
  void WaitFor(int64_t want) {
    base::MutexLock lk(mu);
    cv.Wait(mu, [&] { return n >= want; });
  }
};

std::unique_ptr<clouddouble::CloudDouble> StartCloud() {
  saascli::CliLogger().SetLevel(pellora::pkg::Level::Warn);
  auto d = clouddouble::StartTrusted({.harmlessPushInterval = clouddouble::Duration(0)});
  if (!d) std::abort();
  return std::move(*d);
}

void PushBatch(clouddouble::CloudDouble& cloud, const saascli::pb::StreamResponse& push) {
  for (int i = 0; i < kBatch; ++i)
    if (cloud.Push("bench", push) != 1) std::abort();
}

saascli::pb::StreamResponse Sample() {
  saascli::pb::StreamResponse push;
  push.set_eventtype(static_cast<saascli::pb::EventType>(3));
  push.set_msg(std::string(200, 'x'));
  return push;
}

// Pushes batches while the benchmark runs and counts what arrived, and the threads the receiver
// added. One batch goes first, so the threads gRPC starts on demand are there before counting.
void MeasurePushes(benchmark::State& state, clouddouble::CloudDouble& cloud, Counter& count) {
  const auto push = Sample();
  PushBatch(cloud, push);
  int64_t want = kBatch;
  count.WaitFor(want);
  const int before = Threads();
  for (auto _ : state) {
    PushBatch(cloud, push);
    count.WaitFor(want += kBatch);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["threads_added"] = Threads() - before;
}

void BM_RotatingManagerPushes(benchmark::State& state) {
  auto cloud = StartCloud();
  Counter count;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  saascli::RotatingStreamManager::Config cfg;
  cfg.ctx = ctx;
  cfg.peerClientFactory = [&](const base::Context&) {
    return saascli::DialPeerClient(cloud->Address(), saascli::TestDial());
  };
  cfg.onMessage = [&](const saascli::pb::StreamResponse&) { count.Add(); };
  saascli::RotatingStreamManager m(std::move(cfg));
  m.SetOutgoingContextProvider([](grpc::ClientContext& cc) { cc.AddMetadata("node_id-bin", "bench"); });
  m.SetNetworkID(1);
  m.Start();
  if (!cloud->WaitStreams(1)) std::abort();
  while (!m.IsActive()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  MeasurePushes(state, *cloud, count);
  m.Stop();
  cancel();
}

void BM_BareReadLoop(benchmark::State& state) {
  auto cloud = StartCloud();
  auto pc = saascli::DialPeerClient(cloud->Address(), saascli::TestDial());
  if (!pc) std::abort();
  grpc::ClientContext cc;
  cc.AddMetadata("node_id-bin", "bench");
  auto rw = pc->stub->Stream(&cc);
  saascli::pb::StreamRequest hello;
  hello.set_network_id(1);
  rw->Write(hello);
  if (!cloud->WaitStreams(1)) std::abort();
  Counter count;
  std::thread reader([&] {
    saascli::pb::StreamResponse r;
    while (rw->Read(&r)) count.Add();
  });
  MeasurePushes(state, *cloud, count);
  cc.TryCancel();
  reader.join();
  rw->Finish();
}

BENCHMARK(BM_RotatingManagerPushes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareReadLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
