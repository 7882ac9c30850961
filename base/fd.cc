/*
 * Reads and writes descriptors to completion, loads files, and judges how close the process is to
 * its descriptor limit. The transfer loops return 0 or an errno value, which ReadFile turns into
 * an Error naming the operation and path.
 */
#include "base/fd.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>

#include <fmt/format.h>

namespace base {

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write may accept only part of the data, so the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

int ReadAll(int fd, std::string& out) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out.append(buf, static_cast<size_t>(n));
  }
}

Error PathError(std::string_view op, std::string_view path, int err) {
  return Error::FromErrno(err, fmt::format("{} {}: {}", op, path, ErrnoText(err)));
}

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  std::string out;
  const int err = ReadAll(fd, out);
  ::close(fd);
  if (err != 0) return Fail(PathError("read", path, err));
  return out;
}

uint64_t RaiseDescriptorLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
  if (r.rlim_cur < r.rlim_max) {
    const rlim_t was = r.rlim_cur;
    r.rlim_cur = r.rlim_max;
    // If the raise is refused, the old soft limit is restored so that the result is the one in
    // force.
    if (::setrlimit(RLIMIT_NOFILE, &r) != 0) r.rlim_cur = was;
  }
  return r.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(r.rlim_cur);
}

uint64_t DescriptorReserve(uint64_t soft) { return std::clamp<uint64_t>(soft / 8, 64, 1024); }

bool InDescriptorReserve(int fd) {
  rlimit r{};
  if (fd < 0 || ::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return false;
  const uint64_t soft = r.rlim_cur;
  const uint64_t reserve = DescriptorReserve(soft);
  // POSIX hands out the lowest free number, so a high one means few are left. A limit of 1024
  // reserves 128, so 896 and up qualify. The first test keeps the unsigned subtraction from
  // wrapping.
  return soft <= reserve || static_cast<uint64_t>(fd) >= soft - reserve;
}

}  // namespace base
