#include "p2p-vendral/gateway/forwarder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/icmp.h"
#include "base/text.h"
#include "p2p-vendral/pkg/netif/netif.h"

namespace vendral::gateway {

namespace {

constexpr size_t kTCPBatch = 32;
constexpr auto kSlowSend = std::chrono::milliseconds(500);
constexpr auto kUDPReadPoll = std::chrono::seconds(1);

class ConnectionManagerSender : public PeerSender {
 public:
  explicit ConnectionManagerSender(std::shared_ptr<types::ConnectionManager> cm) : cm_(std::move(cm)) {}
  base::Status SendZeroCopy(const std::string& peer_id, std::span<const uint8_t> buf, size_t offset,
                            size_t length) override {
    return cm_->SendZeroCopy(peer_id, buf, offset, length);
  }
  base::Status SendBatch(const std::string& peer_id, std::span<const std::span<const uint8_t>> bufs,
                         std::span<const size_t> offsets, std::span<const size_t> lengths) override {
    return cm_->SendBatch(peer_id, bufs, offsets, lengths);
  }

 private:
  std::shared_ptr<types::ConnectionManager> cm_;
};

uint32_t Key32(const IPv4& a) { return Be32(a.data()); }

base::IP ToIP(const IPv4& a) { return base::IP::V4(a[0], a[1], a[2], a[3]); }

// The LAN side's own addresses: IPv4 with a mask, on interfaces that are up and not loopback.
netif::Options LanAddressRecords() {
  return {.upOnly = true,
          .skipLoopback = true,
          .family = netif::Family::IPv4,
          .keep = [](const netif::Entry& e) { return e.bits >= 0; }};
}

uint64_t EchoKey(const IPv4& addr, uint16_t id, uint16_t seq) {
  return uint64_t{Key32(addr)} << 32 | uint64_t{id} << 16 | seq;
}

base::Result<std::shared_ptr<base::UDPConn>> DialUDP(const IPv4& dst, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::Wrap(base::FromErrno(errno), "dial udp: socket"));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  std::memcpy(&sa.sin_addr, dst.data(), 4);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(base::Wrapf(base::FromErrno(e), "dial udp {}:{}: connect", IPv4Text(dst), port));
  }
  return std::make_shared<base::UDPConn>(fd);
}

}  // namespace

std::shared_ptr<PeerSender> SenderFor(std::shared_ptr<types::ConnectionManager> cm) {
  return std::make_shared<ConnectionManagerSender>(std::move(cm));
}

size_t ConnKeyHash::operator()(const ConnKey& k) const {
  uint64_t a = uint64_t{Key32(k.SrcIP)} << 32 | Key32(k.DstIP);
  uint64_t b = uint64_t{k.SrcPort} << 24 | uint64_t{k.DstPort} << 8 | k.Proto;
  return static_cast<size_t>(a * 0x9E3779B97F4A7C15ull ^ b * 0xC2B2AE3D27D4EB4Full);
}

// ---- NATTable ----

std::shared_ptr<UDPProxySession> NATTable::GetUDP(const ConnKey& k) const {
  std::shared_lock lk(mu_);
  auto it = udp_conns_.find(k);
  return it == udp_conns_.end() ? nullptr : it->second;
}

bool NATTable::SetUDP(const ConnKey& k, std::shared_ptr<UDPProxySession> s) {
  std::unique_lock lk(mu_);
  if (closed_) return false;
  udp_conns_[k] = std::move(s);
  return true;
}

void NATTable::DeleteUDP(const ConnKey& k, const UDPProxySession* s) {
  std::unique_lock lk(mu_);
  if (auto it = udp_conns_.find(k); it != udp_conns_.end() && it->second.get() == s) udp_conns_.erase(it);
}

size_t NATTable::CleanupExpiredUDP(base::Duration max_idle, base::TimePoint now) {
  std::unique_lock lk(mu_);
  int64_t limit = (now - max_idle).time_since_epoch().count();
  return std::erase_if(udp_conns_, [&](auto& e) {
    if (e.second->last_active.load() >= limit) return false;
    (void)e.second->conn->Close();
    return true;
  });
}

void NATTable::EvictOldestLocked() {
  auto oldest = udp_conns_.end();
  for (auto it = udp_conns_.begin(); it != udp_conns_.end(); ++it)
    if (oldest == udp_conns_.end() || it->second->last_active.load() < oldest->second->last_active.load())
      oldest = it;
  if (oldest == udp_conns_.end()) return;
  (void)oldest->second->conn->Close();
  udp_conns_.erase(oldest);
}

