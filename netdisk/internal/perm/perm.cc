/*
 * Holds the process-wide share and action switches, and works out who a connection comes from and
 * whether its Host may be served. Classify first asks whether the remote address belongs to this
 * host, then compares the socket owner's uid with the process's effective uid; a test hook
 * replaces both steps. The switches and the hook are atomics, so they can be read while another
 * thread sets them.
 */
#include "netdisk/internal/perm/perm.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/ip.h"
#include "base/text.h"

namespace netdisk::perm {
namespace {

std::atomic<bool> g_shared{true};
std::array<std::atomic<bool>, kActions.size()> g_allow{true, true, true, true};

int ActionIndex(std::string_view action) {
  for (size_t i = 0; i < kActions.size(); ++i) {
    if (kActions[i] == action) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

void SetShared(bool on) { g_shared.store(on); }
bool Shared() { return g_shared.load(); }

bool Allowed(std::string_view action) {
  int i = ActionIndex(action);
  // An unknown action has index -1 and is refused.
  return i >= 0 && g_allow[static_cast<size_t>(i)].load();
}

void SetAllowed(std::string_view action, bool on) {
  int i = ActionIndex(action);
  if (i >= 0) g_allow[static_cast<size_t>(i)].store(on);
}

bool IsLoopback(std::string_view remote_addr) {
  auto ip = base::IP::Parse(RemoteHost(remote_addr));
  return ip && ip->Unmap().IsLoopback();
}

namespace {

std::atomic<AddrTest> g_local_test{nullptr};

}  // namespace


bool IsHostAddress(std::string_view addr) {
  auto ip = base::IP::Parse(RemoteHost(addr));
  if (!ip) return false;
  const base::IP want = ip->Unmap();
  if (want.IsLoopback()) return true;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (const ifaddrs* a = list; a && !found; a = a->ifa_next) {
    // getifaddrs lists an interface without an address with a null ifa_addr.
    if (!a->ifa_addr) continue;
    const sa_family_t f = a->ifa_addr->sa_family;
    if (f == AF_INET && want.Is4()) {
      found = std::memcmp(&reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, want.Bytes().data(), 4) == 0;
    } else if (f == AF_INET6 && !want.Is4()) {
      found = std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, want.Bytes().data(), 16) == 0;
    }
  }
  ::freeifaddrs(list);
  return found;
}

void SetLocalCallerTest(AddrTest test) { g_local_test.store(test); }

Caller Classify(const Conn& c) {
  if (AddrTest t = g_local_test.load()) return t(c.remote_addr) ? Caller::kOwner : Caller::kMember;
  // A caller from any address of this host (its LAN or mesh address as much as the loopback)
  // is a user of this machine, told apart by the owner of its socket.
  if (!IsHostAddress(c.remote_addr)) return Caller::kMember;
  auto uid = PeerUid(c);
  // A socket whose owner cannot be found counts as another user's, not as the owner's.
  return uid && *uid == ::geteuid() ? Caller::kOwner : Caller::kOtherUser;
}

bool IsLocalCaller(const Conn& c) { return Classify(c) == Caller::kOwner; }

bool IsAllowedHost(std::string_view host) {
  std::string_view name = base::TrimSpace(host);
  if (name.empty()) return true;
  // Brackets hold an IPv6 literal, whose colons must not be taken for the port's: in [::1]:80
  // close is 4, and the three characters between the brackets are parsed.
  if (name.front() == '[') {
    const size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = name.substr(close + 1);
    // Text after the bracket must start with a colon, so [::1]x is refused.
    if (!rest.empty() && rest.front() != ':') return false;
    return base::IP::Parse(name.substr(1, close - 1)).has_value();
  }
  if (const size_t colon = name.rfind(':'); colon != std::string_view::npos) name = name.substr(0, colon);
  std::string lower(name);
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // A trailing dot marks a fully qualified name: "localhost." is treated as localhost, and a lone
  // dot becomes empty and is refused below.
  if (lower.ends_with('.')) lower.pop_back();
  if (lower == "localhost" || lower.ends_with(".localhost")) return true;
  // A name without a dot is a local one (a host name, a search-domain name); a page an
  // outsider serves has a name of the public DNS.
  if (lower.find('.') == std::string::npos) return !lower.empty();
  return base::IP::Parse(lower).has_value();
}

}  // namespace netdisk::perm
