#include "pkg/writer.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace pellora::pkg {

base::Result<size_t> WriteFull(int fd, std::string_view b, std::string_view name) {
  size_t done = 0;
  while (done < b.size()) {
    ssize_t n = ::write(fd, b.data() + done, b.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      return base::Fail(base::Error::FromErrno(err, fmt::format("write {}: {}", name, base::ErrnoText(err))));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

FdWriter::FdWriter(int fd)
    : fd_(fd), name_(fd == 1 ? "/dev/stdout" : fd == 2 ? "/dev/stderr" : fmt::format("fd {}", fd)) {}

base::Result<size_t> FdWriter::Write(std::string_view b) { return WriteFull(fd_, b, name_); }

std::shared_ptr<Writer> Stdout() {
  static const std::shared_ptr<Writer> w = std::make_shared<FdWriter>(1);
  return w;
}

base::Result<size_t> LogOutput::Write(std::string_view b) {
  auto r = primary_->Write(b);
  if (extra_) (void)extra_->Write(b);
  return r;
}

}  // namespace pellora::pkg
