// The KCP transport: reliable byte streams over UDP with error correction, every session
// of the transport sharing one socket through the demultiplexer. The only transport that
// can hole-punch.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "base/net.h"
#include "p2p-vendral/transport/kcp/session.h"
#include "p2p-vendral/transport/kcp/udpmux.h"
#include "p2p-vendral/types/types.h"

namespace vendral::transport::kcp {

inline constexpr int kPathSafeMTU = 1280 - 40 - 8;

struct Config {
  int NoDelay = 1;
  int Interval = 10;
  int Resend = 2;
  int NoCongestion = 1;
  int RxMinRto = 10;  // carried, not applied: the minimum time-out follows from NoDelay
  int SndWnd = 1024;
  int RcvWnd = 1024;
  // The largest datagram, error-correction header included: what fits a 1,280-byte path (the
  // least IPv6 allows) under an IPv6 and a UDP header. Nothing tells a sender the path's limit
  // when a router on the way sends no ICMP back, and one full segment that never arrives stalls
  // the whole stream behind it; 1350 did on such paths. Peers take any size up to 1500.
  int MTU = kPathSafeMTU;
  int DataShards = 10;
  int ParityShards = 1;

  void Apply(UDPSession* s) const;
};

// The tuning both the connection manager and the relay service use.
Config DefaultConfig();

// An outbound connection: the session plus the client endpoint it reads.
class KCPConn : public base::Conn, public base::ReadReadiness {
 public:
  KCPConn(std::shared_ptr<UDPSession> s, std::shared_ptr<VirtualConn> vc) : sess_(std::move(s)), vc_(std::move(vc)) {}
  ~KCPConn() override { (void)Close(); }
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return sess_->Read(buf); }
  base::Result<std::optional<size_t>> ReadReady(std::span<uint8_t> buf) override { return sess_->ReadReady(buf); }
  bool AwaitReadable(base::Duration d) override { return sess_->AwaitReadable(d); }
  bool NotifyReadable(std::function<void()>& fn) override { return sess_->NotifyReadable(fn); }
  base::Result<size_t> Write(std::span<const uint8_t> buf) override { return sess_->Write(buf); }
  base::Status Close() override;
  std::string LocalAddr() const override { return sess_->LocalAddr(); }
  std::string RemoteAddr() const override { return sess_->RemoteAddr(); }
  std::string Network() const override { return "kcp"; }
  base::Status SetReadDeadline(base::TimePoint t) override { return sess_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::TimePoint t) override { return sess_->SetWriteDeadline(t); }
  UDPSession& Session() { return *sess_; }
  std::optional<base::SegmentCounters> Segments() override;
  const std::shared_ptr<VirtualConn>& Endpoint() const { return vc_; }

 private:
  std::shared_ptr<UDPSession> sess_;
  std::shared_ptr<VirtualConn> vc_;
  std::atomic<bool> closed_{false};
};

class KCPListener : public base::Listener {
 public:
  KCPListener(std::shared_ptr<SessionListener> l, Config cfg, std::shared_ptr<VirtualConn> vc)
      : listener_(std::move(l)), config_(cfg), vc_(std::move(vc)) {}
  // Inbound sessions are handed out as they are, tuned at this moment.
  base::Result<base::ConnPtr> Accept() override;
  base::Status Close() override;
  std::string Addr() const override { return vc_->LocalAddr(); }
  SessionListener& Inner() { return *listener_; }

 private:
  std::shared_ptr<SessionListener> listener_;
  Config config_;
  std::shared_ptr<VirtualConn> vc_;
};

class Transport : public types::Transport {
 public:
  static std::shared_ptr<Transport> NewTransport(Config cfg);
  ~Transport() override;

  base::Status Bind(const std::string& hostport);
  bool CanPunch() override;
  base::Result<base::ConnPtr> Dial(const std::string& hostport) override;
  base::Result<base::ListenerPtr> Listen(const std::string& hostport) override;
  base::Status Punch(const base::Context& ctx, const std::vector<std::string>& hostports) override;
  // What an inbound conversation must have sent before Accept hands it out, and the pool it
  // waits in meanwhile (SessionListener::Serve); for listeners opened after the call.
  void SetInbound(FirstMessageReady ready, PendingLimits limits = {});
  std::shared_ptr<MuxConn> Mux();
  std::shared_ptr<types::SharedDatagramSocket> SharedSocket() override { return Mux(); }
  base::Status Close() override;

 private:
  explicit Transport(Config cfg) : config_(cfg) {}
  Config config_;
  base::Mutex mu_;
  std::shared_ptr<MuxConn> mux_ GUARDED_BY(mu_);
  std::shared_ptr<KCPListener> listener_ GUARDED_BY(mu_);
  FirstMessageReady ready_ GUARDED_BY(mu_);
  PendingLimits pending_ GUARDED_BY(mu_);
};

}  // namespace vendral::transport::kcp
