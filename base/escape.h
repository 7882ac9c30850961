#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

// %XX for every byte but letters, digits, '-', '_', '~' and the bytes of `keep`.
std::string PercentEscape(std::string_view s, std::string_view keep = "");
// %XX sequences turned back into bytes; a '%' not followed by two hex digits stays as it is.
std::string PercentDecode(std::string_view s);
// Text for XML character data or an attribute value: the five entities, and control characters
// (tab and line breaks too) as numeric references, which a parser would otherwise fold or refuse.
std::string XmlEscape(std::string_view s);
// The value of one hex digit of either case, or -1.
int HexDigit(char c);
// Pairs of hex digits (either case) as bytes; nullopt for an odd length or any other character.
std::optional<std::string> HexDecode(std::string_view hex);

}  // namespace base
