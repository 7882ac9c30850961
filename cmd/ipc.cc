/*
 * Passes a file path from a short-lived process to a running instance over a Unix stream socket,
 * and runs the server end of such sockets. SendFileViaIPC finds the socket path, probes it, starts
 * the program when nothing answers, and sends the absolute path through SendTo. On the other side
 * Start binds and listens, AcceptLoop hands connections to tasks, and Handle checks the peer's
 * uid, reads the message and calls the replier or the message handler. The listening descriptor is
 * shared under mu_, and quit_ tells the accept loop that a failed accept means a stop.
 */
#include "cmd/ipc.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "base/mutex.h"
#include "base/net.h"
#include "pkg/log.h"
#include "pkg/rotating_writer.h"

extern char** environ;

namespace pellora::cmd {
namespace {

// Applies to servers built with a Handler; the replying constructor brings its own limit.
constexpr size_t kReadLimit = 1024;
constexpr int kReadTimeoutMs = 5000;

// Reads errno at the call, so it has to run before cleanup such as close(), which may overwrite
// it.
base::Error Errno(const std::string& what) { return base::Error(fmt::format("{}: {}", what, std::strerror(errno))); }

base::Result<sockaddr_un> UnixAddr(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // One byte stays free for the closing NUL: with Linux's 108-byte sun_path the longest path is
  // 107 bytes. The zeroed struct supplies the NUL, as memcpy copies only the path.
  if (path.size() >= sizeof(a.sun_path)) return std::unexpected(base::Error("socket path too long: " + path));
  std::memcpy(a.sun_path, path.data(), path.size());
  return a;
}

// Connects to `path` within `timeoutMs`; the connected descriptor.
base::Result<int> Dial(const std::string& path, int timeoutMs) {
  auto addr = UnixAddr(path);
  if (!addr) return std::unexpected(addr.error());
  // Non-blocking so that poll() below can bound the connect by the time limit.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(Errno("socket"));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) {
      auto e = Errno("dial unix " + path);
      ::close(fd);
      return std::unexpected(e);
    }
    pollfd p{fd, POLLOUT, 0};
    int soErr = 0;
    socklen_t len = sizeof(soErr);
    if (::poll(&p, 1, timeoutMs) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0 || soErr != 0) {
      ::close(fd);
      // soErr is still 0 when poll() ran out of time, which is how a timeout is told from a
      // connect error.
      return std::unexpected(base::Error("dial unix " + path + ": " + (soErr ? std::strerror(soErr) : "i/o timeout")));
    }
  }
  // Callers get a blocking descriptor, so the send in SendTo waits for buffer space instead of
  // failing with EAGAIN.
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// A folder only this user may enter: a real folder, owned by us, no access for others.
base::Status CheckPrivateDir(const std::string& dir) {
  struct stat st {};
  // lstat, not stat: a link is judged as itself and fails the folder test, even if it points to a
  // private folder.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(Errno("socket folder " + dir));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(base::Error("socket folder " + dir + " is not a folder"));
  if (st.st_uid != ::geteuid()) return std::unexpected(base::Error("socket folder " + dir + " is not ours"));
  // Any group or other bit refuses the folder: 0700 & 077 is 0, while 0755 & 077 leaves 055.
  if ((st.st_mode & 077) != 0)
    return std::unexpected(base::Error(fmt::format("socket folder {} is open to others (mode {:o})", dir, st.st_mode & 0777)));
  return {};
}

}  // namespace

base::Result<std::string> IpcSocketDir() {
  // Each place in turn, the first that is this user's alone. The temporary folder is
  // everyone's: another user can make pellora-<uid> there first (or a link by that name), and
  // the client must not then go without its socket. A folder in the user's home only the user
  // can make, so a second start finds the first one's socket there too.
  std::string why;
  // Tests one candidate, creating it first when `make` is set. Each refusal here is appended to
  // `why`, which is returned only if no place works.
  auto usable = [&](const std::string& dir, bool make) {
    // sizeof counts the NUL, so the name takes 13 bytes; with a 108-byte sun_path a folder of 95
    // bytes still fits and one of 96 does not.
    if (dir.size() + sizeof("/tamsel.sock") > sizeof(sockaddr_un{}.sun_path)) {
      why += (why.empty() ? "" : "; ") + fmt::format("socket folder {} is too long a path", dir);
      return false;
    }
    // EEXIST is no failure: the folder may be ours from an earlier run, and CheckPrivateDir
    // decides that next.
    if (make && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      why += (why.empty() ? "" : "; ") + Errno("mkdir " + dir).Message();
      return false;
    }
    auto st = CheckPrivateDir(dir);
    if (!st) why += (why.empty() ? "" : "; ") + st.error().Message();
    return st.has_value();
  };
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt && usable(rt, false)) return std::string(rt);
  std::error_code ec;
  std::string tmp = std::filesystem::temp_directory_path(ec).string();
  if (ec) tmp = "/tmp";
  const std::string shared = fmt::format("{}/pellora-{}", tmp, ::geteuid());
  if (usable(shared, true)) return shared;
  std::string cache;
  if (const char* c = std::getenv("XDG_CACHE_HOME"); c && *c) cache = c;
  else if (const char* home = std::getenv("HOME"); home && *home) cache = std::string(home) + "/.cache";
  if (!cache.empty() && pkg::MakeDirs(cache, 0700) && usable(cache + "/pellora-run", true)) return cache + "/pellora-run";
  // Nowhere to be found again: a fresh folder for this run (a second start will not find it).
  std::string fresh = shared + "-XXXXXX";
  // mkdtemp writes the chosen name into `fresh` itself and creates the folder 0700, so usable()
  // need not make it. Two calls that get this far return different folders.
  if (::mkdtemp(fresh.data()) != nullptr && usable(fresh, false)) return fresh;
  return std::unexpected(base::Error(why));
}

