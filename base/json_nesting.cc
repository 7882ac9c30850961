#include "base/json_nesting.h"

#include <fmt/format.h>

namespace base {

// One pass over the bytes, counting only brackets outside strings: it costs about as much as
// a memchr over the body and needs no valid JSON (the parser that follows reports that).
Status CheckJSONNesting(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[':
      case '{':
        if (++depth > limit) return Fail(fmt::format("json: nesting deeper than {} levels", limit));
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return Ok();
}

}  // namespace base
