// Test hosts in network namespaces: named namespaces made with iproute2 (tests may use it to
// build their networks; the code under test never does), removed when the object goes.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vendral::testsupport {

// Runs a program with an argument list (no shell); returns its exit status, -1 if it died.
int Run(const std::vector<std::string>& argv);
// The same, returning what it wrote to standard output and error.
std::string Output(const std::vector<std::string>& argv);

// True when the tests may build namespaces (root and a working `ip netns`).
bool CanUseNamespaces();

class NetNs {
 public:
  // Creates a namespace named "<prefix>-<pid>"; check ok().
  explicit NetNs(const std::string& prefix);
  ~NetNs();
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::string& name() const { return name_; }

  // `ip -n <name> <args...>`; true on success.
  bool Ip(const std::vector<std::string>& args) const;
  // Runs `fn` on a thread inside the namespace and waits for it. Sockets and devices made
  // there stay in the namespace, whichever thread uses them later.
  void Do(const std::function<void()>& fn) const;
  // Moves the calling thread into the namespace for good (threads it starts later follow).
  bool Enter() const;

 private:
  std::string name_;
  int fd_ = -1;
};

// Joins two namespaces with a veth pair, each end named, addressed (CIDR) and up.
bool Link(const NetNs& a, const std::string& a_dev, const std::string& a_cidr, const NetNs& b,
          const std::string& b_dev, const std::string& b_cidr);

}  // namespace vendral::testsupport
