// Which local user holds the other end of a TCP connection made on this machine: what lets a
// server on an address of this host tell its owner from another user of the machine (the
// network disk, the daemon's control API).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace base {

// The host part of an address text ("1.2.3.4:5", "[::1]:5" or a bare address); an IPv4-mapped
// IPv6 address comes out in dotted IPv4 form.
std::string AddressHost(std::string_view addr);

// Both ends of a connection, as the server sees them.
struct ConnEnds {
  std::string_view remote_addr;
  int remote_port = 0;
  std::string_view local_addr;
  int local_port = 0;
};

// The user owning the other end, from the kernel's socket table (sock_diag); none when that end
// is not found (gone, or on another machine). A socket listening on the port asked for is no
// answer: the kernel's lookup falls back to one.
std::optional<uid_t> PeerUid(const ConnEnds& c);
// The same read from /proc/thread-self/net/tcp and tcp6, where the socket table cannot be asked
// over netlink (a kernel without sock_diag).
std::optional<uid_t> PeerUidFromProc(const ConnEnds& c);

}  // namespace base
