// What a desktop client and its core daemon reach besides the cloud, served on the loopback so
// that a demo sends nothing off the machine (docs/cloud-double.md, "Demo services"):
//
// - HTTPS with the double's certificate: `GET /getVersion`, the version service (the list given
//   as `versions`, the reply the client's update check reads), and `GET /ip`, the public-address
//   service (the caller's address as text).
// - HTTP: a peer directory, `POST /provider/report` (a node's record, kept by its id),
//   `GET /provider/get?id=` and `GET /provider/stun` (the STUN responder below).
// - UDP: a STUN binding responder (the sender's address as XOR-MAPPED-ADDRESS). A request that
//   asks for an answer from another address or port (CHANGE-REQUEST, the NAT test's) is answered
//   from a second socket on another port, so that the NAT test of a client on this host finds it
//   is not behind a NAT.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/mutex.h"

namespace base {
class ServeLoop;
}

namespace httplib {
class Server;
class SSLServer;
}  // namespace httplib

namespace clouddouble {

class DemoServices {
 public:
  struct Options {
    std::string certFile, keyFile;  // PEM files: the HTTPS face's certificate and key
    std::string host = "127.0.0.1";
    nlohmann::json versions = nlohmann::json::array();  // the version service's "recourds"
    // Each face's port; 0: one the system picks.
    int httpsPort = 0, directoryPort = 0, stunPort = 0;
  };
  // Each face on a port of its own.
  static base::Result<std::unique_ptr<DemoServices>> Start(const Options& opts);
  ~DemoServices();
  DemoServices(const DemoServices&) = delete;
  DemoServices& operator=(const DemoServices&) = delete;

  std::string HttpsAddress() const { return host_ + ":" + std::to_string(httpsPort_); }
  std::string DirectoryAddress() const { return host_ + ":" + std::to_string(directoryPort_); }
  std::string StunAddress() const { return host_ + ":" + std::to_string(stunPort_); }

 private:
  DemoServices() = default;
  void ServeStun();

  std::string host_;
  std::unique_ptr<httplib::SSLServer> https_;
  std::unique_ptr<httplib::Server> directory_;
  // Declared after the servers they run: they go first.
  std::unique_ptr<base::ServeLoop> httpsLoop_, directoryLoop_;
  std::thread stunThread_;
  int httpsPort_ = 0, directoryPort_ = 0, stunPort_ = 0;
  int stunFd_ = -1, stunChangeFd_ = -1;
  base::Mutex mu_;
  std::map<std::string, nlohmann::json> records_ GUARDED_BY(mu_);  // the directory, by node id
};

}  // namespace clouddouble
