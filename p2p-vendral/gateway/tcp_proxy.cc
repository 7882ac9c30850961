#include "p2p-vendral/gateway/tcp_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/mutex.h"
#include "base/text.h"

extern "C" {
#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/ip4.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/tcpip.h"
}

namespace vendral::gateway {

namespace {

constexpr size_t kCopyBuffer = 32 * 1024;
constexpr uint16_t kMTU = 1500;
constexpr auto kDialLogInterval = std::chrono::seconds(30);

// lwIP runs one stack per process: its tcpip thread (timers) is started once, on first use,
// and lives as long as the process.
void EnsureStackStarted() {
  static std::once_flag once;
  std::call_once(once, [] {
    base::Mutex mu;
    base::CondVar cv;
    bool done = false;
    struct Arg {
      base::Mutex* mu;
      base::CondVar* cv;
      bool* done;
    } arg{&mu, &cv, &done};
    tcpip_init(
        [](void* p) {
          auto* a = static_cast<Arg*>(p);
          base::MutexLock lk(*a->mu);
          *a->done = true;
          a->cv->notify_all();
        },
        &arg);
    base::MutexLock lk(mu);
    cv.Wait(mu, [&] { return done; });
  });
}

// lwIP's core lock for a scope: every call into the stack from our threads holds it.
class SCOPED_CAPABILITY CoreLock {
 public:
  CoreLock() ACQUIRE(lwip_core) { lwip_core.Lock(); }
  ~CoreLock() RELEASE() { lwip_core.Unlock(); }
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;
};

IPv4 FromLwip(const ip_addr_t& a) {
  uint32_t v = ip4_addr_get_u32(ip_2_ip4(&a));  // network order in memory
  IPv4 out;
  std::memcpy(out.data(), &v, 4);
  return out;
}

std::string LwipErrText(err_t e) {
  switch (e) {
    case ERR_RST: return "connection reset by peer";
    case ERR_ABRT: return "connection aborted";
    case ERR_CLSD: return "connection closed";
    case ERR_MEM: return "out of memory";
    case ERR_USE: return "address in use";
    case ERR_CONN: return "not connected";
    default: return fmt::format("lwip error {}", static_cast<int>(e));
  }
}

}  // namespace

void LwipCoreLock::Lock() { sys_lock_tcpip_core(); }
void LwipCoreLock::Unlock() { sys_unlock_tcpip_core(); }

// The LAN socket of a request, and then of its bridge: registered on a shared loop for as long as
// it is open. Everything here is guarded by the core lock.
struct LANSocket {
  int fd GUARDED_BY(lwip_core) = -1;
  base::EventLoop* loop GUARDED_BY(lwip_core) = nullptr;
  uint64_t watch GUARDED_BY(lwip_core) = 0;

  // Leaves the loop and closes. The call still owed is dropped (its owner finds the socket
  // closed); one already on its way finds the same.
  void Close() REQUIRES(lwip_core) {
    if (fd < 0) return;
    if (loop) std::function<void()> owed = loop->Unregister(watch);
    ::close(fd);
    fd = -1;
  }
};

// What the request was made for (key, syn, syn_seq, addr) is set before it is shared and never
// changed, so not guarded; the rest is the core lock's.
struct TCPProxy::Request {
  Key key;
  std::vector<uint8_t> syn;
  uint32_t syn_seq = 0;
  std::string addr;  // the LAN host, "ip:port"
  LANSocket lan;
  uint64_t timer GUARDED_BY(lwip_core) = 0;  // the dial's time-out, then the handshake's
  // Dialled; the SYN went to the stack. Written under mu_ as well: the request table's readers
  // see it with either lock.
  bool handshaking GUARDED_BY(lwip_core) = false;
  bool done GUARDED_BY(lwip_core) = false;  // accepted (the bridge owns the LAN socket) or given up
  std::shared_ptr<void> request_slot GUARDED_BY(lwip_core);
  std::shared_ptr<void> conn_slot GUARDED_BY(lwip_core);
};

// `proxy` and `key` are set before the bridge is shared and never changed; the rest is the core
// lock's.
struct TCPProxy::Bridge : std::enable_shared_from_this<TCPProxy::Bridge> {
  TCPProxy* proxy = nullptr;
  Key key;
  struct tcp_pcb* pcb GUARDED_BY(lwip_core) = nullptr;  // null once the stack freed it
  LANSocket lan;
  std::shared_ptr<void> slot GUARDED_BY(lwip_core);

