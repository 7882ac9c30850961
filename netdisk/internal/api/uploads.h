// Staging of chunked uploads: uploads/<task id>/chunks/<index>, each chunk received into a
// temporary file, flushed and renamed into place; completion joins them into the target
// through a temporary file beside it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "netdisk/internal/api/root.h"
#include "netdisk/internal/task/task.h"

namespace netdisk::api {

// Feeds the body to `sink` piece by piece; `sink` returns false to stop reading.
using BodyReader = std::function<bool(const std::function<bool(const char*, size_t)>& sink)>;

// A merge's joined file while it is written, beside the upload's chunks: uploads/<id>/merge-*.
inline constexpr std::string_view kMergePrefix = "merge-";

class UploadManager {
 public:
  UploadManager(std::string root, const api::Root& files) : root_(std::move(root)), files_(files) {}

  base::Status Prepare(const std::string& id);
  // Stores chunk `index` of `t` from the body; the bytes stored.
  base::Result<int64_t> SaveChunk(const task::Task& t, int index, const BodyReader& body);
  // The size of the stored chunk file, if there is one.
  std::optional<int64_t> ChunkStable(const std::string& id, int index);
  // Joins the chunks into the target; the target's relative path.
  base::Result<std::string> Merge(const task::Task& t, const std::string& sha256_hex, bool overwrite);
  base::Status Discard(const std::string& id);
  // Removes every staging folder whose name `keep` rejects, and the half-received chunk files
  // of those it keeps; the first failure.
  base::Status SweepOrphans(const std::function<bool(const std::string&)>& keep);

  // One completion per task at a time: the second caller of a task being completed is told no.
  bool BeginComplete(const std::string& id);
  void EndComplete(const std::string& id);

  const std::string& Dir() const { return root_; }

 private:
  std::string ChunkDir(const std::string& id) const { return root_ + "/" + id + "/chunks"; }

  const std::string root_;
  const api::Root& files_;
  base::Mutex mu_;
  std::set<std::string> completing_ GUARDED_BY(mu_);
};

}  // namespace netdisk::api
