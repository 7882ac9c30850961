// Collects what the loggers write through the callback sink while it lives, for tests that
// check log lines. Header-only: its users link the logger.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "p2p-vendral/logger/logger.h"

namespace vendral::testsupport {

class LogCapture {
 public:
  // With a `level` ("debug"), the loggers are set to it first, their outputs discarded: the
  // level decides what reaches the sink.
  explicit LogCapture(std::string_view level = "") {
    if (!level.empty()) {
      logger::Config cfg = logger::DefaultConfig();
      cfg.Level = std::string(level);
      cfg.Outputs = {"discard"};
      (void)logger::Init(&cfg);
      reinit_ = true;
    }
    logger::SetCallbackSink([this](const logger::CallbackRecord& r) {
      base::MutexLock lk(mu_);
      records_.push_back(r);
      cv_.notify_all();
    });
  }
  ~LogCapture() {
    logger::ClearCallbackSink();
    if (reinit_) (void)logger::Init(nullptr);  // later tests get the default loggers back
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<logger::CallbackRecord> Records() {
    base::MutexLock lk(mu_);
    return records_;
  }
  // The messages that start with `prefix` (a whole message is its own prefix), in order.
  std::vector<std::string> Lines(std::string_view prefix = "") {
    base::MutexLock lk(mu_);
    std::vector<std::string> out;
    for (const auto& r : records_)
      if (r.Message.starts_with(prefix)) out.push_back(r.Message);
    return out;
  }
  int Count(std::string_view prefix) { return static_cast<int>(Lines(prefix).size()); }
  bool Has(std::string_view prefix) { return Count(prefix) > 0; }

  // Records as "<level> <message>" lines that contain `part`, in order.
  std::vector<std::string> Matching(std::string_view part) {
    base::MutexLock lk(mu_);
    std::vector<std::string> out;
    for (const auto& r : records_) {
      std::string line = r.Level + " " + r.Message;
      if (line.find(part) != std::string::npos) out.push_back(std::move(line));
    }
    return out;
  }
  bool Contains(std::string_view part) { return !Matching(part).empty(); }
  // A record that reads exactly `line` as "<level> <message>".
  bool HasLine(std::string_view line) {
    for (const auto& l : Matching(line))
      if (l == line) return true;
    return false;
  }
  // Waits up to `bound` for a record whose "<level> <message>" contains `part`.
  bool WaitForPart(std::string_view part, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    base::MutexLock lk(mu_);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (size_t seen = 0, last = 0;; last = !cv_.WaitUntil(mu_, deadline)) {
      for (; seen < records_.size(); ++seen)
        if ((records_[seen].Level + " " + records_[seen].Message).find(part) != std::string::npos) return true;
      if (last) return false;
    }
  }

  // The first record with exactly this message (from this logger, when `module` is given),
  // waiting up to `bound` for it.
  std::optional<logger::CallbackRecord> WaitFor(std::string_view message, std::string_view module = "",
                                                std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    base::MutexLock lk(mu_);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (size_t seen = 0, last = 0;; last = !cv_.WaitUntil(mu_, deadline)) {
      for (; seen < records_.size(); ++seen)
        if (records_[seen].Message == message && (module.empty() || records_[seen].Module == module))
          return records_[seen];
      if (last) return std::nullopt;
    }
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<logger::CallbackRecord> records_ GUARDED_BY(mu_);
  bool reinit_ GUARDED_BY(mu_) = false;
};

}  // namespace vendral::testsupport