  std::vector<uint8_t> rx GUARDED_BY(lwip_core);  // from the member, not yet written to the LAN host
  size_t rx_off GUARDED_BY(lwip_core) = 0;
  bool rx_eof GUARDED_BY(lwip_core) = false;   // the member's FIN came
  bool up_done GUARDED_BY(lwip_core) = false;  // the LAN host's receiving side is shut
  // From the LAN host, not yet taken by the stack (it was short of memory).
  std::vector<uint8_t> tx GUARDED_BY(lwip_core);
  size_t tx_off GUARDED_BY(lwip_core) = 0;
  bool down_done GUARDED_BY(lwip_core) = false;  // the LAN host's end (or failure) went to the member
  bool vpn_gone GUARDED_BY(lwip_core) = false;
  std::string vpn_err GUARDED_BY(lwip_core);
  bool ended GUARDED_BY(lwip_core) = false;
};

size_t TCPProxy::KeyHash::operator()(const Key& k) const {
  uint64_t a = Be32(k.src.data()), b = Be32(k.dst.data());
  uint64_t h = (a << 32 | b) * 0x9E3779B97F4A7C15ull;
  return static_cast<size_t>(h ^ (uint64_t{k.sport} << 16 | k.dport) * 0xC2B2AE3D27D4EB4Full);
}

TCPProxy::TCPProxy(logger::Logger log, PacketCallback on_packet, TCPProxyOptions opts)
    : log_(std::move(log)),
      on_packet_(std::move(on_packet)),
      opts_(opts),
      inbound_(opts.inbound_queue),
      inboundFullLog_(opts.clock ? *opts.clock : base::Clock::Real()),
      malformedFullLog_(opts.clock ? *opts.clock : base::Clock::Real()),
      outbound_(opts.outbound_queue),
      netif_(std::make_unique<struct netif>()),
      // Members of one virtual network share a prefix: their shares are per address alone.
      request_slots_(opts.max_requests, opts.max_requests_per_member, opts.max_requests),
      conn_slots_(opts.max_bridges, opts.max_bridges_per_member, opts.max_bridges),
      refusedLog_(opts.clock ? *opts.clock : base::Clock::Real()) {
  // The proxy's own context, derived from no other: only Close ends it.
  std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
}

base::Result<std::unique_ptr<TCPProxy>> TCPProxy::NewTCPProxy(logger::Logger log, PacketCallback on_packet,
                                                              TCPProxyOptions opts) {
  std::unique_ptr<TCPProxy> p(new TCPProxy(std::move(log), std::move(on_packet), opts));
  if (auto st = p->Setup(); !st) {
    p->cancel_();
    return base::Fail(st.error());
  }
  p->tasks_.Go([raw = p.get()] { raw->InjectLoop(); });
  p->tasks_.Go([raw = p.get()] { raw->WriteLoop(); });
  return p;
}

int8_t TCPProxy::OnNetifInit(struct netif* nif) {
  nif->name[0] = 'g';
  nif->name[1] = 'w';
  nif->mtu = kMTU;
  nif->output = reinterpret_cast<netif_output_fn>(&TCPProxy::OnOutput);
  nif->flags = NETIF_FLAG_UP | NETIF_FLAG_LINK_UP;
  return ERR_OK;
}

base::Status TCPProxy::Setup() {
  EnsureStackStarted();
  CoreLock lk;
  // The interface takes packets for every destination: before each packet is handed to the
  // stack its address is set to the packet's destination (see InjectLocked). A zero mask
  // makes stray answers without a connection (resets) route out through an interface.
  ip4_addr_t addr, mask, gw;
  IP4_ADDR(&addr, 0, 0, 0, 1);
  IP4_ADDR(&mask, 0, 0, 0, 0);
  IP4_ADDR(&gw, 0, 0, 0, 0);
  if (netif_add(netif_.get(), &addr, &mask, &gw, this, reinterpret_cast<netif_init_fn>(&TCPProxy::OnNetifInit),
                ip4_input) == nullptr)
    return base::Fail(base::Errorf("create TCP proxy NIC: {}", "netif_add failed"));
  netif_added_ = true;
  netif_set_up(netif_.get());
  netif_set_link_up(netif_.get());
  return base::Ok();
}

TCPProxy::~TCPProxy() { Close(); }

size_t TCPProxy::InFlight() const {
  base::MutexLock lk(mu_);
  return pending_.size();
}

size_t TCPProxy::Bridges() const {
  base::MutexLock lk(mu_);
  return bridges_.size();
}

void TCPProxy::HandleIPv4(std::span<const uint8_t> pkt) {
  if (ctx_.Done()) return;
  if (inbound_.TryPut(pkt) != PacketQueue::Put::kFull) return;
  if (!log_.Enabled(logger::Level::Warn)) return;
  if (pkt.size() < 40) {
    if (const uint64_t drops = malformedFullLog_.Note())
      log_.Warnf("Gateway TCP inbound queue full, dropping malformed packet: bytes={} queue={}/{} drops={}",
                 pkt.size(), inbound_.Len(), inbound_.Cap(), drops);
    return;
  }
  if (const uint64_t drops = inboundFullLog_.Note())
    log_.Warnf(
        "Gateway TCP inbound queue full, dropping packet: src={}:{} dst={}:{} flags=0x{:02x} bytes={} queue={}/{} "
        "drops={}",
        IPv4Text(ReadIPv4(&pkt[12])), Be16(&pkt[20]), IPv4Text(ReadIPv4(&pkt[16])), Be16(&pkt[22]), pkt[33],
        pkt.size(), inbound_.Len(), inbound_.Cap(), drops);
}

void TCPProxy::InjectLoop() {
  std::vector<uint8_t> pkt;
  while (inbound_.Take(ctx_, pkt)) Inject(pkt);
}

void TCPProxy::WriteLoop() {
  std::vector<uint8_t> pkt;
  while (outbound_.Take(ctx_, pkt)) {
    if (!pkt.empty() && on_packet_) on_packet_(pkt);
  }
}

bool TCPProxy::HasConnectionLocked(const Key& k) const {
  uint8_t idx = netif_get_index(netif_.get());
  for (struct tcp_pcb* list : {tcp_active_pcbs, tcp_tw_pcbs}) {
    for (struct tcp_pcb* p = list; p != nullptr; p = p->next) {
      if (p->netif_idx == idx && p->local_port == k.dport && p->remote_port == k.sport &&
          FromLwip(p->local_ip) == k.dst && FromLwip(p->remote_ip) == k.src)
        return true;
    }
  }
  return false;
}

void TCPProxy::Inject(std::span<const uint8_t> pkt) {
  if (pkt.size() < 20 || (pkt[0] >> 4) != 4) return;
  size_t ihl = size_t{pkt[0] & 0x0fu} * 4;
  if (ihl < 20 || pkt.size() < ihl + 20 || pkt[9] != kProtoTCP) {
    CoreLock lk;
    InjectLocked(pkt);
    return;
  }
  const uint8_t* t = &pkt[ihl];
  uint8_t flags = t[13];
  bool syn_only = (flags & 0x02) != 0 && (flags & 0x10) == 0 && (flags & 0x04) == 0;
  if (!syn_only) {
    CoreLock lk;
    InjectLocked(pkt);
    return;
  }
  Key k{ReadIPv4(&pkt[12]), Be16(t), ReadIPv4(&pkt[16]), Be16(t + 2)};
  CoreLock lk;
  if (HasConnectionLocked(k)) {
    InjectLocked(pkt);
    return;
  }
  StartRequestLocked(k, pkt, Be32(t + 4));
}

void TCPProxy::InjectLocked(std::span<const uint8_t> pkt) {
  if (pkt.size() < 20 || pkt.size() > 0xffff) return;
  ip4_addr_t dst;
  std::memcpy(&dst.addr, &pkt[16], 4);
  if (ip4_addr_isany_val(dst) || ip4_addr_isbroadcast(&dst, netif_.get())) return;
  // Accept any destination: the interface takes the packet's destination as its address
  // for the time of this input. The address is written directly, not through
  // netif_set_ipaddr, which would abort the connections of the previous address.
  ip4_addr_copy(*ip_2_ip4(&netif_->ip_addr), dst);
  struct pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(pkt.size()), PBUF_RAM);
  if (p == nullptr) return;
  pbuf_take(p, pkt.data(), static_cast<u16_t>(pkt.size()));
  ip4_input(p, netif_.get());  // takes the pbuf
}

