/*
 * Finds the local records file and appends finished transfers to it as JSON lines. The path is
 * worked out from the environment on each write, so no state is kept between calls but a lock.
 * Checks and formatting come before that lock, which covers only opening, writing and closing.
 */
#include "netdisk/client/records.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/mutex.h"

namespace netdisk::client {

base::Result<std::string> LocalRecordsFile() {
  std::string dir;
  // An empty variable counts as unset: with XDG_CONFIG_HOME="" and HOME=/home/u the file is
  // /home/u/.config/netdisk/records.jsonl.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) {
    dir = x;
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    dir = std::string(h) + "/.config";
  } else {
    return base::Fail(base::Wrap(base::Error("neither $XDG_CONFIG_HOME nor $HOME is defined"),
                                 "netdisk client: locate config dir"));
  }
  return dir + "/netdisk/records.jsonl";
}

base::Status WriteLocalRecord(LocalRecord rec) {
  if (names::IsZero(rec.ts)) rec.ts = std::chrono::system_clock::now();
  if (rec.action.empty()) return base::Fail("netdisk client: local record needs an action");
  auto file = LocalRecordsFile();
  if (!file) return base::Fail(file.error());
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(*file).parent_path(), ec);
  if (ec) return base::Fail(base::Error::FromErrno(ec.value(), "mkdir " + *file + ": " + ec.message()));
  nlohmann::ordered_json j;
  j["ts"] = names::FormatTime(rec.ts);
  j["action"] = rec.action;
  j["path"] = rec.path;
  j["peer"] = rec.peer;
  if (!rec.task.empty()) j["task"] = rec.task;
  if (rec.size != 0) j["size"] = rec.size;
  if (!rec.err.empty()) j["err"] = rec.err;
  std::string line = j.dump() + "\n";

  // The mutex orders the threads of this process only; O_APPEND puts each write at the file's
  // current end, also when another process appends.
  static base::Mutex mu;
  base::MutexLock lk(mu);
  int fd = ::open(file->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open " + *file + ": " + base::ErrnoText(errno)));
  ssize_t n = ::write(fd, line.data(), line.size());
  // Saved at once, because close may change errno.
  int err = errno;
  ::close(fd);
  if (n < 0) return base::Fail(base::Error::FromErrno(err, "write " + *file + ": " + base::ErrnoText(err)));
  if (static_cast<size_t>(n) != line.size()) return base::Fail(base::ErrShortWrite);
  return base::Ok();
}

}  // namespace netdisk::client
