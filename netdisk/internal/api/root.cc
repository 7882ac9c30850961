/*
 * Cleans relative paths as text and reaches the files below one opened folder. ResolveRel or
 * ResolveCreatePath gives a path the form the Root methods expect; those resolve it through
 * OpenBeneath, which has the kernel confine the lookup. Operations on an entry itself open its
 * folder with OpenParent and pass the last segment to an *at call. RemoveAllAt, Walk and TreeSize
 * start from a descriptor instead and go down one folder at a time without following links.
 */
#include "netdisk/internal/api/root.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/text.h"
#include "netdisk/internal/api/errors.h"
#include "netdisk/internal/names/files.h"
#include "netdisk/internal/task/task.h"
#include "netdisk/internal/names/names.h"

namespace netdisk::api {

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without this test a self-assignment would close the descriptor and keep its number, to be
  // closed again later.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

std::string Slashes(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

int Openat2(int dirfd, const std::string& path, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // openat2 rejects a nonzero mode when nothing is to be created, unlike open, which ignores it.
  how.mode = (flags & O_CREAT) ? mode : 0;
  // The kernel refuses with EXDEV a path that leaves dirfd on the way, through .. or a link; a
  // link with an absolute target counts as leaving. LookupError turns that into ErrEscapes.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // The limit holds for EAGAIN alone, which reaches the caller once the count has run to 64; EINTR
  // is retried without limit.
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
    // EAGAIN: a rename elsewhere below the root raced the resolution; it is safe to retry.
    if (fd < 0 && (errno == EINTR || (errno == EAGAIN && attempt < 64))) continue;
    return static_cast<int>(fd);
  }
}

std::vector<std::string> ReadNames(int dirfd) {
  std::vector<std::string> names;
  // The descriptor passed in may be O_PATH, which cannot be listed, so the folder is opened again
  // through its own dot entry. fdopendir takes this new descriptor over, and closedir closes it.
  int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return names;
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  // The listing is complete and closed before a caller acts on it, so removing entries cannot
  // disturb the iteration; sorting gives Walk its fixed order.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

base::Result<std::string> ResolveRel(std::string_view rel) {
  // System calls end a path at NUL, so a longer text would name something other than what was
  // checked.
  if (rel.find('\0') != std::string_view::npos) return base::Fail(ErrInvalid);
  return names::CleanRooted(Slashes(rel));
}

base::Result<std::string> ResolveCreatePath(std::string_view rel) {
  if (rel.find('\0') != std::string_view::npos) return base::Fail(ErrInvalid);
  std::string clean = names::CleanRooted(Slashes(rel));
  size_t i = 0;
  // Segments are checked after cleaning, so a name that .. cancelled is not looked at; an empty
  // result is the root and has no segment to check.
  while (!clean.empty() && i <= clean.size()) {
    size_t j = clean.find('/', i);
    if (j == std::string::npos) j = clean.size();
    std::string_view seg = std::string_view(clean).substr(i, j - i);
    if (!names::Valid(seg)) return base::Fail(Detail(ErrInvalid, "invalid name " + base::Quote(seg)));
    i = j + 1;
  }
  return ResolveRel(clean);
}

std::string NormalizeRel(std::string_view rel) {
  std::string s = Slashes(rel);
  size_t b = s.find_first_not_of('/');
  if (b == std::string::npos) return ".";
  s = s.substr(b, s.find_last_not_of('/') - b + 1);
  // A non-rooted clean: ".." at the top stays.
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string seg = s.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      // A .. removes a real segment but piles up on earlier ones: a/../../b becomes ../b.
      if (!out.empty() && out.back() != "..") out.pop_back(); else out.push_back(seg);
    } else {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string r;
  for (const auto& seg : out) r += (r.empty() ? "" : "/") + seg;
  return r.empty() ? "." : r;
}

std::string DirOf(std::string_view rel) {
  std::string n = NormalizeRel(rel);
  size_t slash = n.rfind('/');
  if (slash == std::string::npos) return "";
  return n.substr(0, slash);
}

std::string JoinRel(std::string_view dir, std::string_view name) {
  std::string d = Slashes(dir);
  size_t b = d.find_first_not_of('/');
  d = b == std::string::npos ? "" : d.substr(b, d.find_last_not_of('/') - b + 1);
  if (d.empty() || d == ".") return std::string(name);
  return d + "/" + std::string(name);
}

EntryInfo InfoFromStat(std::string name, const struct stat& st) {
  EntryInfo e;
  e.name = std::move(name);
  e.isDir = S_ISDIR(st.st_mode);
  e.size = st.st_size;
  e.modTime = names::Time(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  e.dev = st.st_dev;
  e.ino = st.st_ino;
  return e;
}

base::Error LookupError(std::string_view op, std::string_view rel, int err) {
  if (err == ENOENT) return ErrNotFound;
  if (err == EXDEV) return ErrEscapes;
  return names::PathError(op, rel.empty() ? "." : rel, err);
}

base::Result<Root> Root::Open(const std::string& abs_path) {
  int fd = ::open(abs_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(names::PathError("open", abs_path, errno));
  return Root(abs_path, api::Fd(fd));
}

base::Result<api::Fd> Root::OpenBeneath(const std::string& rel, int flags) const {
  int fd = Openat2(fd_.get(), rel.empty() ? "." : rel, flags, 0644);
  if (fd < 0) return base::Fail(LookupError("open", rel, errno));
  return api::Fd(fd);
}

// Splits off the last segment so that the caller can act on it without following it if it is a
// link: a/b.txt opens a and returns b.txt, while b.txt alone opens the root itself.
base::Result<Parent> Root::OpenParent(const std::string& rel) const {
  size_t slash = rel.rfind('/');
  std::string dir = slash == std::string::npos ? "" : rel.substr(0, slash);
  auto fd = OpenBeneath(dir, O_PATH | O_DIRECTORY);
  if (!fd) return base::Fail(fd.error());
  return Parent{std::move(*fd), slash == std::string::npos ? rel : rel.substr(slash + 1)};
}

base::Result<EntryInfo> Root::Stat(const std::string& rel) const {
  auto fd = OpenBeneath(rel, O_PATH);
  if (!fd) return base::Fail(fd.error());
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) return base::Fail(LookupError("stat", rel, errno));
  std::string name = rel.empty() ? "." : rel.substr(rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/') + 1);
  return InfoFromStat(std::move(name), st);
}

base::Result<struct stat> Root::Lstat(const std::string& rel) const {
  if (rel.empty()) {
    struct stat st{};
    if (::fstat(fd_.get(), &st) != 0) return base::Fail(LookupError("lstat", rel, errno));
    return st;
  }
  auto p = OpenParent(rel);
  if (!p) return base::Fail(p.error());
  struct stat st{};
  if (::fstatat(p->dir.get(), p->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return base::Fail(LookupError("lstat", rel, errno));
  return st;
}

base::Status Root::MkdirAll(const std::string& rel) const {
  if (rel.empty() || OpenBeneath(rel, O_PATH | O_DIRECTORY)) return base::Ok();
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    std::string prefix = rel.substr(0, j);
    auto p = OpenParent(prefix);
    if (!p) return base::Fail(p.error());
    // For a/b/c this runs on a, a/b and a/b/c. EEXIST covers both older entries and a folder that
    // another request has just made; whether it really is a folder is settled by the open at the
    // end.
    if (::mkdirat(p->dir.get(), p->name.c_str(), 0755) != 0 && errno != EEXIST)
      return base::Fail(LookupError("mkdir", prefix, errno));
    i = j + 1;
  }
  // What exists now must be a folder beneath the root (an existing file or an escaping
  // link in the way is refused here).
  auto fd = OpenBeneath(rel, O_PATH | O_DIRECTORY);
  if (!fd) return base::Fail(fd.error());
  return base::Ok();
}

// Shortens the path from the end until something exists: a/b/new, a/b, a, then the root. An escape
// found on the way is the only failure; another error, such as a denied permission, ends the
// search as passed.
base::Status Root::CheckBeneath(const std::string& rel) const {
  std::string prefix = rel;
  for (;;) {
    auto fd = OpenBeneath(prefix, O_PATH);
    if (fd || !fd.error().Is(ErrNotFound)) {
      if (!fd && fd.error().Is(ErrEscapes)) return base::Fail(fd.error());
      return base::Ok();
    }
    if (prefix.empty()) return base::Ok();
    size_t slash = prefix.rfind('/');
    prefix = slash == std::string::npos ? "" : prefix.substr(0, slash);
  }
}

base::Status Root::Rename(const std::string& from, const std::string& to, bool noreplace) const {
  auto pf = OpenParent(from);
  if (!pf) return base::Fail(pf.error());
  auto pt = OpenParent(to);
  if (!pt) return base::Fail(pt.error());
  // RENAME_NOREPLACE lets the kernel test and rename in one step, so a target created in between
  // is not overwritten.
  if (::renameat2(pf->dir.get(), pf->name.c_str(), pt->dir.get(), pt->name.c_str(), noreplace ? RENAME_NOREPLACE : 0) !=
      0) {
    if (errno == EEXIST && noreplace) return base::Fail(ErrExists);
    return base::Fail(LookupError("rename", from, errno));
  }
  // One rename is atomic; it is durable once both folders are flushed.
  (void)names::SyncDir(pt->dir.get());
  (void)names::SyncDir(pf->dir.get());
  return base::Ok();
}

TempPlace PlaceTemp(int target_dir, const std::string& staging, std::string_view staged, std::string_view hidden) {
  TempPlace p;
  const std::string digits = task::RandomDigits();
  p.owned = Fd(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat sst{}, tst{};
  // Staging is used only if both folders report the same device. If it cannot be opened or a stat
  // fails, the target folder serves instead, so a missing staging folder is no error.
  if (p.owned.get() >= 0 && ::fstat(p.owned.get(), &sst) == 0 && ::fstat(target_dir, &tst) == 0 &&
      sst.st_dev == tst.st_dev) {
    p.dir = p.owned.get();
    p.name = std::string(staged) + digits;
  } else {
    p.owned = Fd();
    p.dir = target_dir;
    p.name = std::string(hidden) + digits;
  }
  return p;
}

base::Status RemoveAllAt(int dirfd, const std::string& name) {
  struct stat st{};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return base::Ok();
    return base::Fail(names::PathError("lstat", name, errno));
  }
  // The stat above describes the entry itself, so a link to a folder takes the plain unlink below
  // and its target is untouched. O_NOFOLLOW makes the open fail if a link has replaced the folder
  // since.
  if (S_ISDIR(st.st_mode)) {
    int fd = ::openat(dirfd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return base::Fail(names::PathError("open", name, errno));
    Fd guard(fd);
    for (const auto& child : ReadNames(fd)) {
      if (auto r = RemoveAllAt(fd, child); !r) return r;
    }
    // A folder that could not be listed, or gained an entry meanwhile, is still not empty, and
    // this call then reports it.
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      return base::Fail(names::PathError("remove", name, errno));
    return base::Ok();
  }
  if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT)
    return base::Fail(names::PathError("remove", name, errno));
  return base::Ok();
}

bool Walk(int dirfd, const std::string& rel_prefix,
          const std::function<bool(const std::string& rel, const EntryInfo& info)>& visit) {
  for (const auto& name : ReadNames(dirfd)) {
    struct stat st{};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string rel = rel_prefix.empty() ? name : rel_prefix + "/" + name;
    // The visitor sees a folder before its contents, and false unwinds all levels of the
    // recursion.
    if (!visit(rel, InfoFromStat(name, st))) return false;
    if (S_ISDIR(st.st_mode)) {
      int fd = ::openat(dirfd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      Fd guard(fd);
      if (!Walk(fd, rel, visit)) return false;
    }
  }
  return true;
}

int64_t TreeSize(int dirfd, const std::string& name) {
  int fd = ::openat(dirfd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // A missing name, a plain file or a link cannot be opened as a folder here and counts as 0.
  if (fd < 0) return 0;
  Fd guard(fd);
  int64_t total = 0;
  Walk(fd, "", [&](const std::string&, const EntryInfo& e) {
    // Folders report a size of their own, which is left out; a file with two hard links below the
    // folder counts twice.
    if (!e.isDir) total += e.size;
    return true;
  });
  return total;
}

}  // namespace netdisk::api
