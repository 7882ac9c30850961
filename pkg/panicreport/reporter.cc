#include "pkg/panicreport/reporter.h"

#include <cstdio>

#include "base/mutex.h"
#include "base/stack.h"
#include "base/sync.h"

namespace pellora::panicreport {

namespace {

struct Slot {
  base::SharedMutex mu;
  Reporter reporter GUARDED_BY(mu);
};

Slot& TheSlot() {
  static Slot s;
  return s;
}

// Joined when the process ends, so no reporter task outlives it unjoined.
base::TaskGroup& Tasks() {
  static base::TaskGroup g;
  return g;
}

Reporter Current() {
  Slot& s = TheSlot();
  base::ReaderMutexLock lock(s.mu);
  return s.reporter;
}

void Hand(Reporter r, std::string source, std::string value, std::optional<std::string> stack) {
  Tasks().Go([r = std::move(r), source = std::move(source), value = std::move(value), stack = std::move(stack)] {
    try {
      r(source, value, stack);
    } catch (...) {
      // A reporter that fails must not take the reporting task, or the process, with it.
    }
  });
}

}  // namespace

void SetReporter(Reporter r) {
  Slot& s = TheSlot();
  base::MutexLock lock(s.mu);
  s.reporter = std::move(r);
}

void Report(const std::string& source, const std::string& value) {
  std::string stack = base::StackTrace();
  std::fprintf(stderr, "[panic-report] source=%s panic: %s\n", source.c_str(), value.c_str());
  Reporter r = Current();
  if (!r) return;
  Hand(std::move(r), source, value, std::move(stack));
}

void ReportDetail(const std::string& source, const std::string& text) {
  Reporter r = Current();
  if (!r) return;
  Hand(std::move(r), source, text, std::nullopt);
}

void WaitReports() { Tasks().Wait(); }

}  // namespace pellora::panicreport
