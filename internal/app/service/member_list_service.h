// The member list: every member of the current network (or device mesh) as the page shows it,
// with how this device reaches each online peer and one ping per peer, all at once without a
// thread (pkg::GetRtts). Of the attached core daemon a list asks once which peers have a session
// up; only those are asked their mode (direct or relayed), a bounded number at once on the shared
// pool (kPeersAtOnce), and a mode once read is held for kModeRefresh. The last list covers a short
// failure of the cloud read.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "internal/app/service/result.h"
#include "saascliRpc/current_network.h"

namespace pellora::service {

// One row of the list.
struct Member {
  std::string Name{};
  std::string Os{};
  std::string Arch{};
  std::string Ip{};
  std::string Rtt{};
  bool Status = false;
  std::string State{};
  std::string Mode{};
  bool Local = false;
  bool Wait = false;
  std::string Endpoint{};
  std::string PeerId{};

  bool operator==(const Member&) const = default;
};
nlohmann::ordered_json MemberJSON(const Member& m);

// Where the online members come from: by default the published cloud client's network map
// ("客户端尚未初始化" without a client). Tests and the shell may replace it.
using MembersSource = std::function<base::Result<saascli::OnlineMembers>()>;
MembersSource& NetListMembersSource();

// The round trips to addresses through one adapter, one outcome each in their order, as
// pkg::GetRtts gives them; replaceable for tests.
using RttFn = std::function<std::vector<base::Result<std::string>>(const std::vector<std::string>& addresses,
                                                                   const std::string& device)>;

// Texts compared as host addresses: each may carry a prefix length, the address part counts,
// and an IPv4 address equals its IPv6-mapped form. False when either does not parse.
bool sameHostIP(const std::string& a, const std::string& b);

class NetListService {
 public:
  static constexpr auto kFallbackAge = std::chrono::seconds(15);
  static constexpr auto kModeRefresh = std::chrono::seconds(15);
  // The most peers one list asks the daemon about at once (its caller and pool tasks), and the
  // most pool tasks doing so for all lists of the process together.
  static constexpr size_t kPeersAtOnce = 32;

  struct Deps {
    std::function<int()> state{};        // the application state (0..4)
    std::function<void()> initDaemonFn{};  // the shell's set-up of the core daemon, or none
    base::Clock* clock = &base::Clock::Real();
    RttFn rtt{};  // none: pkg::GetRtts
    // The tunnel's adapter as the attached daemon names it; empty (or none) while there is none.
    // Members are pinged through it alone: their addresses are the tunnel's, and while it or its
    // routes are down (a reconnect) an echo would leave by the default route.
    std::function<std::string()> adapter_name{};
  };
  explicit NetListService(Deps deps);

  Result GetNetList();
  void ResetNetList();

  // Builds the list (what GetNetList replies with).
  base::Result<std::vector<Member>> getNetList();

 private:
  // What one list knows of the daemon's links before it fills its rows.
  struct Links {
    std::shared_ptr<saascli::Daemon> daemon;
    bool refresh = false;                      // every peer with a session is asked its mode
    std::map<std::string, std::string> held;  // the modes the last lists read
    std::optional<std::set<std::string>> up;  // the peers with a session; none: not known
  };
  std::optional<std::vector<Member>> cachedListWithin(base::Duration age);
  void fillPeer(Member& row, const Links& links);
  void fillPeers(const std::vector<Member*>& rows, const Links& links);

  Deps deps_;
  base::Mutex mu_;
  std::optional<std::map<std::string, std::string>> lastPeers_;
  base::TimePoint lastModeQuery_{};
  std::weak_ptr<saascli::Daemon> modesFrom_;  // the daemon lastPeers_ was read from
  std::vector<Member> lastList_;
  std::optional<base::TimePoint> lastListAt_;
  base::TaskGroup tasks_;  // the daemon set-up started here, one at a time; joined on destruction
};

}  // namespace pellora::service
