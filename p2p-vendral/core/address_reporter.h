// Keeps the peer directory's record of this node current: one report at start, one every
// report interval, and one a debounce delay after the last of a burst of address events.
// Reports run one at a time on a worker task, each with up to three retries (1 s, 3 s, 10 s).
//
// Time comes from an injected clock, so the debounce and retry timeline is testable. Waiting
// for "an event or the next deadline" is split over two tasks: a pump that takes events off
// the subscription and moves the debounce deadline, and a timer task that sleeps on the
// clock until the earliest deadline (the pump wakes it when the deadline moves).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "p2p-vendral/logger/logger.h"
#include "p2p-vendral/types/types.h"

namespace vendral::core {

class AddressReporter {
 public:
  using ReportFunc = std::function<base::Status()>;

  static std::shared_ptr<AddressReporter> NewAddressReporter(const base::Context& ctx,
                                                             std::shared_ptr<types::EventBus> bus, ReportFunc report,
                                                             base::Duration interval, base::Duration debounce,
                                                             base::Clock& clock = base::Clock::Real());
  ~AddressReporter();
  AddressReporter(const AddressReporter&) = delete;
  AddressReporter& operator=(const AddressReporter&) = delete;

  base::Status Start();
  base::Status Stop();

  // Events taken off the subscription so far (lets tests pace a burst).
  uint64_t EventsSeen() const;
  // The deadline the timer task last went to sleep for. A test on a fake clock waits for it
  // before advancing: a sleep that starts after an advance would count from the new time.
  base::TimePoint ArmedDeadline() const;

  static constexpr base::Duration kRetryDelays[] = {std::chrono::seconds(1), std::chrono::seconds(3),
                                                    std::chrono::seconds(10)};

 private:
  AddressReporter(const base::Context& ctx, std::shared_ptr<types::EventBus> bus, ReportFunc report,
                  base::Duration interval, base::Duration debounce, base::Clock& clock);
  void trigger(const char* reason);
  void loop(const base::Result<std::shared_ptr<types::Subscription>>& sub);
  void pump(std::shared_ptr<types::Subscription> sub);
  void worker();
  void reportWithRetries(const std::string& reason);

  base::Context ctx_;
  base::CancelFunc cancel_;
  base::TaskGroup wg_;
  logger::Logger log_;
  std::shared_ptr<types::EventBus> eventBus_;
  ReportFunc reportFunc_;
  base::Duration reportInterval_;
  base::Duration debounceDelay_;
  base::Clock& clock_;
  base::Chan<std::string> reportCh_{1};
  bool running_ = false;
  mutable base::Mutex mu_;  // guards running_

  // Shared by the pump and the timer task.
  mutable base::Mutex timerMu_;
  std::optional<base::TimePoint> debounceAt_ GUARDED_BY(timerMu_);
  base::CancelFunc wakeTimer_ GUARDED_BY(timerMu_);
  bool subClosed_ GUARDED_BY(timerMu_) = false;
  uint64_t eventsSeen_ GUARDED_BY(timerMu_) = 0;
  base::TimePoint armedDeadline_ GUARDED_BY(timerMu_){};
};

}  // namespace vendral::core
