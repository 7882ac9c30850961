#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Writes all of `data` to `fd`, going on after short writes and EINTR. Returns 0, or the errno
// of the write that failed, so that each caller words the error as its own format asks.
int WriteAll(int fd, std::string_view data);

// Appends what `fd` holds up to its end to `out`, going on after EINTR. Returns 0 or the errno
// of the read that failed.
int ReadAll(int fd, std::string& out);

// "<op> <path>: <errno text>" with the errno kept (Error::Errno): how a failed file call reads.
Error PathError(std::string_view op, std::string_view path, int err);

// The whole of the file at `path`, failing as "open <path>: ..." or "read <path>: ...".
Result<std::string> ReadFile(const std::string& path);

// Raises the soft limit of open descriptors to the hard one, as a daemon facing strangers wants:
// its caps on what strangers may hold add up to more than the 1,024 a desktop session hands
// down. Returns the soft limit in force afterwards (0 when it cannot be read).
uint64_t RaiseDescriptorLimit();

// Descriptors kept back from strangers for the owner's API, the node's own dials and its files:
// an eighth of the soft limit `soft`, at least 64 and at most 1,024.
uint64_t DescriptorReserve(uint64_t soft);

// Whether `fd`, the descriptor a stranger's connection was just given, lies in that reserve,
// so the connection is to be refused. The kernel hands out the lowest free number, so a number
// of n means at least n descriptors are open; one check per accept, no count to keep.
bool InDescriptorReserve(int fd);

}  // namespace base
