/*
 * Carries members' IPv4 packets to LAN hosts through this node's own sockets and wraps the answers
 * into packets for the member that asked. Intercept selects packets by destination route and
 * passes them to a UDP socket per flow, one shared raw ICMP socket or the TCP proxy. UDP and ICMP
 * answers arrive on event-loop threads and leave through one queue and ReplyLoop; TCP answers have
 * their own queue and are sent in per-peer batches. Intercept holds life_mu_ shared throughout, so
 * Close can shut packets out before it tears down sockets, timers and tasks. TCP is served only
 * once Start has succeeded.
 */
#include "p2p-vendral/gateway/forwarder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include "base/icmp.h"
#include "base/mutex.h"
#include "base/text.h"
#include "shared/netif/netif.h"

namespace vendral::gateway {

namespace {

// Upper bound on the packets TCPResponseLoop takes at once, and so on what one SendBatch call
// carries.
constexpr size_t kTCPBatch = 32;
// A successful batch send this slow is still logged: a single task drains the TCP responses, so
// while it waits the queue fills and HandleTCPResponse starts dropping.
constexpr auto kSlowSend = std::chrono::milliseconds(500);
// Datagrams read in one readiness call: a busy flow lets the loop's other users have their
// turn and is called again at once.
constexpr int kReadsPerCall = 16;

// Adapts the connection manager to the PeerSender interface, so the forwarder depends only on the
// two send calls. It shares ownership of the manager, which therefore lives at least as long as
// the sender.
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

// Connecting the UDP socket fixes its peer: later sends need no address, and the kernel delivers
// only datagrams from that host and port. The caller owns the returned descriptor.
base::Result<int> DialUDP(const IPv4& dst, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::Wrap(base::FromErrno(errno), "dial udp: socket"));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  std::memcpy(&sa.sin_addr, dst.data(), 4);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // Saved before close, which may overwrite errno.
    int e = errno;
    ::close(fd);
    return base::Fail(base::Wrapf(base::FromErrno(e), "dial udp {}:{}: connect", IPv4Text(dst), port));
  }
  return fd;
}

// Used for log text; a failed lookup gives an empty string rather than failing the flow.
std::string LocalAddrOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return base::SockAddr(reinterpret_cast<sockaddr*>(&ss), len).String();
}

}  // namespace

std::shared_ptr<PeerSender> SenderFor(std::shared_ptr<types::ConnectionManager> cm) {
  return std::make_shared<ConnectionManagerSender>(std::move(cm));
}

// The ports and protocol occupy separate bits of b: destination port 53 with protocol 17
// contributes 53 * 256 + 17 = 13585, and the source port starts at bit 24. Multiplying each half
// by a different odd constant before the xor spreads nearby addresses and ports over the hash.
size_t ConnKeyHash::operator()(const ConnKey& k) const {
  uint64_t a = uint64_t{Key32(k.SrcIP)} << 32 | Key32(k.DstIP);
  uint64_t b = uint64_t{k.SrcPort} << 24 | uint64_t{k.DstPort} << 8 | k.Proto;
  return static_cast<size_t>(a * 0x9E3779B97F4A7C15ull ^ b * 0xC2B2AE3D27D4EB4Full);
}

// ---- NATTable ----

std::shared_ptr<UDPProxySession> NATTable::GetUDP(const ConnKey& k) const {
  base::ReaderMutexLock lk(mu_);
  auto it = udp_conns_.find(k);
  return it == udp_conns_.end() ? nullptr : it->second;
}

// Returns false once the table is closed, so no session can be added that Close would not see. The
// caller then still has to close its session.
bool NATTable::SetUDP(const ConnKey& k, std::shared_ptr<UDPProxySession> s) {
  base::MutexLock lk(mu_);
  if (closed_) return false;
  udp_conns_[k] = std::move(s);
  return true;
}

// Erases only if the key still maps to this very session. A flow that ended may already have been
// replaced by a new one under the same key, and that one must stay.
void NATTable::DeleteUDP(const ConnKey& k, const UDPProxySession* s) {
  base::MutexLock lk(mu_);
  if (auto it = udp_conns_.find(k); it != udp_conns_.end() && it->second.get() == s) udp_conns_.erase(it);
}

