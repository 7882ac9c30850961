// A small file system of its own for tests of a disk that fills up: a tmpfs mounted on a
// folder (root only), unmounted again by the destructor, and a filler that takes every byte
// it has left.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/netns.h"

namespace vendral::testsupport {

class SmallFs {
 public:
  // Mounts a tmpfs of `mib` MiB on `at` (made if missing); nullptr when that cannot be done
  // (not root, no mount), with the reason in `why`.
  static std::unique_ptr<SmallFs> Mount(const std::string& at, int mib, std::string& why) {
    std::error_code ec;
    std::filesystem::create_directories(at, ec);
    auto mounted = Exec({"mount", "-t", "tmpfs", "-o", "size=" + std::to_string(mib) + "m", "tmpfs", at});
    if (!mounted) {
      why = mounted.error().Message();
      return nullptr;
    }
    return std::unique_ptr<SmallFs>(new SmallFs(at));
  }
  ~SmallFs() { Run({"umount", "-l", at_}); }
  SmallFs(const SmallFs&) = delete;
  SmallFs& operator=(const SmallFs&) = delete;

  // Writes `file` (below the mount) until the file system is full.
  static void Fill(const std::string& file) {
    FILE* f = std::fopen(file.c_str(), "wb");
    if (!f) return;
    const std::string block(64 << 10, 'f');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
    }
    std::fclose(f);
  }

 private:
  explicit SmallFs(std::string at) : at_(std::move(at)) {}
  std::string at_;
};

}  // namespace vendral::testsupport