void NATTable::Close() {
  std::unique_lock lk(mu_);
  closed_ = true;
  for (auto& [k, s] : udp_conns_) (void)s->conn->Close();
  udp_conns_.clear();
}

size_t NATTable::Len() const {
  std::shared_lock lk(mu_);
  return udp_conns_.size();
}

// ---- GatewayForwarder ----

GatewayForwarder::GatewayForwarder(logger::Logger log, std::vector<base::IPPrefix> routes,
                                   std::shared_ptr<types::Router> router, std::shared_ptr<PeerSender> sender,
                                   base::Clock& clock, GatewayOptions opts)
    : log_(std::move(log)),
      local_routes_(std::move(routes)),
      router_(std::move(router)),
      sender_(std::move(sender)),
      clock_(clock),
      opts_(opts),
      trie_(dynamic_cast<routing::Router*>(router_.get())) {
  // Its own context: only Close ends it.
  std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
  v4_routes_ = V4Words(local_routes_);
}

namespace {

std::vector<base::IPPrefix> ParseRoutes(const logger::Logger& log, const std::vector<config::RouteConfig>& routes) {
  std::vector<base::IPPrefix> parsed;
  for (const auto& r : routes) {
    auto p = base::IPPrefix::Parse(r.CIDR);
    if (!p || !p->Valid()) {
      log.Warnf("Invalid local_route CIDR: {}", r.CIDR);
      continue;
    }
    parsed.push_back(p->Masked());
  }
  return parsed;
}

}  // namespace

std::vector<std::pair<uint32_t, uint32_t>> GatewayForwarder::V4Words(const std::vector<base::IPPrefix>& routes) {
  // Only IPv4 networks can match; kept as (network, mask) words for the per-packet check.
  std::vector<std::pair<uint32_t, uint32_t>> words;
  for (const auto& r : routes) {
    base::IP ip = r.Addr().Unmap();
    if (!ip.Is4()) continue;
    int bits = r.Addr().Is6() ? r.Bits() - 96 : r.Bits();
    if (bits < 0) continue;
    uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    words.emplace_back(Be32(ip.Bytes().data()) & mask, mask);
  }
  return words;
}

void GatewayForwarder::SetRoutes(const std::vector<config::RouteConfig>& routes) {
  auto parsed = ParseRoutes(log_, routes);
  auto words = V4Words(parsed);
  log_.Infof("GatewayForwarder routes updated: routes={}", parsed.size());
  std::unique_lock life(life_mu_);
  local_routes_ = std::move(parsed);
  v4_routes_ = std::move(words);
}

std::shared_ptr<GatewayForwarder> GatewayForwarder::NewGatewayForwarder(logger::Logger log,
                                                                        const std::vector<config::RouteConfig>& routes,
                                                                        std::shared_ptr<types::Router> router,
                                                                        std::shared_ptr<PeerSender> sender,
                                                                        base::Clock& clock, GatewayOptions opts) {
  std::vector<base::IPPrefix> parsed = ParseRoutes(log, routes);
  return std::shared_ptr<GatewayForwarder>(
      new GatewayForwarder(std::move(log), std::move(parsed), std::move(router), std::move(sender), clock, opts));
}

GatewayForwarder::~GatewayForwarder() { (void)Close(); }

void GatewayForwarder::RefreshLocalIPs() {
  std::unordered_set<uint32_t> ips{0x7f000001};
  if (auto entries = netif::Entries(LanAddressRecords())) {
    for (const auto& e : *entries) {
      ips.insert(Be32(e.ip.Bytes().data()));
    }
  }
  local_ips_ = std::move(ips);
}

std::vector<std::string> GatewayForwarder::PrivateSubnets(const std::vector<base::IPPrefix>& addrs) {
  std::vector<std::string> out;
  for (const auto& p : addrs) {
    base::IP ip = p.Addr().Unmap();
    if (!ip.Is4()) continue;
    int bits = p.Addr().Is6() ? p.Bits() - 96 : p.Bits();
    if (bits < 0 || bits >= 32) continue;  // a full mask is one host, not a network
    auto b = ip.Bytes();
    bool priv = b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168);
    if (!priv) continue;
    out.push_back(base::IPPrefix(ip, bits).Masked().String());
  }
  return out;
}

