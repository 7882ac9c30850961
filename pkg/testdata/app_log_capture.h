// What the application log writes while a test runs, kept in memory.
#pragma once

#include <memory>
#include <string>

#include "base/mutex.h"
#include "pkg/log.h"
#include "pkg/writer.h"

namespace pellora::pkg::testing {

// Swaps the application log's output for a memory sink while the object lives and then puts the
// earlier one back, so nested captures must end in reverse order.
class AppLogCapture {
 public:
  // The current output is saved before the body replaces it; afterwards it would be the sink
  // itself.
  AppLogCapture() : old_(pkg::AppLog().Output()) { pkg::AppLog().SetOutput(sink_); }
  ~AppLogCapture() { pkg::AppLog().SetOutput(old_); }
  AppLogCapture(const AppLogCapture&) = delete;
  AppLogCapture& operator=(const AppLogCapture&) = delete;

  std::string Text() { return sink_->Text(); }
  bool Has(const std::string& part) { return Text().find(part) != std::string::npos; }

 private:
  struct Sink : pkg::Writer {
    base::Result<size_t> Write(std::string_view b) override {
      base::MutexLock lk(mu);
      text += b;
      return b.size();
    }
    std::string Text() {
      // The returned copy is made before the lock is released, so a concurrent Write cannot change
      // it midway.
      base::MutexLock lk(mu);
      return text;
    }
    base::Mutex mu;
    std::string text GUARDED_BY(mu);
  };
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
  std::shared_ptr<pkg::Writer> old_;
};

}  // namespace pellora::pkg::testing
