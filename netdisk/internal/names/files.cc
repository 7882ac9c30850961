/*
 * Makes file replacement and folder changes durable, and can kill the process at a named step for
 * crash tests. WriteFileReplacing fills a temporary file, renames it over the final name and, when
 * asked to sync, hands the folder to SyncDirPath. SyncDir does the same flush for a folder already
 * held as a descriptor.
 */
#include "netdisk/internal/names/files.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "base/fd.h"

namespace netdisk::names {

base::Status SyncDir(int dir_fd) {
  if (::fsync(dir_fd) == 0) return base::Ok();
  if (errno != EBADF) return base::Fail(PathError("sync", "folder", errno));
  // The path layer holds folders as O_PATH descriptors, which fsync refuses (EBADF): every
  // rename's folder flush was silently skipped. The folder opened for reading flushes.
  const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(PathError("open", "folder", errno));
  // errno is saved before close, which may overwrite it.
  const int err = ::fsync(fd) != 0 ? errno : 0;
  ::close(fd);
  if (err != 0) return base::Fail(PathError("sync", "folder", err));
  return base::Ok();
}

base::Status SyncDirPath(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(PathError("open", dir, errno));
  const int err = ::fsync(fd) != 0 ? errno : 0;
  ::close(fd);
  if (err != 0) return base::Fail(PathError("sync", dir, err));
  return base::Ok();
}

void CrashPoint(std::string_view step) {
  // The variable is read once, on the first call; later changes to the environment have no effect.
  static const char* const at = std::getenv("NETDISK_CRASH_AT");
  if (at != nullptr && step == at) ::raise(SIGKILL);
}

base::Status WriteFileReplacing(const std::string& dir, const std::string& tmp_name, const std::string& final_name,
                                std::string_view data, bool sync) {
  const std::string tmp = dir + "/" + tmp_name;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(PathError("open", tmp, errno));
  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return base::Fail(PathError(op, tmp, err));
  };
  if (int err = base::WriteAll(fd, data)) return fail("write", err);
  // The data must be on disk before the rename, or a power cut could leave the final name on a
  // file with missing contents.
  if (sync && ::fsync(fd) != 0) return fail("sync", errno);
  // A failed close is handled apart from fail, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::Fail(PathError("close", tmp, e));
  }
  const std::string dst = dir + "/" + final_name;
  if (::rename(tmp.c_str(), dst.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::Fail(PathError("rename", tmp, e));
  }
  // An error here comes after the rename, so the new file is already in place.
  if (sync) return SyncDirPath(dir);
  return base::Ok();
}

}  // namespace netdisk::names
