#include "pkg/cmd.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace pellora::pkg {

namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

struct SpawnSpec {
  std::string path;
  std::vector<std::string> argv;
  bool captureOutput = true;  // stdout and stderr into one pipe; else /dev/null
  bool newSession = false;    // else a process group of its own
  const std::optional<std::string>* stdinData = nullptr;
  base::Duration timeout{0};
};

struct SpawnResult {
  std::string output;
  base::Status status;
  bool exitedZero = false;
};

base::Error StartError(const std::string& path, int err) {
  return base::Error::FromErrno(err, fmt::format("fork/exec {}: {}", path, base::ErrnoText(err)));
}

// posix_spawn with the child's descriptors and signals set up as `s` asks: `out[1]` (when
// capturing) as its stdout and stderr, `in[0]` (when fed) as its stdin. Returns 0 or the error.
int StartChild(const SpawnSpec& s, bool feed, const int out[2], const int in[2], pid_t& pid) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (feed) {
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (s.captureOutput) {
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }
  // Nothing of ours (sockets, the database, log files) leaks into the child.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  flags |= s.newSession ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&attr, flags);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);

  std::vector<char*> argv;
  for (const auto& a : s.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int rc = ::posix_spawn(&pid, s.path.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc;
}

// Input goes in from a thread of its own, so a child that writes before it reads never
// blocks on a full pipe while we block on its input. The thread closes `fd`.
std::thread FeedInput(int fd, const std::string* data) {
  return std::thread([fd, data] {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);  // a child that stops reading gives EPIPE, not a signal
    size_t done = 0;
    while (done < data->size()) {
      ssize_t n = ::write(fd, data->data() + done, data->size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
    // A SIGPIPE left pending on this thread goes with it.
    struct timespec zero{};
    siginfo_t info;
    while (::sigtimedwait(&pipe, &info, &zero) > 0) {
    }
  });
}

// Reads the child's output until every writer closed the pipe; past `timeout` (when not zero)
// the child's whole group is killed and what is left is still read.
void ReadOutput(int fd, pid_t pid, base::Duration timeout, std::string& output) {
  bool killed = false;
  auto deadline = base::SteadyClock::now() + timeout;
  char buf[4096];
  for (;;) {
    int wait = -1;
    if (timeout > base::Duration::zero() && !killed) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - base::SteadyClock::now()).count();
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
    pollfd p{fd, POLLIN, 0};
    int pr = ::poll(&p, 1, wait);
    if (pr < 0 && errno == EINTR) continue;
    if (pr == 0) {
      ::kill(-pid, SIGKILL);  // the whole group: a shell script's children hold the pipe too
      killed = true;
      continue;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buf, static_cast<size_t>(n));
  }
}

void SetExitStatus(int status, SpawnResult& r) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    r.exitedZero = code == 0;
    if (code != 0) r.status = base::Fail(fmt::format("exit status {}", code));
  } else if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    r.status = base::Fail(fmt::format("signal: {}", sig == SIGKILL ? std::string("killed") : std::string(strsignal(sig))));
  }
}

SpawnResult Spawn(const SpawnSpec& s) {
  SpawnResult r;
  int out[2] = {-1, -1};
  int in[2] = {-1, -1};
  auto closeFd = [](int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  };
  if (s.captureOutput && ::pipe2(out, O_CLOEXEC) != 0) {
    r.status = base::Fail(StartError(s.path, errno));
    return r;
  }
  bool feed = s.stdinData && s.stdinData->has_value();
  if (feed && ::pipe2(in, O_CLOEXEC) != 0) {
    r.status = base::Fail(StartError(s.path, errno));
    closeFd(out[0]);
    closeFd(out[1]);
    return r;
  }

  pid_t pid = 0;
  int rc = StartChild(s, feed, out, in, pid);
  closeFd(out[1]);
  closeFd(in[0]);
  if (rc != 0) {
    closeFd(out[0]);
    closeFd(in[1]);
    r.status = base::Fail(StartError(s.path, rc));
    return r;
  }

  std::thread feeder;
  if (feed) {
    feeder = FeedInput(in[1], &s.stdinData->value());
    in[1] = -1;
  }
  if (s.captureOutput) {
    ReadOutput(out[0], pid, s.timeout, r.output);
    closeFd(out[0]);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (feeder.joinable()) feeder.join();
  SetExitStatus(status, r);
  return r;
}

}  // namespace

base::Result<std::string> LookPath(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    if (IsExecutableFile(program)) return program;
    return base::Fail(fmt::format("exec: \"{}\": {}", program, base::ErrnoText(ENOENT)));
  }
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "/usr/local/bin:/usr/bin:/bin";
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find(':', pos);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(pos, end - pos);
    pos = end + 1;
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + program;
    if (IsExecutableFile(cand)) return cand;
  }
  return base::Fail(fmt::format("exec: \"{}\": executable file not found in $PATH", program));
}

std::pair<std::string, base::Status> CmdHelper::RunHiddenCommand(const std::string& program,
                                                                  const std::vector<std::string>& args,
                                                                  const CmdOptions& opts) {
  auto path = LookPath(program);
  if (!path) return {std::string(), base::Fail(path.error())};
  SpawnSpec s;
  s.path = *path;
  s.argv.push_back(program);
  s.argv.insert(s.argv.end(), args.begin(), args.end());
  s.stdinData = &opts.stdinData;
  s.timeout = opts.timeout;
  SpawnResult r = Spawn(s);
  return {std::move(r.output), std::move(r.status)};
}

std::tuple<std::string, bool, base::Status> CmdHelper::RunHiddenCommandSuccess(const std::string& program,
                                                                               const std::vector<std::string>& args,
                                                                               const CmdOptions& opts) {
  auto [out, st] = RunHiddenCommand(program, args, opts);
  bool ok = st.has_value();
  return {std::move(out), ok, std::move(st)};
}

void OpenInstaller(const std::string& path) {
  SpawnSpec s;
  s.path = path;
  s.argv = {path};
  s.captureOutput = false;
  s.newSession = true;
  SpawnResult r = Spawn(s);
  if (!r.status) std::fprintf(stderr, "打开安装包失败: %s\n", r.status.error().Message().c_str());
}

}  // namespace pellora::pkg