std::vector<std::string> GatewayForwarder::DiscoverLocalSubnets() {
  std::vector<base::IPPrefix> addrs;
  auto entries = netif::Entries(LanAddressRecords());
  if (!entries) return {};
  for (const auto& e : *entries) addrs.emplace_back(e.ip, e.bits);
  return PrivateSubnets(addrs);
}

base::Status GatewayForwarder::Start() {
  {
    // Packets may already be offered: publish under the lock that Intercept shares.
    std::unique_lock lk(life_mu_);
    if (closed_) return base::Fail(base::ErrClosed);
    RefreshLocalIPs();
  }
  TCPProxyOptions tcp = opts_.tcp;
  if (tcp.clock == nullptr) tcp.clock = &clock_;
  auto proxy = TCPProxy::NewTCPProxy(
      log_, [this](std::span<const uint8_t> p) { HandleTCPResponse(p); }, tcp);
  if (!proxy) return base::Fail(base::Wrap(proxy.error(), "failed to start TCP proxy"));
  {
    std::unique_lock lk(life_mu_);
    if (closed_) {
      (*proxy)->Close();
      return base::Fail(base::ErrClosed);
    }
    tcp_proxy_ = std::move(*proxy);
    started_ = true;
  }
  tasks_.Go([this] { CleanupLoop(); });
  tasks_.Go([this] { TCPResponseLoop(); });
  log_.Info("GatewayForwarder started");
  return base::Ok();
}

base::Status GatewayForwarder::Close() {
  {
    std::unique_lock lk(life_mu_);
    if (closed_) return base::Ok();
    closed_ = true;
  }
  cancel_();
  tcp_responses_.Close();
  if (tcp_proxy_) tcp_proxy_->Close();
  nat_.Close();
  {
    std::lock_guard lk(icmp_mu_);
    if (icmp_sock_) (void)icmp_sock_->Close();
  }
  icmp_cv_.notify_all();
  tasks_.Wait();
  return base::Ok();
}

bool GatewayForwarder::MatchRoute(const IPv4& dst) const {
  uint32_t a = Key32(dst);
  for (const auto& [net, mask] : v4_routes_)
    if ((a & mask) == net) return true;
  return false;
}

bool GatewayForwarder::Intercept(std::span<const uint8_t> buf, size_t offset, size_t length) {
  if (offset > buf.size() || length > buf.size() - offset) return false;
  std::span<const uint8_t> pkt = buf.subspan(offset, length);
  if (pkt.size() < 20) return false;
  std::shared_lock life(life_mu_);
  // After Close the tables are gone: the packet goes the ordinary way.
  if (closed_) return false;
  int version = pkt[0] >> 4;
  if (version != 4) {
    log_.Debugf("GatewayForwarder skip non-IPv4: version={}", version);
    return false;
  }
  IPv4 dst = ReadIPv4(&pkt[16]);
  if (!MatchRoute(dst)) return false;
  if (local_ips_.contains(Key32(dst))) return false;
  size_t ihl = size_t{pkt[0] & 0x0fu} * 4;
  switch (pkt[9]) {
    case kProtoICMP:
      HandleICMP(pkt, ihl);
      break;
    case kProtoTCP:
      HandleTCP(pkt);
      break;
    case kProtoUDP:
      HandleUDP(pkt, ihl);
      break;
    default:
      log_.Debugf("Unsupported protocol: proto={}, dropping", pkt[9]);
  }
  return true;
}

// ---- UDP ----

