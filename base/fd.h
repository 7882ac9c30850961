#pragma once

#include <string_view>

namespace base {

// Writes all of `data` to `fd`, going on after short writes and EINTR. Returns 0, or the errno
// of the write that failed, so that each caller words the error as its own format asks.
int WriteAll(int fd, std::string_view data);

}  // namespace base