int8_t TCPProxy::OnOutput(struct netif* nif, struct pbuf* p, const struct ip4_addr*) {
  auto* self = static_cast<TCPProxy*>(nif->state);
  // Answers made while a packet is processed (resets for segments without a connection are
  // routed by address, not by interface) belong to the proxy whose interface took it in.
  struct netif* in = ip_current_input_netif();
  if (in != nullptr && in != nif && in->output == nif->output) self = static_cast<TCPProxy*>(in->state);
  self->out_scratch_.resize(p->tot_len);
  pbuf_copy_partial(p, self->out_scratch_.data(), p->tot_len, 0);
  // A full queue loses the packet; TCP retransmits it.
  self->outbound_.TryPut(self->out_scratch_);
  return ERR_OK;
}

bool TCPProxy::EnsureListenerLocked(uint16_t port, std::string* err) {
  if (listeners_.contains(port)) return true;
  struct tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
  if (pcb == nullptr) {
    *err = "out of memory";
    return false;
  }
  // Listeners of several proxies share ports: each is bound to its own interface.
  ip_set_option(pcb, SOF_REUSEADDR);
  tcp_bind_netif(pcb, netif_.get());
  if (err_t e = tcp_bind(pcb, IP4_ADDR_ANY, port); e != ERR_OK) {
    tcp_close(pcb);
    *err = LwipErrText(e);
    return false;
  }
  err_t e = ERR_OK;
  struct tcp_pcb* lpcb = tcp_listen_with_backlog_and_err(pcb, TCP_DEFAULT_LISTEN_BACKLOG, &e);
  if (lpcb == nullptr) {
    tcp_close(pcb);
    *err = LwipErrText(e);
    return false;
  }
  tcp_arg(lpcb, this);
  tcp_accept(lpcb, reinterpret_cast<tcp_accept_fn>(&TCPProxy::OnAccept));
  listeners_.emplace(port, lpcb);
  return true;
}

