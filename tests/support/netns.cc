#include "tests/support/netns.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace vendral::testsupport {
namespace {

// Spawns with standard output and error on a pipe (or on /dev/null when `quiet`); returns the
// pid and the read end (-1 when quiet).
base::Result<std::pair<pid_t, int>> Spawn(std::vector<std::string> args, bool quiet) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return base::Fail(base::FromErrno(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (quiet) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_adddup2(&fa, p[1], 2);
  }
  // The child starts with no signal blocked, whatever the test's threads block.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(p[1]);
  if (quiet) {
    close(p[0]);
    p[0] = -1;
  }
  if (rc != 0) {
    if (p[0] >= 0) close(p[0]);
    return base::Fail(base::Error::Wrap(base::FromErrno(rc), fmt::format("spawn {}", args[0])));
  }
  return std::make_pair(pid, p[0]);
}

// Reads the pipe to its end.
std::string Drain(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

int Wait(pid_t pid) {
  int st = 0;
  if (waitpid(pid, &st, 0) < 0) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Runs and waits; the exit status (-1: did not start or died) and what it wrote.
std::pair<int, std::string> RunCapturing(const std::vector<std::string>& argv, bool quiet) {
  auto sp = Spawn(argv, quiet);
  if (!sp) return {-1, std::string(sp.error().What())};
  auto [pid, fd] = *sp;
  std::string out = fd >= 0 ? Drain(fd) : "";
  return {Wait(pid), std::move(out)};
}

// Runs `fn` on a new thread that entered the namespace behind `fd`, and waits for it.
void OnThreadIn(int fd, const std::string& name, const std::function<void()>& fn) {
  std::thread t([&] {
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
      std::fprintf(stderr, "cannot enter namespace %s\n", name.c_str());
      std::abort();
    }
    fn();
  });
  t.join();
}

}  // namespace

int Run(const std::vector<std::string>& argv) { return RunCapturing(argv, true).first; }

std::string Output(const std::vector<std::string>& argv) { return RunCapturing(argv, false).second; }

base::Status Exec(const std::vector<std::string>& argv) {
  auto [rc, out] = RunCapturing(argv, false);
  if (rc == 0) return base::Ok();
  std::string cmd;
  for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
  return base::Fail(fmt::format("{}: exit status {}: {}", cmd, rc, out));
}

base::Status ExecIn(const std::string& ns, const std::vector<std::string>& argv) {
  std::vector<std::string> full = {"ip", "netns", "exec", ns};
  full.insert(full.end(), argv.begin(), argv.end());
  return Exec(full);
}

bool CanUseNamespaces() {
  static const bool ok = [] {
    if (geteuid() != 0) return false;
    NetNs probe("vt-probe");
    return probe.ok();
  }();
  return ok;
}

bool CanUseTun() { return CanUseNamespaces() && access("/dev/net/tun", R_OK | W_OK) == 0; }

base::Result<std::unique_ptr<Process>> Process::Start(const std::vector<std::string>& argv,
                                                      const std::string& wait_for_line) {
  auto sp = Spawn(argv, wait_for_line.empty());
  if (!sp) return base::Fail(sp.error());
  auto proc = std::unique_ptr<Process>(new Process());
  proc->pid_ = sp->first;
  int fd = sp->second;
  if (!wait_for_line.empty()) {
    std::string seen;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool found = false;
    while (!found && std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
      found = seen.find(wait_for_line + "\n") != std::string::npos;
    }
    if (!found) {
      close(fd);
      return base::Fail(fmt::format("{} did not become ready: {}", argv[0], seen));
    }
  }
  // Kept open so that later output never meets a closed pipe; unread, it is dropped with us.
  proc->out_ = fd;
  return proc;
}

Process::~Process() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
}

void InNetns(const std::string& ns, const std::function<void()>& fn) {
  int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  OnThreadIn(fd, ns, fn);
  if (fd >= 0) close(fd);
}

NetNs::NetNs(const std::string& prefix) : NetNs(prefix + "-" + std::to_string(getpid()), nullptr) {}