// Closes and removes sessions last active before now - max_idle; one idle for exactly max_idle is
// kept. last_active must use the same clock and unit as now. Each session's mu is taken while the
// table lock is held, so code holding a session's mu must not call into the table.
size_t NATTable::CleanupExpiredUDP(base::Duration max_idle, base::TimePoint now, std::vector<ConnKey>* closed) {
  base::MutexLock lk(mu_);
  int64_t limit = (now - max_idle).time_since_epoch().count();
  return std::erase_if(udp_conns_, [&](auto& e) {
    if (e.second->last_active.load() >= limit) return false;
    e.second->Close();
    if (closed) closed->push_back(e.first);
    return true;
  });
}

// closed_ is set under the same lock that empties the table, so a SetUDP that comes later is
// refused instead of leaving an open socket behind.
void NATTable::Close() {
  base::MutexLock lk(mu_);
  closed_ = true;
  for (auto& [k, s] : udp_conns_) s->Close();
  udp_conns_.clear();
}

// May be called repeatedly and from several threads: fd < 0 marks a closed session, and the first
// call does the work. HandleUDP, WatchUDP and ReadUDP test that mark under mu before using the
// descriptor.
void UDPProxySession::Close() {
  // Declared first, so it is dropped after the lock: it may hold the last reference.
  std::function<void()> owed;
  base::MutexLock lk(mu);
  if (fd < 0) return;
  // Unregistered while the descriptor is still open: once closed, its number can be given to
  // another socket, and the loop would be watching the wrong one.
  if (loop) owed = loop->Unregister(watch);
  ::close(fd);
  fd = -1;
  // Gives the flow's place under the caps back now, even if others still hold references to the
  // session.
  slot.reset();
}

size_t NATTable::Len() const {
  base::ReaderMutexLock lk(mu_);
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
      trie_(dynamic_cast<routing::Router*>(router_.get())),
      replies_(opts.reply_queue),
      // Members of one virtual network share a prefix: their shares are per address alone.
      udp_slots_(opts.max_udp_flows, opts.max_udp_flows_per_member, opts.max_udp_flows),
      echo_slots_(opts.max_echoes, opts.max_echoes_per_member, opts.max_echoes) {
  // Its own context: only Close ends it.
  std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
  // Derived from local_routes_; SetRoutes replaces the two together so that they keep describing
  // the same networks.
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
    // An IPv4-mapped IPv6 prefix counts its length over 128 bits, of which 96 precede the IPv4
    // part: /120 becomes /24. Anything shorter than /96 comes out negative and is skipped.
    int bits = r.Addr().Is6() ? r.Bits() - 96 : r.Bits();
    if (bits < 0) continue;
    // A /24 gives 0xFFFFFF00. Length 0 is handled apart because shifting a 32-bit value by 32 is
    // undefined; its mask 0 matches every destination.
    uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    words.emplace_back(Be32(ip.Bytes().data()) & mask, mask);
  }
  return words;
}

// Parsing is done before the lock is taken, so packets wait only for the two moves. The new list
// decides packets intercepted from then on; UDP sessions already open are not closed here.
void GatewayForwarder::SetRoutes(const std::vector<config::RouteConfig>& routes) {
  auto parsed = ParseRoutes(log_, routes);
  auto words = V4Words(parsed);
  log_.Infof("GatewayForwarder routes updated: routes={}", parsed.size());
  base::MutexLock life(life_mu_);
  local_routes_ = std::move(parsed);
  v4_routes_ = std::move(words);
}

std::shared_ptr<GatewayForwarder> GatewayForwarder::NewGatewayForwarder(logger::Logger log,
                                                                        const std::vector<config::RouteConfig>& routes,
                                                                        std::shared_ptr<types::Router> router,
                                                                        std::shared_ptr<PeerSender> sender,
                                                                        base::Clock& clock, GatewayOptions opts) {
  // Parsed here because log is moved into the constructor below and the warnings need it.
  std::vector<base::IPPrefix> parsed = ParseRoutes(log, routes);
  return std::shared_ptr<GatewayForwarder>(
      new GatewayForwarder(std::move(log), std::move(parsed), std::move(router), std::move(sender), clock, opts));
}