// More than a lookup: finding the folder may create it.
base::Result<std::string> IpcSocketPath() {
  auto dir = IpcSocketDir();
  if (!dir) return dir;
  return *dir + "/tamsel.sock";
}

std::string LegacyIpcSocketPath() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec || cwd.empty()) return "";
  return (cwd / "tamsel.sock").string();
}

bool IsOwnSocket(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid();
}

// The connection itself is the proof: a socket file left behind with no listener refuses it. The
// server sees a connection without a message, which Handle drops.
bool IsAppRunning(const std::string& path) {
  auto fd = Dial(path, 2000);
  if (!fd) return false;
  ::close(*fd);
  return true;
}

// The deadline is checked only before an attempt, so the last connect and pause can overrun it by
// up to about 800 ms. A limit of 0 fails without trying.
base::Status WaitForApp(const std::string& path, int limitMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto fd = Dial(path, 500)) {
      ::close(*fd);
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  return std::unexpected(base::Error("超时"));
}

base::Status LaunchMainApp() {
  char buf[PATH_MAX];
  // readlink adds no NUL, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return std::unexpected(Errno("readlink /proc/self/exe"));
  std::string exe(buf, static_cast<size_t>(n));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int i = 0; i < 3; ++i) posix_spawn_file_actions_addopen(&fa, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own: the launched client outlives this short-lived process.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  char* argv[] = {exe.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exe.c_str(), &fa, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number rather than setting errno. Success does not mean the new
  // process is listening yet; WaitForApp covers that.
  if (rc != 0) return std::unexpected(base::Error(fmt::format("fork/exec {}: {}", exe, std::strerror(rc))));
  return {};
}

base::Status SendFileViaIPC(const std::string& path) {
  auto sock = IpcSocketPath();
  if (!sock) return std::unexpected(base::Wrap(sock.error(), "连接IPC失败（主应用可能未启动）"));
  std::string target = *sock;
  if (!IsAppRunning(target)) {
    std::string legacy = LegacyIpcSocketPath();
    // A legacy socket must be ours and answer. Otherwise `target` keeps the current path, which is
    // where the launched program is awaited.
    if (!legacy.empty() && legacy != target && IsOwnSocket(legacy) && IsAppRunning(legacy)) {
      target = legacy;
    } else {
      if (auto st = LaunchMainApp(); !st) return std::unexpected(base::Wrap(st.error(), "拉起主应用失败"));
      if (auto st = WaitForApp(target, 10000); !st) return std::unexpected(base::Wrap(st.error(), "等待主应用启动超时"));
    }
  }
  std::error_code ec;
  // Making the path absolute does not need the file to exist; the receiver tests that in
  // ReceivedPath.
  auto abs = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) return std::unexpected(base::Wrap(base::Error(ec.message()), "发送文件路径失败"));
  return SendTo(target, abs.string());
}

base::Status SendTo(const std::string& target, const std::string& message) {
  auto fd = Dial(target, 5000);
  if (!fd) return std::unexpected(base::Wrap(fd.error(), "连接IPC失败（主应用可能未启动）"));
  // MSG_NOSIGNAL turns a vanished reader into an EPIPE error instead of a fatal SIGPIPE. The close
  // that follows marks the end of the message, and errno is saved before it.
  ssize_t n = ::send(*fd, message.data(), message.size(), MSG_NOSIGNAL);
  int err = errno;
  ::close(*fd);
  if (n < 0) return std::unexpected(base::Wrap(base::Error::FromErrno(err, "write unix " + target + ": " + std::strerror(err)), "发送文件路径失败"));
  return {};
}

// For "  /tmp/x y \n" b is 2 and e is 9, so 8 bytes remain: "/tmp/x y". Inner blanks stay, and a
// NUL counts as content.
std::string TrimPath(const std::string& message) {
  const char* ws = " \t\n\r\v\f";
  auto b = message.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  auto e = message.find_last_not_of(ws);
  return message.substr(b, e - b + 1);
}

