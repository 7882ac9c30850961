// Cancellation trees with deadlines. A Context is a cheap handle; copying it shares the
// same node. Cancelling a node cancels every descendant and runs the callbacks registered
// on them, so a task blocked in a socket or a channel can be woken.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace base {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;
using Duration = std::chrono::nanoseconds;

extern const Error& ErrCanceled;          // "context canceled"
extern const Error& ErrDeadlineExceeded;  // "context deadline exceeded"

namespace detail {
struct ContextState;
}

// Unregisters its callback when destroyed (waiting for it if it is running on another
// thread), unless Detach() was called.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(std::shared_ptr<detail::ContextState> s, uint64_t id) : state_(std::move(s)), id_(id) {}
  CancelRegistration(CancelRegistration&& o) noexcept : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { Reset(); }

  void Reset();   // unregister now
  void Detach();  // keep the callback registered for the context's lifetime

 private:
  std::shared_ptr<detail::ContextState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The background context: never cancelled, no deadline.
  Context() = default;

  bool Done() const;
  // The reason once done: ErrCanceled or ErrDeadlineExceeded (or the parent's reason).
  std::optional<Error> Err() const;
  // Err() as a Status: Ok() while the context is live.
  Status Check() const;
  std::optional<TimePoint> Deadline() const;

  void Wait() const;
  // True when the context was done within `d`.
  bool WaitFor(Duration d) const;
  bool WaitUntil(TimePoint t) const;

  // Runs `f` once when the context is cancelled; at once, on this thread, when it already is.
  // `f` must not block: it runs on the cancelling thread.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> f) const;

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, TimePoint);
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;  // null for the background context
};

using CancelFunc = std::function<void()>;

inline Context Background() { return Context(); }
// A context cancelled from the start: what calls that take one are given so that they never wait.
const Context& Cancelled();
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

}  // namespace base