void GatewayForwarder::HandleUDP(std::span<const uint8_t> pkt, size_t ihl) {
  if (ihl < 20 || pkt.size() < ihl + 8) return;
  const uint8_t* u = &pkt[ihl];
  size_t ulen = Be16(u + 4);
  if (ulen < 8 || pkt.size() < ihl + ulen) return;
  ConnKey k{ReadIPv4(&pkt[12]), Be16(u), ReadIPv4(&pkt[16]), Be16(u + 2), kProtoUDP};
  std::string src = IPv4Text(k.SrcIP), dst = IPv4Text(k.DstIP);
  bool created = false;
  auto s = nat_.GetOrCreateUDP(
      k, opts_.max_udp_flows,
      [&]() -> std::shared_ptr<UDPProxySession> {
        log_.Debugf("Gateway UDP session create: src={}:{} dst={}:{}", src, k.SrcPort, dst, k.DstPort);
        auto conn = DialUDP(k.DstIP, k.DstPort);
        if (!conn) {
          log_.Warnf("Gateway UDP dial failed: src={}:{} dst={}:{} err={}", src, k.SrcPort, dst, k.DstPort,
                     conn.error());
          return nullptr;
        }
        auto sess = std::make_shared<UDPProxySession>();
        sess->key = k;
        sess->conn = *conn;
        sess->last_active = NowNs();
        log_.Debugf("Gateway UDP session ready: src={}:{} dst={}:{} local={}", src, k.SrcPort, dst, k.DstPort,
                    sess->conn->LocalAddr());
        return sess;
      },
      created);
  if (!s) return;
  if (created) tasks_.Go([this, s] { UDPResponseLoop(s); });
  s->last_active = NowNs();
  auto payload = pkt.subspan(ihl + 8, ulen - 8);
  auto w = s->conn->Poll().DoWrite([&](int fd) { return ::send(fd, payload.data(), payload.size(), 0); });
  if (!w)
    log_.Warnf("Gateway UDP send failed: src={}:{} dst={}:{} err={}", src, k.SrcPort, dst, k.DstPort, w.error());
}

void GatewayForwarder::UDPResponseLoop(std::shared_ptr<UDPProxySession> s) {
  const ConnKey& k = s->key;
  std::vector<uint8_t> buf(65535);
  for (;;) {
    (void)s->conn->SetReadDeadline(base::SteadyClock::now() + kUDPReadPoll);
    auto r = s->conn->Poll().DoRead([&](int fd) { return ::recv(fd, buf.data(), buf.size(), 0); });
    if (!r) {
      if (r.error().Is(base::ErrTimeout)) {
        if (ctx_.Done()) break;
        continue;
      }
      log_.Warnf("Gateway UDP LAN read failed: src={}:{} dst={}:{} err={}", IPv4Text(k.SrcIP), k.SrcPort,
                 IPv4Text(k.DstIP), k.DstPort, r.error());
      break;
    }
    s->last_active = NowNs();
    // A reply that an IPv4 packet cannot carry is dropped (BuildUDPPacket refuses it).
    auto reply = BuildUDPPacket(k.DstIP, k.SrcIP, k.DstPort, k.SrcPort, {buf.data(), static_cast<size_t>(*r)});
    if (reply.empty()) continue;
    SendResponse(k.SrcIP, reply);
  }
  log_.Debugf("Gateway UDP session closed: src={}:{} dst={}:{}", IPv4Text(k.SrcIP), k.SrcPort, IPv4Text(k.DstIP),
              k.DstPort);
  (void)s->conn->Close();
  nat_.DeleteUDP(k, s.get());
}

void GatewayForwarder::CleanupLoop() {
  while (clock_.Sleep(ctx_, opts_.udp_idle)) {
    nat_.CleanupExpiredUDP(opts_.udp_idle, clock_.Now());
    sweeps_.fetch_add(1);
  }
}

// ---- replies ----

void GatewayForwarder::SendResponse(const IPv4& dst, std::span<const uint8_t> pkt) {
  auto peer = router_->FindRoute(ToIP(dst));
  if (!peer || peer->empty()) {
    log_.Warnf("GatewayForwarder no route for response: dst={}, err={}", IPv4Text(dst),
               peer ? std::string("<nil>") : peer.error().Message());
    return;
  }
  if (auto st = sender_->SendZeroCopy(*peer, pkt, 0, pkt.size()); !st)
    log_.Warnf("GatewayForwarder send failed: peer={} err={}", *peer, st.error());
}

// ---- ICMP ----

void GatewayForwarder::HandleICMP(std::span<const uint8_t> pkt, size_t ihl) {
  if (ihl < 20 || pkt.size() < ihl + 8 || pkt[ihl] != 8) return;
  std::vector<uint8_t> msg(pkt.begin() + static_cast<ptrdiff_t>(ihl), pkt.end());
  IPv4 src = ReadIPv4(&pkt[12]), dst = ReadIPv4(&pkt[16]);
  tasks_.Go([this, src, dst, msg = std::move(msg)]() mutable { EchoTask(src, dst, std::move(msg)); });
}