GatewayForwarder::~GatewayForwarder() { (void)Close(); }

// Rebuilds the set of addresses that belong to this node, which Intercept leaves to the ordinary
// path. Loopback is put in by hand because LanAddressRecords skips it; if the interfaces cannot be
// listed, it is the only entry. Start calls this with life_mu_ held.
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
    base::MutexLock lk(life_mu_);
    // A closed forwarder cannot be started again; its context is already cancelled.
    if (closed_) return base::Fail(base::ErrClosed);
    RefreshLocalIPs();
  }
  TCPProxyOptions tcp = opts_.tcp;
  if (tcp.clock == nullptr) tcp.clock = &clock_;
  // The callback uses a bare this, so the proxy must be closed before the forwarder goes away;
  // Close does that.
  auto proxy = TCPProxy::NewTCPProxy(
      log_, [this](std::span<const uint8_t> p) { HandleTCPResponse(p); }, tcp);
  if (!proxy) return base::Fail(base::Wrap(proxy.error(), "failed to start TCP proxy"));
  {
    base::MutexLock lk(life_mu_);
    // life_mu_ was free while the proxy was being created, so Close may have run meanwhile without
    // seeing it. The proxy is then closed here, as nobody else would do it.
    if (closed_) {
      (*proxy)->Close();
      return base::Fail(base::ErrClosed);
    }
    tcp_proxy_ = std::move(*proxy);
    started_ = true;
  }
  tasks_.Go([this] { CleanupLoop(); });
  tasks_.Go([this] { TCPResponseLoop(); });
  tasks_.Go([this] { ReplyLoop(); });
  log_.Info("GatewayForwarder started");
  return base::Ok();
}

// Ends everything in stages: refuse new packets, cancel the context and queues, close the sockets,
// then wait for loop callbacks and tasks. A repeated call returns at once.
base::Status GatewayForwarder::Close() {
  {
    base::MutexLock lk(life_mu_);
    if (closed_) return base::Ok();
    // Taking the lock exclusively waits for every Intercept in progress, and later ones see
    // closed_ and return. The steps below therefore run with no packet inside the handlers.
    closed_ = true;
  }
  cancel_();
  tcp_responses_.Close();
  replies_.Close();
  if (tcp_proxy_) tcp_proxy_->Close();
  nat_.Close();
  std::function<void()> owed;
  std::multimap<uint64_t, EchoWait> echoes;
  base::EventLoop* loop = nullptr;
  {
    base::MutexLock lk(icmp_mu_);
    loop = icmp_loop_;
    // Keeps EnsureICMPSocketLocked from opening a new socket after this one is closed.
    icmp_closed_ = true;
    if (icmp_loop_) owed = icmp_loop_->Unregister(icmp_watch_);
    if (icmp_fd_ >= 0) ::close(icmp_fd_);
    icmp_fd_ = -1;
    // Empties the shared table under the lock. A timer already firing then finds no entry in
    // ExpireEcho and returns.
    echoes.swap(echo_waits_);
  }
  for (auto& [key, w] : echoes)
    if (loop) loop->Cancel(w.timer);
  // The unregistered callback carries a copy of the hold, so it must be dropped before
  // DropAndWait, which would otherwise wait for a local variable of this very function.
  owed = nullptr;
  echoes.clear();
  // Calls already on their way (a readiness, a timer) still use this object: wait for them.
  holds_.DropAndWait();
  tasks_.Wait();
  return base::Ok();
}

bool GatewayForwarder::MatchRoute(const IPv4& dst) const {
  uint32_t a = Key32(dst);
  for (const auto& [net, mask] : v4_routes_)
    if ((a & mask) == net) return true;
  return false;
}

