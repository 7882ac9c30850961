// The NAT test of the settings page: every STUN server of the list probed at once with the
// classic RFC 3489 discovery, the first usable verdict winning.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/net.h"
#include "shared/stun/classic.h"

namespace pellora::nattype {

// The failure of the whole test, shown to the user as it stands.
inline constexpr const char* kAllFailed = "所有STUN服务器均检测失败";

// What the page shows: the verdict's name and the public address it was seen under.
struct NatTestResult {
  int ip_family = 0;  // as STUN numbers them: 1 IPv4, 2 IPv6
  std::string ip;
  uint16_t port = 0;
  std::string nat;

  // {"ipFamily", "ip", "port", "nat"}, the reply's data (the first three only with an address).
  nlohmann::ordered_json ToJson() const;
};

// The user-facing name of a verdict ("Unknown" for a number without one).
std::string NatTypeName(int type);

// Runs on one probe's task with its own fresh socket; `ctx` ends when the probe no longer
// needs the answer.
using Detector = std::function<base::Result<NatTestResult>(const base::Context& ctx, base::UDPConn& conn,
                                                           size_t position, const std::string& server)>;

// One task and one socket per server; returns the first result, or fails once every task
// ended without one or `timeout` passed. Tasks still running when it returns are cancelled
// and end by themselves (a name lookup cannot be interrupted, so they are not waited for):
// each holds its own copy of `detector`, which must not refer to the caller's stack.
base::Result<NatTestResult> Probe(const std::vector<std::string>& servers, base::Duration timeout,
                                  const Detector& detector);

// The detector: "host:port" resolved, the discovery run, verdicts 0, 1 and 3 failing.
base::Result<NatTestResult> DetectOne(const base::Context& ctx, base::UDPConn& conn, const std::string& server,
                                      const vendral::stun::ClassicTiming& timing);

struct Options {
  base::Duration timeout = std::chrono::seconds(30);
  vendral::stun::ClassicTiming timing;
};

// The whole test over `servers`; fails with kAllFailed.
base::Result<NatTestResult> DetectNatType(const std::vector<std::string>& servers, const Options& options = {});

// The public servers the setting starts with.
const std::vector<std::string>& DefaultServers();

// The servers the test asks: those VENDRAL_STUN_SERVERS names, as the core daemon takes them
// (a demo on the loopback names its own there), else DefaultServers().
std::vector<std::string> Servers();

}  // namespace pellora::nattype