void GatewayForwarder::EchoTask(IPv4 src, IPv4 dst, std::vector<uint8_t> msg) {
  auto reply = ForwardICMPEcho(dst, msg);
  if (!reply) {
    log_.Warnf("Gateway ICMP forward failed: src={} dst={} err={}", IPv4Text(src), IPv4Text(dst), reply.error());
    return;
  }
  auto pkt = BuildIPPacket(dst, src, kProtoICMP, *reply);
  if (!pkt.empty()) SendResponse(src, pkt);
}

base::Status GatewayForwarder::EnsureICMPSocket() {
  std::lock_guard lk(icmp_mu_);
  if (icmp_sock_) return icmp_sock_->Poll().IsClosed() ? base::Fail(base::ErrClosed) : base::Ok();
  if (ctx_.Done()) return base::Fail(base::ErrClosed);
  int fd = ::socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return base::Fail(base::Wrap(base::FromErrno(errno), "listen ip4:icmp 0.0.0.0: socket"));
  icmp_sock_ = std::make_shared<base::UDPConn>(fd);
  tasks_.Go([this, s = icmp_sock_] { ICMPReadLoop(s); });
  return base::Ok();
}

void GatewayForwarder::ICMPReadLoop(std::shared_ptr<base::UDPConn> sock) {
  std::vector<uint8_t> buf(65535);
  for (;;) {
    base::SockAddr from;
    auto r = sock->ReadFrom(buf, &from);
    if (!r) {
      if (r.error().Is(base::ErrTimeout)) continue;
      break;
    }
    // The system hands raw IPv4 sockets the whole packet, header included.
    auto reply = base::ReadEchoReply(std::span<const uint8_t>(buf.data(), *r), true, 0);
    if (!reply) continue;
    IPv4 sender = ReadIPv4(&buf[12]);
    uint64_t key = EchoKey(sender, reply->id, reply->seq);
    std::lock_guard lk(icmp_mu_);
    auto it = echo_waits_.find(key);
    if (it == echo_waits_.end()) continue;
    it->second->reply.assign(reply->message.begin(), reply->message.end());
    it->second->done = true;
    echo_waits_.erase(it);
    icmp_cv_.notify_all();
  }
  // Wake the waiting requests: no reply can arrive any more.
  std::lock_guard lk(icmp_mu_);
  icmp_cv_.notify_all();
}

base::Result<std::vector<uint8_t>> GatewayForwarder::ForwardICMPEcho(const IPv4& dst, std::span<const uint8_t> msg) {
  if (auto st = EnsureICMPSocket(); !st) return base::Fail(st.error());
  std::shared_ptr<base::UDPConn> sock;
  auto wait = std::make_shared<EchoWait>();
  uint64_t key = EchoKey(dst, Be16(&msg[4]), Be16(&msg[6]));
  {
    std::lock_guard lk(icmp_mu_);
    sock = icmp_sock_;
    echo_waits_.emplace(key, wait);
  }
  auto forget = [&] {
    std::lock_guard lk(icmp_mu_);
    for (auto it = echo_waits_.find(key); it != echo_waits_.end() && it->first == key; ++it)
      if (it->second == wait) {
        echo_waits_.erase(it);
        break;
      }
  };
  auto to = base::SockAddr::FromIP(IPv4Text(dst), 0);
  if (!to) {
    forget();
    return base::Fail(to.error());
  }
  if (auto w = sock->WriteTo(msg, *to); !w) {
    forget();
    return base::Fail(w.error());
  }
  std::unique_lock lk(icmp_mu_);
  bool ok = icmp_cv_.wait_until(lk, base::SteadyClock::now() + opts_.icmp_timeout,
                                [&] { return wait->done || sock->Poll().IsClosed(); });
  if (wait->done) return std::move(wait->reply);
  lk.unlock();
  forget();
  return base::Fail(ok ? base::ErrClosed : base::ErrTimeout);
}

// ---- TCP ----

void GatewayForwarder::HandleTCP(std::span<const uint8_t> pkt) {
  if (!tcp_proxy_ || !started_) {
    log_.Warnf("Gateway TCP proxy unavailable: src={} dst={}", IPv4Text(ReadIPv4(&pkt[12])),
               IPv4Text(ReadIPv4(&pkt[16])));
    return;
  }
  tcp_proxy_->HandleIPv4(pkt);
}

