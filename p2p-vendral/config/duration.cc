// Reading duration text, the inverse of base::DurationText.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "p2p-vendral/config/codec.h"

namespace vendral::config {
namespace {

// 2^63 is one more than the largest int64_t and the magnitude of the smallest. Sums stay unsigned
// up to this bound so that the most negative duration can still be read.
constexpr uint64_t kLimit = uint64_t{1} << 63;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes [0-9]*; false on overflow past 2^63.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Tested before multiplying: with x at most kLimit / 10, x * 10 plus a digit cannot wrap
    // uint64_t, so the second test sees the true value.
    if (x > kLimit / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes [0-9]* after the point; digits beyond what fits are dropped.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  // The fraction is x / scale: "25" gives x = 25 and scale = 100. Digits that no longer fit are
  // still consumed, so that the unit comes next in s.
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (overflow) continue;
    if (x > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Zero marks an unknown unit; the caller must test for it before dividing by the result.
uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;  // "µs" (micro sign or Greek mu)
  if (u == "ms") return 1000 * 1000;
  if (u == "s") return 1000 * 1000 * 1000;
  if (u == "m") return uint64_t{60} * 1000 * 1000 * 1000;
  if (u == "h") return uint64_t{3600} * 1000 * 1000 * 1000;
  return 0;
}

}  // namespace

base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return base::Fail(base::Errorf("time: invalid duration {}", base::Quote(orig))); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare 0, signed or not, is the one number accepted without a unit.
  if (s == "0") return std::chrono::nanoseconds{0};
  if (s.empty()) return invalid();
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();
    size_t before = s.size();
    uint64_t v = 0;
    if (!LeadingInt(s, v)) return invalid();
    bool pre = before != s.size();
    bool post = false;
    uint64_t f = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t pl = s.size();
      LeadingFraction(s, f, scale);
      post = pl != s.size();
    }
    // A digit on either side of the point is enough: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return invalid();
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    if (i == 0) return base::Fail(base::Errorf("time: missing unit in duration {}", base::Quote(orig)));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = UnitNanos(u);
    if (unit == 0) {
      return base::Fail(
          base::Errorf("time: unknown unit {} in duration {}", base::Quote(u), base::Quote(orig)));
    }
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5s", v is 10^9 and f / scale is 5 / 10, which adds 5 * 10^8 and gives 1500000000
      // ns. Anything below one nanosecond is cut off.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    d += v;
    if (d > kLimit) return invalid();
  }
  if (neg) {
    // d may be exactly 2^63, the magnitude of the most negative value.
    return std::chrono::nanoseconds{static_cast<int64_t>(0 - d)};
  }
  // 2^63 itself fits only with a minus sign.
  if (d > kLimit - 1) return invalid();
  return std::chrono::nanoseconds{static_cast<int64_t>(d)};
}

}  // namespace vendral::config
