/*
 * Renders the calling thread's call stack as text and wraps it in a panic message.
 */
#include "base/stack.h"

#include <execinfo.h>

#include <cstdlib>

namespace base {

std::string StackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; i++) {
    if (i) out.push_back('\n');
    out.append(names ? names[i] : "?");
  }
  // One malloc'd block holds the pointers and the strings, so one free suffices.
  std::free(names);
  return out;
}

std::string PanicText(std::string_view value) {
  std::string out = "panic: ";
  out.append(value);
  out.append("\nstack:\n");
  out.append(StackTrace());
  out.push_back('\n');
  return out;
}

}  // namespace base
