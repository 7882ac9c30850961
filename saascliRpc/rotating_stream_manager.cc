/*
 * Keeps a control stream to the cloud and replaces it with a fresh one at a fixed interval. A
 * rotation task starts a standby `StreamManager` beside the active one, swaps them once the
 * standby is connected, and otherwise keeps the old one. Messages of both pass through
 * `handleMessage`, which delivers only the active one's and filters out copies sent on both. `mu_`
 * guards the two pointers, `rotateMu_` keeps a rotation and the teardown in `Stop` apart, and
 * `runMu_` orders starts and stops. Replaced managers wait in `retired_` until their tasks have
 * ended.
 */
#include "saascliRpc/rotating_stream_manager.h"

#include <algorithm>

#include "base/mutex.h"
#include "base/text.h"
#include "saascliRpc/log.h"

namespace saascli {
namespace {

int64_t Ns(base::Duration d) { return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }
std::string Text(base::Duration d) { return base::DurationText(d); }

// One source shared by every manager, called from several tasks.
RandomSource Locked(RandomSource src) {
  // Behind a shared pointer so that the copies handed to the managers all lock the same mutex.
  auto mu = std::make_shared<base::Mutex>();
  return [mu, src = std::move(src)] {
    base::MutexLock lk(*mu);
    return src();
  };
}

}  // namespace

// `clock_` and the timeout are initialised from `cfg_`, not from the moved-from parameter, so
// `cfg_` must stay declared before them. `cfg.clock` must not be null.
RotatingStreamManager::RotatingStreamManager(Config cfg)
    : cfg_(std::move(cfg)), clock_(*cfg_.clock), recvIdleTimeoutNs_(Ns(cfg_.recvIdleTimeout)) {
  cfg_.random = Locked(cfg_.random ? std::move(cfg_.random) : DefaultRandomSource());
  // A given factory wins; a bare client is wrapped so that every manager gets the same stub.
  if (!cfg_.peerClientFactory && cfg_.peerClient)
    cfg_.peerClientFactory = [stub = cfg_.peerClient](const base::Context&) -> base::Result<PeerClientHandle> {
      return PeerClientHandle{stub, nullptr};
    };
}

RotatingStreamManager::~RotatingStreamManager() {
  Stop();
  wg_.Wait();
  std::shared_ptr<StreamManager> a, sb;
  {
    // The managers are taken out under the lock but destroyed after it: their destructors join
    // tasks whose handler takes `mu_` itself.
    base::MutexLock lk(mu_);
    a = std::move(active_);
    sb = std::move(standby_);
  }
  switched_.notify_all();
  std::vector<std::shared_ptr<StreamManager>> retired;
  {
    base::MutexLock lk(retiredMu_);
    retired.swap(retired_);
  }
  // Each destructor stops its manager and joins its tasks.
}

// The shared pointer keeps the manager alive for the caller even if a rotation replaces it
// meanwhile.
std::shared_ptr<StreamManager> RotatingStreamManager::Active() const {
  base::ReaderMutexLock lk(mu_);
  return active_;
}

std::shared_ptr<StreamManager> RotatingStreamManager::Standby() const {
  base::ReaderMutexLock lk(mu_);
  return standby_;
}

// Returns a manager that is configured but not started. It must not take `mu_`, which
// `ensureActive` holds while calling it.
std::shared_ptr<StreamManager> RotatingStreamManager::newStreamManager() {
  // The handler names its manager, which exists only once made.
  auto self = std::make_shared<std::atomic<const StreamManager*>>(nullptr);
  auto m = StreamManager::NewStreamManagerWithPeerClientFactory(
      cfg_.ctx, cfg_.peerClientFactory, cfg_.sendInterval,
      [this, self](const pb::StreamResponse& r) { handleMessage(self->load(), r); },
      {.clock = cfg_.clock, .random = cfg_.random});
  self->store(m.get());
  m->SetNetworkID(networkID_.load());
  m->SetDeviceID(deviceID_.load());
  m->SetRecvIdleTimeout(base::Duration(recvIdleTimeoutNs_.load()));
  {
    base::ReaderMutexLock lk(ctxProviderMu_);
    if (ctxProvider_) m->SetOutgoingContextProvider(ctxProvider_);
  }
  return m;
}

// `m` serves only to tell which stream the message came from; it is compared, never dereferenced.
void RotatingStreamManager::handleMessage(const StreamManager* m, const pb::StreamResponse& resp) {
  bool deliver;
  bool inWindow;
  {
    base::ReaderMutexLock lk(mu_);
    if (standby_.get() == m) {
      // Held until the rotation decides: delivered once this stream is the active one, dropped
      // when it is discarded. The wait releases the lock the switch takes.
      while (standby_.get() == m) switched_.WaitShared(mu_);
    }
    deliver = active_.get() == m;
    inWindow = deliver && standby_ != nullptr;
  }
  // Neither active nor standby: the stream was replaced or discarded, and its message is dropped.
  if (!deliver) return;
  // The atomic flag spares messages outside a switch the serialisation and the second lock.
  if (inWindow || windowOpen_.load()) {
    // A cloud that pushes to every open stream of the device sends a push of the switch window
    // on both calls: the copy the old stream delivered is not delivered again.
    base::MutexLock lk(windowMu_);
    std::string bytes = resp.SerializeAsString();
    if (inWindow) {
      window_.push_back(std::move(bytes));
      windowOpen_.store(true);
    } else if (!window_.empty()) {
      // The new stream carries the window's pushes from the one the cloud first sent it, in
      // order; the first push that is not among them ends the window.
      auto it = std::find(window_.begin(), window_.end(), bytes);
      if (it != window_.end()) {
        window_.erase(window_.begin(), std::next(it));
        windowOpen_.store(!window_.empty());
        return;
      }
      window_.clear();
      windowOpen_.store(false);
    }
  }
  // Outside the locks: the handler may stop or restart the streams.
  if (cfg_.onMessage) cfg_.onMessage(resp);
}

void RotatingStreamManager::ensureActive() {
  std::shared_ptr<StreamManager> a;
  {
    base::MutexLock lk(mu_);
    if (!active_) {
      CliLogger().Infof("RotatingStreamManager creating active stream, networkID={}, deviceID={}", networkID_.load(),
                        deviceID_.load());
      active_ = newStreamManager();
    }
    a = active_;
  }
  CliLogger().Debugf("RotatingStreamManager starting active stream");
  // Started after `mu_` is released, since the handler of incoming messages needs that lock.
  a->Start();
}

void RotatingStreamManager::Start() {
  base::MutexLock lk(runMu_);
  if (running_.load()) {
    CliLogger().Debugf("RotatingStreamManager already running, ensure active stream started");
    ensureActive();
    return;
  }
  // A context for this start alone, derived from `cfg_.ctx`, so cancelling either ends the loop.
  std::tie(stopCh_, closeStop_) = base::WithCancel(cfg_.ctx);
  running_.store(true);
  CliLogger().Infof("RotatingStreamManager starting, interval={}, sendInterval={}, networkID={}, deviceID={}",
                    Text(cfg_.interval), Text(cfg_.sendInterval), networkID_.load(), deviceID_.load());
  ensureActive();
  // Derived from the background context: cancelling `cfg_.ctx` must not report a loop as finished
  // that is still running.
  auto [done, markDone] = base::WithCancel(base::Background());
  rotationDone_ = done;
  wg_.Go([this, stop = stopCh_, markDone = markDone] { rotationLoop(stop, markDone); });
}

void RotatingStreamManager::Stop() {
  // Waited on only after the locks are released, because the loop may need `rotateMu_` to reach
  // its end.
  base::Context rotationDone;
  {
    base::MutexLock lk(runMu_);
    if (!running_.load()) {
      CliLogger().Debugf("RotatingStreamManager stop ignored, manager is not running");
      return;
    }
    CliLogger().Infof("RotatingStreamManager stopping...");
    running_.store(false);
    // Must come before `rotateMu_` is taken: it cuts short a rotation that is waiting for its
    // standby, which would otherwise hold that lock up to `kStandbyLimit`.
    closeStop_();
    rotationDone = rotationDone_;
  }
  std::shared_ptr<StreamManager> a, sb;
  {
    base::MutexLock rl(rotateMu_);
    {
      base::MutexLock lk(mu_);
      // The active manager stays in place, so a later `Start` starts the same one again; the
      // standby is given up.
      a = active_;
      sb = std::move(standby_);
    }
    switched_.notify_all();
    if (sb) sb->Stop();
    if (a) a->Stop();
  }
  retire(std::move(sb));
  // Only this start's rotation task: a Start right after this one has a task of its own.
  rotationDone.Wait();
  reapRetired();
  CliLogger().Infof("RotatingStreamManager stopped");
}

void RotatingStreamManager::rotationLoop(base::Context stop, base::CancelFunc done) {
  CliLogger().Infof("RotatingStreamManager rotation loop started, interval={}", Text(cfg_.interval));
  // Ticks keep their schedule however long a rotation takes; missed ones are dropped.
  base::TimePoint next = clock_.Now() + cfg_.interval;
  for (;;) {
    if (!clock_.Sleep(stop, next - clock_.Now())) {
      if (cfg_.ctx.Done())
        CliLogger().Infof("RotatingStreamManager rotation loop context done: {}", cfg_.ctx.Err()->Message());
      else
        CliLogger().Debugf("RotatingStreamManager rotation loop received stop signal");
      break;
    }
    CliLogger().Debugf("RotatingStreamManager rotation tick");
    rotateOnce(stop);
    reapRetired();
    // With an interval of 10 and a tick at 10 whose rotation ends at 31, `next` moves through 20
    // and 30 to 40.
    next += cfg_.interval;
    while (next <= clock_.Now()) next += cfg_.interval;
  }
  CliLogger().Infof("RotatingStreamManager rotation loop exited");
  done();
}

// Returns false both when the time is up and when `stop` is cancelled. The last sleep is cut to
// the time left, and the connection is checked once more after it.
bool RotatingStreamManager::waitConnected(const std::shared_ptr<StreamManager>& m, const base::Context& stop) {
  const base::TimePoint end = clock_.Now() + kStandbyLimit;
  for (;;) {
    if (m->IsActive()) return true;
    base::TimePoint now = clock_.Now();
    if (now >= end) return false;
    if (!clock_.Sleep(stop, std::min(kStandbyPoll, end - now))) return false;
  }
}

void RotatingStreamManager::rotateOnce(const base::Context& stop) {
  // One non-zero id is enough to rotate.
  if (networkID_.load() == 0 && deviceID_.load() == 0) {
    CliLogger().Debugf("RotatingStreamManager skip rotation, networkID and deviceID are both zero");
    return;
  }
  base::MutexLock rl(rotateMu_);
  // Checked under the lock: `Stop` cancels before it takes `rotateMu_`, so a rotation that had to
  // wait for it ends here instead of opening a stream after the teardown.
  if (stop.Done()) {
    CliLogger().Debugf("RotatingStreamManager skip rotation, stop signal received");
    return;
  }
  bool hasActive;
  {
    base::ReaderMutexLock lk(mu_);
    hasActive = active_ != nullptr;
  }
  if (!hasActive) {
    CliLogger().Warnf("RotatingStreamManager active stream is nil during rotation, creating active stream");
    ensureActive();
    return;
  }
  CliLogger().Infof("RotatingStreamManager preparing standby stream, networkID={}, deviceID={}", networkID_.load(),
                    deviceID_.load());
  auto sb = newStreamManager();
  {
    // Emptied before the standby is published, since the active stream starts recording as soon as
    // `standby_` is set.
    base::MutexLock wl(windowMu_);
    window_.clear();
    windowOpen_.store(false);
  }
  {
    // Published before it starts, so that its first message is held as the standby's and not
    // dropped as a stranger's.
    base::MutexLock lk(mu_);
    standby_ = sb;
  }
  sb->Start();
  if (waitConnected(sb, stop)) {
    std::shared_ptr<StreamManager> old;
    {
      base::MutexLock lk(mu_);
      if (standby_ == sb) {
        // Both pointers change under one lock, so a message finds either the old stream active or
        // the new one, never neither.
        old = std::exchange(active_, sb);
        standby_.reset();
      }
    }
    switched_.notify_all();
    CliLogger().Infof("RotatingStreamManager switched to new stream, networkID={}, deviceID={}", networkID_.load(),
                      deviceID_.load());
    // Stopped only now, so the old stream could deliver until the switch.
    if (old) old->Stop();
    retire(std::move(old));
    return;
  }
  CliLogger().Warnf("RotatingStreamManager standby stream did not become active within {}, keeping old stream",
                    Text(kStandbyLimit));
  {
    base::MutexLock lk(mu_);
    if (standby_ == sb) standby_.reset();
  }
  switched_.notify_all();
  {
    // The old stream stays active; were its pushes still remembered, its next identical push would
    // be taken for a copy and dropped.
    base::MutexLock wl(windowMu_);
    window_.clear();
    windowOpen_.store(false);
  }
  sb->Stop();
  retire(std::move(sb));
}

// Not destroyed on the spot: the destructor joins the manager's tasks, and one of them may still
// be in a handler.
void RotatingStreamManager::retire(std::shared_ptr<StreamManager> m) {
  if (!m) return;
  base::MutexLock lk(retiredMu_);
  retired_.push_back(std::move(m));
}

void RotatingStreamManager::reapRetired() {
  std::vector<std::shared_ptr<StreamManager>> done;
  {
    base::MutexLock lk(retiredMu_);
    for (auto it = retired_.begin(); it != retired_.end();) {
      // A manager still busy stays for the next tick, the next `Stop` or the destructor.
      if (!(*it)->IsRunning() && (*it)->Idle()) {
        done.push_back(std::move(*it));
        it = retired_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Destroyed here, outside the lock; their tasks have ended.
}

void RotatingStreamManager::Reconnect() {
  auto a = Active();
  if (!a) {
    CliLogger().Warnf("RotatingStreamManager reconnect requested but active stream is nil");
    return;
  }
  CliLogger().Infof("RotatingStreamManager forcing active stream reconnect, networkID={}, deviceID={}",
                    networkID_.load(), deviceID_.load());
  a->Reconnect();
}

// Neither the pointers nor `running_` change, so the rotation goes on.
void RotatingStreamManager::CloseStream() {
  std::shared_ptr<StreamManager> a, sb;
  {
    base::ReaderMutexLock lk(mu_);
    a = active_;
    sb = standby_;
  }
  CliLogger().Infof("RotatingStreamManager closing streams, hasActive={}, hasStandby={}", a != nullptr, sb != nullptr);
  if (sb) sb->CloseStream();
  if (a) a->CloseStream();
}

bool RotatingStreamManager::IsActive() const {
  base::ReaderMutexLock lk(mu_);
  return active_ && active_->IsActive();
}

// Stays true during `Stop` after `running_` is cleared, until the active manager has stopped too.
bool RotatingStreamManager::IsRunning() const {
  if (running_.load()) return true;
  base::ReaderMutexLock lk(mu_);
  return active_ && active_->IsRunning();
}

void RotatingStreamManager::SetNetworkID(int64_t id) {
  // Stored before the managers are looked up, so one created afterwards picks up the new id by
  // itself. An unchanged id is still forwarded, just not logged.
  int64_t old = networkID_.exchange(id);
  if (old != id) CliLogger().Infof("RotatingStreamManager networkID changed: {} -> {}", old, id);
  auto a = Active();
  auto sb = Standby();
  if (a) a->SetNetworkID(id);
  if (sb) sb->SetNetworkID(id);
}

void RotatingStreamManager::SetDeviceID(int64_t id) {
  int64_t old = deviceID_.exchange(id);
  if (old != id) CliLogger().Infof("RotatingStreamManager deviceID changed: {} -> {}", old, id);
  auto a = Active();
  auto sb = Standby();
  if (a) a->SetDeviceID(id);
  if (sb) sb->SetDeviceID(id);
}

void RotatingStreamManager::SetRecvIdleTimeout(base::Duration d) {
  recvIdleTimeoutNs_.store(Ns(d));
  auto a = Active();
  auto sb = Standby();
  if (a) a->SetRecvIdleTimeout(d);
  if (sb) sb->SetRecvIdleTimeout(d);
}

base::Duration RotatingStreamManager::GetRecvIdleTimeout() const { return base::Duration(recvIdleTimeoutNs_.load()); }

void RotatingStreamManager::SetOutgoingContextProvider(OutgoingContextProvider p) {
  {
    // Shared with `newStreamManager`, which reads the provider under the same lock; it is released
    // before the managers are called.
    base::MutexLock lk(ctxProviderMu_);
    ctxProvider_ = p;
  }
  auto a = Active();
  auto sb = Standby();
  if (a) a->SetOutgoingContextProvider(p);
  if (sb) sb->SetOutgoingContextProvider(p);
}

}  // namespace saascli
