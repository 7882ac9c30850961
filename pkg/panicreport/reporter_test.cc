/*
 * Checks what reaches standard error and what reaches the reporter, without one installed and with
 * one that throws. The reporter slot is shared by the whole process, so each test sets it itself.
 * Delivery happens on other tasks, so results are checked only after WaitReports.
 */
#include "pkg/panicreport/reporter.h"

#include <cstdio>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "base/mutex.h"
#include "tests/support/std_capture.h"

namespace pellora::panicreport {
namespace {

struct Call {
  std::string source, value;
  std::optional<std::string> stack;
};

TEST(PanicReport, WithoutAReporterReportOnlyPrintsAndDetailPrintsNothing) {
  SetReporter(nullptr);
  vendral::testsupport::StdCapture err(2);
  Report("app", "index out of range");
  ReportDetail("core", "panic: boom");
  WaitReports();
  EXPECT_EQ(err.Text(), "[panic-report] source=app panic: index out of range\n");
}

TEST(PanicReport, TheReporterGetsValueAndStackOnItsOwnTaskAndItsThrowIsSwallowed) {
  base::Mutex mu;
  std::vector<Call> calls;
  SetReporter([&](const std::string& source, const std::string& value, const std::optional<std::string>& stack) {
    {
      base::MutexLock lock(mu);
      calls.push_back({source, value, stack});
    }
    throw std::runtime_error("reporter down");
  });
  vendral::testsupport::StdCapture err(2);
  Report("app", "nil map");
  ReportDetail("core", "panic: in daemon");
  // Both tasks must be done before going on: the reporter holds references to mu and calls on this
  // stack, and calls is read below without the lock.
  WaitReports();
  SetReporter(nullptr);
  EXPECT_EQ(err.Text(), "[panic-report] source=app panic: nil map\n");
  ASSERT_EQ(calls.size(), 2u);
  // The two reports run as separate tasks and may be recorded in either order, so the source tells
  // them apart.
  const Call& report = calls[0].source == "app" ? calls[0] : calls[1];
  const Call& detail = calls[0].source == "app" ? calls[1] : calls[0];
  EXPECT_EQ(report.value, "nil map");
  ASSERT_TRUE(report.stack.has_value());
  EXPECT_FALSE(report.stack->empty());
  EXPECT_EQ(detail.value, "panic: in daemon");
  EXPECT_FALSE(detail.stack.has_value());
}

}  // namespace
}  // namespace pellora::panicreport
