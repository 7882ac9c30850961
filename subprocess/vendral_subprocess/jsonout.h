// JSON text as the control API's clients expect it: one line, invalid UTF-8 replaced by
// U+FFFD, and <, >, & and the line and paragraph separators escaped.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace vendral::subprocess {

inline std::string DumpJSON(const nlohmann::ordered_json& j) {
  std::string raw = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); i++) {
    char c = raw[i];
    // These characters only occur inside strings, where the escapes mean the same.
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9')) {
      out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace vendral::subprocess
