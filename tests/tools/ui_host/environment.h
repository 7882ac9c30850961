// What the host's page talks to: the client's application state, its services and the local
// disk server, as the shell wires them, against the cloud double (in this process, with its
// admin port for the tests' scripts) and a settings database in a folder of the host's own.
// Nothing here reaches beyond this machine: the cloud, the public-address service, the version
// service and the STUN servers are all local or refused.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace pellora::uihost {

struct EnvironmentOptions {
  std::string dir;       // the folder for the database, logs and the disk; empty: a new one in /tmp
  std::string seedFile;  // the cloud double's seed document (docs/cloud-double.md); may be empty
  std::string nft;       // the nft program of the firewall switch; empty: "nft"
  std::string pageOrigin;  // where the page is served from: the disk serves it cross-origin too
};

class Environment {
 public:
  using Emit = std::function<void(const std::string& name, const nlohmann::json& payload)>;

  // Starts everything; `emit` receives the state's events to the page.
  static base::Result<std::unique_ptr<Environment>> Start(const EnvironmentOptions& opts, Emit emit);
  ~Environment();
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  // One method of the page: the reply's JSON text, or the error that fails the page's promise.
  base::Result<std::string> Call(const std::string& method, const nlohmann::json& args);

  int AdminPort() const;
  int DiskPort() const;
  const std::string& Dir() const;

  struct Parts;

 private:
  explicit Environment(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> p_;
};

}  // namespace pellora::uihost
