// ICMP echo (ping) in-process: no external command, so an address never becomes a command
// argument. Uses an unprivileged ping socket where the system allows it, else a raw socket
// (root). Several echoes may run at once: each matches only its own replies (identifier,
// sequence and source).
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace base {

struct EchoTarget {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = 0;
};

// The address of `host` (an IP literal or a name looked up): "lookup <host>: <cause>".
Result<EchoTarget> ResolveEchoTarget(const std::string& host);

// Sends `count` echo requests one after another, each awaited at most `wait` (or until the
// context ends, which fails with its error). The round trips of the replies that came, in
// order; a failure when the echo cannot run (no socket, send refused). With a `device` the
// requests leave by that device alone (SO_BINDTODEVICE): none of that name, or no route
// through it, and the echo cannot run.
Result<std::vector<Duration>> Echo(const Context& ctx, const EchoTarget& to, int count, Duration wait,
                                   const std::string& device = {});

// One echo request to each of `targets` at once, all awaited together: the round trip of each
// target whose reply came within `wait` of its request, none for one that did not answer in time
// or whose echo could not run (no socket, the device or the send refused). Ends early when every
// target answered or the context ended. A few sockets whatever the number of targets (one per
// address family), no thread: a list of hundreds of addresses takes one wait. With a `device`
// the requests leave by that device alone, as with Echo.
std::vector<std::optional<Duration>> EchoEach(const Context& ctx, std::span<const EchoTarget> targets, Duration wait,
                                              const std::string& device = {});

// An ICMP echo reply as a socket hands it over: `message` is the ICMP message (type, code,
// checksum, identifier, sequence number, data). `ip_header`: the bytes start with an IPv4
// header (a raw IPv4 socket), which must be whole (version 4, 20 bytes at least, within the
// bytes) and is skipped. None when what remains is shorter than 8 bytes or not of type
// `reply_type` (0, or 129 for ICMPv6).
struct EchoReply {
  uint16_t id = 0;
  uint16_t seq = 0;
  std::span<const uint8_t> message;
};
std::optional<EchoReply> ReadEchoReply(std::span<const uint8_t> in, bool ip_header, uint8_t reply_type);

}  // namespace base
