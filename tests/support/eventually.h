// Waiting in tests for a state that other threads bring about, without guessing at timing.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace vendral::testsupport {

// Polls `cond` until it holds (true) or `bound` has passed (false). The bound is generous: it
// is for something that must happen, not a measure of how fast.
inline bool Eventually(const std::function<bool()>& cond, std::chrono::nanoseconds bound = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace vendral::testsupport
