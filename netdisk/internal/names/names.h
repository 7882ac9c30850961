// Which names the network disk lets a member create: whatever a member makes must also be a
// valid file name on Windows peers, so the Windows rules apply here too.
#pragma once

#include <string>
#include <string_view>

namespace netdisk::names {

// One path segment: not empty, ".", ".." nor longer than 255 bytes; none of <>:"|?*\/ nor a
// control character; no trailing "." or space; not a reserved device name before its first ".".
bool Valid(std::string_view name);

// The last segment of a client-supplied file name (which may carry a path with either
// separator) when it is Valid; otherwise empty text.
std::string Sanitize(std::string_view name);

// Lexical clean of a "/"-separated path in the manner of a rooted clean: repeated
// separators collapse, "." drops, ".." removes the segment before it and stays at the top.
// The result has no leading or trailing "/" and is empty for the top itself.
std::string CleanRooted(std::string_view path);

}  // namespace netdisk::names
