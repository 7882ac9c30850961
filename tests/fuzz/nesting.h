// Flow nesting ([ and {) thousands deep is bounded in the readers themselves, before they
// recurse; targets leave out the inputs that only probe that, so they explore the rest.
#pragma once

#include <string_view>

namespace vendral::fuzz {

inline bool NestedDeeperThan(std::string_view s, int limit) {
  int depth = 0;
  for (char c : s) {
    if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace vendral::fuzz