// True means the gateway has consumed the packet, even if a handler dropped it; false leaves it to
// the caller's ordinary path. Non-IPv4 packets, destinations outside the routes and this node's
// own addresses give false.
bool GatewayForwarder::Intercept(std::span<const uint8_t> buf, size_t offset, size_t length) {
  // Compared by subtraction because offset + length could wrap around and pass the test.
  if (offset > buf.size() || length > buf.size() - offset) return false;
  std::span<const uint8_t> pkt = buf.subspan(offset, length);
  if (pkt.size() < 20) return false;
  base::ReaderMutexLock life(life_mu_);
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
  // The header length field counts 32-bit words, so 5 means 20 bytes. It is not checked here;
  // HandleUDP and HandleICMP reject values below 20 or beyond the packet.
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

std::shared_ptr<UDPProxySession> GatewayForwarder::NewUDPSession(const ConnKey& k) {
  std::string src = IPv4Text(k.SrcIP), dst = IPv4Text(k.DstIP);
  // Taken before the dial, so a flow over its cap never costs a descriptor. The slot then moves
  // into the session and is held until that closes.
  auto slot = udp_slots_.Take(src);
  if (!slot) {
    LogRefused(log_, refusedLog_, "UDP", k.SrcIP, k.DstIP, "flows at their cap");
    return nullptr;
  }
  log_.Debugf("Gateway UDP session create: src={}:{} dst={}:{}", src, k.SrcPort, dst, k.DstPort);
  auto conn = DialUDP(k.DstIP, k.DstPort);
  if (!conn) {
    // Out of descriptors, say: this flow fails, with one line a second however many follow.
    if (const uint64_t n = dialFailLog_.Note())
      log_.Warnf("Gateway UDP dial failed: src={}:{} dst={}:{} err={} failures={}", src, k.SrcPort, dst, k.DstPort,
                 conn.error(), n);
    return nullptr;
  }
  auto sess = std::make_shared<UDPProxySession>();
  sess->key = k;
  sess->fd = *conn;
  sess->local = LocalAddrOf(*conn);
  sess->slot = std::move(slot);
  // Set before the session is returned, so that a sweep does not take a brand-new flow for an idle
  // one.
  sess->last_active = NowNs();
  log_.Debugf("Gateway UDP session ready: src={}:{} dst={}:{} local={}", src, k.SrcPort, dst, k.DstPort,
              sess->local);
  return sess;
}

// Sends one datagram on the flow's socket, creating and watching the session on its first packet.
// Malformed lengths are dropped silently, and a session that could not be made has already been
// logged by NewUDPSession.
void GatewayForwarder::HandleUDP(std::span<const uint8_t> pkt, size_t ihl) {
  if (ihl < 20 || pkt.size() < ihl + 8) return;
  const uint8_t* u = &pkt[ihl];
  size_t ulen = Be16(u + 4);
  // The UDP length covers its own 8-byte header, and the payload is cut by it, not by the packet's
  // end: with ihl 20 and ulen 12, a 40-byte packet yields the 4 bytes at offset 28 and the
  // trailing 8 are ignored.
  if (ulen < 8 || pkt.size() < ihl + ulen) return;
  ConnKey k{ReadIPv4(&pkt[12]), Be16(u), ReadIPv4(&pkt[16]), Be16(u + 2), kProtoUDP};
  bool created = false;
  auto s = nat_.GetOrCreateUDP(k, [&] { return NewUDPSession(k); }, created);
  if (!s) return;
  // Only the call that created the session registers it; later packets of the flow find it already
  // watched.
  if (created && !WatchUDP(s)) {
    LogRefused(log_, refusedLog_, "UDP", k.SrcIP, k.DstIP, "no readiness loop");
    EndUDP(s);
    return;
  }
  s->last_active = NowNs();
  auto payload = pkt.subspan(ihl + 8, ulen - 8);
  // Never waits: a datagram the socket cannot take now is lost, as on any full link.
  std::optional<base::Error> fail;
  {
    base::MutexLock lk(s->mu);
    if (s->fd < 0)
      fail = base::ErrClosed;
    else if (::send(s->fd, payload.data(), payload.size(), MSG_DONTWAIT) < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      fail = base::FromErrno(errno);
  }
  if (fail)
    log_.Warnf("Gateway UDP send failed: src={}:{} dst={}:{} err={}", IPv4Text(k.SrcIP), k.SrcPort,
               IPv4Text(k.DstIP), k.DstPort, *fail);
}

// Puts the socket on a loop chosen by its descriptor number. The armed callback keeps the session
// alive through s and makes the forwarder's Close wait through hold. On false the caller must end
// the session, which also undoes a registration whose Arm failed.
bool GatewayForwarder::WatchUDP(const std::shared_ptr<UDPProxySession>& s) {
  base::MutexLock lk(s->mu);
  if (s->fd < 0) return false;
  const int fd = s->fd;
  base::EventLoop& loop = base::EventLoop::Shared(static_cast<size_t>(fd));
  auto id = loop.Register(fd);
  if (!id) return false;
  s->loop = &loop;
  s->watch = *id;
  std::function<void()> fn = [this, s, hold = Hold()] { ReadUDP(s); };
  return static_cast<bool>(loop.Arm(*id, std::move(fn)));
}

void GatewayForwarder::ReadUDP(const std::shared_ptr<UDPProxySession>& s) {
  // The buffer is shared by all sessions read on this thread, which works because each datagram is
  // copied into its reply before the next recv.
  const ConnKey& k = s->key;
  // On the loop's thread: a few datagrams, each built into an answer and queued; nothing waits.
  thread_local std::vector<uint8_t> buf(65535);
  std::optional<base::Error> fail;
  {
    base::MutexLock lk(s->mu);
    if (s->fd < 0) return;
    for (int n = 0; n < kReadsPerCall; ++n) {
      // Zero is a valid empty datagram, not an end of stream, and is answered with an empty
      // payload.
      const ssize_t r = ::recv(s->fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        // Ends the flow, for example on a connection refused that an ICMP port unreachable left on
        // the socket. The member's next datagram can open a fresh session.
        fail = base::Wrap(base::FromErrno(errno), fmt::format("read udp {}", s->local));
        break;
      }
      s->last_active = NowNs();
      // A reply that an IPv4 packet cannot carry is dropped (BuildUDPPacket refuses it).
      auto reply = BuildUDPPacket(k.DstIP, k.SrcIP, k.DstPort, k.SrcPort, {buf.data(), static_cast<size_t>(r)});
      if (!reply.empty()) QueueReply(reply);
    }
    // A watch is armed for one call, so each read must arm the next. Doing it under s->mu keeps
    // Close from unregistering between the fd test and the Arm.
    if (!fail) {
      std::function<void()> fn = [this, s, hold = Hold()] { ReadUDP(s); };
      if (s->loop->Arm(s->watch, std::move(fn))) return;
      fail = base::Error("readiness loop gone");
    }
  }
  log_.Warnf("Gateway UDP LAN read failed: src={}:{} dst={}:{} err={}", IPv4Text(k.SrcIP), k.SrcPort,
             IPv4Text(k.DstIP), k.DstPort, *fail);
  // Called after s->mu is released, since Close takes that same lock.
  EndUDP(s);
}

// The session's lock and the table's lock are taken one after the other, never together, so this
// cannot deadlock with a sweep that holds the table while closing sessions.
void GatewayForwarder::EndUDP(const std::shared_ptr<UDPProxySession>& s) {
  const ConnKey& k = s->key;
  s->Close();
  nat_.DeleteUDP(k, s.get());
  log_.Debugf("Gateway UDP session closed: src={}:{} dst={}:{}", IPv4Text(k.SrcIP), k.SrcPort, IPv4Text(k.DstIP),
              k.DstPort);
}

// Sweeping once per udp_idle closes a silent flow after one to two idle periods: with 60 s and a
// last packet at second 1, the sweep at 60 sees 59 s and keeps it, the one at 120 closes it.
void GatewayForwarder::CleanupLoop() {
  std::vector<ConnKey> closed;
  while (clock_.Sleep(ctx_, opts_.udp_idle)) {
    closed.clear();
    nat_.CleanupExpiredUDP(opts_.udp_idle, clock_.Now(), &closed);
    for (const auto& k : closed)
      log_.Debugf("Gateway UDP session closed: src={}:{} dst={}:{}", IPv4Text(k.SrcIP), k.SrcPort,
                  IPv4Text(k.DstIP), k.DstPort);
    sweeps_.fetch_add(1);
  }
}

// ---- replies ----

void GatewayForwarder::QueueReply(std::span<const uint8_t> pkt) {
  if (replies_.TryPut(pkt) != PacketQueue::Put::kFull) return;
  if (const uint64_t drops = replyFullLog_.Note())
    log_.Warnf("Gateway reply queue full, dropping packet: src={} dst={} proto={} bytes={} queue={}/{} drops={}",
               IPv4Text(ReadIPv4(&pkt[12])), IPv4Text(ReadIPv4(&pkt[16])), pkt[9], pkt.size(), replies_.Len(),
               replies_.Cap(), drops);
}

// Does the peer sends on its own task, so a slow peer delays other replies but not the readiness
// loops.
void GatewayForwarder::ReplyLoop() {
  std::vector<uint8_t> pkt;
  while (replies_.Take(ctx_, pkt)) SendResponse(ReadIPv4(&pkt[16]), pkt);
}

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
  // Type 8 is an echo request; other ICMP messages are dropped. The 8 bytes required here cover
  // the id and sequence that ForwardICMPEcho reads.
  if (ihl < 20 || pkt.size() < ihl + 8 || pkt[ihl] != 8) return;
  IPv4 src = ReadIPv4(&pkt[12]), dst = ReadIPv4(&pkt[16]);
  if (auto st = ForwardICMPEcho(src, dst, pkt.subspan(ihl)); !st) {
    if (const uint64_t n = dialFailLog_.Note())
      log_.Warnf("Gateway ICMP forward failed: src={} dst={} err={} failures={}", IPv4Text(src), IPv4Text(dst),
                 st.error(), n);
  }
}

size_t GatewayForwarder::EchoesWaiting() {
  base::MutexLock lk(icmp_mu_);
  return echo_waits_.size();
}

// Opens the raw socket on the first echo and reuses it afterwards, so a lack of the privilege for
// raw sockets shows up then and not in Start. Needs icmp_mu_ held; the members are set only once
// registration has succeeded, so a failure leaves the next echo free to try again.
base::Status GatewayForwarder::EnsureICMPSocketLocked() {
  if (icmp_closed_ || ctx_.Done()) return base::Fail(base::ErrClosed);
  if (icmp_fd_ >= 0) return base::Ok();
  int fd = ::socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return base::Fail(base::Wrap(base::FromErrno(errno), "listen ip4:icmp 0.0.0.0: socket"));
  base::EventLoop& loop = base::EventLoop::Shared(static_cast<size_t>(fd));
  auto id = loop.Register(fd);
  if (!id) {
    ::close(fd);
    return base::Fail(base::Wrap(id.error(), "listen ip4:icmp 0.0.0.0"));
  }
  icmp_fd_ = fd;
  icmp_loop_ = &loop;
  icmp_watch_ = *id;
  ArmICMPLocked();
  return base::Ok();
}

void GatewayForwarder::ArmICMPLocked() {
  std::function<void()> fn = [this, hold = Hold()] { ReadICMP(); };
  if (!icmp_loop_->Arm(icmp_watch_, std::move(fn)))
    log_.Warnf("Gateway ICMP socket left its readiness loop: replies are no longer read");
}

// Sends the member's ICMP message unchanged and records who waits for the answer. The slot is a
// local until the wait takes it, so each failure before that gives it back. A request over the cap
// returns Ok because LogRefused has already reported it.
base::Status GatewayForwarder::ForwardICMPEcho(const IPv4& src, const IPv4& dst, std::span<const uint8_t> msg) {
  const uint64_t key = EchoKey(dst, Be16(&msg[4]), Be16(&msg[6]));
  auto slot = echo_slots_.Take(IPv4Text(src));
  if (!slot) {
    LogRefused(log_, refusedLog_, "ICMP", src, dst, "echo requests at their cap");
    return base::Ok();
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  std::memcpy(&to.sin_addr, dst.data(), 4);
  // Held from the send until the wait is recorded: ReadICMP and ExpireEcho take the same lock, so
  // neither a quick reply nor a short timeout can look for the entry before it exists.
  base::MutexLock lk(icmp_mu_);
  if (auto st = EnsureICMPSocketLocked(); !st) return st;
  // The raw socket never makes the member's thread wait: a request it cannot take now is lost.
  if (::sendto(icmp_fd_, msg.data(), msg.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
    return base::Fail(base::Wrapf(base::FromErrno(errno), "write ip4:icmp {}", IPv4Text(dst)));
  const uint64_t serial = ++echo_serial_;
  const uint64_t timer = icmp_loop_->At(base::SteadyClock::now() + opts_.icmp_timeout,
                                        [this, key, serial, hold = Hold()] { ExpireEcho(key, serial); });
  if (timer == 0) return base::Fail(base::Error("readiness loop gone"));
  echo_waits_.emplace(key, EchoWait{src, dst, serial, timer, std::move(slot)});
  return base::Ok();
}

// The serial picks the right wait among equal keys: if serials 7 and 8 share a key, the timer of 8
// steps over 7 and erases only its own. Finding none means that the reply came first or Close
// emptied the table.
void GatewayForwarder::ExpireEcho(uint64_t key, uint64_t serial) {
  IPv4 src, dst;
  {
    base::MutexLock lk(icmp_mu_);
    auto it = echo_waits_.find(key);
    while (it != echo_waits_.end() && it->first == key && it->second.serial != serial) ++it;
    if (it == echo_waits_.end() || it->first != key) return;
    src = it->second.src;
    dst = it->second.dst;
    echo_waits_.erase(it);
  }
  log_.Warnf("Gateway ICMP forward failed: src={} dst={} err={}", IPv4Text(src), IPv4Text(dst),
             base::Error(base::ErrTimeout));
}

void GatewayForwarder::ReadICMP() {
  // On the loop's thread: a few replies, each handed to the request waiting for it.
  thread_local std::vector<uint8_t> buf(65535);
  base::MutexLock lk(icmp_mu_);
  // After Close the descriptor is gone; returning here also leaves the watch unarmed.
  if (icmp_fd_ < 0) return;
  for (int n = 0; n < kReadsPerCall; ++n) {
    const ssize_t r = ::recv(icmp_fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;  // nothing more now (a raw socket reports no lasting failure)
    }
    // The system hands raw IPv4 sockets the whole packet, header included.
    auto reply = base::ReadEchoReply(std::span<const uint8_t>(buf.data(), static_cast<size_t>(r)), true, 0);
    if (!reply) continue;
    // The key uses the reply's source address, which was the request's destination. Raw sockets
    // also see ICMP meant for other programs on this node, and replies without a wait are skipped.
    // One reply settles one wait, even when several share the key.
    auto it = echo_waits_.find(EchoKey(ReadIPv4(&buf[12]), reply->id, reply->seq));
    if (it == echo_waits_.end()) continue;
    EchoWait w = std::move(it->second);
    echo_waits_.erase(it);
    // If the timer is already firing, ExpireEcho is held up by icmp_mu_ and then finds its entry
    // erased, so the request is not also reported as timed out.
    icmp_loop_->Cancel(w.timer);
    auto pkt = BuildIPPacket(w.dst, w.src, kProtoICMP, reply->message);
    if (!pkt.empty()) QueueReply(pkt);
  }
  ArmICMPLocked();
}

// ---- TCP ----

void GatewayForwarder::HandleTCP(std::span<const uint8_t> pkt) {
  // Both are set together at the end of Start under life_mu_, which Intercept holds while calling
  // this. A TCP packet that arrives earlier is dropped with a warning.
  if (!tcp_proxy_ || !started_) {
    log_.Warnf("Gateway TCP proxy unavailable: src={} dst={}", IPv4Text(ReadIPv4(&pkt[12])),
               IPv4Text(ReadIPv4(&pkt[16])));
    return;
  }
  tcp_proxy_->HandleIPv4(pkt);
}

// The TCP proxy's output callback. It only queues, so the proxy is not held up by a slow peer. The
// 20-byte minimum lets the code further on read both addresses without checking again.
void GatewayForwarder::HandleTCPResponse(std::span<const uint8_t> pkt) {
  if (pkt.size() < 20 || (pkt[0] >> 4) != 4) return;
  if (ctx_.Done()) return;
  if (tcp_responses_.TryPut(pkt) != PacketQueue::Put::kFull) return;
  if (!log_.Enabled(logger::Level::Warn)) return;
  const uint64_t drops = responseFullLog_.Note();
  if (drops == 0) return;
  // The ports, sequence numbers and flags are read at fixed offsets that assume a 20-byte IP
  // header plus a 20-byte TCP header; a shorter packet logs zeros instead.
  bool tcp = pkt.size() >= 40;
  log_.Warnf(
      "Gateway TCP response queue full, dropping packet: src={}:{} dst={}:{} seq={} ack={} flags=0x{:02x} bytes={} "
      "queue={}/{} drops={}",
      IPv4Text(ReadIPv4(&pkt[12])), tcp ? Be16(&pkt[20]) : 0, IPv4Text(ReadIPv4(&pkt[16])), tcp ? Be16(&pkt[22]) : 0,
      tcp ? Be32(&pkt[24]) : 0, tcp ? Be32(&pkt[28]) : 0, tcp ? pkt[33] : 0, pkt.size(), tcp_responses_.Len(),
      tcp_responses_.Cap(), drops);
}

// The buffers in batch are kept between rounds. An empty take means that the queue or the context
// has ended, and the task returns.
void GatewayForwarder::TCPResponseLoop() {
  std::vector<std::vector<uint8_t>> batch(kTCPBatch);
  for (;;) {
    size_t n = tcp_responses_.TakeBatch(ctx_, batch);
    if (n == 0) return;
    SendTCPResponseBatch({batch.data(), n});
  }
}

// Looks up the peer for a member address; false also covers a route with an empty peer. The
// concrete routing::Router can write into the caller's string and reuse its storage, while any
// other types::Router goes through the general call.
bool GatewayForwarder::FindPeer(const IPv4& dst, std::string& peer) {
  if (trie_ != nullptr) return trie_->FindRouteInto(ToIP(dst), peer) && !peer.empty();
  auto r = router_->FindRoute(ToIP(dst));
  if (!r) return false;
  peer = std::move(*r);
  return !peer.empty();
}

// Sends each run of consecutive packets for one peer as a single batch, which keeps the packet
// order: peers A, A, B, A become three sends of 2, 1 and 1 packets.
void GatewayForwarder::SendTCPResponseBatch(std::span<std::vector<uint8_t>> pkts) {
  // Made once per task and reused: no allocation per batch once warm.
  thread_local std::vector<std::span<const uint8_t>> bufs;
  thread_local std::vector<size_t> offsets, lengths;
  thread_local std::string peer, next;
  size_t i = 0;
  while (i < pkts.size()) {
    IPv4 dst = ReadIPv4(&pkts[i][16]);
    if (!FindPeer(dst, peer)) {
      // FindPeer reports only true or false, so the lookup is repeated to get the error text for
      // the log.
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
      // The first packet's peer is already known, so only later ones are looked up. One without a
      // route ends the run and is logged when its own turn comes.
      if (j > i && (!FindPeer(ReadIPv4(&pkts[j][16]), next) || next != peer)) break;
      // These are views into pkts, not copies, so pkts must stay untouched until SendBatch
      // returns.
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
    // Always moves forward, since the break cannot happen at j == i. A failed batch is not sent
    // again.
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
  // log is copied, not moved, because the lines below still use it. A null result means that no
  // routes were configured, so callers must test for it.
  auto fw = GatewayForwarder::NewGatewayForwarder(log, routes, std::move(router), std::move(sender));
  if (auto st = fw->Start(); !st) {
    log.Warnf("Failed to start GatewayForwarder: {}", st.error());
    return fw;
  }
  log.Infof("GatewayForwarder started: routes={}", routes.size());
  return fw;
}

}  // namespace vendral::gateway
