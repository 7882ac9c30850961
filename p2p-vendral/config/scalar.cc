/*
 * Decides what an unquoted YAML scalar means and turns boolean and integer texts into values.
 * ResolvePlain sorts a text into a PlainKind: fixed words first, then a test on the first
 * character, then the number and timestamp matchers, with text as the fallback. The matchers judge
 * only the form, so PlainInt can still refuse a text that resolved to kInt, and callers have to
 * check its optional. ValidUTF8 stands apart and works on raw bytes.
 */
#include "p2p-vendral/config/scalar.h"

#include <limits>
#include <string>

#include "base/escape.h"

namespace vendral::config::detail {
std::optional<bool> PlainBool(std::string_view s) {
  static const char* const kTrue[] = {"true", "True", "TRUE", "y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
  static const char* const kFalse[] = {"false", "False", "FALSE", "n", "N", "no", "No", "NO", "off", "Off", "OFF"};
  for (const char* t : kTrue)
    if (s == t) return true;
  for (const char* f : kFalse)
    if (s == f) return false;
  return std::nullopt;
}

std::optional<int64_t> PlainInt(std::string_view in) {
  std::string s;
  for (char c : in)
    if (c != '_') s.push_back(c);
  bool neg = false;
  size_t i = 0;
  // The sign comes off first so that the prefix test sees the digits: "-0x1F" leaves "0x1F" and
  // gives -31. A sign with nothing after it is refused.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i >= s.size()) return std::nullopt;
  int base = 10;
  if (s.size() - i > 1 && s[i] == '0') {
    char p = s[i + 1];
    if (p == 'x' || p == 'X') {
      base = 16;
      i += 2;
    } else if (p == 'o' || p == 'O') {
      base = 8;
      i += 2;
    } else if (p == 'b' || p == 'B') {
      base = 2;
      i += 2;
    } else {
      // A leading zero alone means octal, so "010" is 8 and "08" is refused at its second digit; a
      // lone "0" does not get here and stays decimal.
      base = 8;
      i += 1;
    }
  }
  if (i >= s.size()) return std::nullopt;
  // Accumulate the magnitude in unsigned so the most negative value fits.
  const uint64_t limit = neg ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    const int d = base::HexDigit(c);
    if (d < 0 || d >= base) return std::nullopt;
    // Tested before multiplying, since v * base + d could wrap. With the limit 9223372036854775807
    // and base 10, v = 922337203685477580 may take a 7 but not an 8.
    if (v > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return std::nullopt;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  // Negating in unsigned is defined even for v = 2^63, which becomes the lowest int64_t.
  if (neg) return static_cast<int64_t>(0 - v);
  return static_cast<int64_t>(v);
}

namespace {

// Hand-written matchers for the YAML 1.1 and 1.2 number and timestamp forms: a text of any
// length is scanned once, without recursion.
struct Scan {
  std::string_view s;
  size_t i = 0;
  bool End() const { return i >= s.size(); }
  // The '\0' at the end matches no character the matchers ask for, so Eat and Sign need no end
  // check of their own.
  char Peek() const { return End() ? '\0' : s[i]; }
  bool Eat(char c) {
    if (Peek() != c) return false;
    ++i;
    return true;
  }
  void Sign() {
    if (Peek() == '+' || Peek() == '-') ++i;
  }
  // Consumes characters of `set` (and '_' when `underscore`); the count consumed.
  size_t Run(std::string_view set, bool underscore = true) {
    size_t start = i;
    while (!End() && (set.find(s[i]) != std::string_view::npos || (underscore && s[i] == '_'))) ++i;
    return i - start;
  }
};

constexpr std::string_view kDec = "0123456789";

bool IsInt(std::string_view s) {
  Scan sc{s};
  sc.Sign();
  if (sc.Eat('0')) {
    if (sc.End()) return true;
    if (sc.Eat('x') || sc.Eat('X')) return sc.Run("0123456789abcdefABCDEF") > 0 && sc.End();
    if (sc.Eat('o') || sc.Eat('O')) return sc.Run("01234567") > 0 && sc.End();
    if (sc.Eat('b') || sc.Eat('B')) return sc.Run("01") > 0 && sc.End();
    // "0755" is octal here; "08" fails on the 8 and goes on to IsFloat, which accepts it, so it
    // resolves to kFloat.
    return sc.Run("01234567") > 0 && sc.End();
  }
  if (sc.End() || sc.Peek() < '1' || sc.Peek() > '9') return false;
  sc.Run(kDec);
  return sc.End();
}

bool IsFloat(std::string_view s) {
  Scan sc{s};
  sc.Sign();
  std::string_view rest = s.substr(sc.i);
  if (rest == ".inf" || rest == ".Inf" || rest == ".INF") return true;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  if (sc.Eat('.')) {
    if (sc.Run(kDec) == 0) return false;
  } else {
    if (sc.End() || sc.Peek() < '0' || sc.Peek() > '9') return false;
    sc.Run(kDec);
    if (sc.Eat('.')) sc.Run(kDec);
  }
  if (sc.Eat('e') || sc.Eat('E')) {
    sc.Sign();
    if (sc.Run(kDec, false) == 0) return false;
  }
  return sc.End();
}

// Sexagesimal numbers of YAML 1.1: "1:30", "190:20:30.15".
bool IsBase60(std::string_view s) {
  Scan sc{s};
  sc.Sign();
  if (sc.End() || sc.Peek() < '0' || sc.Peek() > '9') return false;
  sc.Run(kDec);
  size_t groups = 0;
  while (sc.Eat(':')) {
    size_t n = sc.Run(kDec, false);
    // A group after a colon is one or two digits below 60, so "1:30" and "1:5" pass while "1:75"
    // does not; s[sc.i - 2] is the tens digit just consumed.
    if (n == 0 || n > 2 || (n == 2 && s[sc.i - 2] > '5')) return false;
    ++groups;
  }
  if (groups == 0) return false;
  if (sc.Eat('.')) sc.Run(kDec);
  return sc.End();
}

bool IsTimestamp(std::string_view s) {
  Scan sc{s};
  if (sc.Run(kDec, false) != 4 || !sc.Eat('-')) return false;
  size_t m = sc.Run(kDec, false);
  if (m < 1 || m > 2 || !sc.Eat('-')) return false;
  size_t d = sc.Run(kDec, false);
  if (d < 1 || d > 2) return false;
  // Neither the text after the date nor the range of month and day is examined: "2024-13-45" still
  // counts as a timestamp.
  return sc.End() || sc.Peek() == 'T' || sc.Peek() == 't' || sc.Peek() == ' ';
}

}  // namespace

PlainKind ResolvePlain(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return PlainKind::kNull;
  if (PlainBool(s)) return PlainKind::kBool;
  if (s == "<<") return PlainKind::kMerge;
  char c = s[0];
  // No number or timestamp starts any other way, so ordinary words leave before the matchers run.
  if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.')) return PlainKind::kString;
  // IsInt has to come before IsFloat, which also accepts bare digits such as "12".
  if (IsInt(s)) return PlainKind::kInt;
  if (IsFloat(s) || IsBase60(s)) return PlainKind::kFloat;
  if (IsTimestamp(s)) return PlainKind::kTimestamp;
  return PlainKind::kString;
}

const char* PlainTagName(PlainKind k) {
  switch (k) {
    case PlainKind::kNull: return "null";
    case PlainKind::kBool: return "bool";
    case PlainKind::kInt: return "int";
    case PlainKind::kFloat: return "float";
    case PlainKind::kTimestamp: return "timestamp";
    case PlainKind::kMerge: return "merge";
    case PlainKind::kString: return "str";
  }
  return "str";
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      n = 1;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      n = 2;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      n = 3;
      cp = b & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + n, so a sequence cut off by the end of the text is
    // refused before it is read.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      auto cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
      cp = (cp << 6) | (cb & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000)) return false;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace vendral::config::detail
