/*
 * Finds and kills processes by reading /proc directly. A port is traced to its owner in two steps:
 * the TCP tables give the inodes of listening sockets, then the descriptor links of each process
 * are searched for one of them. Killing works from a snapshot of parents and start times, which is
 * checked again through pidfds before any signal is sent. Processes may vanish at any point, so
 * entries that cannot be read are skipped.
 */
#include "internal/app/vendral/procs.h"

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include <fmt/format.h>

namespace pellora::vendral {

namespace {

// Compared with the whole base name, case included.
const std::set<std::string> kKnownImages = {"Pellora", "osselhost", "quellweb", "vendral_subprocess"};

// Socket inodes of listeners on `port` in one /proc/net/tcp-style table.
void ListenInodes(const std::string& table, int port, std::set<std::string>& out) {
  std::ifstream f(table);
  std::string line;
  std::getline(f, line);  // header
  while (std::getline(f, line)) {
    std::istringstream ss(line);
    std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
    if (!(ss >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
    if (state != "0A") continue;  // TCP_LISTEN
    auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    // The table writes ports in hexadecimal: a local address ending in ":46A0" is port 18080.
    if (std::strtol(local.c_str() + colon + 1, nullptr, 16) != port) continue;
    if (inode != "0") out.insert(inode);
  }
}

std::vector<pid_t> AllPids() {
  std::vector<pid_t> pids;
  DIR* d = ::opendir("/proc");
  if (!d) return pids;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long v = std::strtol(e->d_name, &end, 10);
    // The whole name must be a number, which leaves out entries such as "self" and "net".
    if (end && *end == '\0' && v > 0) pids.push_back(static_cast<pid_t>(v));
  }
  ::closedir(d);
  return pids;
}

// Also answers false when the descriptor folder cannot be opened, for instance for lack of rights.
bool HoldsSocket(pid_t pid, const std::set<std::string>& inodes) {
  std::string dir = fmt::format("/proc/{}/fd", pid);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  char target[128];
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    ssize_t n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof(target) - 1);
    if (n <= 0) continue;
    std::string_view t(target, static_cast<size_t>(n));
    // For "socket:[12345]", 14 characters long, this takes 5 characters from position 8: "12345".
    if (t.starts_with("socket:[") && t.ends_with("]") && inodes.contains(std::string(t.substr(8, t.size() - 9)))) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

struct StatLine {
  pid_t ppid = 0;
  unsigned long long start = 0;  // start time in clock ticks since boot
};

// The parent and start time from /proc/<pid>/stat; the command name may hold blanks and
// parentheses, so the fields are read after its last ')'.
std::optional<StatLine> ReadStat(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string s;
  if (!std::getline(f, s)) return std::nullopt;
  auto close = s.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // The text now starts at field 3, so the loop counter matches the field numbers of the stat
  // format.
  std::istringstream ss(s.substr(close + 1));
  std::string field;
  StatLine out;
  // Fields from 3 (state) on; ppid is 4, starttime 22.
  for (int i = 3; i <= 22 && (ss >> field); i++) {
    if (i == 4) out.ppid = static_cast<pid_t>(std::atol(field.c_str()));
    if (i == 22) out.start = std::strtoull(field.c_str(), nullptr, 10);
  }
  return out;
}

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

std::optional<pid_t> PIDListeningOnPort(int port) {
  std::set<std::string> inodes;
  // thread-self: the tables of this thread's network namespace, which may differ from the
  // main thread's.
  ListenInodes("/proc/thread-self/net/tcp", port, inodes);
  // An IPv6 socket that also accepts IPv4 is listed only here, so both tables are needed.
  ListenInodes("/proc/thread-self/net/tcp6", port, inodes);
  if (inodes.empty()) return std::nullopt;
  // If several processes share the socket, the first one found in /proc is returned.
  for (pid_t pid : AllPids())
    if (HoldsSocket(pid, inodes)) return pid;
  return std::nullopt;
}

bool IsKnownSubprocessImage(pid_t pid) {
  char buf[4096];
  ssize_t n = ::readlink(fmt::format("/proc/{}/exe", pid).c_str(), buf, sizeof(buf) - 1);
  if (n <= 0) return false;
  std::string_view path(buf, static_cast<size_t>(n));
  if (path.ends_with(" (deleted)")) path.remove_suffix(10);  // replaced on disk since it started
  auto slash = path.rfind('/');
  return kKnownImages.contains(std::string(slash == std::string_view::npos ? path : path.substr(slash + 1)));
}

base::Status KillPIDTree(pid_t root) {
  std::map<pid_t, StatLine> procs;
  for (pid_t pid : AllPids())
    if (auto st = ReadStat(pid)) procs[pid] = *st;
  if (!procs.contains(root)) return base::Fail(fmt::format("kill process tree {}: no such process", root));

  std::vector<pid_t> tree{root};
  // The list grows while it is walked, hence the index. With 11 a child of 10 and 12 a child of
  // 11, root 10 gives 10, 11, 12.
  for (size_t i = 0; i < tree.size(); i++)
    for (const auto& [pid, st] : procs)
      if (st.ppid == tree[i] && pid != root) tree.push_back(pid);

  // Hold every member first: a pidfd names one process for good.
  std::vector<std::pair<pid_t, int>> held;
  for (pid_t pid : tree) {
    int fd = PidfdOpen(pid);
    if (fd < 0) continue;  // already gone
    // The start time is read after the pidfd is open; checking first would leave a gap in which
    // the pid could be reused.
    auto now = ReadStat(pid);
    if (!now || now->start != procs[pid].start) {
      ::close(fd);  // the pid names another process now
      continue;
    }
    held.emplace_back(pid, fd);
  }
  base::Status result = base::Ok();
  for (auto [pid, fd] : held) {
    // Only a failure on the root is reported, and ESRCH counts as success because the process has
    // already ended. Descendants are killed on a best-effort basis.
    if (::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) != 0 && errno != ESRCH && pid == root)
      result = base::Fail(base::Error::FromErrno(errno, fmt::format("kill process {}: {}", pid, base::ErrnoText(errno))));
    ::close(fd);
  }
  return result;
}

}  // namespace pellora::vendral
