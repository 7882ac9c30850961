// Byte sinks the client's logs write to: a descriptor (standard output), a daily rotating
// file (rotating_writer.h) and a fan-out of two of them.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pellora::pkg {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `b`; the count written so far and the failure otherwise.
  virtual base::Result<size_t> Write(std::string_view b) = 0;
};

// A descriptor the writer does not own.
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd);
  base::Result<size_t> Write(std::string_view b) override;

 private:
  int fd_;
  std::string name_;  // for failures: "/dev/stdout", "fd 7"
};

// The process's standard output (descriptor 1).
std::shared_ptr<Writer> Stdout();

// Writes to `primary`, then to `extra` when there is one; `extra`'s result is ignored, so a
// closed terminal never costs the file its lines.
class LogOutput : public Writer {
 public:
  LogOutput(std::shared_ptr<Writer> primary, std::shared_ptr<Writer> extra)
      : primary_(std::move(primary)), extra_(std::move(extra)) {}
  base::Result<size_t> Write(std::string_view b) override;

 private:
  std::shared_ptr<Writer> primary_;
  std::shared_ptr<Writer> extra_;
};

// write(2) until all of `b` is out; the failure reads "write <name>: <errno text>".
base::Result<size_t> WriteFull(int fd, std::string_view b, std::string_view name);

}  // namespace pellora::pkg
