// The depth check that runs before any parser that recurses sees outside text.
#include <fmt/format.h>

#include "p2p-vendral/config/codec.h"

namespace vendral::config {

// One pass over the bytes, counting only brackets outside strings: it costs about as much as
// a memchr over the body and needs no valid JSON (the parser that follows reports that).
base::Status CheckJSONNesting(std::string_view text, size_t limit) {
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
        if (++depth > limit) return base::Fail(fmt::format("json: nesting deeper than {} levels", limit));
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return base::Ok();
}

}  // namespace vendral::config
