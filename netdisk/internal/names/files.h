// Whole files written under a temporary name in the same folder and renamed over the final
// name, so a reader sees the old file or the new one, never a torn one.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace netdisk::names {

// Writes `data` into dir/tmp_name, flushes it to stable storage when `sync` is set, and
// renames it onto dir/final_name (replacing it), then (with `sync`) flushes the folder, so the
// new name survives a power cut too. The temporary file is removed on failure.
base::Status WriteFileReplacing(const std::string& dir, const std::string& tmp_name, const std::string& final_name,
                                std::string_view data, bool sync);

// Flushes a folder's entries (names made, renamed or removed in it) to stable storage: a
// rename is durable only once the folders on both sides are.
base::Status SyncDir(int dir_fd);
base::Status SyncDirPath(const std::string& dir);

// A fault point for crash tests: when the environment variable NETDISK_CRASH_AT names `step`,
// the process kills itself with SIGKILL right here, as an OOM kill or a power cut would at
// that moment. Inert unless the variable is set; the steps are listed in docs/netdisk.md.
void CrashPoint(std::string_view step);

// "<sentinel>: <detail>", still found by Is(sentinel): the form the disk's refusals take.
inline base::Error WithDetail(const base::Error& sentinel, std::string_view detail) {
  return base::Error::WithCause(sentinel.Message() + ": " + std::string(detail), sentinel);
}

using base::PathError;

}  // namespace netdisk::names
