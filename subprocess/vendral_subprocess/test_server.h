// A control server on a loopback port the kernel chooses, with its own registry (its folders
// in a temporary folder of its own) and token, whose daemons get test nodes (the controller's
// part) recorded in `nodes`. Client() calls it as its owner does.
#pragma once

#include <httplib.h>

#include <memory>
#include <vector>

#include "base/mutex.h"
#include "base/sync.h"
#include "tests/support/files.h"
#include "p2p-vendral/v2adiza/test_node.h"
#include "subprocess/vendral_subprocess/api.h"
#include "subprocess/vendral_subprocess/registry.h"

namespace vendral::subprocess::testing {

inline constexpr const char* kToken = "0123456789abcdef0123456789abcdef-test";
// The header lines a raw request needs to be let in.
inline const std::string kAuthLines = std::string("Host: 127.0.0.1\r\nAuthorization: Bearer ") + kToken + "\r\n";

class TestServer {
 public:
  base::Mutex mu;
  std::vector<std::shared_ptr<v2adiza::testing::TestNode>> nodes;
  std::string next_start_error;

  TestServer()
      : factory_([this] {
          base::MutexLock lk(mu);
          auto n = std::make_shared<v2adiza::testing::TestNode>();
          n->start_error = std::exchange(next_start_error, "");
          nodes.push_back(n);
          return n;
        }) {
    auto st = server.Listen(0);
    if (!st) throw std::runtime_error(st.error().Message());
    tasks_.Go([this] { (void)server.Serve(); });
  }
  ~TestServer() {
    server.Stop();
    tasks_.Wait();
  }

  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", server.Port());
    c.set_read_timeout(30, 0);
    c.set_bearer_token_auth(kToken);
    return c;
  }
  std::shared_ptr<v2adiza::testing::TestNode> Node(size_t i) {
    base::MutexLock lk(mu);
    return nodes.at(i);
  }

 private:
  v2adiza::testing::ScopedNodeFactory factory_;

 public:
  testsupport::TempDir dir;
  Registry registry{Folders{dir / "config", dir / "logs", dir / "state"}};
  ControlServer server{registry, kToken};

 private:
  base::TaskGroup tasks_;
};

}  // namespace vendral::subprocess::testing
