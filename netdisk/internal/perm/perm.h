// What remote callers may do: the share switch and the four action permissions, plus the two
// address tests every guard shares (who is local, which page origins may call cross-origin).
#pragma once

#include <array>
#include <atomic>
#include <string>
#include <string_view>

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
std::string RemoteHost(std::string_view remote_addr);

// The request's remote address is a loopback address (127.0.0.0/8, ::1); anything that does
// not parse counts as remote.
bool IsLoopback(std::string_view remote_addr);

// The local-caller test every guard and the access control share: IsLoopback unless replaced
// (tests replace it to see loopback callers as remote). Set it before serving.
using AddrTest = bool (*)(std::string_view remote_addr);
void SetLocalCallerTest(AddrTest test);  // nullptr restores IsLoopback
bool IsLocalCaller(std::string_view remote_addr);

// An Origin value a page may call from: localhost, a name below .localhost, or a loopback,
// private or link-local address.
bool IsAllowedCORSHost(std::string_view origin);

}  // namespace netdisk::perm
