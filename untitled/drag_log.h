// The library's own log: one line per step, "[<unix seconds>] <message>", in
// logs/drag_hook.log beside the host program. A host whose folder cannot take the file runs
// exactly as well; the message is only lost.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/mutex.h"

namespace untitled {

class DragLog {
 public:
  // At this size the file moves to drag_hook.log.1 (one old file kept), so a busy desktop
  // cannot fill the disk with selection events.
  static constexpr std::size_t kDefaultCap = 8u << 20;

  // `folder` empty: the folder of the host executable (/proc/self/exe), read on first write.
  explicit DragLog(std::string folder = "", std::size_t cap = kDefaultCap);
  ~DragLog();
  DragLog(const DragLog&) = delete;
  DragLog& operator=(const DragLog&) = delete;

  // Writes one line under the one mutex, so lines of concurrent writers never interleave.
  // Opens the file on first use and tries again on the next message when that fails.
  void Write(std::string_view message);

  // The one log of this process.
  static DragLog& Process();

 private:
  bool OpenLocked() REQUIRES(mu_);
  void RotateLocked() REQUIRES(mu_);

  base::Mutex mu_;
  std::string folder_;
  const std::size_t cap_;
  std::string path_ GUARDED_BY(mu_);
  int fd_ GUARDED_BY(mu_) = -1;
  std::size_t size_ GUARDED_BY(mu_) = 0;
};

// Shorthand for DragLog::Process().Write.
void WriteLog(std::string_view message);

// "0x" and lower-case hexadecimal digits.
std::string Hex(unsigned long long v);

}  // namespace untitled
