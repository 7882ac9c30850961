// Client of the HTTP peer directory (the "provider"): reports this node's reachable
// addresses, asks for a peer's addresses and for a list of STUN servers.
//
//   auto p = provider::HTTPProvider::NewHTTPProvider(ctx, cfg.Provider);
//   auto peer = p->GetPeer(id);   // ErrNoPeerRecord when the directory knows nothing
//
// Replies are an envelope {"code": 0, "message": "...", "data": ...}, members matched
// without regard to case. Every request runs under the context given at construction, so
// cancelling it fails outstanding calls at once. Nothing is retried or logged on failure:
// callers get the error. Safe for concurrent use; the only state is the connection pool.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/http_client.h"
#include "base/mutex.h"
#include "p2p-vendral/config/config.h"
#include "p2p-vendral/logger/logger.h"
#include "p2p-vendral/types/types.h"

namespace vendral::provider {

// GetPeer's answer when the directory replied with no record ("data" null or absent).
extern const base::Error& ErrNoPeerRecord;  // "provider has no record for peer"

// Largest reply body read for a successful query.
inline constexpr size_t kMaxReplyBody = 4 << 20;
// Largest part of a failed report's reply body read into the error.
inline constexpr size_t kMaxErrorBody = 64 << 10;

class HTTPProvider : public types::ProviderService {
 public:
  static std::shared_ptr<HTTPProvider> NewHTTPProvider(const base::Context& ctx, const config::ProviderConfig& cfg);

  // The directory's record of `node_id`; fails with ErrNoPeerRecord when it has none.
  base::Result<config::PeerInfo> GetPeer(const std::string& node_id) override;
  // The same, with "no record" as an empty result rather than an error.
  base::Result<std::optional<config::PeerInfo>> LookupPeer(const std::string& node_id);
  base::Result<std::vector<std::string>> GetSTUNServers() override;
  // Sends `info` (which carries its own ID; `node_id` is not used).
  base::Status ReportPeer(const std::string& node_id, const config::PeerInfo& info) override;
  void CloseIdleConnections();
  // Fails the requests in flight at once and drops the kept connections: they left from
  // addresses that may have gone, and would wait out the whole time-out for an answer that
  // cannot come back.
  void NetworkChanged() override;

  // Base URL with one trailing "/" removed, followed by `path`.
  std::string BuildURL(std::string_view path) const;
  // Overall limit per request: `timeout` seconds, 10 s for 0, none when negative.
  base::Duration RequestTimeout() const { return http_.Options().timeout; }

  HTTPProvider(const base::Context& ctx, const config::ProviderConfig& cfg);
  ~HTTPProvider() override;

 private:
  config::ProviderConfig config_;
  // The requests' context: a child of the one given at construction, replaced at each
  // network change.
  base::Context requestCtx();
  base::Context ctx_;
  base::Mutex netMu_;
  base::Context netCtx_ GUARDED_BY(netMu_);
  base::CancelFunc netCancel_ GUARDED_BY(netMu_);
  base::HttpClient http_;
  logger::Logger log_;
};

// The record as the directory exchanges it: {"id","addresses","can_relay","relay_addrs"},
// an empty list written as null.
std::string EncodePeerInfo(const config::PeerInfo& info);

}  // namespace vendral::provider
