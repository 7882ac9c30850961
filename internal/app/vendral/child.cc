/*
 * Starts a program, signals and reaps it, and moves its output into a log file. Spawn forks and
 * learns through a close-on-exec pipe whether the exec worked; the resulting Child keeps the pid
 * and a pidfd for Signal, SignalGroup and Wait. OutputCopier runs a thread that polls the output
 * pipe together with an eventfd, through which Finish tells it to drain and stop.
 */
#include "internal/app/vendral/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

extern char** environ;

#include <fmt/format.h>

namespace pellora::vendral {

namespace {

std::string SignalName(int sig) {
  switch (sig) {
    case SIGKILL: return "killed";
    case SIGTERM: return "terminated";
    case SIGINT: return "interrupt";
    case SIGABRT: return "aborted";
    case SIGSEGV: return "segmentation fault";
    default: return strsignal(sig);
  }
}

}  // namespace

base::Result<std::shared_ptr<Child>> Child::Spawn(const std::vector<std::string>& argv, int out_fd,
                                                  const std::vector<std::string>& env) {
  if (argv.empty()) return base::Fail("fork/exec: empty command");
  // Everything the child needs is built before the fork: after it only async-signal-safe
  // calls are allowed.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; e && *e; e++) {
    std::string_view entry(*e);
    // The name keeps its '=', so an override of PATH= replaces PATH=/bin but leaves PATHEXT=x
    // alone.
    const auto name = entry.substr(0, entry.find('=') + 1);
    if (std::none_of(env.begin(), env.end(), [&](const std::string& x) { return x.starts_with(name); }))
      envp.push_back(*e);
  }
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // A successful exec closes the child's write end, so the parent reads end of file; a failed one
  // sends errno through the pipe.
  int errpipe[2];
  if (::pipe2(errpipe, O_CLOEXEC) != 0) return base::Fail(base::FromErrno(errno));
  const pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(errpipe[0]);
    ::close(errpipe[1]);
    return base::Fail(base::Error::FromErrno(e, fmt::format("fork/exec {}: {}", argv[0], base::ErrnoText(e))));
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the parent is gone already: the signal came too early
    ::setpgid(0, 0);
    int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(out_fd >= 0 ? out_fd : null_fd, 1);
    ::dup2(out_fd >= 0 ? out_fd : null_fd, 2);
    // No descriptor of the client reaches the program; the error pipe closes itself at exec.
    const int keep = errpipe[1];
    // With keep at 7, this closes 3 to 6 and the next call closes 8 and up. With keep at 3 there
    // is nothing in between, and the range would be reversed.
    if (keep > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u);
    ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u);
    // The signal mask and ignored signals survive an exec, so the program would otherwise start
    // with those of this process.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(args[0], args.data(), envp.data());
    int e = errno;
    ssize_t ignored = ::write(keep, &e, sizeof(e));
    (void)ignored;
    ::_exit(127);
  }
  ::close(errpipe[1]);
  // The read blocks until the child execs or fails. The parent's own write end has to be closed
  // before it, or end of file would not arrive.
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(errpipe[0], &child_errno, sizeof(child_errno));
  } while (n < 0 && errno == EINTR);
  ::close(errpipe[0]);
  // A whole int means the exec failed; the child is reaped here because no Child object is made
  // for it.
  if (n == static_cast<ssize_t>(sizeof(child_errno))) {
    ::waitpid(pid, nullptr, 0);
    return base::Fail(base::Error::FromErrno(
        child_errno, fmt::format("fork/exec {}: {}", argv[0], base::ErrnoText(child_errno))));
  }
  // Where pidfd_open fails, the descriptor is -1 and Signal falls back to the pid.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return std::shared_ptr<Child>(new Child(pid, pidfd));
}

Child::~Child() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

void Child::Signal(int sig) {
  if (pidfd_ >= 0) {
    ::syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0);
  } else if (!reaped_) {
    ::kill(pid_, sig);
  }
}

void Child::SignalGroup(int sig) {
  // The group is named by the child's pid, which stays ours until the child is reaped.
  if (!reaped_) ::kill(-pid_, sig);
}

// Blocks until the child ends. Setting reaped_ stops later signals by pid, because the number may
// then belong to another process.
std::string Child::Wait() {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  reaped_ = true;
  if (r < 0) return "wait: " + base::ErrnoText(errno);
  if (WIFEXITED(status)) return WEXITSTATUS(status) == 0 ? "" : fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal: " + SignalName(WTERMSIG(status));
  return "";
}

OutputCopier::OutputCopier(int read_fd, std::unique_ptr<LogFile> out)
    : fd_(read_fd), stop_fd_(::eventfd(0, EFD_CLOEXEC)), out_(std::move(out)) {
  // Started in the body, once the descriptors and the log file that Run uses are set.
  thread_ = std::thread([this] { Run(); });
}

OutputCopier::~OutputCopier() { Finish(); }

void OutputCopier::Finish() {
  // A second call, such as the destructor's after an explicit Finish, ends here.
  if (!thread_.joinable()) return;
  uint64_t one = 1;
  ssize_t ignored = ::write(stop_fd_, &one, sizeof(one));
  (void)ignored;
  // The join comes before the closes, so Run does not poll a descriptor number that has been
  // closed or reused.
  thread_.join();
  ::close(fd_);
  ::close(stop_fd_);
  if (out_) (void)out_->Close();
}

void OutputCopier::Run() {
  char buf[16384];
  bool stopping = false;
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int timeout = stopping ? 0 : -1;
    int r = ::poll(p, 2, timeout);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return;
    // The eventfd is not read, so it stays ready and later polls return at once.
    if (p[1].revents) stopping = true;
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::read(fd_, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // every writer closed the pipe
      // Without a log file the pipe is still read; otherwise the child would block once it filled
      // up.
      if (out_) (void)out_->Write(std::string_view(buf, static_cast<size_t>(n)));
      continue;
    }
    if (stopping && r == 0) return;  // nothing left waiting in the pipe
    // The ready eventfd keeps r above 0, so a drained pipe shows as p[0] having no events.
    if (stopping && !(p[0].revents)) return;
  }
}

}  // namespace pellora::vendral
