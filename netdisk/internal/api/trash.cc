#include "netdisk/internal/api/trash.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/fd.h"
#include "base/mutex.h"
#include "netdisk/internal/api/errors.h"
#include "netdisk/internal/names/files.h"
#include "netdisk/internal/task/task.h"

namespace netdisk::api {

namespace fs = std::filesystem;

nlohmann::ordered_json ToJSON(const TrashItem& item) {
  nlohmann::ordered_json j;
  j["id"] = item.id;
  j["path"] = item.path;
  j["isDir"] = item.isDir;
  j["size"] = item.size;
  j["deletedAt"] = names::FormatTime(item.deletedAt);
  j["ip"] = item.ip;
  return j;
}

base::Result<TrashItem> Trash::Move(const Root& files, std::string_view rel_in, const std::string& ip) {
  auto rel = ResolveRel(rel_in);
  if (!rel) return base::Fail(rel.error());
  if (rel->empty()) return base::Fail(Detail(ErrInvalid, "cannot delete the root directory"));
  auto parent = files.OpenParent(*rel);
  if (!parent) return base::Fail(parent.error());
  struct stat st{};
  if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return base::Fail(LookupError("lstat", *rel, errno));
  TrashItem item;
  item.id = task::NewID();
  item.path = *rel;
  item.isDir = S_ISDIR(st.st_mode);
  item.size = item.isDir ? TreeSize(parent->dir.get(), parent->name) : st.st_size;
  item.ip = ip;
  item.deletedAt = clock_.WallNow();
  const std::string dir = root_ + "/" + item.id;
  if (::mkdir(dir.c_str(), 0755) != 0) return base::Fail(names::PathError("mkdir", dir, errno));
  auto undo = [&](base::Error e) {
    (void)RemoveAllAt(AT_FDCWD, dir);
    return base::Fail(std::move(e));
  };
  // The record first, flushed: a crash before the move leaves an item without payload, which
  // the mount drops (the file never left); after it, the file is in the bin with its record.
  // Moved first, a crash between the two lost the file from both.
  if (auto w = names::WriteFileReplacing(dir, "meta.json.tmp", "meta.json", ToJSON(item).dump(2), true); !w)
    return undo(w.error());
  names::CrashPoint("delete:recorded");
  const std::string payload = dir + "/payload";
  if (::renameat(parent->dir.get(), parent->name.c_str(), AT_FDCWD, payload.c_str()) != 0)
    return undo(LookupError("rename", *rel, errno));
  // Both folders of the move hold it durably before the caller is told.
  (void)names::SyncDir(parent->dir.get());
  (void)names::SyncDirPath(dir);
  return item;
}

base::Result<TrashItem> Trash::Get(const std::string& id) {
  if (!task::SafeID(id) || id.find(' ') != std::string::npos) return base::Fail(ErrInvalid);
  const std::string file = root_ + "/" + id + "/meta.json";
  auto text = base::ReadFile(file);
  if (!text) {
    if (text.error().Errno() == ENOENT || text.error().Errno() == ENOTDIR) return base::Fail(ErrNotFound);
    return base::Fail(text.error());
  }
  auto j = nlohmann::json::parse(*text, nullptr, false);
  auto corrupt = [&] { return base::Fail(Detail(ErrInvalid, "corrupt trash meta " + id)); };
  if (j.is_discarded() || !j.is_object()) return corrupt();
  try {
    TrashItem item;
    item.id = id;
    if (j.contains("path")) item.path = j["path"].get<std::string>();
    if (j.contains("isDir")) item.isDir = j["isDir"].get<bool>();
    if (j.contains("size")) {
      // A fraction or a number beyond int64 is no size (1e300 converted would be undefined).
      const auto& size = j["size"];
      if (!size.is_number_integer() || (size.is_number_unsigned() && size.get<uint64_t>() > uint64_t(INT64_MAX)))
        return corrupt();
      item.size = size.get<int64_t>();
    }
    if (j.contains("deletedAt")) {
      auto t = names::ParseTime(j["deletedAt"].get<std::string>());
      if (!t) return corrupt();
      item.deletedAt = *t;
    }
    if (j.contains("ip")) item.ip = j["ip"].get<std::string>();
    return item;
  } catch (const nlohmann::json::exception&) {
    return corrupt();
  }
}

std::vector<TrashItem> Trash::All() {
  std::vector<TrashItem> items;
  std::error_code ec;
  for (fs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (!it->is_directory(sec)) continue;
    // An item whose payload is not (or no longer) there is a delete or restore under way.
    if (!fs::exists(fs::symlink_status(it->path() / "payload", sec))) continue;
    if (auto item = Get(it->path().filename().string())) items.push_back(std::move(*item));
  }
  std::stable_sort(items.begin(), items.end(),
                   [](const TrashItem& a, const TrashItem& b) { return a.deletedAt > b.deletedAt; });
  return items;
}

base::Result<TrashPage> Trash::List(int limit, names::Time before) {
  if (limit < 1 || limit > 200) limit = 50;
  TrashPage page;
  for (auto& item : All()) {
    if (!names::IsZero(before) && !(item.deletedAt < before)) continue;
    page.items.push_back(std::move(item));
  }
  if (static_cast<int>(page.items.size()) > limit) {
    page.items.resize(static_cast<size_t>(limit));
    page.nextBefore = names::FormatTime(page.items.back().deletedAt);
  }
  return page;
}

base::Result<std::string> Trash::Restore(const Root& files, const std::string& id) {
  base::MutexLock lk(mu_);
  auto item = Get(id);
  if (!item) return base::Fail(item.error());
  auto rel = ResolveRel(item->path);
  if (!rel) return base::Fail(rel.error());
  if (rel->empty()) return base::Fail(ErrExists);
  auto st = files.Lstat(*rel);
  if (st) return base::Fail(ErrExists);
  if (!st.error().Is(ErrNotFound)) return base::Fail(st.error());
  size_t slash = rel->rfind('/');
  if (slash != std::string::npos) {
    if (auto mk = files.MkdirAll(rel->substr(0, slash)); !mk) return base::Fail(mk.error());
  }
  auto parent = files.OpenParent(*rel);
  if (!parent) return base::Fail(parent.error());
  const std::string dir = root_ + "/" + id;
  const std::string payload = dir + "/payload";
  // No replace: something made at the path meanwhile is kept and the item stays.
  if (::renameat2(AT_FDCWD, payload.c_str(), parent->dir.get(), parent->name.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return base::Fail(ErrExists);
    return base::Fail(names::PathError("rename", payload, errno));
  }
  (void)names::SyncDir(parent->dir.get());
  // A crash here leaves the record without its payload: the file is back in place, and the
  // mount drops the record.
  names::CrashPoint("restore:moved");
  if (auto rm = RemoveAllAt(AT_FDCWD, dir); !rm) return base::Fail(rm.error());
  return *rel;
}

int Trash::Repair() {
  base::MutexLock lk(mu_);
  int n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (!it->is_directory(sec)) continue;
    const std::string id = it->path().filename().string();
    const bool payload = fs::exists(fs::symlink_status(it->path() / "payload", sec));
    ::unlink((it->path() / "meta.json.tmp").c_str());
    if (!payload) {
      // A delete that never moved its file, or a restore that moved it back.
      if (RemoveAllAt(AT_FDCWD, it->path().string())) ++n;
      continue;
    }
    if (Get(id)) continue;
    // A payload without a readable record (a crash of a version that moved first): kept,
    // restorable under a name of its own rather than lost.
    struct stat st{};
    if (::lstat((it->path() / "payload").c_str(), &st) != 0 || !task::SafeID(id)) continue;
    TrashItem item;
    item.id = id;
    item.path = "recovered-" + id;
    item.isDir = S_ISDIR(st.st_mode);
    item.size = item.isDir ? TreeSize(AT_FDCWD, (it->path() / "payload").string()) : st.st_size;
    item.deletedAt = clock_.WallNow();
    if (names::WriteFileReplacing(it->path().string(), "meta.json.tmp", "meta.json", ToJSON(item).dump(2), true)) ++n;
  }
  return n;
}

base::Status Trash::PurgeLocked(const std::string& id) {
  if (!task::SafeID(id) || id.find(' ') != std::string::npos) return base::Fail(ErrInvalid);
  const std::string dir = root_ + "/" + id;
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::Fail(ErrNotFound);
    return base::Fail(names::PathError("lstat", dir, errno));
  }
  return RemoveAllAt(AT_FDCWD, dir);
}

base::Status Trash::Purge(const std::string& id) {
  base::MutexLock lk(mu_);
  return PurgeLocked(id);
}

base::Result<int> Trash::Clear() {
  auto page = List(200, names::kZeroTime);
  if (!page) return base::Fail(page.error());
  int n = 0;
  for (const auto& item : page->items) {
    if (Purge(item.id)) ++n;
  }
  return n;
}

int Trash::Enforce(std::chrono::seconds max_age, int64_t max_size) {
  auto items = All();
  int64_t total = 0;
  for (const auto& it : items) total += it.size;
  const names::Time cutoff = clock_.WallNow() - max_age;
  int n = 0;
  std::vector<TrashItem> kept;
  for (const auto& it : items) {
    if (it.deletedAt < cutoff && Purge(it.id)) {
      total -= it.size;
      ++n;
    } else if (!(it.deletedAt < cutoff)) {
      kept.push_back(it);
    }
  }
  for (auto it = kept.rbegin(); it != kept.rend() && total > max_size; ++it) {
    if (Purge(it->id)) {
      total -= it->size;
      ++n;
    }
  }
  return n;
}

}  // namespace netdisk::api
