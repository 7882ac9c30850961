// Test helpers of the package: the session logger's lines, and connection settings short
// enough for a test.
#pragma once

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "saascliRpc/dial.h"
#include "saascliRpc/log.h"
#include "tests/support/eventually.h"

namespace saascli::testing {

// Short intervals so a lost connection is noticed and retried within a test, and a connect
// attempt that may last as long as gRPC's default: an attempt gets max(back-off, minimum), and
// the product's 1 s is too short for a TLS handshake under the sanitizers on a loaded machine.
inline DialSettings FastDial() {
  DialSettings s = TestDial();
  s.keepaliveTimeMs = 1000;
  s.keepaliveTimeoutMs = 1000;
  s.maxReconnectBackoffMs = 2000;
  return s;
}

// Collects what the session logger writes while it lives, as "<prefix> <message>" lines.
class Lines : public pellora::pkg::Writer {
 public:
  Lines() : old_(CliLogger().Output()), oldLevel_(CliLogger().GetLevel()) {}
  ~Lines() override {
    CliLogger().SetOutput(old_);
    CliLogger().SetLevel(oldLevel_);
  }
  Lines(const Lines&) = delete;
  Lines& operator=(const Lines&) = delete;

  // Points the logger here; a shared_ptr that does not own it, since the test owns it.
  void Attach() {
    CliLogger().SetOutput(std::shared_ptr<pellora::pkg::Writer>(this, [](pellora::pkg::Writer*) {}));
    CliLogger().SetLevel(pellora::pkg::Level::Debug);
  }
  base::Result<size_t> Write(std::string_view b) override {
    auto j = nlohmann::json::parse(b, nullptr, false);
    base::MutexLock lk(mu_);
    if (j.is_object()) lines_.push_back(j.value("prefix", "") + " " + j.value("message", ""));
    return b.size();
  }
  bool Has(std::string_view line) { return Find(line) >= 0; }
  // Index of the first line equal to `line` at or after `from`; -1 when none.
  int Find(std::string_view line, int from = 0) {
    base::MutexLock lk(mu_);
    for (int i = std::max(from, 0); i < static_cast<int>(lines_.size()); ++i)
      if (lines_[i] == line) return i;
    return -1;
  }
  int Count(std::string_view line) {
    base::MutexLock lk(mu_);
    return static_cast<int>(std::count(lines_.begin(), lines_.end(), line));
  }
  // The lines that start with `prefix`, in order.
  std::vector<std::string> Starting(std::string_view prefix) {
    base::MutexLock lk(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.starts_with(prefix)) out.push_back(l);
    return out;
  }
  bool WaitFor(std::string_view line, int from = 0) {
    return vendral::testsupport::Eventually([&] { return Find(line, from) >= 0; }, std::chrono::seconds(20));
  }
  // Waits until `line` was written at least `n` times.
  bool WaitCount(std::string_view line, int n) {
    return vendral::testsupport::Eventually([&] { return Count(line) >= n; }, std::chrono::seconds(20));
  }

 private:
  std::shared_ptr<pellora::pkg::Writer> old_;
  pellora::pkg::Level oldLevel_;
  base::Mutex mu_;
  std::deque<std::string> lines_;
};

}  // namespace saascli::testing
