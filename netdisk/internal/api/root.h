// The shared folder as the handlers reach it. `files` is opened once as a directory; every
// lookup, open, folder creation, rename and removal below it goes through openat2 with
// RESOLVE_BENEATH or an *at call relative to a folder so opened. A symbolic link that leads
// out of the folder is refused with "path escapes netdisk root"; links that stay inside work;
// walks and removals never follow links.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "netdisk/internal/names/timetext.h"

namespace netdisk::api {

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  ~Fd();
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Lexical forms of a relative path (no disk access).
// "\" becomes "/", one leading "/" drops, the rest is cleaned with ".." clamped at the top;
// "" stands for the root. NUL gives "invalid argument".
base::Result<std::string> ResolveRel(std::string_view rel);
// As ResolveRel, and every segment must be a valid name ("invalid argument: invalid name %q").
base::Result<std::string> ResolveCreatePath(std::string_view rel);
// "\" to "/", "/" trimmed at both ends, "." for empty, otherwise cleaned (not confined).
std::string NormalizeRel(std::string_view rel);
// The folder part of NormalizeRel(rel); "" for the top level.
std::string DirOf(std::string_view rel);
// dir (separators made "/", trimmed of "/") and name; the name alone for "" or ".".
std::string JoinRel(std::string_view dir, std::string_view name);

struct EntryInfo {
  std::string name;
  bool isDir = false;
  int64_t size = 0;
  names::Time modTime = names::kZeroTime;
  dev_t dev = 0;
  ino_t ino = 0;
};
EntryInfo InfoFromStat(std::string name, const struct stat& st);

// A folder below the root opened as an O_PATH descriptor, plus the last segment of a path.
struct Parent {
  Fd dir;
  std::string name;
};

class Root {
 public:
  static base::Result<Root> Open(const std::string& abs_path);

  const std::string& Path() const { return path_; }
  int Fd() const { return fd_.get(); }

  // `rel` is always a cleaned relative path from ResolveRel ("" for the root).
  // Opens below the root with RESOLVE_BENEATH (flags as for openat; O_PATH for lookups).
  base::Result<api::Fd> OpenBeneath(const std::string& rel, int flags) const;
  // The folder holding `rel` (which is not the root) and its last segment.
  base::Result<Parent> OpenParent(const std::string& rel) const;
  // Metadata following links; "not found" when missing.
  base::Result<EntryInfo> Stat(const std::string& rel) const;
  // Metadata of the entry itself (a link is reported as a link); "not found" when missing.
  base::Result<struct stat> Lstat(const std::string& rel) const;
  // Creates `rel` and its missing parents; an existing folder is success.
  base::Status MkdirAll(const std::string& rel) const;
  // Fails with "path escapes netdisk root" when the longest existing part of `rel` is reached
  // only through a link leading out; a path still to be created is otherwise fine.
  base::Status CheckBeneath(const std::string& rel) const;
  // Renames within the root; with `noreplace` an existing target gives "target already exists".
  base::Status Rename(const std::string& from, const std::string& to, bool noreplace) const;

 private:
  Root(std::string path, api::Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  api::Fd fd_;
};

// Maps an errno of a lookup below the root: ENOENT "not found", EXDEV "path escapes netdisk
// root", others an error naming the operation.
base::Error LookupError(std::string_view op, std::string_view rel, int err);

// Where a file that a rename will make `target_dir`/<name> is written meanwhile: in the folder
// `staging` (its descriptor kept in `owned`) when that is on the target's file system, so the
// shared folder never lists it and the mount can clear what a crash left; otherwise (a rename
// cannot cross file systems) in the target folder itself, under `hidden` + random digits.
struct TempPlace {
  Fd owned;
  int dir = -1;
  std::string name;
};
TempPlace PlaceTemp(int target_dir, const std::string& staging, std::string_view staged, std::string_view hidden);

// Removes `name` in `dirfd` and everything below it without following links.
base::Status RemoveAllAt(int dirfd, const std::string& name);
// Sum of the sizes of every non-folder entry below the folder `dirfd`/`name`, links not
// followed, unreadable entries skipped.
int64_t TreeSize(int dirfd, const std::string& name);
// Depth first, each folder's entries in byte order of their names, links not followed;
// `visit` gets the path relative to `rel_prefix` and the entry's metadata and returns false to stop.
bool Walk(int dirfd, const std::string& rel_prefix,
          const std::function<bool(const std::string& rel, const EntryInfo& info)>& visit);

}  // namespace netdisk::api