void TCPProxy::SendReset(const Key& k, uint32_t syn_seq) {
  std::array<uint8_t, 40> rst;
  BuildTCPReset(k.dst, k.src, k.dport, k.sport, syn_seq, rst);
  outbound_.TryPut(rst);
}

bool TCPProxy::ShouldLogLANDialFailure(const std::string& dest) {
  auto now = base::SteadyClock::now();
  base::MutexLock lk(dial_log_mu_);
  // Entries older than the interval decide nothing any more: drop them now and then, so
  // the table does not grow with every address ever dialled.
  if (now - dial_logs_pruned_ >= kDialLogInterval) {
    std::erase_if(lan_dial_logs_, [&](const auto& e) { return now - e.second >= kDialLogInterval; });
    dial_logs_pruned_ = now;
  }
  auto [it, inserted] = lan_dial_logs_.try_emplace(dest, now);
  if (!inserted) {
    if (now - it->second < kDialLogInterval) return false;
    it->second = now;
  }
  return true;
}

void TCPProxy::StartRequestLocked(const Key& k, std::span<const uint8_t> syn, uint32_t seq) {
  {
    base::ReleasableLock m(mu_);
    if (closed_) return;
    if (auto it = pending_.find(k); it != pending_.end()) {
      // A retransmitted SYN: the stack answers it once the LAN host was reached; while the
      // dial runs it is dropped.
      const bool handshaking = it->second->handshaking;
      m.Unlock();
      if (handshaking) InjectLocked(syn);
      return;
    }
  }
  const std::string src = IPv4Text(k.src);
  auto req = std::make_shared<Request>();
  req->request_slot = request_slots_.Take(src);
  if (!req->request_slot) {  // the member retransmits its SYN
    LogRefused(log_, refusedLog_, "TCP", k.src, k.dst, "connection requests at their cap");
    return;
  }
  req->conn_slot = conn_slots_.Take(src);
  if (!req->conn_slot) {
    LogRefused(log_, refusedLog_, "TCP", k.src, k.dst, "connections at their cap");
    SendReset(k, seq);
    return;
  }
  req->key = k;
  req->syn.assign(syn.begin(), syn.end());
  req->syn_seq = seq;
  req->addr = base::JoinHostPort(IPv4Text(k.dst), k.dport);
  auto fail = [&](const base::Error& e) REQUIRES(lwip_core) {
    base::Error why = base::Wrap(e, fmt::format("dial tcp {}", req->addr));
    FailRequestLocked(req, &why, true);
  };
  {
    base::MutexLock m(mu_);
    pending_.emplace(k, req);
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    // Out of descriptors: this connection fails, the process goes on.
    LogRefused(log_, refusedLog_, "TCP", k.src, k.dst, "no socket");
    return fail(base::Wrap(base::FromErrno(errno), "socket"));
  }
  req->lan.fd = fd;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(k.dport);
  std::memcpy(&sa.sin_addr, k.dst.data(), 4);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS)
    return fail(base::Wrap(base::FromErrno(errno), "connect"));
  base::EventLoop& loop = base::EventLoop::Shared(static_cast<size_t>(fd));
  auto id = loop.Register(fd);
  if (!id) return fail(id.error());
  req->lan.loop = &loop;
  req->lan.watch = *id;
  // Writable once connected (or failed); a connect that completed at once is reported at once.
  std::function<void()> ready = [this, req, hold = holds_.Get()] { DialReady(req); };
  if (auto st = loop.ArmFor(*id, false, true, std::move(ready)); !st) return fail(st.error());
  req->timer = loop.At(base::SteadyClock::now() + opts_.dial_timeout,
                       [this, req, hold = holds_.Get()] { RequestTimedOut(req); });
}

