// The two line layouts.
#include <chrono>

#include "p2p-vendral/logger/core.h"

namespace vendral::logger::detail {

namespace {

// Splits the columns of the text layout, and is written only in front of a part that exists, so an
// entry without a name leaves no empty column.
constexpr std::string_view kSep = "    ";

// Length of the valid UTF-8 sequence at the front of `s`, or 0 when it is not valid.
size_t ValidRune(std::string_view s) {
  // Bytes are read as unsigned: where char is signed, 0xC3 would be negative and pass the ASCII
  // test below. The first byte is read unchecked, so `s` must not be empty.
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  size_t n;
  uint32_t min;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  // Keeps the payload bits of the lead byte: five for n = 2, four for 3, three for 4. C3 A9 gives
  // 0x03, then (0x03 << 6) | 0x29 = 0xE9.
  uint32_t cp = c & (0x7F >> n);
  for (size_t i = 1; i < n; i++) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // Well-formed bits can still be invalid: C0 AF decodes to 0x2F, below the two-byte minimum 0x80,
  // and ED A0 80 to the surrogate 0xD800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// `first` spans both lists, so a separator also falls between the context and the call's own
// fields. Values are JSON text already and go in verbatim; escaping them here would quote them
// twice. A key present in both lists is written twice.
void AppendFields(std::string& out, const Entry& e, bool spaced) {
  bool first = true;
  for (const auto* list : {e.context, e.fields}) {
    if (!list) continue;
    for (const auto& f : *list) {
      if (!first) out.append(spaced ? ", " : ",");
      first = false;
      AppendJSONString(out, f.key);
      out.append(spaced ? ": " : ":");
      out.append(f.json);
    }
  }
}

bool HasFields(const Entry& e) { return (e.context && !e.context->empty()) || (e.fields && !e.fields->empty()); }

}  // namespace

// The zone is written out: these lines sit beside the client's own logs, which are in the
// machine's local time.
void AppendTextTime(std::string& out, base::WallTime t) {
  base::AppendDateTime(out, t, kTextTime);
  out.append(" +0800");
}

void AppendJSONTime(std::string& out, base::WallTime t) {
  using namespace std::chrono;
  base::AppendDateTime(out, t, kLogTime);
  // Rounding down keeps the difference within 0 to 999 even before 1970, so three digits always
  // suffice: 45 ms becomes ".045".
  const auto ms = (floor<milliseconds>(t) - floor<seconds>(t)).count();
  const char frac[] = {'.', static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                       static_cast<char>('0' + ms % 10)};
  out.append(frac, sizeof frac);
  out.append("+0800");
}

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = ValidRune(s.substr(i));
      if (n == 0) {
        out.append("\\ufffd");
        i++;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    i++;
  }
  out.push_back('"');
}

void EncodeText(std::string& out, const Entry& e) {
  AppendTextTime(out, e.time);
  out.append(kSep);
  out.append(UpperLevelName(e.level));
  if (!e.name.empty()) {
    out.append(kSep);
    out.append(e.name);
  }
  out.append(kSep);
  out.append(e.caller);
  out.append(kSep);
  out.append(e.message);
  if (HasFields(e)) {
    out.append(kSep);
    out.push_back('{');
    AppendFields(out, e, true);
    out.push_back('}');
  }
  if (!e.stack.empty()) {
    out.push_back('\n');
    out.append(e.stack);
  }
  out.push_back('\n');
}

void EncodeJSON(std::string& out, const Entry& e) {
  out.append("{\"level\":\"");
  out.append(LevelName(e.level));
  out.append("\",\"timestamp\":\"");
  AppendJSONTime(out, e.time);
  out.push_back('"');
  if (!e.name.empty()) {
    out.append(",\"logger\":");
    AppendJSONString(out, e.name);
  }
  out.append(",\"caller\":");
  AppendJSONString(out, e.caller);
  out.append(",\"msg\":");
  AppendJSONString(out, e.message);
  // AppendFields writes no leading separator, so the comma after the message is added here, and
  // only when a field follows it.
  if (HasFields(e)) {
    out.push_back(',');
    AppendFields(out, e, false);
  }
  if (!e.stack.empty()) {
    out.append(",\"stacktrace\":");
    AppendJSONString(out, e.stack);
  }
  out.append("}\n");
}

}  // namespace vendral::logger::detail
