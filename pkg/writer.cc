/*
 * Sends log bytes to descriptors or to two writers in turn, and turns a failed write into an error
 * naming its destination.
 */
#include "pkg/writer.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/fd.h"

namespace pellora::pkg {

base::Result<size_t> WriteFull(int fd, std::string_view b, std::string_view name) {
  if (int err = base::WriteAll(fd, b))
    return base::Fail(base::Error::FromErrno(err, fmt::format("write {}: {}", name, base::ErrnoText(err))));
  return b.size();
}

FdWriter::FdWriter(int fd)
    : fd_(fd), name_(fd == 1 ? "/dev/stdout" : fd == 2 ? "/dev/stderr" : fmt::format("fd {}", fd)) {}

base::Result<size_t> FdWriter::Write(std::string_view b) { return WriteFull(fd_, b, name_); }

std::shared_ptr<Writer> Stdout() {
  // Built once, on the first call, and shared by all callers.
  static const std::shared_ptr<Writer> w = std::make_shared<FdWriter>(1);
  return w;
}

base::Result<size_t> LogOutput::Write(std::string_view b) {
  auto r = primary_->Write(b);
  // Runs even when the primary failed, so the line can still reach one side.
  if (extra_) (void)extra_->Write(b);
  return r;
}

}  // namespace pellora::pkg
