// The panic reporter: one process-wide slot for whoever forwards caught panics (the cloud
// session installs one once it exists). Reporting never blocks the caller and never throws.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace pellora::panicreport {

// Source label ("app", "core"), the panic value, the stack of the panicking task (none for a
// detail report).
using Reporter = std::function<void(const std::string& source, const std::string& value,
                                    const std::optional<std::string>& stack)>;

// Installs `r` (an empty function removes the reporter).
void SetReporter(Reporter r);

// Prints "[panic-report] source=%s panic: %v" to standard error and, when a reporter is
// installed, hands it the value with the caller's stack on a task of its own.
void Report(const std::string& source, const std::string& value);

// Hands `text` to the reporter, without a stack, on a task of its own; prints nothing.
void ReportDetail(const std::string& source, const std::string& text);

// Waits for the reporter tasks started so far (the process also joins them at exit).
void WaitReports();

}  // namespace pellora::panicreport
