// Test helpers of the package: its log lines, and connection settings short enough for a test.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "saascliRpc/dial.h"
#include "saascliRpc/log.h"
#include "tests/support/eventually.h"

namespace saascli::testing {

// Short intervals so a lost connection is noticed and retried within a test. The back-off is
// also the connect time-out of an attempt (the minimum is lower), so it stays at 1 s: a TLS
// handshake under the sanitizers can take longer than a few hundred milliseconds.
inline DialSettings FastDial() {
  DialSettings s;
  s.keepaliveTimeMs = 1000;
  s.keepaliveTimeoutMs = 1000;
  s.maxReconnectBackoffMs = 2000;
  return s;
}

// Collects the package's log lines ("<logger> <message>") while it lives.
class Lines {
 public:
  explicit Lines(LogLevel level = LogLevel::Debug) : old_(GetLogLevel()) {
    SetLogLevel(level);
    SetLogSink([this](std::string_view name, LogLevel, std::string_view msg) {
      std::lock_guard lk(mu_);
      lines_.push_back(std::string(name) + " " + std::string(msg));
    });
  }
  ~Lines() {
    SetLogSink(nullptr);
    SetLogLevel(old_);
  }
  Lines(const Lines&) = delete;
  Lines& operator=(const Lines&) = delete;

  bool Has(std::string_view line) { return Find(line) >= 0; }
  // Index of the first line equal to `line` at or after `from`; -1 when none.
  int Find(std::string_view line, int from = 0) {
    std::lock_guard lk(mu_);
    for (int i = from; i < static_cast<int>(lines_.size()); ++i)
      if (lines_[i] == line) return i;
    return -1;
  }
  int Count(std::string_view line) {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l == line;
    return n;
  }
  // The lines that start with `prefix`, in order.
  std::vector<std::string> Starting(std::string_view prefix) {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.starts_with(prefix)) out.push_back(l);
    return out;
  }
  int Size() {
    std::lock_guard lk(mu_);
    return static_cast<int>(lines_.size());
  }
  bool WaitFor(std::string_view line, int from = 0) {
    return vendral::testsupport::Eventually([&] { return Find(line, from) >= 0; }, std::chrono::seconds(20));
  }
  // Waits until `line` was written at least `n` times.
  bool WaitCount(std::string_view line, int n) {
    return vendral::testsupport::Eventually([&] { return Count(line) >= n; }, std::chrono::seconds(20));
  }

 private:
  LogLevel old_;
  std::mutex mu_;
  std::deque<std::string> lines_;
};

}  // namespace saascli::testing