void GatewayForwarder::HandleTCPResponse(std::span<const uint8_t> pkt) {
  if (pkt.size() < 20 || (pkt[0] >> 4) != 4) return;
  if (ctx_.Done()) return;
  if (tcp_responses_.TryPut(pkt) != PacketQueue::Put::kFull) return;
  if (!log_.Enabled(logger::Level::Warn)) return;
  const uint64_t drops = responseFullLog_.Note();
  if (drops == 0) return;
  bool tcp = pkt.size() >= 40;
  log_.Warnf(
      "Gateway TCP response queue full, dropping packet: src={}:{} dst={}:{} seq={} ack={} flags=0x{:02x} bytes={} "
      "queue={}/{} drops={}",
      IPv4Text(ReadIPv4(&pkt[12])), tcp ? Be16(&pkt[20]) : 0, IPv4Text(ReadIPv4(&pkt[16])), tcp ? Be16(&pkt[22]) : 0,
      tcp ? Be32(&pkt[24]) : 0, tcp ? Be32(&pkt[28]) : 0, tcp ? pkt[33] : 0, pkt.size(), tcp_responses_.Len(),
      tcp_responses_.Cap(), drops);
}

void GatewayForwarder::TCPResponseLoop() {
  std::vector<std::vector<uint8_t>> batch(kTCPBatch);
  for (;;) {
    size_t n = tcp_responses_.TakeBatch(ctx_, batch);
    if (n == 0) return;
    SendTCPResponseBatch({batch.data(), n});
  }
}

bool GatewayForwarder::FindPeer(const IPv4& dst, std::string& peer) {
  if (trie_ != nullptr) return trie_->FindRouteInto(ToIP(dst), peer) && !peer.empty();
  auto r = router_->FindRoute(ToIP(dst));
  if (!r) return false;
  peer = std::move(*r);
  return !peer.empty();
}

void GatewayForwarder::SendTCPResponseBatch(std::span<std::vector<uint8_t>> pkts) {
  // Made once per task and reused: no allocation per batch once warm.
  thread_local std::vector<std::span<const uint8_t>> bufs;
  thread_local std::vector<size_t> offsets, lengths;
  thread_local std::string peer, next;
  size_t i = 0;
  while (i < pkts.size()) {
    IPv4 dst = ReadIPv4(&pkts[i][16]);
    if (!FindPeer(dst, peer)) {
      auto r = router_->FindRoute(ToIP(dst));
      log_.Warnf("GatewayForwarder no route for TCP response: dst={}, err={}", IPv4Text(dst),
                 r ? std::string("<nil>") : r.error().Message());
      ++i;
      continue;
    }
    bufs.clear();
    offsets.clear();
    lengths.clear();
    size_t bytes = 0, j = i;
    for (; j < pkts.size(); ++j) {
      if (j > i && (!FindPeer(ReadIPv4(&pkts[j][16]), next) || next != peer)) break;
      bufs.emplace_back(pkts[j]);
      offsets.push_back(0);
      lengths.push_back(pkts[j].size());
      bytes += pkts[j].size();
    }
    auto start = clock_.Now();
    auto st = sender_->SendBatch(peer, bufs, offsets, lengths);
    auto elapsed = clock_.Now() - start;
    if (!st)
      log_.Warnf("GatewayForwarder send TCP batch failed: peer={} packets={} bytes={} elapsed={} err={}", peer,
                 bufs.size(), bytes, base::DurationText(elapsed), st.error());
    else if (elapsed >= kSlowSend)
      log_.Warnf("GatewayForwarder slow TCP batch response send: peer={} packets={} bytes={} elapsed={}", peer,
                 bufs.size(), bytes, base::DurationText(elapsed));
    i = j;
  }
}

// ---- controller set-up ----

std::shared_ptr<GatewayForwarder> InitGatewayForwarder(logger::Logger log, std::vector<config::RouteConfig> routes,
                                                       std::shared_ptr<types::Router> router,
                                                       std::shared_ptr<PeerSender> sender) {
  // Only what this node shares: the node's LAN is not opened to every member just because it
  // is there (the private networks found on its interfaces are not served).
  if (routes.empty()) return nullptr;
  auto fw = GatewayForwarder::NewGatewayForwarder(log, routes, std::move(router), std::move(sender));
  if (auto st = fw->Start(); !st) {
    log.Warnf("Failed to start GatewayForwarder: {}", st.error());
    return fw;
  }
  log.Infof("GatewayForwarder started: routes={}", routes.size());
  return fw;
}

}  // namespace vendral::gateway
