// What callers may do: the share switch and the four action permissions, plus the tests every
// guard shares (who the caller is, which Host a request may name).
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "base/peer_uid.h"

namespace netdisk::perm {

using Action = std::string;

inline constexpr std::array<std::string_view, 4> kActions = {"upload", "download", "delete", "move"};

// The share switch: on at process start; off refuses remote callers everything but preflights.
void SetShared(bool on);
bool Shared();

// True when `action` is one of the four and switched on. Nothing in the system switches one
// off, but every guarded remote request still asks.
bool Allowed(std::string_view action);
void SetAllowed(std::string_view action, bool on);

// The host part of a connection's remote address ("1.2.3.4:5", "[::1]:5" or a bare address);
// an IPv4-mapped IPv6 address comes out in dotted IPv4 form.
inline std::string RemoteHost(std::string_view remote_addr) { return base::AddressHost(remote_addr); }

// The request's remote address is a loopback address (127.0.0.0/8, ::1); anything that does
// not parse counts as remote.
bool IsLoopback(std::string_view remote_addr);

// The request's remote address is one of this host's: a loopback address or an address of
// one of its interfaces (in the calling thread's network namespace).
bool IsHostAddress(std::string_view remote_addr);

// Both ends of a request's connection, as the server sees them.
using Conn = base::ConnEnds;

// The connection of an HTTP request (httplib's Request).
template <class Request>
Conn ConnOf(const Request& req) {
  return Conn{req.remote_addr, req.remote_port, req.local_addr, req.local_port};
}

// The user owning the other end of a TCP connection made on this machine (base/peer_uid.h).
using base::PeerUid;
using base::PeerUidFromProc;

// Who a request comes from. The owner is a caller from an address of this host (IsHostAddress)
// whose socket belongs to the user this process runs as (the client's own page and tools);
// another user of this machine, whichever of its addresses it comes from, is refused
// everything; every other caller is a member of the network.
enum class Caller { kOwner, kOtherUser, kMember };

// The caller test every guard and the access control share. Tests replace it: the replacement
// answers whether a caller is the owner, everyone else then counts as a member. Set it before
// serving; nullptr restores the real test.
using AddrTest = bool (*)(std::string_view remote_addr);
void SetLocalCallerTest(AddrTest test);
Caller Classify(const Conn& c);
bool IsLocalCaller(const Conn& c);  // Classify(c) == Caller::kOwner

// The Host header of a request the disk serves: absent, an address literal, localhost (or a
// name below it) or a name without a dot. A name of the public DNS is what a page of that name,
// its DNS rebound to this machine's address, would send.
bool IsAllowedHost(std::string_view host);

}  // namespace netdisk::perm