void TCPProxy::FailRequestLocked(const std::shared_ptr<Request>& req, const base::Error* why, bool reset) {
  if (req->done) return;
  req->done = true;
  const Key& k = req->key;
  if (why && ShouldLogLANDialFailure(req->addr))
    log_.Debugf("Gateway TCP LAN dial failed: src={}:{} dst={}:{} err={}", IPv4Text(k.src), k.sport, IPv4Text(k.dst),
                k.dport, *why);
  if (req->lan.loop && req->timer) req->lan.loop->Cancel(req->timer);
  req->lan.Close();
  bool closed;
  {
    base::MutexLock m(mu_);
    closed = closed_;
    if (auto it = pending_.find(k); it != pending_.end() && it->second == req) pending_.erase(it);
  }
  req->request_slot.reset();
  req->conn_slot.reset();
  if (reset && !closed) SendReset(k, req->syn_seq);
}

void TCPProxy::DialReady(const std::shared_ptr<Request>& req) {
  CoreLock core;
  if (req->done || req->handshaking) return;
  int soerr = 0;
  socklen_t sl = sizeof soerr;
  if (::getsockopt(req->lan.fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0) soerr = errno;
  if (soerr != 0) {
    base::Error why = base::Wrap(base::Wrap(base::FromErrno(soerr), "connect"), fmt::format("dial tcp {}", req->addr));
    return FailRequestLocked(req, &why, true);
  }
  std::string err;
  if (!EnsureListenerLocked(req->key.dport, &err)) {
    const Key& k = req->key;
    log_.Warnf("Gateway TCP create VPN endpoint failed: src={}:{} dst={}:{} err={}", IPv4Text(k.src), k.sport,
               IPv4Text(k.dst), k.dport, err);
    return FailRequestLocked(req, nullptr, true);
  }
  req->lan.loop->Cancel(req->timer);
  {
    base::MutexLock m(mu_);
    req->handshaking = true;
  }
  req->timer = req->lan.loop->At(base::SteadyClock::now() + opts_.handshake_timeout,
                                 [this, req, hold = holds_.Get()] { RequestTimedOut(req); });
  InjectLocked(req->syn);
}

void TCPProxy::RequestTimedOut(const std::shared_ptr<Request>& req) {
  CoreLock core;
  if (req->done) return;
  if (req->handshaking) return FailRequestLocked(req, nullptr, false);  // the member never completed it
  base::Error why = base::Wrap(base::Error(base::ErrTimeout), fmt::format("dial tcp {}", req->addr));
  FailRequestLocked(req, &why, true);
}

int8_t TCPProxy::OnAccept(void* arg, struct tcp_pcb* pcb, int8_t err) {
  auto* self = static_cast<TCPProxy*>(arg);
  if (err != ERR_OK || pcb == nullptr) return ERR_VAL;
  Key k{FromLwip(pcb->remote_ip), pcb->remote_port, FromLwip(pcb->local_ip), pcb->local_port};
  std::shared_ptr<Request> req;
  {
    base::MutexLock lk(self->mu_);
    auto it = self->pending_.find(k);
    if (self->closed_ || it == self->pending_.end() || !it->second->handshaking) {
      tcp_abort(pcb);
      return ERR_ABRT;
    }
    req = it->second;
    self->pending_.erase(it);
  }
  req->done = true;
  req->lan.loop->Cancel(req->timer);
  auto b = std::make_shared<Bridge>();
  b->proxy = self;
  b->key = k;
  b->pcb = pcb;
  b->lan = std::exchange(req->lan, LANSocket{});
  b->slot = std::move(req->conn_slot);
  req->request_slot.reset();
  {
    base::MutexLock lk(self->mu_);
    self->bridges_.insert(b);
  }
  tcp_arg(pcb, b.get());
  tcp_nagle_disable(pcb);
  tcp_recv(pcb, reinterpret_cast<tcp_recv_fn>(&TCPProxy::OnRecv));
  tcp_sent(pcb, reinterpret_cast<tcp_sent_fn>(&TCPProxy::OnSent));
  tcp_err(pcb, reinterpret_cast<tcp_err_fn>(&TCPProxy::OnErr));
  self->ArmBridgeLocked(b);
  return ERR_OK;
}

// The stack's callbacks only copy and ask the loop for the next step: reading, writing and
// closing happen there, never inside the stack's own processing of a segment.
int8_t TCPProxy::OnRecv(void* arg, struct tcp_pcb* pcb, struct pbuf* p, int8_t) {
  auto* b = static_cast<Bridge*>(arg);
  if (b == nullptr) {
    if (p != nullptr) {
      tcp_recved(pcb, p->tot_len);
      pbuf_free(p);
    }
    return ERR_OK;
  }
  if (p == nullptr) {
    b->rx_eof = true;
  } else {
    // The window reopens only once the bytes were written to the LAN host (CopyVPNToLANLocked),
    // so a slow LAN host slows the member down instead of filling memory.
    size_t old = b->rx.size();
    b->rx.resize(old + p->tot_len);
    pbuf_copy_partial(p, b->rx.data() + old, p->tot_len, 0);
    pbuf_free(p);
  }
  b->proxy->ArmBridgeLocked(b->shared_from_this());
  return ERR_OK;
}

int8_t TCPProxy::OnSent(void* arg, struct tcp_pcb*, uint16_t) {
  auto* b = static_cast<Bridge*>(arg);
  if (b == nullptr) return ERR_OK;
  // Room in the stack again: more can be read from the LAN host, and bytes it had no memory
  // for go now, whatever the LAN socket is ready for.
  if (b->tx_off < b->tx.size())
    b->proxy->KickBridgeLocked(b->shared_from_this());
  else
    b->proxy->ArmBridgeLocked(b->shared_from_this());
  return ERR_OK;
}

void TCPProxy::OnErr(void* arg, int8_t err) {
  auto* b = static_cast<Bridge*>(arg);
  if (b == nullptr) return;
  b->pcb = nullptr;  // the stack has freed it
  b->vpn_gone = true;
  b->vpn_err = LwipErrText(err);
  // With the member's connection gone nothing from the LAN host can be delivered any more:
  // the bridge ends on the loop, whatever the LAN socket is ready for.
  b->proxy->KickBridgeLocked(b->shared_from_this());
}

void TCPProxy::KickBridgeLocked(const std::shared_ptr<Bridge>& b) {
  if (b->ended || b->lan.loop == nullptr) return;
  b->lan.loop->At(base::SteadyClock::now(), [this, b, hold = holds_.Get()] {
    CoreLock core;
    StepBridgeLocked(b);
  });
}

void TCPProxy::ArmBridgeLocked(const std::shared_ptr<Bridge>& b) {
  if (b->ended || b->lan.fd < 0) return;
  const bool write = b->rx_off < b->rx.size() || (b->rx_eof && !b->up_done);
  // Bytes the stack had no memory for wait for an acknowledgement (OnSent), not for the socket.
  const bool read = !b->down_done && b->pcb != nullptr && b->tx_off == b->tx.size() && tcp_sndbuf(b->pcb) > 0;
  if (!read && !write) return;  // a callback of the stack (data, room, the end) arms it again
  std::function<void()> step = [this, b, hold = holds_.Get()] {
    CoreLock core;
    StepBridgeLocked(b);
  };
  if (!b->lan.loop->ArmFor(b->lan.watch, read, write, std::move(step))) EndBridgeLocked(b);
}

void TCPProxy::StepBridgeLocked(const std::shared_ptr<Bridge>& b) {
  if (b->ended) return;
  if (b->vpn_gone) {
    CopyVPNToLANLocked(*b);  // what the member sent before it went, as far as the LAN host takes it now
    log_.Debugf("Gateway TCP VPN-to-LAN ended with error: src={}:{} dst={}:{} err={}", IPv4Text(b->key.src),
                b->key.sport, IPv4Text(b->key.dst), b->key.dport, b->vpn_err);
    return EndBridgeLocked(b);
  }
  CopyVPNToLANLocked(*b);
  CopyLANToVPNLocked(*b);
  if (b->up_done && b->down_done) return EndBridgeLocked(b);
  ArmBridgeLocked(b);
}

void TCPProxy::CopyVPNToLANLocked(Bridge& b) {
  while (!b.up_done && b.rx_off < b.rx.size()) {
    const ssize_t n = ::send(b.lan.fd, b.rx.data() + b.rx_off, b.rx.size() - b.rx_off, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;  // the loop says when there is room
      log_.Debugf("Gateway TCP VPN-to-LAN ended with error: src={}:{} dst={}:{} err={}", IPv4Text(b.key.src),
                  b.key.sport, IPv4Text(b.key.dst), b.key.dport, base::FromErrno(errno));
      b.rx.clear();
      b.rx_off = 0;
      b.up_done = true;
      (void)::shutdown(b.lan.fd, SHUT_WR);
      return;
    }
    b.rx_off += static_cast<size_t>(n);
    for (size_t left = static_cast<size_t>(n); left > 0 && b.pcb != nullptr;) {
      const auto k = static_cast<u16_t>(std::min<size_t>(left, 0xffff));
      tcp_recved(b.pcb, k);
      left -= k;
    }
  }
  if (b.rx_off == b.rx.size()) {
    b.rx.clear();
    b.rx_off = 0;
  }
  if (!b.up_done && b.rx_eof && b.rx.empty()) {
    (void)::shutdown(b.lan.fd, SHUT_WR);  // the LAN host reads the end of the stream
    b.up_done = true;
  }
}

void TCPProxy::CopyLANToVPNLocked(Bridge& b) {
  thread_local std::vector<uint8_t> buf(kCopyBuffer);
  std::optional<base::Error> fail;
  bool eof = false;
  while (!b.down_done && b.pcb != nullptr) {
    if (b.tx_off < b.tx.size()) {
      // Bytes read earlier that the stack had no memory for: they go first.
      const size_t k = std::min<size_t>(tcp_sndbuf(b.pcb), b.tx.size() - b.tx_off);
      if (k == 0) return;
      err_t e = tcp_write(b.pcb, b.tx.data() + b.tx_off, static_cast<u16_t>(k), TCP_WRITE_FLAG_COPY);
      if (e == ERR_MEM) return;
      if (e != ERR_OK) {
        fail = base::Error(LwipErrText(e));
        break;
      }
      b.tx_off += k;
      tcp_output(b.pcb);
      if (b.tx_off < b.tx.size()) return;
      b.tx.clear();
      b.tx_off = 0;
      continue;
    }
    // Never more than the stack takes now: the member's acknowledgements pace the LAN host.
    const size_t space = std::min<size_t>(tcp_sndbuf(b.pcb), buf.size());
    if (space == 0) return;
    const ssize_t n = ::recv(b.lan.fd, buf.data(), space, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      fail = base::FromErrno(errno);
      break;
    }
    if (n == 0) {
      eof = true;
      break;
    }
    err_t e = tcp_write(b.pcb, buf.data(), static_cast<u16_t>(n), TCP_WRITE_FLAG_COPY);
    if (e == ERR_MEM) {
      b.tx.assign(buf.begin(), buf.begin() + n);
      b.tx_off = 0;
      return;
    }
    if (e != ERR_OK) {
      fail = base::Error(LwipErrText(e));
      break;
    }
    tcp_output(b.pcb);
  }
  if (b.down_done) return;
  if (b.pcb == nullptr) {
    fail = base::Error(b.vpn_err.empty() ? "connection closed" : b.vpn_err);
  }
  if (!eof && !fail) return;
  if (fail)
    log_.Debugf("Gateway TCP LAN-to-VPN ended with error: src={}:{} dst={}:{} err={}", IPv4Text(b.key.src),
                b.key.sport, IPv4Text(b.key.dst), b.key.dport, *fail);
  b.down_done = true;
  if (b.pcb != nullptr) tcp_shutdown(b.pcb, 0, 1);  // the member reads the end of the stream
}

void TCPProxy::EndBridgeLocked(const std::shared_ptr<Bridge>& b) {
  if (b->ended) return;
  b->ended = true;
  b->lan.Close();
  if (b->pcb != nullptr) {
    tcp_arg(b->pcb, nullptr);
    tcp_recv(b->pcb, nullptr);
    tcp_sent(b->pcb, nullptr);
    tcp_err(b->pcb, nullptr);
    if (tcp_close(b->pcb) != ERR_OK) tcp_abort(b->pcb);
    b->pcb = nullptr;
  }
  b->slot.reset();
  base::MutexLock lk(mu_);
  bridges_.erase(b);
}

void TCPProxy::Close() {
  if (close_started_.exchange(true)) {
    tasks_.Wait();
    return;
  }
  cancel_();
  {
    // Requests and bridges end here: their LAN sockets are closed (a LAN host reads the end),
    // their calls on the loops find them ended.
    CoreLock core;
    std::vector<std::shared_ptr<Request>> reqs;
    std::set<std::shared_ptr<Bridge>> bridges;
    {
      base::MutexLock lk(mu_);
      closed_ = true;
      for (auto& [k, r] : pending_) reqs.push_back(r);
      bridges = bridges_;
    }
    for (auto& r : reqs) FailRequestLocked(r, nullptr, false);
    for (auto& b : bridges) EndBridgeLocked(b);
  }
  inbound_.Close();
  outbound_.Close();
  holds_.DropAndWait();
  tasks_.Wait();
  CoreLock core;
  if (!netif_added_) return;
  for (auto& [port, lpcb] : listeners_) tcp_close(lpcb);
  listeners_.clear();
  // Connections still in the stack (handshakes never accepted, closing or waiting ones)
  // go with the interface.
  uint8_t idx = netif_get_index(netif_.get());
  std::vector<struct tcp_pcb*> left;
  for (struct tcp_pcb* list : {tcp_active_pcbs, tcp_tw_pcbs})
    for (struct tcp_pcb* p = list; p != nullptr; p = p->next)
      if (p->netif_idx == idx) left.push_back(p);
  for (auto* p : left) {
    tcp_arg(p, nullptr);
    tcp_err(p, nullptr);
    tcp_abort(p);
  }
  netif_remove(netif_.get());
  netif_added_ = false;
}

}  // namespace vendral::gateway
