#include "p2p-vendral/gateway/tcp_proxy.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <thread>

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
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    struct Arg {
      std::mutex* mu;
      std::condition_variable* cv;
      bool* done;
    } arg{&mu, &cv, &done};
    tcpip_init(
        [](void* p) {
          auto* a = static_cast<Arg*>(p);
          std::lock_guard lk(*a->mu);
          *a->done = true;
          a->cv->notify_all();
        },
        &arg);
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return done; });
  });
}

// lwIP's core lock: every call into the stack from our threads holds it.
class CoreLock {
 public:
  CoreLock() { sys_lock_tcpip_core(); }
  ~CoreLock() { sys_unlock_tcpip_core(); }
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

struct TCPProxy::Request {
  std::vector<uint8_t> syn;
  uint32_t syn_seq = 0;
  bool handshaking = false;  // dialled; the SYN went to the stack
  bool accepted = false;     // handshake done: the bridge owns the LAN connection
  std::shared_ptr<base::SocketConn> lan;
};

struct TCPProxy::Bridge {
  TCPProxy* proxy = nullptr;
  Key key;
  struct tcp_pcb* pcb = nullptr;  // core lock; null once the stack freed it
  std::shared_ptr<base::SocketConn> lan;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<uint8_t> rx;  // from the member, not yet written to the LAN host
  size_t rx_off = 0;
  bool rx_eof = false;
  bool vpn_gone = false;
  std::string vpn_err;
  bool closing = false;
  uint64_t sent_gen = 0;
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
      netif_(std::make_unique<struct netif>()) {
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
  std::lock_guard lk(mu_);
  return pending_.size();
}

size_t TCPProxy::Bridges() const {
  std::lock_guard lk(mu_);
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
  uint32_t seq = Be32(t + 4);
  std::shared_ptr<Request> req;
  bool reset = false;
  {
    CoreLock lk;
    if (HasConnectionLocked(k)) {
      InjectLocked(pkt);
      return;
    }
    std::unique_lock m(mu_);
    if (closed_) return;
    if (auto it = pending_.find(k); it != pending_.end()) {
      // A retransmitted SYN: the stack answers it once the LAN host was reached; while the
      // dial runs it is dropped.
      if (it->second->handshaking) {
        m.unlock();
        InjectLocked(pkt);
      }
      return;
    }
    if (pending_.size() >= opts_.max_requests) return;  // the member retransmits its SYN
    if (bridges_.size() + pending_.size() >= opts_.max_bridges) {
      reset = true;
    } else {
      req = std::make_shared<Request>();
      req->syn.assign(pkt.begin(), pkt.end());
      req->syn_seq = seq;
      pending_.emplace(k, req);
    }
  }
  if (reset) {
    SendReset(k, seq);
    return;
  }
  tasks_.Go([this, k, req] { RunRequest(k, req); });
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
  std::lock_guard lk(dial_log_mu_);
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

void TCPProxy::RunRequest(Key k, std::shared_ptr<Request> req) {
  auto forget = [&] {
    std::lock_guard lk(mu_);
    if (auto it = pending_.find(k); it != pending_.end() && it->second == req) pending_.erase(it);
  };
  std::string src = IPv4Text(k.src), dst = IPv4Text(k.dst);
  std::string addr = base::JoinHostPort(dst, k.dport);
  auto conn = base::DialTCP(ctx_, addr, opts_.dial_timeout);
  if (!conn) {
    if (ShouldLogLANDialFailure(addr))
      log_.Debugf("Gateway TCP LAN dial failed: src={}:{} dst={}:{} err={}", src, k.sport, dst, k.dport, conn.error());
    forget();
    if (!ctx_.Done()) SendReset(k, req->syn_seq);
    return;
  }
  std::string err;
  bool ok;
  {
    CoreLock core;
    {
      std::lock_guard lk(mu_);
      if (closed_) {
        ok = false;
      } else {
        req->lan = *conn;
        req->handshaking = true;
        ok = true;
      }
    }
    if (ok) {
      ok = EnsureListenerLocked(k.dport, &err);
      if (ok) InjectLocked(req->syn);
    }
  }
  if (!ok) {
    if (!err.empty()) {
      log_.Warnf("Gateway TCP create VPN endpoint failed: src={}:{} dst={}:{} err={}", src, k.sport, dst, k.dport,
                 err);
      SendReset(k, req->syn_seq);
    }
    forget();
    (void)(*conn)->Close();
    return;
  }
  std::unique_lock lk(mu_);
  cv_.wait_until(lk, base::SteadyClock::now() + opts_.handshake_timeout, [&] { return req->accepted || closed_; });
  if (req->accepted) return;  // the bridge owns the LAN connection now
  if (auto it = pending_.find(k); it != pending_.end() && it->second == req) pending_.erase(it);
  lk.unlock();
  (void)(*conn)->Close();
}

int8_t TCPProxy::OnAccept(void* arg, struct tcp_pcb* pcb, int8_t err) {
  auto* self = static_cast<TCPProxy*>(arg);
  if (err != ERR_OK || pcb == nullptr) return ERR_VAL;
  Key k{FromLwip(pcb->remote_ip), pcb->remote_port, FromLwip(pcb->local_ip), pcb->local_port};
  std::shared_ptr<Bridge> b;
  {
    std::lock_guard lk(self->mu_);
    auto it = self->pending_.find(k);
    if (self->closed_ || it == self->pending_.end() || !it->second->handshaking) {
      tcp_abort(pcb);
      return ERR_ABRT;
    }
    it->second->accepted = true;
    b = std::make_shared<Bridge>();
    b->proxy = self;
    b->key = k;
    b->pcb = pcb;
    b->lan = it->second->lan;
    self->pending_.erase(it);
    self->bridges_.insert(b);
  }
  self->cv_.notify_all();
  tcp_arg(pcb, b.get());
  tcp_nagle_disable(pcb);
  tcp_recv(pcb, reinterpret_cast<tcp_recv_fn>(&TCPProxy::OnRecv));
  tcp_sent(pcb, reinterpret_cast<tcp_sent_fn>(&TCPProxy::OnSent));
  tcp_err(pcb, reinterpret_cast<tcp_err_fn>(&TCPProxy::OnErr));
  self->tasks_.Go([self, b] { self->RunBridge(b); });
  return ERR_OK;
}

int8_t TCPProxy::OnRecv(void* arg, struct tcp_pcb* pcb, struct pbuf* p, int8_t) {
  auto* b = static_cast<Bridge*>(arg);
  if (b == nullptr) {
    if (p != nullptr) {
      tcp_recved(pcb, p->tot_len);
      pbuf_free(p);
    }
    return ERR_OK;
  }
  {
    std::lock_guard lk(b->mu);
    if (p == nullptr) {
      b->rx_eof = true;
    } else {
      size_t old = b->rx.size();
      b->rx.resize(old + p->tot_len);
      pbuf_copy_partial(p, b->rx.data() + old, p->tot_len, 0);
    }
  }
  // The window reopens only once the bytes were written to the LAN host (CopyVPNToLAN), so
  // a slow LAN host slows the member down instead of filling memory.
  if (p != nullptr) pbuf_free(p);
  b->cv.notify_all();
  return ERR_OK;
}

int8_t TCPProxy::OnSent(void* arg, struct tcp_pcb*, uint16_t) {
  auto* b = static_cast<Bridge*>(arg);
  if (b == nullptr) return ERR_OK;
  {
    std::lock_guard lk(b->mu);
    ++b->sent_gen;
  }
  b->cv.notify_all();
  return ERR_OK;
}

void TCPProxy::OnErr(void* arg, int8_t err) {
  auto* b = static_cast<Bridge*>(arg);
  if (b == nullptr) return;
  b->pcb = nullptr;  // the stack has freed it
  {
    std::lock_guard lk(b->mu);
    b->vpn_gone = true;
    b->vpn_err = LwipErrText(err);
  }
  b->cv.notify_all();
}

void TCPProxy::CopyVPNToLAN(Bridge& b) {
  std::vector<uint8_t> chunk;
  chunk.reserve(kCopyBuffer);
  std::optional<base::Error> fail;
  for (;;) {
    {
      std::unique_lock lk(b.mu);
      b.cv.wait(lk, [&] { return b.rx_off < b.rx.size() || b.rx_eof || b.vpn_gone || b.closing; });
      if (b.closing) {
        fail = base::ErrClosed;
        break;
      }
      if (b.rx_off < b.rx.size()) {
        size_t n = std::min(kCopyBuffer, b.rx.size() - b.rx_off);
        chunk.assign(b.rx.begin() + static_cast<ptrdiff_t>(b.rx_off),
                     b.rx.begin() + static_cast<ptrdiff_t>(b.rx_off + n));
        b.rx_off += n;
        if (b.rx_off == b.rx.size()) {
          b.rx.clear();
          b.rx_off = 0;
        }
      } else if (b.rx_eof) {
        break;
      } else {
        fail = base::Error(b.vpn_err);
        break;
      }
    }
    if (auto w = b.lan->Write(chunk); !w) {
      fail = w.error();
      break;
    }
    CoreLock core;
    if (b.pcb != nullptr) tcp_recved(b.pcb, static_cast<u16_t>(chunk.size()));
  }
  if (fail)
    log_.Debugf("Gateway TCP VPN-to-LAN ended with error: src={}:{} dst={}:{} err={}", IPv4Text(b.key.src),
                b.key.sport, IPv4Text(b.key.dst), b.key.dport, *fail);
  (void)b.lan->CloseWrite();
  bool gone;
  {
    std::lock_guard lk(b.mu);
    gone = b.vpn_gone;
  }
  // With the member's connection reset nothing from the LAN host can be delivered any more;
  // waiting for the host to close as well could keep the bridge forever.
  if (gone) (void)b.lan->Close();
}

void TCPProxy::CopyLANToVPN(Bridge& b) {
  std::vector<uint8_t> buf(kCopyBuffer);
  std::optional<base::Error> fail;
  for (;;) {
    auto r = b.lan->Read(buf);
    if (!r) {
      if (!r.error().Is(base::ErrEOF)) fail = r.error();
      break;
    }
    size_t n = *r, off = 0;
    while (off < n && !fail) {
      uint64_t gen;
      {
        std::lock_guard lk(b.mu);
        gen = b.sent_gen;
        if (b.closing) fail = base::ErrClosed;
      }
      if (fail) break;
      {
        CoreLock core;
        if (b.pcb == nullptr) {
          std::lock_guard lk(b.mu);
          fail = base::Error(b.vpn_err.empty() ? "connection closed" : b.vpn_err);
          break;
        }
        size_t space = tcp_sndbuf(b.pcb);
        if (space > 0) {
          size_t k = std::min(space, n - off);
          err_t e = tcp_write(b.pcb, buf.data() + off, static_cast<u16_t>(k), TCP_WRITE_FLAG_COPY);
          if (e == ERR_OK) {
            off += k;
            tcp_output(b.pcb);
          } else if (e != ERR_MEM) {
            fail = base::Error(LwipErrText(e));
            break;
          }
        }
      }
      if (off < n) {
        // Wait for the member to acknowledge something (OnSent) before writing more.
        std::unique_lock lk(b.mu);
        b.cv.wait(lk, [&] { return b.sent_gen != gen || b.vpn_gone || b.closing; });
      }
    }
    if (fail) break;
  }
  if (fail)
    log_.Debugf("Gateway TCP LAN-to-VPN ended with error: src={}:{} dst={}:{} err={}", IPv4Text(b.key.src),
                b.key.sport, IPv4Text(b.key.dst), b.key.dport, *fail);
  CoreLock core;
  if (b.pcb != nullptr) tcp_shutdown(b.pcb, 0, 1);  // the member reads the end of the stream
}

void TCPProxy::RunBridge(std::shared_ptr<Bridge> b) {
  std::thread up([&] { CopyVPNToLAN(*b); });
  CopyLANToVPN(*b);
  up.join();
  (void)b->lan->Close();
  {
    CoreLock core;
    if (b->pcb != nullptr) {
      tcp_arg(b->pcb, nullptr);
      tcp_recv(b->pcb, nullptr);
      tcp_sent(b->pcb, nullptr);
      tcp_err(b->pcb, nullptr);
      if (tcp_close(b->pcb) != ERR_OK) tcp_abort(b->pcb);
      b->pcb = nullptr;
    }
  }
  std::lock_guard lk(mu_);
  bridges_.erase(b);
}

void TCPProxy::Close() {
  if (close_started_.exchange(true)) {
    tasks_.Wait();
    return;
  }
  cancel_();
  std::set<std::shared_ptr<Bridge>> bridges;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    bridges = bridges_;
  }
  cv_.notify_all();
  inbound_.Close();
  outbound_.Close();
  // Open bridges would keep Close waiting for as long as their connections stay idle.
  for (auto& b : bridges) {
    {
      std::lock_guard lk(b->mu);
      b->closing = true;
    }
    b->cv.notify_all();
    (void)b->lan->Close();
  }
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
