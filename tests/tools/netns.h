// Helpers for tests and benchmarks that build small networks out of namespaces: running
// commands with argv lists (never a shell), entering a namespace on a thread, and a
// ready-made path of two end namespaces joined by a router that can delay and drop.
//
// Everything created is removed again by the destructors, also when a test fails.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace vendral::testtools {

// True when this process may create network namespaces (root, `ip` present, /dev/net/tun).
bool CanUseNetns();

// Runs a program (searched in PATH) and waits; fails with its output when it exits non-zero.
base::Status Run(const std::vector<std::string>& argv);
// Runs a program inside the named namespace.
base::Status RunIn(const std::string& ns, const std::vector<std::string>& argv);

// A child process, killed (SIGTERM) and reaped by the destructor.
class Process {
 public:
  // When `wait_for_line` is set, waits (up to 10 s) until the child prints that line (it
  // should print little after that); otherwise its output goes to /dev/null.
  static base::Result<std::unique_ptr<Process>> Start(const std::vector<std::string>& argv,
                                                      const std::string& wait_for_line = "");
  ~Process();
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// Runs `fn` on a thread that entered the namespace, and waits for it. Sockets opened there
// stay in that namespace whichever thread uses them later.
void InNetns(const std::string& ns, const std::function<void()>& fn);

// A network namespace with loopback up; deleted by the destructor.
class Netns {
 public:
  static base::Result<std::unique_ptr<Netns>> Create(const std::string& name);
  ~Netns();
  const std::string& Name() const { return name_; }

 private:
  explicit Netns(std::string n) : name_(std::move(n)) {}
  std::string name_;
};

// Two hosts joined through a router:
//
//   <p>a  eth0 198.51.100.1/24 ---- a0 198.51.100.254  <p>r  203.0.113.254 b0 ---- eth0 203.0.113.1/24  <p>b
//
// Forwarded packets pass the router's link emulator (delay each way, a device and thread per
// direction) and, when asked, an nftables rule dropping the given share of what leaves the
// emulator (once per direction).
class LinkPath {
 public:
  struct Options {
    std::string prefix;       // namespace name prefix, unique per test run
    std::string linkemu;      // path of vendral_linkemu; empty: no emulator
    double delay_ms = 0;      // one way
    int loss_pct = 0;         // nftables random drop, per direction
  };
  static base::Result<std::unique_ptr<LinkPath>> Create(const Options& o);
  ~LinkPath();
  const std::string& A() const { return a_->Name(); }
  const std::string& B() const { return b_->Name(); }
  const std::string& Router() const { return r_->Name(); }
  static constexpr const char* kAddrA = "198.51.100.1";
  static constexpr const char* kAddrB = "203.0.113.1";

 private:
  LinkPath() = default;
  std::unique_ptr<Netns> a_, r_, b_;
  std::unique_ptr<Process> emu_;
};

}  // namespace vendral::testtools
