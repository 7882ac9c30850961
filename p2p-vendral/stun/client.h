// Learns this node's public UDP endpoints from STUN servers, asking from the KCP socket so the
// answers name the port every KCP session and hole punch uses. An address reported by at
// least two servers in one query is confirmed; the set of addresses found is published as
// EvtSTUNAddressChanged whenever it changes.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/net.h"
#include "p2p-vendral/logger/logger.h"
#include "p2p-vendral/pkg/xmap/xmap.h"
#include "shared/stun/message.h"
#include "p2p-vendral/transport/kcp/udpmux.h"
#include "p2p-vendral/types/types.h"

namespace vendral::stun {

struct PublicAddrInfo {
  base::SockAddr Addr;
  int Confidence = 0;
  base::WallTime LastUpdate;
};

struct STUNResponse {
  std::optional<base::SockAddr> addr;
  TransactionID transactionID;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  static constexpr int kMinConfidence = 2;
  static constexpr size_t kResponseQueue = 64;

  static std::shared_ptr<Client> NewClient(std::vector<std::string> servers,
                                           std::shared_ptr<types::SharedDatagramSocket> mux);

  void SetEventBus(std::shared_ptr<types::EventBus> bus);
  // One query: the answers of the query time-out, or fewer once two agree. Ends with `ctx`'s
  // error as soon as `ctx` ends (a stopping node does not wait out the answer window).
  base::Status QueryPublicAddrs(const base::Context& ctx = base::Background());
  std::vector<base::SockAddr> GetPublicAddrs();
  std::vector<base::SockAddr> GetCandidateAddrs();
  // Queries now and on every tick until `ctx` ends (a query under way ends with it); runs on the
  // caller's task.
  void StartPeriodicQuery(const base::Context& ctx, base::Duration interval);

  // How long one query collects answers (5 s).
  void SetQueryTimeout(base::Duration d) { query_timeout_ = d; }
  // Confidence of an address in the current snapshot (0 when absent).
  int ConfidenceOf(const std::string& addr);

 private:
  Client(std::vector<std::string> servers, std::shared_ptr<types::SharedDatagramSocket> mux);
  void HandleDatagram(std::span<const uint8_t> d, const base::SockAddr& from);
  base::Result<TransactionID> SendBindingRequest(const std::string& server);
  void ProcessVotes(const std::vector<std::pair<std::string, int>>& votes);

  std::vector<std::string> servers_;
  std::shared_ptr<types::SharedDatagramSocket> muxConn_;
  xmap::Map<PublicAddrInfo> publicAddrs_;
  base::SharedMutex mu_;
  logger::Logger log_;
  base::Chan<STUNResponse> responseChan_{kResponseQueue};
  std::shared_ptr<types::EventBus> eventBus_ GUARDED_BY(mu_);
  std::shared_ptr<types::Emitter> emitSTUNAddrChanged_ GUARDED_BY(mu_);
  base::Duration query_timeout_ = std::chrono::seconds(5);
  std::atomic<int64_t> last_decode_warning_{0};
};

}  // namespace vendral::stun
