// The classic NAT-type discovery of RFC 3489: Binding requests from one UDP socket, some asking
// the server to answer from its other address or port (CHANGE-REQUEST), and the verdict the
// pattern of answers gives.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/net.h"

namespace vendral::stun {

// The numbering is the one the user interface shows names for.
enum class NATType {
  kError = 0,                 // the discovery itself failed
  kUnknown = 1,               // the server answered in a way the tests cannot use
  kNone = 2,                  // the mapped address is this host's own
  kBlocked = 3,               // no answer to the first test
  kFull = 4,                  // full cone
  kSymmetric = 5,             // the mapping changes with the destination
  kRestricted = 6,            // filtering by address
  kPortRestricted = 7,        // filtering by address and port
  kSymmetricUDPFirewall = 8,  // own address, but unsolicited answers are dropped
};

// How long each test waits. RFC 3489 resends at 100 ms, doubling up to 1.6 s, and gives up
// 9.5 s after the first request.
struct ClassicTiming {
  base::Duration first_resend = std::chrono::milliseconds(100);
  base::Duration max_resend = std::chrono::milliseconds(1600);
  base::Duration window = std::chrono::milliseconds(9500);
};

struct Discovery {
  NATType type = NATType::kError;
  // The mapped address of the first test, when it was answered.
  std::optional<base::SockAddr> mapped;
};

// Runs the tests against `server` from `conn`, which nothing else reads meanwhile. Fails only
// when the socket fails or `ctx` ends; a server that never answers is kBlocked.
base::Result<Discovery> DiscoverNAT(const base::Context& ctx, base::UDPConn& conn, const base::SockAddr& server,
                                    const ClassicTiming& timing = {});

}  // namespace vendral::stun
