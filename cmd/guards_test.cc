// The panic guards: what each does after an escaped exception, and nothing without one.
#include "cmd/guards.h"

#include <atomic>
#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/mutex.h"
#include "internal/global/crashlog.h"
#include "pkg/panicreport/reporter.h"
#include "tests/support/files.h"
#include "tests/support/std_capture.h"

namespace pellora::cmd {
namespace {

namespace ts = ::vendral::testsupport;

TEST(Guards, EachBoundaryDoesWhatItMust) {
  base::Mutex mu;
  std::vector<std::string> reports;
  // The reporter may run on another thread, hence the lock around the list.
  panicreport::SetReporter([&](const std::string& source, const std::string& value, const std::optional<std::string>&) {
    base::MutexLock lk(mu);
    reports.push_back(source + "|" + value);
  });
  std::atomic<int> stops{0}, ends{0};
  // The hooks go by position: stopIPC first, destroyApp second. Both capture this test's locals by
  // reference.
  SetGuardHooks({[&] { ++stops; }, [&] { ++ends; }});
  struct Case {
    void (*guard)(const std::function<void()>&);
    const char* banner;
    const char* crashLog;
    int stops, ends;
  } cases[] = {
      {RecoverFromPanic, "=== 应用崩溃 ===", "app-crash.log", 0, 0},
      {RecoverAndExit, "=== 应用崩溃 ===", "app-crash.log", 1, 1},
      {RecoverMainAppPanic, "=== 主进程崩溃 ===", "main-process-crash.log", 1, 1},
  };
  for (const auto& c : cases) {
    // The counters are shared by the three cases, so each starts again from zero.
    stops = 0, ends = 0;
    bool ran = false;
    c.guard([&] { ran = true; });  // no panic: nothing happens
    EXPECT_TRUE(ran);
    EXPECT_EQ(stops.load() + ends.load(), 0);
    // Capture of descriptor 2 starts after the quiet run, so the text holds what the panicking run
    // wrote.
    ts::StdCapture err(2);
    c.guard([] { throw std::runtime_error("boom"); });
    std::string text = err.Text();
    EXPECT_NE(text.find(c.banner), std::string::npos) << text;
    EXPECT_NE(text.find("Panic: boom\n堆栈信息:\n"), std::string::npos) << text;
    EXPECT_EQ(stops.load(), c.stops) << c.crashLog;
    // No polling is needed: the guard calls destroyApp on this same thread after its one-second
    // sleep, so the count is final once it returns.
    EXPECT_EQ(ends.load(), c.ends) << c.crashLog;
    std::string log = ts::ReadAll(global::CrashLogDir() + "/" + c.crashLog);
    EXPECT_NE(log.find("Panic: boom"), std::string::npos) << c.crashLog;
  }
  // Wait first, lock second: the reporter takes `mu` itself, so waiting with it held could hang.
  panicreport::WaitReports();
  base::MutexLock lk(mu);
  EXPECT_EQ(reports, (std::vector<std::string>{"app|boom", "app|boom", "app|boom"}));
  // Cleared before the counters and the list go out of scope, or a later panic would call into
  // dead locals.
  SetGuardHooks({});
  panicreport::SetReporter(nullptr);
}

}  // namespace
}  // namespace pellora::cmd
