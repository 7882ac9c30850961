// The depth check that runs before any JSON parser that recurses sees outside text.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace base {

// Fails with "json: nesting deeper than <limit> levels" when arrays and objects in `text` nest
// deeper than `limit`, counting brackets outside strings without parsing. Run before a parser,
// a copy or a writer of the value tree gets the text: each recurses once per level, and a body
// of 100,000 brackets would otherwise overflow the thread's stack.
Status CheckJSONNesting(std::string_view text, size_t limit);

}  // namespace base
