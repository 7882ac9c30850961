#include "tests/support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace vendral::testsupport {

namespace {
pid_t Spawn(const std::vector<std::string>& argv, int out_fd) {
  // The argument list is built before the fork: in the child of a threaded process only
  // async-signal-safe calls may run, and an allocation there can wait forever on a lock that
  // another thread held at the moment of the fork.
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (out_fd >= 0) {
      dup2(out_fd, 1);
      dup2(out_fd, 2);
    }
    execvp(a[0], a.data());
    _exit(127);
  }
  return pid;
}

int Wait(pid_t pid) {
  int st = 0;
  if (pid < 0 || waitpid(pid, &st, 0) < 0) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}
}  // namespace

int Run(const std::vector<std::string>& argv) {
  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  int rc = Wait(Spawn(argv, devnull));
  if (devnull >= 0) close(devnull);
  return rc;
}

std::string Output(const std::vector<std::string>& argv) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return "";
  pid_t pid = Spawn(argv, p[1]);
  close(p[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  Wait(pid);
  return out;
}

bool CanUseNamespaces() {
  static const bool ok = [] {
    if (geteuid() != 0) return false;
    NetNs probe("vt-probe");
    return probe.ok();
  }();
  return ok;
}

NetNs::NetNs(const std::string& prefix) : name_(prefix + "-" + std::to_string(getpid())) {
  Run({"ip", "netns", "del", name_});  // a leftover of a crashed run
  if (Run({"ip", "netns", "add", name_}) != 0) return;
  fd_ = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ >= 0) Ip({"link", "set", "lo", "up"});
}

NetNs::~NetNs() {
  if (fd_ >= 0) close(fd_);
  Run({"ip", "netns", "del", name_});
}

bool NetNs::Ip(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"ip", "-n", name_};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv) == 0;
}

void NetNs::Do(const std::function<void()>& fn) const {
  std::thread t([&] {
    if (setns(fd_, CLONE_NEWNET) == 0) fn();
  });
  t.join();
}

bool NetNs::Enter() const { return fd_ >= 0 && setns(fd_, CLONE_NEWNET) == 0; }

bool Link(const NetNs& a, const std::string& a_dev, const std::string& a_cidr, const NetNs& b,
          const std::string& b_dev, const std::string& b_cidr) {
  if (Run({"ip", "link", "add", a_dev, "netns", a.name(), "type", "veth", "peer", "name", b_dev, "netns", b.name()}) != 0)
    return false;
  return a.Ip({"addr", "add", a_cidr, "dev", a_dev}) && b.Ip({"addr", "add", b_cidr, "dev", b_dev}) &&
         a.Ip({"link", "set", a_dev, "up"}) && b.Ip({"link", "set", b_dev, "up"});
}

}  // namespace vendral::testsupport