base::Result<std::string> ReceivedPath(const std::string& message) {
  std::string path = TrimPath(message);
  // The system reads a path up to its first NUL: "/etc\0x" would be found as "/etc" and handed
  // on as a file that does not exist (found by fuzzing).
  if (path.find('\0') != std::string::npos) return std::unexpected(base::Error("对应路径文件不存在"));
  // An empty path passes this test on purpose of the next one, which reports it as a missing file.
  if (!path.empty() && path.front() != '/') return std::unexpected(base::Error("IPC路径不是绝对路径: " + path));
  std::error_code ec;
  // With `ec` a failed lookup does not throw; it counts as not existing.
  if (path.empty() || !std::filesystem::exists(std::filesystem::path(path), ec))
    return std::unexpected(base::Error("对应路径文件不存在"));
  return path;
}

// Leaves replier_ empty, which is what Handle tests to choose between the two modes.
IpcServer::IpcServer(std::string path, Handler onMessage)
    : path_(std::move(path)), onMessage_(std::move(onMessage)), readLimit_(kReadLimit) {}

IpcServer::IpcServer(std::string path, Replier replier, size_t readLimit)
    : path_(std::move(path)), replier_(std::move(replier)), readLimit_(readLimit) {}

// Stop comes first because Wait would otherwise hang on the blocked accept. The tasks use `this`,
// so they must end before the members go.
IpcServer::~IpcServer() {
  Stop();
  tasks_.Wait();
}

base::Status IpcServer::Start() {
  ::unlink(path_.c_str());
  // The unlink above is needed because bind fails on an existing file, even a stale one.
  auto addr = UnixAddr(path_);
  if (!addr) return std::unexpected(addr.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(Errno("socket"));
  // Created 0600 already: no moment where another user could connect.
  mode_t old = ::umask(0177);
  // The mode comes out as 0777 & ~0177 = 0600. The umask belongs to the whole process, so it is
  // restored right after.
  int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr));
  ::umask(old);
  if (rc != 0 || ::listen(fd, 16) != 0) {
    auto e = Errno("listen unix " + path_);
    ::close(fd);
    return std::unexpected(e);
  }
  ::chmod(path_.c_str(), 0700);
  {
    base::MutexLock lk(mu_);
    // Stored before the accept task starts, since AcceptLoop takes its descriptor from here.
    listenFd_ = fd;
  }
  tasks_.Go([this] { AcceptLoop(); });
  return {};
}

void IpcServer::Stop() {
  std::call_once(stopOnce_, [this] {
    // Set before the shutdown, so that the accept it wakes already finds the flag. A server that
    // never started has listenFd_ at -1 and its path is left alone.
    quit_.store(true);
    base::MutexLock lk(mu_);
    if (listenFd_ >= 0) {
      // Wakes the blocked accept; the loop sees quit_ and closes the descriptor itself.
      ::shutdown(listenFd_, SHUT_RDWR);
      ::unlink(path_.c_str());
    }
  });
}

void IpcServer::AcceptLoop() {
  int lfd;
  {
    base::MutexLock lk(mu_);
    // Copied so that accept runs without mu_, which Stop needs. The copy stays valid because this
    // loop alone closes the listener once it is running.
    lfd = listenFd_;
  }
  base::AcceptPause pause;
  for (;;) {
    int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (quit_.load()) break;
      // Errors that last, such as running out of descriptors, would make the loop spin without the
      // pause; EINTR is retried at once.
      if (errno != EINTR) std::this_thread::sleep_for(pause.Next());
      continue;
    }
    pause.Reset();
    tasks_.Go([this, c] { Handle(c); });
  }
  // Closing and resetting under one lock keeps Stop from shutting down a number already reused for
  // another descriptor.
  base::MutexLock lk(mu_);
  ::close(listenFd_);
  listenFd_ = -1;
}

void IpcServer::Handle(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  // The kernel supplies the peer's uid, and it is checked before a byte is read.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
    pkg::AppLog().Warnf("IPC连接被拒绝: uid={}", cred.uid);
    ::close(fd);
    return;
  }
  std::string msg;
  char buf[4096];
  // One deadline for the whole message, so a sender trickling bytes cannot extend it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadTimeoutMs);
  while (msg.size() < readLimit_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0) break;
    // A signal caught by the process (a child's exit) interrupts the wait or the read; that is
    // no end of the message, which would otherwise be handed on cut short (found by fuzzing).
    int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready != 1) break;
    // The cap keeps msg within the limit: with 1,000 of 1,024 bytes read, at most 24 more are
    // requested.
    ssize_t n = ::read(fd, buf, std::min(sizeof(buf), readLimit_ - msg.size()));
    if (n < 0 && errno == EINTR) continue;
    // End of stream, timeout and read errors all end the loop alike, and what has arrived so far
    // is used.
    if (n <= 0) break;
    msg.append(buf, static_cast<size_t>(n));
  }
  if (replier_) {
    // A reader that went away ends the write with EPIPE, never a SIGPIPE.
    std::string reply = msg.empty() ? std::string() : replier_(msg);
    // send may take only part of the reply, so `off` advances by what was accepted.
    for (size_t off = 0; off < reply.size();) {
      ssize_t n = ::send(fd, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(fd);
    return;
  }
  ::close(fd);
  // Probes from IsAppRunning and WaitForApp end here.
  if (msg.empty()) return;
  // Runs on the connection's own task, so handlers can overlap and must guard shared state.
  onMessage_(msg);
}

}  // namespace pellora::cmd