NetNs::NetNs(std::string name, base::Status* status) : name_(std::move(name)) {
  Run({"ip", "netns", "del", name_});  // a leftover of a crashed run
  base::Status st = Exec({"ip", "netns", "add", name_});
  if (st) {
    fd_ = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    st = fd_ < 0 ? base::Fail(base::FromErrno(errno)) : Exec({"ip", "-n", name_, "link", "set", "lo", "up"});
    if (!st && fd_ >= 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  if (status) *status = std::move(st);
}

base::Result<std::unique_ptr<NetNs>> NetNs::Create(const std::string& name) {
  base::Status st;
  auto ns = std::unique_ptr<NetNs>(new NetNs(name, &st));
  if (!st) return base::Fail(st.error());
  return ns;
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

void NetNs::Do(const std::function<void()>& fn) const { OnThreadIn(fd_, name_, fn); }

bool NetNs::Enter() const { return fd_ >= 0 && setns(fd_, CLONE_NEWNET) == 0; }

std::unique_ptr<NetNs> LocalNetworks(const std::string& prefix, const std::vector<std::string>& cidrs) {
  auto ns = std::make_unique<NetNs>(prefix);
  if (!ns->ok()) return nullptr;
  for (const auto& c : cidrs)
    if (!ns->Ip({"route", "add", "local", c, "dev", "lo"})) return nullptr;
  return ns;
}

bool Link(const NetNs& a, const std::string& a_dev, const std::string& a_cidr, const NetNs& b,
          const std::string& b_dev, const std::string& b_cidr) {
  if (Run({"ip", "link", "add", a_dev, "netns", a.name(), "type", "veth", "peer", "name", b_dev, "netns", b.name()}) != 0)
    return false;
  return a.Ip({"addr", "add", a_cidr, "dev", a_dev}) && b.Ip({"addr", "add", b_cidr, "dev", b_dev}) &&
         a.Ip({"link", "set", a_dev, "up"}) && b.Ip({"link", "set", b_dev, "up"});
}

namespace {

// Loads an nftables rule set into namespace `ns` (through a file named after `tag`).
base::Status nftIn(const std::string& ns, const std::string& tag, const std::string& rules) {
  const std::string file = fmt::format("/tmp/{}.nft", tag);
  FILE* f = std::fopen(file.c_str(), "w");
  if (f == nullptr) return base::Fail(base::FromErrno(errno));
  std::fwrite(rules.data(), 1, rules.size(), f);
  std::fclose(f);
  auto st = Exec({"ip", "netns", "exec", ns, "nft", "-f", file});
  std::remove(file.c_str());
  return st;
}

}  // namespace

base::Result<std::unique_ptr<LinkPath>> LinkPath::Create(const Options& o) {
  auto lp = std::unique_ptr<LinkPath>(new LinkPath());
  auto a = NetNs::Create(o.prefix + "a");
  if (!a) return base::Fail(a.error());
  lp->a_ = std::move(*a);
  auto r = NetNs::Create(o.prefix + "r");
  if (!r) return base::Fail(r.error());
  lp->r_ = std::move(*r);
  auto b = NetNs::Create(o.prefix + "b");
  if (!b) return base::Fail(b.error());
  lp->b_ = std::move(*b);
  const std::string A = lp->A(), R = lp->Router(), B = lp->B();
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "link", "add", "eth0", "netns", A, "type", "veth", "peer", "name", "a0", "netns", R},
      {"ip", "link", "add", "eth0", "netns", B, "type", "veth", "peer", "name", "b0", "netns", R},
      {"ip", "-n", A, "addr", "add", "198.51.100.1/24", "dev", "eth0"},
      {"ip", "-n", A, "link", "set", "eth0", "up"},
      {"ip", "-n", A, "route", "add", "default", "via", "198.51.100.254"},
      {"ip", "-n", B, "addr", "add", "203.0.113.1/24", "dev", "eth0"},
      {"ip", "-n", B, "link", "set", "eth0", "up"},
      {"ip", "-n", B, "route", "add", "default", "via", "203.0.113.254"},
      {"ip", "-n", R, "addr", "add", "198.51.100.254/24", "dev", "a0"},
      {"ip", "-n", R, "addr", "add", "203.0.113.254/24", "dev", "b0"},
      {"ip", "-n", R, "link", "set", "a0", "up"},
      {"ip", "-n", R, "link", "set", "b0", "up"},
      {"ip", "netns", "exec", R, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1"},
      {"ip", "netns", "exec", R, "sysctl", "-q", "-w", "net.ipv4.conf.all.rp_filter=0"},
      {"ip", "netns", "exec", R, "sysctl", "-q", "-w", "net.ipv4.conf.default.rp_filter=0"},
  };
  for (const auto& s : steps)
    if (auto st = Exec(s); !st) return base::Fail(st.error());
  if (!o.linkemu.empty()) {
    // One device (and emulator thread) per direction: emu0 carries what comes from A, emu1
    // what comes from B, so the acknowledgements of one direction never queue behind the
    // data of the other.
    std::vector<std::string> cmd = {"ip", "netns", "exec", R, o.linkemu, "--dev", "emu0", "--dev", "emu1", "--delay-ms",
                                    fmt::format("{}", o.delay_ms)};
    if (o.jitter_ms > 0) cmd.insert(cmd.end(), {"--jitter-ms", fmt::format("{}", o.jitter_ms)});
    if (o.reorder_pct > 0)
      cmd.insert(cmd.end(), {"--reorder-pct", fmt::format("{}", o.reorder_pct), "--reorder-ms", fmt::format("{}", o.reorder_ms)});
    if (o.rate_b_to_a_mbit > 0)
      cmd.insert(cmd.end(), {"--rate", fmt::format("emu1={}", o.rate_b_to_a_mbit), "--queue-ms", fmt::format("{}", o.queue_ms)});
    auto emu = Process::Start(cmd, "ready");
    if (!emu) return base::Fail(emu.error());
    lp->emu_ = std::move(*emu);
    // Traffic arriving from either end is routed into its direction's device; what the
    // emulator writes back takes the main table to its destination.
    std::vector<std::vector<std::string>> route;
    for (const char* dev : {"emu0", "emu1"}) {
      route.push_back({"ip", "netns", "exec", R, "sysctl", "-q", "-w", fmt::format("net.ipv4.conf.{}.rp_filter=0", dev)});
      // A long queue in front of the emulator: it should delay, not tail-drop bursts.
      route.push_back({"ip", "-n", R, "link", "set", dev, "txqueuelen", "10000"});
    }
    const std::vector<std::vector<std::string>> rules = {
        {"ip", "-n", R, "route", "add", "default", "dev", "emu0", "table", "100"},
        {"ip", "-n", R, "route", "add", "default", "dev", "emu1", "table", "101"},
        {"ip", "-n", R, "rule", "add", "pref", "100", "iif", "emu0", "lookup", "main"},
        {"ip", "-n", R, "rule", "add", "pref", "101", "iif", "emu1", "lookup", "main"},
        {"ip", "-n", R, "rule", "add", "pref", "200", "iif", "a0", "lookup", "100"},
        {"ip", "-n", R, "rule", "add", "pref", "201", "iif", "b0", "lookup", "101"},
    };
    route.insert(route.end(), rules.begin(), rules.end());
    for (const auto& s : route)
      if (auto st = Exec(s); !st) return base::Fail(st.error());
  }
  const std::string out_if = o.linkemu.empty() ? "" : "iifname { \"emu0\", \"emu1\" } ";
  if (o.mtu > 0) {
    // The router's links to both ends are narrowed, and a larger packet vanishes without a
    // word, DF or not: no ICMP "fragmentation needed", no fragments (as behind routers that
    // filter ICMP and middleboxes that drop fragments). The ends believe their own links
    // take 1,500 bytes, and nothing tells them otherwise.
    for (const char* dev : {"a0", "b0"})
      if (auto st = Exec({"ip", "-n", R, "link", "set", dev, "mtu", std::to_string(o.mtu)}); !st)
        return base::Fail(st.error());
    // Judged behind the emulator, where every packet is one datagram or segment again: the
    // kernel's segmented sends cross the veth as one aggregate and are cut only on the wire.
    if (auto st = nftIn(R, o.prefix + "-mtu",
                        fmt::format("table inet linkmtu {{\n  chain narrow {{\n    type filter hook forward priority 0;\n"
                                    "    {}ip length > {} drop\n  }}\n}}\n",
                                    out_if, o.mtu));
        !st)
      return base::Fail(st.error());
  }
  if (o.loss_pct > 0) {
    // Behind the emulator every packet is one datagram or segment again; before it, a
    // veth may still carry 64 KiB TCP aggregates, which would make loss far too kind to TCP.
    if (auto st = nftIn(R, o.prefix + "-loss",
                        fmt::format("table inet linkloss {{\n  chain drop_share {{\n    type filter hook forward priority 0;\n"
                                    "    {}numgen random mod 100 < {} drop\n  }}\n}}\n",
                                    out_if, o.loss_pct));
        !st)
      return base::Fail(st.error());
  }
  return lp;
}

LinkPath::~LinkPath() = default;

}  // namespace vendral::testsupport
