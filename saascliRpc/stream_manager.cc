#include "saascliRpc/stream_manager.h"

#include <random>
#include <thread>

#include "base/mutex.h"
#include "base/text.h"
#include "saascliRpc/dial.h"
#include "saascliRpc/log.h"
#include "saascliRpc/rpc_error.h"

namespace saascli {
namespace {

using namespace std::chrono_literals;
using namespace streamstate;

constexpr base::Duration kPoll = 1s;
constexpr base::Duration kFirstBackoff = 1s;
constexpr base::Duration kMaxBackoff = 60s;
// How often an open waiting for its connection looks up to see whether it was cancelled.
constexpr auto kOpenPoll = 100ms;

int64_t Ns(base::Duration d) { return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }

}  // namespace

base::Result<PeerClientHandle> DialPeerClient(std::string_view address, const DialSettings& s) {
  auto ch = dialGRPC(address, s);
  if (!ch) return std::unexpected(ch.error());
  // The stub holds the channel too; closing drops the handle's own hold on it.
  auto holder = std::make_shared<std::shared_ptr<grpc::Channel>>(*ch);
  return PeerClientHandle{pb::Peer::NewStub(*ch), [holder] { holder->reset(); }, *ch};
}

RandomSource DefaultRandomSource() {
  auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
  return [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
}

std::string StateText(uint32_t state) {
  static constexpr const char* kPhases[] = {"stopped", "running", "connecting", "connected"};
  std::string s = kPhases[state & kPhaseMask];
  if (state & kReconnect) s += "+reconnect";
  if (state & kClosing) s += "+closing";
  return s;
}

// One start: `ctx` ends when Stop closes it (or the parent ends); `done` once its run task ended.
struct StreamManager::Epoch {
  base::Context ctx;
  base::CancelFunc stop;
  base::Context done;
  base::CancelFunc markDone;
};

// One open call. Write, WritesDone and Finish take `writeMu`: gRPC allows one of them at a time.
struct StreamManager::Call {
  std::shared_ptr<PeerStub> stub;  // outlives the call
  std::unique_ptr<grpc::ClientContext> cc = std::make_unique<grpc::ClientContext>();
  std::unique_ptr<grpc::ClientReaderWriterInterface<pb::StreamRequest, pb::StreamResponse>> rw;
  base::Context ctx;
  base::CancelFunc cancel;
  base::CancelRegistration wake;  // cancelling ctx cancels the gRPC call
  base::Mutex writeMu;
  bool halfClosed = false;
  std::optional<grpc::Status> status;  // set once Finish ran
  // Whether the cloud delivered a message, and why the call ended on the cloud's side; read once
  // the send and receive tasks are joined.
  std::atomic<bool> delivered{false};
  std::string endError;

  void HalfClose() {
    base::MutexLock lk(writeMu);
    if (halfClosed || status || !rw) return;
    halfClosed = true;
    rw->WritesDone();
  }
  grpc::Status Finish() {
    base::MutexLock lk(writeMu);
    if (!status) status = rw->Finish();
    return *status;
  }
};

StreamManager::StreamManager(base::Context ctx, PeerClientFactory factory, base::Duration sendInterval,
                             MessageHandler onMessage, Options opts)
    : ctx_(std::move(ctx)),
      clock_(*opts.clock),
      random_(opts.random ? std::move(opts.random) : DefaultRandomSource()),
      peerClientFactory_(std::move(factory)),
      sendInterval_(sendInterval),
      onMessage_(std::move(onMessage)),
      recvIdleTimeoutNs_(Ns(120s)),
      lastRecvAtNs_(Ns(clock_.Now().time_since_epoch())),
      currentBackoff_(kFirstBackoff) {}

std::shared_ptr<StreamManager> StreamManager::NewStreamManagerWithPeerClientFactory(base::Context ctx,
                                                                                   PeerClientFactory factory,
                                                                                   base::Duration sendInterval,
                                                                                   MessageHandler onMessage,
                                                                                   Options opts) {
  return std::shared_ptr<StreamManager>(
      new StreamManager(std::move(ctx), std::move(factory), sendInterval, std::move(onMessage), std::move(opts)));
}

StreamManager::~StreamManager() {
  Stop();
  if (auto e = epoch_.load()) e->stop();
  tasks_.Wait();
}

void StreamManager::SetOutgoingContextProvider(OutgoingContextProvider p) {
  base::MutexLock lk(ctxProviderMu_);
  ctxProvider_ = std::move(p);
}

void StreamManager::SetRecvIdleTimeout(base::Duration d) { recvIdleTimeoutNs_.store(Ns(d)); }

void StreamManager::SetNetworkID(int64_t id) {
  int64_t old = networkID_.exchange(id);
  if (old == id) return;
  CliLogger().Infof("StreamManager networkID changed: {} -> {}", old, id);
  closeStream();
}

void StreamManager::SetDeviceID(int64_t id) {
  int64_t old = deviceID_.exchange(id);
  if (old == id) return;
  CliLogger().Infof("StreamManager deviceID changed: {} -> {}", old, id);
  closeStream();
}

bool StreamManager::casPhase(uint32_t from, uint32_t to) {
  uint32_t s = state_.load();
  while ((s & kPhaseMask) == from)
    if (state_.compare_exchange_weak(s, (s & ~kPhaseMask) | to)) return true;
  return false;
}

void StreamManager::phaseIfCurrent(const std::shared_ptr<Epoch>& e, uint32_t from, uint32_t to) {
  // A run of an earlier start must not change the phase of the next one.
  base::MutexLock lk(lifecycleMu_);
  if (current(e)) casPhase(from, to);
}


double StreamManager::random() {
  base::MutexLock lk(randomMu_);
  return random_();
}

base::Duration StreamManager::reconnectJitterDelay() {
  return std::chrono::duration_cast<base::Duration>(500ms + random() * base::Duration(2s));
}

base::Duration StreamManager::nextBackoff() {
  double u = random();
  base::MutexLock lk(backoffMu_);
  base::Duration stored = currentBackoff_;
  auto jitter = static_cast<int64_t>(0.25 * static_cast<double>(stored.count()) * (2 * u - 1));
  currentBackoff_ = std::min(stored * 2, kMaxBackoff);
  return stored + base::Duration(jitter);
}

void StreamManager::resetBackoff() {
  base::MutexLock lk(backoffMu_);
  currentBackoff_ = kFirstBackoff;
}

void StreamManager::Start() {
  base::MutexLock lk(lifecycleMu_);
  uint32_t s = state_.load();
  if ((s & kPhaseMask) != kStopped) {
    CliLogger().Debugf("StreamManager already running, state: {}", StateText(s));
    return;
  }
  state_.store(kRunning);
  stopArmed_ = true;
  auto e = std::make_shared<Epoch>();
  std::tie(e->ctx, e->stop) = base::WithCancel(ctx_);
  std::tie(e->done, e->markDone) = base::WithCancel(base::Background());
  epoch_.store(e);
  tasks_.Go([this, e] { run(e); });
}

void StreamManager::Stop() {
  std::shared_ptr<Epoch> e;
  {
    base::MutexLock lk(lifecycleMu_);
    if (!stopArmed_) return;
    stopArmed_ = false;
    CliLogger().Infof("StreamManager stopping...");
    uint32_t s = state_.load();
    while (!state_.compare_exchange_weak(s, (s & ~kPhaseMask) | kClosing | kStopped)) {
    }
    e = epoch_.load();
    if (e) e->stop();
    closeStream();
  }
  if (!e) {
    CliLogger().Infof("StreamManager stopped");
    return;
  }
  // The clean-up waits for the run task on a task of its own: Stop may run on the receive task,
  // which the run task joins.
  tasks_.Go([this, e] {
    e->done.Wait();
    base::MutexLock lk(lifecycleMu_);
    if (current(e)) {
      closeOwnedPeerClient();
      resetBackoff();
      state_.fetch_and(~(kReconnect | kClosing));
    }
    CliLogger().Infof("StreamManager stopped");
  });
}

void StreamManager::Reconnect() {
  CliLogger().Infof("StreamManager forcing reconnect...");
  state_.fetch_or(kReconnect);
  reconnectDelayNs_.store(Ns(reconnectJitterDelay()));
  closeStream();
  state_.fetch_and(~kReconnect);
}

void StreamManager::CloseStream() { closeStream(); }

void StreamManager::closeStream() {
  std::shared_ptr<Call> c;
  {
    base::MutexLock lk(mu_);
    c = std::move(stream_);
  }
  if (c) {
    // Cancelled first, so a Write blocked on flow control returns and the half-close cannot wait.
    c->cancel();
    c->HalfClose();
  }
  casPhase(kConnected, kRunning);
}

void StreamManager::closeOwnedPeerClient() {
  std::optional<PeerClientHandle> pc;
  {
    base::MutexLock lk(peerClientMu_);
    pc = std::exchange(peerClient_, std::nullopt);
  }
  if (!pc) return;
  if (pc->close) pc->close();
  // The connection closes once the last call on it is gone.
  pc.reset();
  CliLogger().Debugf("StreamManager peer client closed");
}

base::Result<PeerClientHandle> StreamManager::peerClient(const base::Context& ctx) {
  {
    base::MutexLock lk(peerClientMu_);
    if (peerClient_) return *peerClient_;
  }
  if (!peerClientFactory_) return base::Fail("stream peer client is nil");
  auto r = peerClientFactory_(ctx);
  if (!r) return std::unexpected(r.error());
  if (!r->stub) {
    if (r->close) r->close();
    return base::Fail("stream peer client factory returned nil client");
  }
  {
    base::MutexLock lk(peerClientMu_);
    peerClient_ = *r;
  }
  CliLogger().Debugf("StreamManager peer client created");
  return *r;
}

void StreamManager::run(std::shared_ptr<Epoch> e) {
  while (!e->ctx.Done() && !(state_.load() & kClosing)) {
    if (networkID_.load() == 0 && deviceID_.load() == 0) {
      (void)clock_.Sleep(e->ctx, kPoll);
      continue;
    }
    bool open;
    {
      base::MutexLock lk(mu_);
      open = stream_ != nullptr;
    }
    if (open) {
      (void)clock_.Sleep(e->ctx, kPoll);
      continue;
    }
    if (int64_t d = reconnectDelayNs_.exchange(0); d > 0) {
      if (!clock_.Sleep(e->ctx, base::Duration(d))) continue;
    }
    if (auto st = connect(e); st) {
      resetBackoff();
      continue;
    } else {
      CliLogger().Errorf("StreamManager connect failed: {}", st.error().Message());
    }
    base::Duration wait = nextBackoff();
    CliLogger().Infof("StreamManager will retry in {}", base::DurationText(wait));
    (void)clock_.Sleep(e->ctx, wait);
  }
  {
    // Under the lock Start publishes a new epoch with: the check and the store are one step.
    base::MutexLock lk(lifecycleMu_);
    if (current(e)) state_.store(kStopped);
  }
  CliLogger().Debugf("StreamManager run loop exited");
  e->markDone();
}

base::Status StreamManager::open(const base::Context& callCtx, const PeerClientHandle& pc) {
  if (!pc.channel) return base::Ok();
  // As gRPC's Go runtime opens a stream: wait while the connection is being made, fail at once
  // when it is in transient failure.
  for (;;) {
    grpc_connectivity_state s = pc.channel->GetState(true);
    if (s == GRPC_CHANNEL_READY) return base::Ok();
    if (s == GRPC_CHANNEL_TRANSIENT_FAILURE || s == GRPC_CHANNEL_SHUTDOWN)
      return base::Fail(RPCError(grpc::Status(grpc::StatusCode::UNAVAILABLE,
                                              fmt::format("connection is in state {}", StateName(s)))));
    if (auto st = callCtx.Check(); !st) return st;
    pc.channel->WaitForStateChange(s, std::chrono::system_clock::now() + kOpenPoll);
  }
}

base::Status StreamManager::connect(const std::shared_ptr<Epoch>& e) {
  phaseIfCurrent(e, kRunning, kConnecting);
  // A number changed after this read closes a call that is stored by then; one changed before the
  // call is stored is caught below.
  const int64_t network = networkID_.load(), device = deviceID_.load();
  auto c = std::make_shared<Call>();
  std::tie(c->ctx, c->cancel) = base::WithCancel(e->ctx);
  {
    // The call carries the metadata as it is at this moment.
    base::ReaderMutexLock lk(ctxProviderMu_);
    if (ctxProvider_) ctxProvider_(*c->cc);
  }
  auto fail = [&](base::Error err) -> base::Status {
    c->cancel();
    phaseIfCurrent(e, kConnecting, kRunning);
    return base::Fail(std::move(err));
  };
  auto pc = peerClient(c->ctx);
  if (!pc) return fail(pc.error());
  if (auto st = open(c->ctx, *pc); !st) return fail(st.error());
  c->stub = pc->stub;
  c->rw = c->stub->Stream(c->cc.get());
  c->wake = c->ctx.OnCancel([cc = c->cc.get()] { cc->TryCancel(); });
  bool closedWhileOpening = false;
  {
    base::MutexLock lk(mu_);
    if (!current(e) || e->ctx.Done()) {
      c->cancel();
      c->Finish();
      return base::Ok();
    }
    closedWhileOpening = networkID_.load() != network || deviceID_.load() != device;
    if (!closedWhileOpening) stream_ = c;
  }
  if (closedWhileOpening) {
    // A number changed while the call was being opened: its close found no call to close. The
    // run loop opens the next one at once, with what the call must carry now.
    c->cancel();
    c->Finish();
    phaseIfCurrent(e, kConnecting, kRunning);
    return base::Ok();
  }
  phaseIfCurrent(e, kConnecting, kConnected);
  lastRecvAtNs_.store(Ns(clock_.Now().time_since_epoch()));
  CliLogger().Infof("StreamManager connected successfully");

  auto [serve, cancelServe] = base::WithCancel(c->ctx);
  std::thread sender([&, serve = serve, cancelServe = cancelServe] { sendTask(c, serve, cancelServe); });
  std::thread receiver([&, serve = serve, cancelServe = cancelServe] { recvTask(c, serve, cancelServe); });
  waitCallEnd(e, serve, cancelServe);
  // This side ended the call (a close, a stop, the silence limit) unless only the tasks did.
  const bool endedHere = c->ctx.Done();

  {
    base::MutexLock lk(mu_);
    if (stream_ == c) stream_.reset();
  }
  c->cancel();
  sender.join();
  receiver.join();
  c->Finish();
  phaseIfCurrent(e, kConnected, kRunning);
  CliLogger().Infof("StreamManager stream disconnected");
  // A call the cloud ends before it delivered anything is a refused open: reopening it at once
  // would hammer the cloud for as long as it refuses.
  if (!endedHere && !c->delivered.load())
    return base::Fail(fmt::format("stream ended before any message: {}", c->endError.empty() ? "EOF" : c->endError));
  return base::Ok();
}

base::Status StreamManager::sendRequest(Call& c) {
  pb::StreamRequest req;
  req.set_network_id(networkID_.load());
  req.set_device_id(deviceID_.load());
  if (req.network_id() == 0 && req.device_id() == 0) return base::Ok();
  base::MutexLock lk(c.writeMu);
  if (c.halfClosed || c.status) return base::Fail("SendMsg called after CloseSend");
  // A failed Write means the call has ended; its status is what the receive side reports.
  if (!c.rw->Write(req)) return base::Fail("EOF");
  return base::Ok();
}

void StreamManager::sendTask(const std::shared_ptr<Call>& c, const base::Context& serve, base::CancelFunc cancelServe) {
  if (auto st = sendRequest(*c); !st) {
    CliLogger().Errorf("StreamManager initial send failed: {}", st.error().Message());
    cancelServe();
    return;
  }
  while (clock_.Sleep(serve, sendInterval_)) {
    if (auto st = sendRequest(*c); !st) {
      CliLogger().Errorf("StreamManager send failed: {}", st.error().Message());
      break;
    }
  }
  cancelServe();
}

void StreamManager::recvTask(const std::shared_ptr<Call>& c, const base::Context& serve, base::CancelFunc cancelServe) {
  pb::StreamResponse resp;
  for (;;) {
    resp.Clear();
    bool ok = c->rw->Read(&resp);
    // Ended from this side: nobody waits for the outcome of this read.
    if (serve.Done()) break;
    if (!ok) {
      grpc::Status st = c->Finish();
      // A call the cloud ended without an error reads as the end of the stream.
      std::string err = st.ok() ? "EOF" : RPCError(st).Message();
      CliLogger().Errorf("StreamManager recv failed: {}", err);
      c->endError = std::move(err);
      break;
    }
    c->delivered.store(true);
    lastRecvAtNs_.store(Ns(clock_.Now().time_since_epoch()));
    if (onMessage_) onMessage_(resp);
  }
  cancelServe();
}

void StreamManager::waitCallEnd(const std::shared_ptr<Epoch>& e, const base::Context& serve,
                                const base::CancelFunc& cancelServe) {
  const int64_t limitNs = recvIdleTimeoutNs_.load();
  if (limitNs <= 0) {
    serve.Wait();
    return;
  }
  const base::Duration limit(limitNs);
  base::Duration wait = limit;
  for (;;) {
    if (!clock_.Sleep(serve, wait)) return;
    if (!current(e)) return;
    base::Duration since = clock_.Now().time_since_epoch() - base::Duration(lastRecvAtNs_.load());
    if (since < limit) {
      wait = limit - since;
      continue;
    }
    CliLogger().Warnf("StreamManager no server message for {}, forcing stream reconnect",
                      base::DurationText(std::chrono::round<std::chrono::milliseconds>(since)));
    reconnectDelayNs_.store(Ns(reconnectJitterDelay()));
    cancelServe();
    closeStream();
    closeOwnedPeerClient();
    serve.Wait();
    return;
  }
}

}  // namespace saascli
