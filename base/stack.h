// The stack of the calling thread, for panics caught at a task or handler boundary.
#pragma once

#include <string>
#include <string_view>

namespace base {

// One frame a line (backtrace_symbols form), no trailing line feed.
std::string StackTrace();

// "panic: <value>\nstack:\n<stack of the calling thread>\n"
std::string PanicText(std::string_view value);

}  // namespace base
