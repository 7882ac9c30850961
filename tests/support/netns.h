// Test hosts in network namespaces and the commands that build them: programs run with
// argument lists (never a shell), named namespaces made with iproute2 (tests may use it to
// build their networks; the code under test never does), threads that enter a namespace,
// child processes, and a ready-made path of two hosts joined by a router that can delay and
// drop. Everything created is removed again by the destructors, also when a test fails.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace vendral::testsupport {

// Runs a program (searched in PATH) and waits; returns its exit status, -1 when it could not
// start or died of a signal. Its output is discarded.
int Run(const std::vector<std::string>& argv);
// The same, returning what it wrote to standard output and error.
std::string Output(const std::vector<std::string>& argv);
// The same, failing with the command, its exit status and its output when it exits non-zero.
base::Status Exec(const std::vector<std::string>& argv);
// Exec inside the named namespace.
base::Status ExecIn(const std::string& ns, const std::vector<std::string>& argv);

// True when the tests may build namespaces (root and a working `ip netns`).
bool CanUseNamespaces();
// True when they may also make TUN devices (what the link emulator needs).
bool CanUseTun();

// A child process, killed (SIGTERM) and reaped by the destructor.
class Process {
 public:
  // When `wait_for_line` is set, waits until the child prints that line (it should print little
  // after that), up to 60 s: a sanitized build on a busy machine can be slow to start. Otherwise
  // its output goes to /dev/null.
  static base::Result<std::unique_ptr<Process>> Start(const std::vector<std::string>& argv,
                                                      const std::string& wait_for_line = "");
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  pid_t Pid() const { return pid_; }

 private:
  Process() = default;
  pid_t pid_ = -1;
  int out_ = -1;
};

// Runs `fn` on a thread that entered the named namespace, and waits for it. Sockets and
// devices made there stay in that namespace, whichever thread uses them later.
void InNetns(const std::string& ns, const std::function<void()>& fn);

// A network namespace with loopback up; deleted by the destructor.
class NetNs {
 public:
  // Creates a namespace named "<prefix>-<pid>"; check ok().
  explicit NetNs(const std::string& prefix);
  // Creates a namespace of exactly this name (the caller makes it unique per run).
  static base::Result<std::unique_ptr<NetNs>> Create(const std::string& name);
  ~NetNs();
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::string& name() const { return name_; }

  // `ip -n <name> <args...>`; true on success.
  bool Ip(const std::vector<std::string>& args) const;
  // InNetns for this namespace.
  void Do(const std::function<void()>& fn) const;
  // Moves the calling thread into the namespace for good (threads it starts later follow).
  bool Enter() const;

 private:
  NetNs(std::string name, base::Status* status);

  std::string name_;
  int fd_ = -1;
};

// A namespace ("<prefix>-<pid>") in which every address of the `cidrs` is local: bound and
// reached over its loopback, so one test plays many hosts of a few networks (caps per prefix).
// Null without the rights to make one.
std::unique_ptr<NetNs> LocalNetworks(const std::string& prefix, const std::vector<std::string>& cidrs);

// Joins two namespaces with a veth pair, each end named, addressed (CIDR) and up.
bool Link(const NetNs& a, const std::string& a_dev, const std::string& a_cidr, const NetNs& b,
          const std::string& b_dev, const std::string& b_cidr);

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
    std::string prefix;   // namespace name prefix, unique per test run
    std::string linkemu;  // path of vendral_linkemu; empty: no emulator
    double delay_ms = 0;  // one way
    int loss_pct = 0;     // nftables random drop, per direction
    int mtu = 0;          // path MTU: the router drops longer packets without a word (no ICMP,
                          // no fragments; a black hole for them); 0: none. Needs the emulator.
    // The emulator's shaping (vendral_linkemu): delay +- jitter, a share held longer, and a
    // bottleneck from B to A (a slow return path) with a queue of queue_ms. 0: none.
    double jitter_ms = 0;
    double reorder_pct = 0, reorder_ms = 0;
    double rate_b_to_a_mbit = 0, queue_ms = 50;
  };
  static base::Result<std::unique_ptr<LinkPath>> Create(const Options& o);
  ~LinkPath();
  const std::string& A() const { return a_->name(); }
  const std::string& B() const { return b_->name(); }
  const std::string& Router() const { return r_->name(); }
  static constexpr const char* kAddrA = "198.51.100.1";
  static constexpr const char* kAddrB = "203.0.113.1";

 private:
  LinkPath() = default;
  std::unique_ptr<NetNs> a_, r_, b_;
  std::unique_ptr<Process> emu_;
};

}  // namespace vendral::testsupport
