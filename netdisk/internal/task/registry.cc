/*
 * Keeps a table of chunked tasks in memory, with one JSON file per task in a directory, so that
 * they outlast a restart. New loads the files into the table; after that, changes are made under
 * mu_, to the file first and then to the table. A failed write or removal is returned as an error
 * and leaves the table as it was. Callers are given copies of tasks, so progress has to go through
 * Update or MarkChunk to be kept.
 */
#include "netdisk/internal/task/registry.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/fd.h"
#include "base/mutex.h"
#include "netdisk/internal/names/files.h"

namespace netdisk::task {

namespace fs = std::filesystem;

// Fails only when the directory cannot be made or opened. A file that cannot be read, parsed or
// turned into a task is passed over, so one bad file does not block startup.
base::Result<std::unique_ptr<Registry>> Registry::New(const std::string& dir, base::Clock& clock) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Fail(names::PathError("mkdir", dir, ec.value()));
  auto reg = std::unique_ptr<Registry>(new Registry(dir, clock));
  fs::directory_iterator it(dir, ec);
  if (ec) return base::Fail(names::PathError("open", dir, ec.value()));
  std::vector<fs::path> files;
  for (const auto& e : it) {
    std::error_code sec;
    if (e.is_directory(sec) || e.path().extension() != ".json") continue;
    files.push_back(e.path());
  }
  base::MutexLock lk(reg->mu_);  // nobody else sees the registry yet; uncontended
  for (const auto& p : files) {
    auto text = base::ReadFile(p.string());
    if (!text) continue;
    // With exceptions turned off, bad JSON comes back as a discarded value instead of throwing.
    auto j = nlohmann::json::parse(*text, nullptr, false);
    if (j.is_discarded()) continue;
    auto t = FromJSON(j);
    // The id comes from the file's content, not its name, and later forms the path that SaveLocked
    // writes and Delete unlinks, so it is checked before use.
    if (!t || !SafeID(t->id)) continue;
    reg->tasks_[t->id] = std::move(*t);
  }
  return reg;
}

// The caller must hold mu_, which keeps the files in the same order of changes as the table.
base::Status Registry::SaveLocked(const Task& t, bool sync) {
  return names::WriteFileReplacing(dir_, t.id + "-" + RandomDigits(), t.id + ".json", ToJSON(t).dump(2), sync);
}

// Sets the default chunk size before dividing by it, then rounds the chunk count up: size 10 with
// chunks of 4 gives (10 + 3) / 4 = 3. An empty file still counts as one chunk.
base::Status Registry::Check(Task& t) {
  if (t.chunkSize <= 0) t.chunkSize = kDefaultChunkSize;
  if (t.size < 0) return base::Fail(names::WithDetail(ErrInvalidTask, fmt::format("size must not be negative: {}", t.size)));
  int64_t chunks = t.size == 0 ? 1 : (t.size + t.chunkSize - 1) / t.chunkSize;
  // The limit is tested on the 64-bit count, before it is narrowed to int.
  if (chunks > kMaxChunks)
    return base::Fail(names::WithDetail(ErrInvalidTask, fmt::format("too many chunks ({}), reduce size or increase chunkSize", chunks)));
  t.totalChunks = static_cast<int>(chunks);
  return base::Ok();
}

// The id, progress and times are set here whatever the caller passed in; a state that is not empty
// is kept.
base::Result<Task> Registry::Create(Task t) {
  t.id = NewID();
  if (auto st = Check(t); !st) return base::Fail(st.error());
  t.doneChunks.clear();
  t.doneBytes = 0;
  if (t.state.empty()) t.state = kQueued;
  t.createdAt = t.updatedAt = clock_.WallNow();
  base::MutexLock lk(mu_);
  // A new task file is flushed: a crash must not leave a task the client was told about
  // missing or empty.
  if (auto st = SaveLocked(t, true); !st) return base::Fail(st.error());
  tasks_[t.id] = t;
  return t;
}

std::optional<Task> Registry::Get(const std::string& id) {
  base::MutexLock lk(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return std::nullopt;
  return it->second;
}

// `change` runs on a copy with mu_ held, so a slow one holds up the other methods. It must leave
// the id alone, since the file is named by the copy's id while the table entry keeps the old one.
// totalChunks is not worked out again after a new size or chunkSize.
base::Result<Task> Registry::Update(const std::string& id, const std::function<void(Task&)>& change) {
  base::MutexLock lk(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return base::Fail(ErrTaskNotFound);
  Task next = it->second;
  change(next);
  next.updatedAt = clock_.WallNow();
  if (auto st = SaveLocked(next, false); !st) return base::Fail(st.error());
  it->second = next;
  return next;
}

base::Result<Task> Registry::MarkChunk(const std::string& id, int index, int64_t bytes) {
  base::MutexLock lk(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return base::Fail(ErrTaskNotFound);
  if (index < 0 || index >= it->second.totalChunks)
    return base::Fail(base::Errorf("chunk index {} out of range [0,{})", index, it->second.totalChunks));
  // Marking a chunk twice succeeds without a write, and its bytes are not counted again.
  if (it->second.Has(index)) return it->second;
  Task next = it->second;
  // Inserting at the lower bound keeps the list sorted: 3 added to [0, 2, 5] gives [0, 2, 3, 5].
  next.doneChunks.insert(std::lower_bound(next.doneChunks.begin(), next.doneChunks.end(), index), index);
  next.doneBytes += bytes;
  next.updatedAt = clock_.WallNow();
  if (auto st = SaveLocked(next, false); !st) return base::Fail(st.error());
  it->second = std::move(next);
  return it->second;
}

base::Status Registry::Delete(const std::string& id) {
  // The file is removed under the lock: were it dropped between the removal and the table
  // update, a concurrent MarkChunk could write the task back and it would return at restart.
  base::MutexLock lk(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return base::Fail(ErrTaskNotFound);
  const std::string file = dir_ + "/" + id + ".json";
  // A file that is already gone counts as removed, so its entry can still be dropped. On any other
  // error the task stays in the table.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return base::Fail(names::PathError("remove", file, errno));
  tasks_.erase(it);
  return base::Ok();
}

// An empty `kind` or `state` matches every task.
std::vector<Task> Registry::List(const std::string& kind, const std::string& state) {
  std::vector<Task> out;
  {
    base::MutexLock lk(mu_);
    for (const auto& [id, t] : tasks_) {
      if ((kind.empty() || t.kind == kind) && (state.empty() || t.state == state)) out.push_back(t);
    }
  }
  // Sorts the copies after the lock is released. The id breaks ties between equal creation times,
  // so the order does not vary between calls.
  std::stable_sort(out.begin(), out.end(), [](const Task& a, const Task& b) {
    if (a.createdAt != b.createdAt) return a.createdAt < b.createdAt;
    return a.id < b.id;
  });
  return out;
}

}  // namespace netdisk::task
