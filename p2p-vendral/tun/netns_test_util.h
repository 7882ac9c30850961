// Test helpers: run a test body in a network namespace of its own, and read the kernel's
// view through iproute2's JSON output (an independent reader of what the adapter did).
#pragma once

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/ip.h"


extern char** environ;

namespace vendral::tun::testing {

inline bool IsRoot() { return ::geteuid() == 0; }

// A prefix written in a test (the test's own text, so always valid).
inline base::IPPrefix P(std::string_view s) { return *base::IPPrefix::Parse(s); }

// Runs `body` on a thread that first moves into a new, empty network namespace. Everything
// the body creates there (links, routes, sockets) lives only in it; the namespace, and all in
// it, goes away when the thread and the descriptors it opened are gone, also after a failure.
inline void RunInFreshNetns(const std::function<void()>& body) {
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "unshare(CLONE_NEWNET): " << std::strerror(errno);
      return;
    }
    body();
  });
  t.join();
}

// One case of a table whose cases each run in a fresh namespace; its name names the test.
struct NetnsCase {
  const char* name;
  void (*run)();
};
inline void PrintTo(const NetnsCase& c, std::ostream* os) { *os << c.name; }

// Runs a program with an argument list (no shell) in the calling thread's namespaces; true
// when it exits with 0. Its standard output goes to `out` when given.
inline bool Exec(const std::vector<std::string>& argv, std::string* out = nullptr) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  bool ok = false;
  if (rc == 0) {
    char buf[4096];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) {
      if (out) out->append(buf, static_cast<size_t>(n));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  ::close(p[0]);
  return ok;
}

inline nlohmann::json RunJSON(const std::vector<std::string>& argv) {
  std::string out;
  if (!Exec(argv, &out) || out.empty()) return nlohmann::json::array();
  return nlohmann::json::parse(out, nullptr, false);
}

struct KernelRoute {
  std::string dst;  // "10.1.0.0/16"
  std::string dev;
  int metric = 0;
};

// Routes of the main table, both families, as "ip" prints them.
inline std::vector<KernelRoute> MainRoutes() {
  std::vector<KernelRoute> out;
  for (const char* fam : {"-4", "-6"}) {
    for (const auto& r : RunJSON({"ip", "-j", fam, "route", "show", "table", "main"})) {
      KernelRoute k;
      k.dst = r.value("dst", "");
      k.dev = r.value("dev", "");
      k.metric = r.value("metric", 0);
      out.push_back(k);
    }
  }
  return out;
}

inline bool HasRoute(const std::string& dst, const std::string& dev, int metric) {
  for (const auto& r : MainRoutes()) {
    if (r.dst == dst && r.dev == dev && r.metric == metric) return true;
  }
  return false;
}

inline bool RouteToDst(const std::string& dst) {
  for (const auto& r : MainRoutes()) {
    if (r.dst == dst) return true;
  }
  return false;
}

// The link as "ip -j link show" gives it, or null when there is none.
inline nlohmann::json Link(const std::string& name) {
  for (const auto& l : RunJSON({"ip", "-j", "link", "show"})) {
    if (l.value("ifname", "") == name) return l;
  }
  return nullptr;
}

// "10.26.0.5/24" texts of a link's addresses.
inline std::vector<std::string> LinkAddrs(const std::string& name) {
  std::vector<std::string> out;
  for (const auto& l : RunJSON({"ip", "-j", "addr", "show", "dev", name})) {
    for (const auto& a : l.value("addr_info", nlohmann::json::array())) {
      out.push_back(a.value("local", "") + "/" + std::to_string(a.value("prefixlen", 0)));
    }
  }
  return out;
}

// Opens a TUN link of `name` the way another program would; -1 on failure.
inline int OpenForeignTun(const std::string& name, bool persist) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0 || (persist && ::ioctl(fd, TUNSETPERSIST, 1) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace vendral::tun::testing
