// How a YAML plain scalar resolves, shared by the writer (which must quote a text that would
// read back as something else) and the reader (which must refuse a number where a text of
// duration form is required).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vendral::config::detail {

enum class PlainKind { kNull, kBool, kInt, kFloat, kTimestamp, kMerge, kString };

// What a plain (unquoted) scalar with this text means to a YAML 1.1 or 1.2 reader.
PlainKind ResolvePlain(std::string_view s);

// The boolean of a plain scalar, accepting the YAML 1.1 words (yes/no/on/off/y/n) too.
std::optional<bool> PlainBool(std::string_view s);

// The integer of a plain scalar: decimal, 0x hexadecimal, 0o or leading-zero octal, 0b binary,
// underscores ignored, optional sign.
std::optional<int64_t> PlainInt(std::string_view s);

// The short tag name ("str", "int", "bool", "float", "null", "timestamp") for error texts.
const char* PlainTagName(PlainKind k);

bool ValidUTF8(std::string_view s);

}  // namespace vendral::config::detail
