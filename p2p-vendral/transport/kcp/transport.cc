/*
 * Puts the session layer behind the program's generic connection and listener interfaces, with one
 * UDP socket under everything. Bind creates that socket's demultiplexer; Listen binds by itself
 * when needed, while Dial and Punch fail until one of the two has run. Each direction then takes a
 * virtual endpoint from the demultiplexer, builds sessions on it and tunes them with the same
 * Config. mu_ guards the shared pointers and the inbound settings, which methods copy out so that
 * the longer work runs unlocked.
 */
#include "p2p-vendral/transport/kcp/transport.h"

#include <sys/random.h>

#include <cerrno>

#include <fmt/format.h>

#include "p2p-vendral/transport/kcp/stderr_line.h"

namespace vendral::transport::kcp {

Config DefaultConfig() { return Config{}; }

void Config::Apply(UDPSession* s) const {
  if (s == nullptr) return;
  s->SetNoDelay(NoDelay, Interval, Resend, NoCongestion);
  s->SetWindowSize(SndWnd, RcvWnd);
  s->SetMtu(MTU);
  s->SetACKNoDelay(true);
  s->SetStreamMode(true);
}

std::optional<base::SegmentCounters> KCPConn::Segments() { return sess_->Segments(); }

base::Status KCPConn::Close() {
  // The destructor closes too, so an explicit Close makes this run twice; later calls return Ok
  // and touch nothing.
  if (closed_.exchange(true)) return base::Ok();
  // The session does not own its endpoint, so both are closed here, the session first because it
  // reads from the other; only its status is reported.
  auto st = sess_->Close();
  (void)vc_->Close();
  return st;
}

base::Result<base::ConnPtr> KCPListener::Accept() {
  auto s = listener_->Accept();
  if (!s) return base::Fail(s.error());
  config_.Apply(s->get());
  return base::ConnPtr(*s);
}

base::Status KCPListener::Close() {
  auto st = listener_->Close();
  (void)vc_->Close();
  return st;
}

std::shared_ptr<Transport> Transport::NewTransport(Config cfg) {
  return std::shared_ptr<Transport>(new Transport(cfg));
}

Transport::~Transport() { (void)Close(); }

base::Status Transport::Bind(const std::string& hostport) {
  base::MutexLock lk(mu_);
  if (mux_) return base::Fail("already bound");
  auto m = MuxConn::New("udp", hostport);
  if (!m) return base::Fail(base::Error::Wrap(m.error(), "failed to create mux"));
  mux_ = *m;
  return base::Ok();
}

bool Transport::CanPunch() {
  base::MutexLock lk(mu_);
  return mux_ != nullptr;
}

void Transport::SetInbound(FirstMessageReady ready, PendingLimits limits) {
  base::MutexLock lk(mu_);
  ready_ = std::move(ready);
  pending_ = limits;
}

std::shared_ptr<MuxConn> Transport::Mux() {
  base::MutexLock lk(mu_);
  return mux_;
}

base::Result<base::ListenerPtr> Transport::Listen(const std::string& hostport) {
  // Once a socket exists, hostport is ignored. Bind takes mu_ itself, so it must be called without
  // the lock.
  if (!Mux())
    if (auto st = Bind(hostport); !st) return base::Fail(st.error());
  auto mux = Mux();
  FirstMessageReady ready;
  PendingLimits pending;
  {
    // A second reader on the one listener side would split the datagrams of every inbound
    // session between two listeners: an active listener is handed out again instead.
    base::MutexLock lk(mu_);
    if (listener_ && !listener_->Inner().Closed()) return base::ListenerPtr(listener_);
    ready = ready_;
    pending = pending_;
  }
  auto vc = mux->NewListenerConn();
  auto inner = SessionListener::Serve(vc, config_.DataShards, config_.ParityShards, std::move(ready), pending);
  auto l = std::make_shared<KCPListener>(std::move(inner), config_, vc);
  base::MutexLock lk(mu_);
  listener_ = l;
  return base::ListenerPtr(l);
}

base::Result<base::ConnPtr> Transport::Dial(const std::string& hostport) {
  if (hostport.empty()) return base::Fail("address cannot be empty");
  auto mux = Mux();
  if (!mux) return base::Fail("transport not bound, call Bind or Listen first");
  auto addrs = base::Resolve("udp", hostport);
  if (!addrs || addrs->empty()) {
    // An empty answer carries no error of its own, so one is made up for the wrap below.
    base::Error cause = addrs ? base::Error("no addresses") : addrs.error();
    return base::Fail(base::Error::Wrap(cause, "failed to resolve address"));
  }
  const base::SockAddr remote = addrs->front();
  uint32_t conv = 0;
  // The random number tells this conversation from others to the same remote on the shared socket.
  if (getrandom(&conv, sizeof conv, 0) != static_cast<ssize_t>(sizeof conv))
    return base::Fail(base::Error::Wrap(base::FromErrno(errno), "failed to generate conv id"));
  auto vc = mux->NewClientConn(remote, conv);
  auto sess = UDPSession::NewClient(conv, config_.DataShards, config_.ParityShards, vc, remote);
  config_.Apply(sess.get());
  StderrLine(fmt::format("KCP client session created: local={} remote={} conv={} virtual_conn={}", mux->LocalAddr(),
                         remote.String(), conv, fmt::ptr(vc.get())));
  return base::ConnPtr(std::make_shared<KCPConn>(std::move(sess), std::move(vc)));
}

base::Status Transport::Punch(const base::Context& ctx, const std::vector<std::string>& hostports) {
  auto mux = Mux();
  if (!mux) return base::Fail("transport not bound");
  std::vector<base::SockAddr> targets;
  for (const std::string& a : hostports) {
    std::string_view v = a;
    if (v.starts_with("kcp://")) v.remove_prefix(6);
    auto r = base::Resolve("udp", v);
    // Names that do not resolve are skipped; for the rest only the first address is punched.
    if (r && !r->empty()) targets.push_back(r->front());
  }
  if (targets.empty())
    return base::Fail(fmt::format("no valid UDP addresses to punch (parsed {} addresses, got 0 valid)",
                                  hostports.size()));
  static const uint8_t kPunch[1] = {0x00};
  auto next = base::SteadyClock::now();
  for (;;) {
    // Steps from the previous due time, not from now, so sending time does not stretch the 20 ms
    // pace: rounds fall due at 20, 40, 60 ms after the start.
    next += std::chrono::milliseconds(20);
    if (ctx.WaitUntil(next)) break;
    for (const auto& t : targets) (void)mux->WriteTo(kPunch, t);
  }
  // The loop ends only through the context, so even a punch that worked returns its error.
  return base::Fail(*ctx.Err());
}

base::Status Transport::Close() {
  std::shared_ptr<KCPListener> l;
  std::shared_ptr<MuxConn> m;
  {
    // Copies the pointers so that neither Close below runs under mu_; the listener goes before the
    // socket it reads from.
    base::MutexLock lk(mu_);
    l = listener_;
    m = mux_;
  }
  if (l) (void)l->Close();
  if (!m) return base::Ok();
  return m->Close();
}

}  // namespace vendral::transport::kcp
