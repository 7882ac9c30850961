/*
 * Formats durations, quotes arbitrary bytes as printable text, joins and splits host:port strings,
 * and offers small trimming and case helpers. The functions share no state. DurationText fills a
 * buffer from its end towards its start, so units and digits are produced in reverse, with
 * FormatFrac and FormatInt passing the start index along. AppendQuote walks its input through
 * DecodeRune and Printable, and turns bytes that are not valid UTF-8 into escapes rather than
 * failing.
 */
#include "base/text.h"

#include <cctype>
#include <cstdio>

namespace base {

namespace {

// Writes v / 10^prec with the fraction's trailing zeros removed, at the end of buf[0, w).
// Returns the new start. Mirrors how the system prints durations.
int FormatFrac(char* buf, int w, uint64_t& v, int prec) {
  // v keeps the whole part for the caller: 1500 with prec 3 drops two zeros, writes ".5" and
  // leaves 1. A fraction of zeros writes no point either.
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

int FormatInt(char* buf, int w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}

}  // namespace

std::string DurationText(std::chrono::nanoseconds d) {
  char buf[32];
  int w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  // Adding 1 before negating keeps the smallest int64 in range; its plain negation would overflow.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  if (u < 1'000'000'000ULL) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1'000'000ULL) {
      prec = 3;
      // "µ" is two bytes in UTF-8.
      buf[--w] = '\xb5';
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FormatFrac(buf, w, u, prec);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // Leaves whole seconds in u: 90.5 s gives ".5", then 90 % 60 = 30, then 1 minute, so
    // "1m30.5s". Hours are the largest unit and are not reduced.
    w = FormatFrac(buf, w, u, 9);
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

namespace {

// Decodes one UTF-8 rune; returns its length, or 0 for an invalid sequence.
int DecodeRune(std::string_view s, size_t i, uint32_t& r) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t left = s.size() - i;
  if (c < 0x80) {
    r = c;
    return 1;
  }
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  // C0 and C1 could only begin overlong forms of ASCII, so the range starts at C2.
  if (c >= 0xC2 && c <= 0xDF && left >= 2 && cont(i + 1)) {
    r = ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && left >= 3 && cont(i + 1) && cont(i + 2)) {
    r = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    // Rejects overlong forms, such as E0 80 80 for 0, and the UTF-16 surrogates.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && left >= 4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    r = ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
    if (r < 0x10000 || r > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

bool Printable(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0x9F) return false;  // C1 controls
  if (r == 0xAD || r == 0xFEFF || (r >= 0x2028 && r <= 0x2029) || (r >= 0xE000 && r <= 0xF8FF)) return false;
  // The mask matches the last two code points of a plane: 0x1FFFE and 0x1FFFF both give 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // noncharacters
  return true;
}

}  // namespace

// s must not point into out, since growing out may move its bytes.
void AppendQuote(std::string& out, std::string_view s) {
  out.push_back('"');
  char tmp[16];
  for (size_t i = 0; i < s.size();) {
    // Plain printable ASCII is copied in runs: log messages are mostly that.
    size_t j = i;
    while (j < s.size() && s[j] >= 0x20 && s[j] < 0x7f && s[j] != '"' && s[j] != '\\') j++;
    if (j > i) {
      out.append(s.data() + i, j - i);
      i = j;
      continue;
    }
    uint32_t r = 0;
    int n = DecodeRune(s, i, r);
    if (n == 0) {
      // Only one byte is consumed, so decoding resumes at the next: E2 82 before a quote gives
      // \xe2\x82 and then the escaped quote.
      std::snprintf(tmp, sizeof tmp, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += tmp;
      i += 1;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (Printable(r)) {
          out.append(s.substr(i, n));
        } else if (r < 0x80) {
          std::snprintf(tmp, sizeof tmp, "\\x%02x", r);
          out += tmp;
        } else if (r < 0x10000) {
          std::snprintf(tmp, sizeof tmp, "\\u%04x", r);
          out += tmp;
        } else {
          std::snprintf(tmp, sizeof tmp, "\\U%08x", r);
          out += tmp;
        }
    }
    i += n;
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuote(out, s);
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  // A colon marks an IPv6 address: "::1" and "80" give "[::1]:80". Pass the host bare, as brackets
  // around it would be doubled.
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]:");
  } else {
    out.append(host).append(":");
  }
  out.append(port);
  return out;
}

std::string JoinHostPort(std::string_view host, uint16_t port) { return JoinHostPort(host, std::to_string(port)); }

std::string HostOf(std::string_view hostport) {
  auto hp = SplitHostPort(hostport);
  return hp ? hp->host : std::string(hostport);
}

Result<HostPort> SplitHostPort(std::string_view hp) {
  auto addrErr = [&](std::string_view why) { return Fail(fmt::format("address {}: {}", hp, why)); };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return addrErr(kMissingPort);
  std::string_view host;
  size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return addrErr("missing ']' in address");
    if (end + 1 == hp.size()) return addrErr(kMissingPort);
    // The last colon must directly follow the bracket. "[::1]:80:90" has too many colons;
    // "[::1]x:80" counts as missing its port. The test above keeps hp[end + 1] in range.
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return addrErr(kTooManyColons);
      return addrErr(kMissingPort);
    }
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return addrErr(kTooManyColons);
  }
  // j and k step past the brackets already accepted, so a further one is an error, in the port
  // too.
  if (hp.find('[', j) != std::string_view::npos) return addrErr("unexpected '[' in address");
  if (hp.find(']', k) != std::string_view::npos) return addrErr("unexpected ']' in address");
  // The port is not checked: "host:" gives an empty one.
  return HostPort{std::string(host), std::string(hp.substr(i + 1))};
}

std::string_view TrimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, hence the cast for bytes from 0x80
  // up.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace base
