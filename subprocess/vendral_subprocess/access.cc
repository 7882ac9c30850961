/*
 * Provides random tokens, a check that keeps a path below a folder, and owner-only file writes.
 * The three share no state. WritePrivateFile does no confinement of its own, so a caller that
 * needs both has to call Confine first and write to the path it returns.
 */
#include "subprocess/vendral_subprocess/access.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/text.h"

namespace vendral::subprocess {

namespace fs = std::filesystem;

const base::Error& ErrOutsideFolder = base::Sentinel("path outside the allowed folder");

base::Result<std::string> NewToken() {
  unsigned char raw[32];
  size_t got = 0;
  while (got < sizeof raw) {
    // getrandom may return fewer bytes than asked or be interrupted, so the loop runs until all 32
    // are filled; they become 64 hex digits.
    ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno(errno, "getrandom: " + base::ErrnoText(errno)));
    }
    got += static_cast<size_t>(n);
  }
  std::string hex;
  for (unsigned char c : raw) hex += fmt::format("{:02x}", c);
  return hex;
}

namespace {

// The path made absolute and normal, symbolic links of its existing part resolved.
fs::path Resolved(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  fs::path out = fs::weakly_canonical(abs, ec);
  if (ec) out = abs.lexically_normal();
  // A trailing slash can leave an empty last element. Dropping it keeps "/srv/a/" from counting as
  // an entry below "/srv/a"; the root stays as it is.
  if (out.filename().empty() && out.has_parent_path() && out != out.root_path()) out = out.parent_path();
  return out;
}

}  // namespace

base::Result<std::string> Confine(std::string_view folder, std::string_view path, std::string_view what) {
  auto refuse = [&] {
    return base::Fail(base::Error::WithCause(
        fmt::format("{} {} is outside the folder {}", what, base::Quote(path), base::Quote(folder)), ErrOutsideFolder));
  };
  // A NUL is refused because system calls would read the path only up to it.
  if (folder.empty() || path.empty() || path.find('\0') != std::string_view::npos) return refuse();
  const fs::path base = Resolved(fs::path(folder));
  fs::path p{std::string(path)};
  const fs::path full = Resolved(p.is_relative() ? base / p : p);
  // Strictly below: every element of the folder first, then at least one more.
  auto [b, f] = std::mismatch(base.begin(), base.end(), full.begin(), full.end());
  // Comparing elements rather than characters keeps /srv/ab out of /srv/a. The folder itself is
  // refused, as nothing is left in f.
  if (b != base.end() || f == full.end()) return refuse();
  return full.string();
}

base::Status WritePrivateFile(const std::string& path, std::string_view data) {
  const fs::path target(path);
  std::error_code ec;
  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) return base::Fail(fmt::format("mkdir {}: {}", target.parent_path().string(), ec.message()));
    // Made by us or not, the folder holds secrets: nobody else lists or enters it.
    ::chmod(target.parent_path().c_str(), 0700);
  }
  // The temporary file sits beside the target so that rename can replace the old file in one step
  // on the same file system.
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // created 0600
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, fmt::format("open {}: {}", path, base::ErrnoText(errno))));
  int err = base::WriteAll(fd, data);
  if (err == 0 && ::fchmod(fd, 0600) != 0) err = errno;
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  // The descriptor is closed even after a failure, but the first error is the one reported.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return base::Fail(base::Error::FromErrno(err, fmt::format("write {}: {}", path, base::ErrnoText(err))));
  }
  return base::Ok();
}

}  // namespace vendral::subprocess
