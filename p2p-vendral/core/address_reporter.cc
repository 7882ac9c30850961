/*
 * Reports addresses at startup, after address events and at a fixed interval, with three tasks
 * working together. pump receives events and moves the debounce deadline, loop sleeps until that
 * deadline or the next periodic tick and sends a reason to reportCh_, and worker takes reasons
 * from there and runs the report with retries. The debounce state is shared under timerMu_,
 * running_ is kept under mu_, and cancelling ctx_ ends all three.
 */
#include "p2p-vendral/core/address_reporter.h"

#include <algorithm>

#include "base/mutex.h"
#include "base/text.h"
#include "p2p-vendral/pkg/eventbus/eventbus.h"
#include "p2p-vendral/pkg/eventbus/event/event.h"

namespace vendral::core {

std::shared_ptr<AddressReporter> AddressReporter::NewAddressReporter(const base::Context& ctx,
                                                                     std::shared_ptr<types::EventBus> bus,
                                                                     ReportFunc report, base::Duration interval,
                                                                     base::Duration debounce, base::Clock& clock) {
  return std::shared_ptr<AddressReporter>(
      new AddressReporter(ctx, std::move(bus), std::move(report), interval, debounce, clock));
}

AddressReporter::AddressReporter(const base::Context& ctx, std::shared_ptr<types::EventBus> bus, ReportFunc report,
                                 base::Duration interval, base::Duration debounce, base::Clock& clock)
    : log_(logger::NewLogger("address_reporter")),
      eventBus_(std::move(bus)),
      reportFunc_(std::move(report)),
      reportInterval_(interval),
      debounceDelay_(debounce),
      clock_(clock) {
  std::tie(ctx_, cancel_) = base::WithCancel(ctx);
}

AddressReporter::~AddressReporter() {
  (void)Stop();
  // Stop returns early when the reporter is not running or another call has already claimed the
  // stop, so cancelling and waiting are repeated here: the tasks use `this` and must end before
  // the members go.
  cancel_();
  wg_.Wait();
}

base::Status AddressReporter::Start() {
  base::MutexLock lk(mu_);
  if (running_) return base::Ok();
  running_ = true;
  // Subscribed before Start returns, so no event emitted after it is missed.
  auto sub = eventBus_ ? eventBus_->Subscribe({eventbus::TypeOf<event::EvtSTUNAddressChanged>(),
                                               eventbus::TypeOf<event::EvtTUNAddressChanged>(),
                                               eventbus::TypeOf<event::EvtRelayConnectionEstablished>(),
                                               eventbus::TypeOf<event::EvtRelayConnectionLost>(),
                                               eventbus::TypeOf<event::EvtUPnPMappingEstablished>(),
                                               eventbus::TypeOf<event::EvtExternalAddressDiscovered>()})
                       : base::Result<std::shared_ptr<types::Subscription>>(base::Fail("event bus is nil"));
  wg_.Go([this] { worker(); });
  wg_.Go([this, sub = std::move(sub)] { loop(sub); });
  log_.Info("AddressReporter started");
  return base::Ok();
}

base::Status AddressReporter::Stop() {
  {
    // Only the caller that flips running_ goes on to cancel and wait, and it does so with mu_
    // released.
    base::MutexLock lk(mu_);
    if (!running_) return base::Ok();
    running_ = false;
  }
  cancel_();
  wg_.Wait();
  log_.Info("AddressReporter stopped");
  return base::Ok();
}

uint64_t AddressReporter::EventsSeen() const {
  base::MutexLock lk(timerMu_);
  return eventsSeen_;
}

base::TimePoint AddressReporter::ArmedDeadline() const {
  base::MutexLock lk(timerMu_);
  return armedDeadline_;
}

void AddressReporter::trigger(const char* reason) {
  if (reportCh_.TrySend(reason) != base::ChanStatus::kOk) {
    log_.Debugf("Address report already pending, coalescing trigger: reason={}", reason);
  }
}

void AddressReporter::loop(const base::Result<std::shared_ptr<types::Subscription>>& sub) {
  trigger("startup");
  if (!sub) {
    log_.Errorf("Failed to subscribe to events: error={}", sub.error());
    return;
  }
  base::TaskGroup pumpTask;
  pumpTask.Go([this, s = *sub] { pump(s); });

  base::TimePoint nextTick = clock_.Now() + reportInterval_;
  while (!ctx_.Done()) {
    base::Context sleepCtx;
    base::TimePoint deadline;
    {
      // The deadline is chosen and the new wakeTimer_ stored under one lock. An event before it is
      // already in debounceAt_, an event after it cancels this very sleep, so no wake-up is lost
      // in between.
      base::MutexLock lk(timerMu_);
      if (subClosed_) break;
      deadline = debounceAt_ ? std::min(*debounceAt_, nextTick) : nextTick;
      armedDeadline_ = deadline;
      std::tie(sleepCtx, wakeTimer_) = base::WithCancel(ctx_);
    }
    const auto now = clock_.Now();
    if (deadline > now) (void)clock_.Sleep(sleepCtx, deadline - now);
    if (ctx_.Done()) break;

    const auto after = clock_.Now();
    bool fireEvent = false;
    {
      base::MutexLock lk(timerMu_);
      if (subClosed_) break;
      if (debounceAt_ && after >= *debounceAt_) {
        debounceAt_.reset();
        fireEvent = true;
      }
    }
    if (fireEvent) trigger("event");
    // Missed ticks are skipped, not made up: with an interval of 10, a tick due at 10 and a wake
    // at 35, one trigger is sent and nextTick moves over 20 and 30 to 40. This needs an interval
    // above zero.
    if (after >= nextTick) {
      trigger("periodic");
      while (nextTick <= after) nextTick += reportInterval_;
    }
  }
  (void)(*sub)->Close();
  pumpTask.Wait();
}

void AddressReporter::pump(std::shared_ptr<types::Subscription> sub) {
  auto out = sub->Out();
  for (;;) {
    std::optional<types::Event> ev;
    const auto st = out.RecvCtx(ctx_, ev);
    base::MutexLock lk(timerMu_);
    if (st != base::ChanStatus::kOk) {
      if (st == base::ChanStatus::kClosed) subClosed_ = true;
      if (wakeTimer_) wakeTimer_();
      return;
    }
    ++eventsSeen_;
    // Each event pushes the deadline back: with a delay of 3, events at 0, 1 and 2 lead to one
    // trigger at 5. A steady stream of events cannot hold back the periodic trigger, since loop
    // sleeps to the earlier of the two.
    debounceAt_ = clock_.Now() + debounceDelay_;
    if (wakeTimer_) wakeTimer_();
  }
}

// A single worker keeps reports from overlapping, and its retries do not delay the event and timer
// tasks.
void AddressReporter::worker() {
  for (;;) {
    std::optional<std::string> reason;
    if (reportCh_.RecvCtx(ctx_, reason) != base::ChanStatus::kOk) return;
    reportWithRetries(*reason);
  }
}

void AddressReporter::reportWithRetries(const std::string& reason) {
  // One attempt more than there are delays. The last attempt returns before a delay is looked up,
  // so attempt - 1 stays inside kRetryDelays.
  constexpr int kAttempts = static_cast<int>(std::size(kRetryDelays)) + 1;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    auto st = reportFunc_ ? reportFunc_() : base::Status(base::Ok());
    if (st) {
      if (attempt > 1) log_.Infof("Address report recovered after retry: reason={}, attempts={}", reason, attempt);
      return;
    }
    if (attempt == kAttempts) {
      log_.Warnf("Failed to report addresses after retries: reason={}, attempts={}, error={}", reason, attempt,
                 st.error());
      return;
    }
    const auto delay = kRetryDelays[attempt - 1];
    log_.Warnf("Failed to report addresses, retrying: reason={}, attempt={}/{}, retry_in={}, error={}", reason, attempt,
               kAttempts, base::DurationText(delay), st.error());
    // Sleep also ends when ctx_ is cancelled, so Stop does not have to sit out the remaining
    // delays.
    if (!clock_.Sleep(ctx_, delay)) return;
  }
}

}  // namespace vendral::core
