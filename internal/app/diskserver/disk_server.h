// The local network-disk web server: the disk of netdisk/ served on every interface at the
// network-disk port to the loopback, this device's virtual address and the members of the
// current network. The shell starts it once before its windows open and stops it at shutdown;
// the member list keeps the source filter's snapshot current.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "base/mutex.h"
#include "base/sync.h"
#include "internal/app/diskserver/source_filter.h"
#include "netdisk/mount.h"
#include "netdisk/server.h"

namespace pellora::diskserver {

inline constexpr int kDefaultPort = 18090;

// The `netdisk_share` switch of the first live identity row of the local database; true when
// there is no database or no row can be read.
bool netdiskShareEnabled();

class DiskServer {
 public:
  struct Options {
    std::function<bool()> shareEnabled{};  // none: netdiskShareEnabled
    netdisk::MountOptions mount{};
    // How long a stop waits for running requests before it gives up on them.
    base::Duration stopWait = std::chrono::seconds(5);
  };
  DiskServer();
  explicit DiskServer(Options opts);
  ~DiskServer();
  DiskServer(const DiskServer&) = delete;
  DiskServer& operator=(const DiskServer&) = delete;

  // Serves the disk on `port` (0 picks a free one, for tests). Every outcome is logged; a
  // failure leaves the client running without a disk server. A second start while serving
  // keeps the first server.
  void StartWebServer(int port);
  // Stops serving, waiting at most `stopWait` for running requests; those still running then
  // finish on their own (joined at destruction) while the port is already free.
  void StopWebServer();

  // The configured port of the last start, whether or not it could be bound.
  int NetdiskPort() const { return port_.load(); }
  // The port actually listened on; 0 while not serving.
  int BoundPort() const;
  bool Serving() const;

  // Who is admitted; the member list and the network's join and leave update it.
  SourceFilter& Sources() { return sources_; }

 private:
  Options opts_;
  SourceFilter sources_;
  std::atomic<int> port_{kDefaultPort};
  mutable base::Mutex mu_;
  std::unique_ptr<netdisk::WebServer> server_ GUARDED_BY(mu_);
  base::TaskGroup draining_;  // stops that outlived their wait
};

}  // namespace pellora::diskserver
