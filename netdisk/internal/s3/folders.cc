// Which folders of the bucket only S3 writes made. An object store has no folders: a key's
// "folders" exist while a key below them does. The disk does have them, so a write makes the
// key's missing parents and this file remembers which those were, one small record per folder
// in `s3meta/folders` (named like the object records, by the SHA-256 of the path), holding the
// folder's inode and birth time. A delete then removes the emptied folders that hold such a
// record, up to the bucket's root. A folder without a record (made on the disk page, by a "…/"
// PUT, by hand, or by an S3 write before records were kept) stays and lists as its key; so does
// one whose identity no longer matches (removed and made again by other means, or renamed).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/mutex.h"
#include "netdisk/internal/names/files.h"
#include "netdisk/internal/s3/internal.h"

namespace netdisk::s3 {

namespace {

struct FolderId {
  uint64_t ino = 0;
  int64_t born = -1;  // birth time in ns; -1 where the file system keeps none
};

std::optional<FolderId> IdOf(const api::Root& files, const std::string& rel) {
  auto fd = files.OpenBeneath(rel, O_RDONLY | O_DIRECTORY);
  struct statx sx{};
  if (!fd || ::statx(fd->get(), "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &sx) != 0) return std::nullopt;
  FolderId id{sx.stx_ino, -1};
  // An inode number is soon given to the next new file; with the birth time a folder made
  // again at the path is not taken for the one recorded.
  if (sx.stx_mask & STATX_BTIME) id.born = int64_t{sx.stx_btime.tv_sec} * 1000000000 + sx.stx_btime.tv_nsec;
  return id;
}

std::string ParentOf(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string::npos ? "" : rel.substr(0, slash);
}

}  // namespace

std::string Handler::Impl::FolderRecord(const std::string& rel) const {
  return folders_dir + "/" + HashedName(rel) + ".json";
}

void Handler::Impl::MarkMade(const std::vector<std::string>& rels) {
  for (const auto& rel : rels) {
    auto id = IdOf(files, rel);
    if (!id) continue;
    nlohmann::ordered_json j{{"path", EncodeText(rel)}, {"ino", id->ino}, {"born", id->born}};
    (void)WriteFileAtomic(FolderRecord(rel), j.dump());
  }
}

void Handler::Impl::Unmark(const std::string& rel) { ::unlink(FolderRecord(rel).c_str()); }

bool Handler::Impl::MadeByWrite(const std::string& rel) {
  auto text = base::ReadFile(FolderRecord(rel));
  if (!text) return false;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  auto id = IdOf(files, rel);
  try {
    return j.is_object() && id && DecodeText(j.at("path")) == rel && j.at("ino").get<uint64_t>() == id->ino &&
           j.at("born").get<int64_t>() == id->born;
  } catch (const std::exception&) {  // a damaged record: the folder stays, as one never recorded
    return false;
  }
}

void Handler::Impl::PruneAbove(const std::string& rel) {
  base::MutexLock lk(commit_mu);
  for (std::string dir = ParentOf(rel); !dir.empty(); dir = ParentOf(dir)) {
    if (!MadeByWrite(dir)) return;
    auto p = files.OpenParent(dir);
    // Only an empty folder goes: the kernel checks, so a key written into it meanwhile by other
    // means keeps it.
    if (!p || ::unlinkat(p->dir.get(), p->name.c_str(), AT_REMOVEDIR) != 0) return;
    (void)names::SyncDir(p->dir.get());
    Unmark(dir);
  }
}

}  // namespace netdisk::s3
