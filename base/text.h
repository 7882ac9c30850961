// Text helpers that reproduce the system's own formatting exactly.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// A list of texts as the system prints one: "[a b c]".
template <class C>
std::string ListText(const C& texts) {
  std::string out = "[";
  bool first = true;
  for (const auto& s : texts) {
    if (!first) out += ' ';
    out += s;
    first = false;
  }
  return out + "]";
}

// A duration as the system prints it: "0s", "850µs", "1.5s", "2m0s", "1h0m0s", "-3ms".
std::string DurationText(std::chrono::nanoseconds d);

// A text in double quotes with escapes (\n, \t, \", \\, \x00, \u0085 ...); valid printable
// UTF-8 stays as it is.
std::string Quote(std::string_view s);
// Quote's text appended to `out` (no allocation when `out` has room).
void AppendQuote(std::string& out, std::string_view s);

// "host:port", with brackets around a host that contains a colon (IPv6).
std::string JoinHostPort(std::string_view host, std::string_view port);
std::string JoinHostPort(std::string_view host, uint16_t port);

struct HostPort {
  std::string host;
  std::string port;
};
// Splits "host:port", "[v6]:port"; errors read "address <a>: missing port in address" etc.
Result<HostPort> SplitHostPort(std::string_view hostport);
// The host of "host:port" (the whole text when it does not split): what limits per remote
// host count by, whatever the port.
std::string HostOf(std::string_view hostport);

// Trims ASCII white space at both ends.
std::string_view TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace base
