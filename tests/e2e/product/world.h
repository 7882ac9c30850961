// The whole product in network namespaces, as a person would have it: a router namespace with
// the cloud control service double behind TLS, and end namespaces on a bridge to it, each with
// its own display, session bus, runtime and home folders and a real `Pellora` started from an
// install layout (the program, `core/vendral_subprocess` and the tunnel-helper double as
// `tunnel/osselhost`, each with its ".sha256" manifest). The test reaches a client only
// through its pages (the automation socket, docs/automation.md) and the files it keeps.
//
//   <p>a eth0 198.51.100.1 ─┐
//   <p>b eth0 198.51.100.2 ─┼─ br0 198.51.100.254 <p>r (cloud double: gRPC on the bridge,
//   <p>c eth0 198.51.100.3 ─┘                         admin on the router's loopback;
//                                                     the peer directory on :8000)
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "tests/support/files.h"
#include "tests/support/netns.h"
#include "tests/support/page_driver.h"
#include "tests/support/peer_directory.h"
#include "tests/support/xdisplay.h"

namespace pellora::cmd::testing {
class TrayHost;
}

namespace pellora::e2e {

namespace ts = vendral::testsupport;

// Where the built programs are.
struct Programs {
  std::string pellora, daemon, tunnelHelper, cloudDouble;
  std::string dragLibrary;  // libuntitled.so, placed beside the program ("" = none)
};

// One client: its namespace, its desktop and its install layout.
class Client {
 public:
  Client(std::string name, std::string ns, std::string underlay, std::string root);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Lays out the install folder (once) and starts the desktop (once) and `Pellora` in the
  // namespace; returns when its main page answers.
  base::Status Start(const Programs& p, const std::string& caFile, const std::string& directory);
  // SIGTERM (the tray's "退出" path) and waits for the exit; the exit status.
  base::Result<int> Quit();
  // The tray's "退出" picked in its menu, as the desktop panel sends it over the client's bus;
  // waits for the exit and answers its status.
  base::Result<int> QuitFromTray();
  // SIGKILL, as a crash would; reaped.
  void Kill();
  bool Running() const { return proc_ != nullptr; }
  pid_t Pid() const;

  const std::string& Name() const { return name_; }
  const std::string& Ns() const { return ns_; }
  // The address of its eth0.
  const std::string& Underlay() const { return underlay_; }
  // The install folder (the program's base folder: tamsel.db, logs, data below it).
  std::string Base() const { return root_ + "/install"; }
  std::string Home() const { return root_ + "/home"; }
  const ts::PageDriver& Page() const { return *page_; }
  // Its X display (":N"), for programs a test runs on its desktop; "" before the first start.
  std::string Display() const;
  // Its address in the joined network, from its own row of the member list (`GetNetList`);
  // empty while it has none.
  std::string VirtualAddress() const;
  // A member-list row's address without its prefix length.
  static std::string RowAddress(const nlohmann::json& row);
  // The row of its member list (`GetNetList`) for the member at `address`; null when the list
  // cannot be read or has no such row.
  nlohmann::json MemberRow(const std::string& address) const;

  // Its namespace drops every packet to `address` (an nftables table of its own) until
  // `Undrop`.
  base::Status DropTo(const std::string& address);
  base::Status Undrop();
  // Every log line `Pellora` printed so far.
  std::vector<std::string> Lines() const;

  // A screenshot of its display (PNG).
  base::Status Screenshot(const std::string& path) const;
  // `PRAGMA integrity_check` of every SQLite file the client keeps (below its install and
  // home folders); the first failure names the file.
  base::Status CheckDatabases() const;
  // Process ids of the programs running from its install layout other than `Pellora` itself.
  std::vector<pid_t> Children() const;
  // The one of them whose executable is named `name` ("vendral_subprocess"); -1 when none.
  pid_t Child(const std::string& name) const;

 private:
  base::Status Install(const Programs& p);

  std::string name_, ns_, underlay_, root_;
  bool installed_ = false;
  std::unique_ptr<ts::Xvfb> xvfb_;
  std::unique_ptr<ts::SessionBus> bus_;
  std::unique_ptr<cmd::testing::TrayHost> tray_;  // the panel on its bus
  std::unique_ptr<ts::LineProcess> proc_;
  std::unique_ptr<ts::PageDriver> page_;
};

class World {
 public:
  struct Options {
    std::string prefix;              // namespace prefix, unique per run ("pr<pid>")
    std::vector<std::string> names;  // clients, in order: "a", "b", "c"
    Programs programs;
    nlohmann::json seed;  // the double's model (docs/cloud-double.md)
    // A relay for the clients' default relay host: "relay.tamsel.net" resolves in every end
    // namespace to the router, where a core daemon relays on its port 18080 (admitting no
    // member: a reachable relay that refuses, instead of a name that never resolves and that
    // each new daemon dials three times over 1.5 s before it answers its create call).
    bool relay = false;
  };
  static base::Result<std::unique_ptr<World>> Create(const Options& o);
  ~World();

  Client& operator[](const std::string& name) { return *clients_.at(name); }
  const Programs& programs() const { return opts_.programs; }
  const std::string& CaFile() const { return caFile_; }
  // Starts a client of this world (its CA and peer directory).
  base::Status Start(const std::string& name) { return (*this)[name].Start(opts_.programs, caFile_, directory_); }
  const std::string& RouterNs() const { return router_->name(); }

  // The double's gRPC address as the clients dial it ("198.51.100.254:PORT").
  const std::string& CloudAddress() const { return grpc_; }
  // A request to the double's admin port (inside the router namespace): the reply's JSON.
  base::Result<nlohmann::json> Admin(const std::string& method, const std::string& path,
                                     const nlohmann::json& body = nullptr) const;
  // An outage of the cloud: the double's gRPC port closes, then serves again on the same
  // address with its model kept.
  base::Status CloudDown();
  base::Status CloudUp();
  // The relay list the double gives for the network `uuid` (join replies, the network map).
  base::Status SetRelays(const std::string& uuid, const std::vector<std::string>& relays);

  static constexpr const char* kRouterAddr = "198.51.100.254";

 private:
  World() = default;
  base::Status LaunchCloud();
  base::Status LaunchRelay();

  Options opts_;
  ts::TempDir dir_;
  std::string caFile_, certFile_, keyFile_, seedFile_;
  std::unique_ptr<ts::NetNs> router_;
  std::map<std::string, std::unique_ptr<ts::NetNs>> ends_;
  std::map<std::string, std::unique_ptr<Client>> clients_;
  std::unique_ptr<ts::Process> cloud_;
  std::unique_ptr<ts::PeerDirectory> peers_;
  std::unique_ptr<ts::Process> relay_;
  std::vector<std::string> etcDirs_;  // /etc/netns/<end>: the relay host's name
  std::string directory_;
  std::string grpc_, admin_;
};

// Helpers of the network-disk and drop steps.

// The SHA-256 of a file in lower-case hexadecimal ("" when it cannot be read).
std::string Sha256(const std::string& path);
// A file of `size` random bytes.
base::Status RandomFile(const std::string& path, int64_t size);
// Drags `file` from a file manager on the client's desktop (`dragTool` copied as `thunar`
// into `scratch`, a folder of the test's) onto the client's upload window, which the drag
// brings up; returns once the source saw its drag accepted there and ended.
base::Status DropOnUploadWindow(const Client& c, const std::string& dragTool, const std::string& scratch,
                                const std::string& file);

}  // namespace pellora::e2e
