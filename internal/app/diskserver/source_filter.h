// Who may reach the local network disk: the loopback, this device's virtual address and the
// online members of the current network. The cloud replaces the member table while requests
// are served, so the filter reads an immutable snapshot that is swapped whole.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip.h"

namespace pellora::diskserver {

// The caller's address of a connection's remote address ("1.2.3.4:5", "[::1]:5" or a bare
// address), IPv4-mapped addresses unmapped; none when it does not parse. Forwarding headers
// are never consulted.
std::optional<base::IP> remoteIP(std::string_view remote_addr);

// An address text as the network stores it ("10.1.2.9/32", blanks around it allowed): the part
// before the first "/", trimmed and unmapped; none when it does not parse.
std::optional<base::IP> hostIP(std::string_view text);

// Whom the current network admits, fixed at construction.
class Admission {
 public:
  // No network joined: only the loopback.
  Admission() = default;
  // `own` is this device's virtual address text; an empty one admits only the loopback, as
  // without a network. Member texts that do not parse are skipped.
  Admission(std::string_view own, const std::vector<std::string>& members);

  bool joined() const { return joined_; }
  size_t size() const { return members_.size(); }
  // The admission test of one caller address.
  bool allowedNetdiskSource(const base::IP& ip) const;

 private:
  bool joined_ = false;
  std::optional<base::IP> own_;
  std::vector<base::IP> members_;  // sorted, unique
};

// The current admission, replaced whole when the network, its own address or its member list
// changes; each request reads whichever snapshot is current when it looks.
class SourceFilter {
 public:
  SourceFilter();
  // A network joined (or its member list or own address changed).
  void SetNetwork(std::string_view own, const std::vector<std::string>& members);
  // No network: only the loopback from the next request on.
  void ClearNetwork();
  std::shared_ptr<const Admission> Current() const { return snap_.load(std::memory_order_acquire); }

  // `netdiskSourceFilter`'s test for a connection's remote address.
  bool Admit(std::string_view remote_addr) const;

 private:
  std::atomic<std::shared_ptr<const Admission>> snap_;
};

}  // namespace pellora::diskserver
