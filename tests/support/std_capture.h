// What the process writes to one of its standard descriptors while this lives.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/support/files.h"

namespace vendral::testsupport {

class StdCapture {
 public:
  explicit StdCapture(int fd) : fd_(fd) {
    std::fflush(nullptr);
    saved_ = ::dup(fd);
    FILE* f = std::fopen(path().c_str(), "w");
    ::dup2(::fileno(f), fd);
    std::fclose(f);
  }
  ~StdCapture() { Restore(); }
  std::string Text() {
    Restore();
    return ReadAll(path());
  }

 private:
  std::string path() const { return dir_ / "captured"; }
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }
  TempDir dir_;
  int fd_;
  int saved_ = -1;
};

}  // namespace vendral::testsupport
