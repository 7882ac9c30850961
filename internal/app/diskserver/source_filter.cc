#include "internal/app/diskserver/source_filter.h"

#include <algorithm>

#include "base/text.h"
#include "netdisk/internal/perm/perm.h"

namespace pellora::diskserver {

std::optional<base::IP> remoteIP(std::string_view remote_addr) {
  // httplib hands over the bare address: parse it first and split a port off only when that
  // fails (a failed split builds an error, which costs more than the whole test).
  auto ip = base::IP::Parse(remote_addr);
  if (!ip) ip = base::IP::Parse(netdisk::perm::RemoteHost(remote_addr));
  if (!ip) return std::nullopt;
  return ip->Unmap();
}

std::optional<base::IP> hostIP(std::string_view text) {
  // Without a "/", find returns npos and substr keeps the whole text.
  text = text.substr(0, text.find('/'));
  auto ip = base::IP::Parse(base::TrimSpace(text));
  if (!ip) return std::nullopt;
  return ip->Unmap();
}

Admission::Admission(std::string_view own, const std::vector<std::string>& members) : joined_(!own.empty()) {
  if (!joined_) return;
  own_ = hostIP(own);
  members_.reserve(members.size());
  for (const auto& m : members) {
    if (auto ip = hostIP(m)) members_.push_back(*ip);
  }
  // The binary search needs this order, and std::unique drops only adjacent duplicates.
  std::sort(members_.begin(), members_.end());
  members_.erase(std::unique(members_.begin(), members_.end()), members_.end());
}

bool Admission::allowedNetdiskSource(const base::IP& ip) const {
  if (ip.IsLoopback()) return true;
  if (!joined_) return false;
  if (own_ && *own_ == ip) return true;
  return std::binary_search(members_.begin(), members_.end(), ip);
}

// Starts with a non-null snapshot, because Admit dereferences Current() unchecked.
SourceFilter::SourceFilter() : snap_(std::make_shared<const Admission>()) {}

void SourceFilter::SetNetwork(std::string_view own, const std::vector<std::string>& members) {
  snap_.store(std::make_shared<const Admission>(own, members), std::memory_order_release);
}

void SourceFilter::ClearNetwork() { snap_.store(std::make_shared<const Admission>(), std::memory_order_release); }

bool SourceFilter::Admit(std::string_view remote_addr) const {
  auto ip = remoteIP(remote_addr);
  // The temporary shared_ptr keeps this snapshot alive through the test, even if another is stored
  // meanwhile.
  return ip && Current()->allowedNetdiskSource(*ip);
}

}  // namespace pellora::diskserver
