// Resumable chunked transfers to and from a network disk. An upload resumes the disk's live task
// for the same file; a download keeps its fetched chunks beside the target ("<file>.netdisk-parts",
// bound to the disk's task by "<file>.netdisk-download") and continues from them; while it runs it
// holds a lock on "<file>.netdisk-lock", and a second download into the same file fails at once.
// One upload and one download run at a time per process (the two lanes); chunks go strictly one
// after another.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace netdisk::client {

struct Options {
  int64_t chunkSize = 4 << 20;
  bool queue = true;  // wait for the transfer's lane
};
using Option = std::function<void(Options&)>;
Option WithChunkSize(int64_t n);
Option WithQueue(bool on);

// Bytes done so far and the total size; called on the transferring thread.
using ProgressFunc = std::function<void(int64_t done, int64_t total)>;

base::Status UploadFile(const std::string& base, const std::string& local_path, const std::string& remote_dir,
                        const ProgressFunc& progress, const std::vector<Option>& opts = {});
base::Status DownloadFile(const std::string& base, const std::string& remote_path, const std::string& local_path,
                          const ProgressFunc& progress, const std::vector<Option>& opts = {});

}  // namespace netdisk::client
