// A format string checked at compile time together with the place that uses it, so a log
// call records its file and line without a macro.
#pragma once

#include <source_location>

#include <fmt/format.h>

namespace base {

template <class... Args>
struct FormatAt {
  template <class S>
  consteval FormatAt(const S& s, std::source_location l = std::source_location::current()) : fmt(s), loc(l) {}
  fmt::format_string<Args...> fmt;
  std::source_location loc;
};

}  // namespace base
