// The namespace helpers under their earlier names, for code written against them. New code
// includes tests/support/netns.h and uses vendral::testsupport.
#pragma once

#include "tests/support/netns.h"

namespace vendral::testtools {

using namespace vendral::testsupport;

inline bool CanUseNetns() { return testsupport::CanUseTun(); }
inline base::Status Run(const std::vector<std::string>& argv) { return testsupport::Exec(argv); }
inline base::Status RunIn(const std::string& ns, const std::vector<std::string>& argv) {
  return testsupport::ExecIn(ns, argv);
}

// A namespace of exactly the given name.
class Netns {
 public:
  static base::Result<std::unique_ptr<Netns>> Create(const std::string& name) {
    auto ns = testsupport::NetNs::Create(name);
    if (!ns) return base::Fail(ns.error());
    return std::unique_ptr<Netns>(new Netns(std::move(*ns)));
  }
  const std::string& Name() const { return ns_->name(); }

 private:
  explicit Netns(std::unique_ptr<testsupport::NetNs> ns) : ns_(std::move(ns)) {}
  std::unique_ptr<testsupport::NetNs> ns_;
};

}  // namespace vendral::testtools
