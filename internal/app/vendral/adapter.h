// One daemon of the core daemon (a control client and a handle) seen through what the cloud
// session reads of it: the local node ID, the adapter's name and addresses, a peer's status.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "base/mutex.h"
#include "internal/app/vendral/client.h"

namespace pellora::vendral {

// The adapter's name and its addresses (the address part of each prefix).
class deviceInfoAdapter {
 public:
  deviceInfoAdapter() = default;
  deviceInfoAdapter(std::string name, std::vector<base::IP> addresses)
      : name_(std::move(name)), addresses_(std::move(addresses)) {}
  const std::string& Name() const { return name_; }
  const std::vector<base::IP>& Addresses() const { return addresses_; }

 private:
  std::string name_;
  std::vector<base::IP> addresses_;
};

// A peer's status as the cloud session reads it: the daemon's reply as it stands.
using PeerStatusResult = PeerStatus;

class DaemonAdapter {
 public:
  void SetHandle(uint64_t handle);
  void SetClient(Client* client);
  uint64_t Handle() const;
  Client* GetClient() const;

  // Empty without client or handle, or when the daemon cannot be asked (logged).
  std::string LocalID() const;
  // Never none: an empty adapter without client or handle, or when the call fails (logged).
  deviceInfoAdapter Device() const;
  base::Result<PeerStatusResult> PeerStatus(const std::string& peer_id) const;
  // The peers with a session up (the daemon's connection list).
  base::Result<std::vector<std::string>> Connections() const;

 private:
  std::pair<Client*, uint64_t> Target() const;

  mutable base::SharedMutex mu_;
  Client* client_ GUARDED_BY(mu_) = nullptr;
  uint64_t handle_ GUARDED_BY(mu_) = 0;
};

}  // namespace pellora::vendral
