#pragma once

#include <string>
#include <string_view>

namespace base {

// Writes all of `data` to `fd`, going on after short writes and EINTR. Returns 0, or the errno
// of the write that failed, so that each caller words the error as its own format asks.
int WriteAll(int fd, std::string_view data);

// Appends what `fd` holds up to its end to `out`, going on after EINTR. Returns 0 or the errno
// of the read that failed.
int ReadAll(int fd, std::string& out);

}  // namespace base
