#include "p2p-vendral/transport/kcp/udpmux.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "p2p-vendral/transport/kcp/fec.h"
#include "p2p-vendral/transport/kcp/stderr_line.h"

namespace vendral::transport::kcp {
namespace {

int64_t ToNanos(base::TimePoint t) {
  if (t == base::kNoDeadline) return 0;
  int64_t v = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return v == 0 ? 1 : v;
}

base::TimePoint FromNanos(int64_t v) { return base::TimePoint(std::chrono::nanoseconds(v)); }

constexpr int kRecvBatch = 32;

// Room for the control message naming where a datagram arrived, or where one leaves from.
constexpr size_t kPktInfoSpace = CMSG_SPACE(sizeof(in6_pktinfo));
static_assert(CMSG_SPACE(sizeof(in_pktinfo)) <= kPktInfoSpace);

// A datagram the network cannot take now: no route while a link is down or before its default
// route is back, an address of ours gone for the moment, a local firewall's refusal, a full
// device queue. It is lost as the network would lose it. Returned as the batch's error, it
// stayed the session's error for good: a kcp session dialled while a link came back (the
// first segment left before the default route did) answered its handshake and then failed
// every write, and the path it had been made for stood dead until the next dial.
bool LostOnTheWay(int err) {
  switch (err) {
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
    case EADDRNOTAVAIL:
    case ENOBUFS:
    case EPERM:
    case ECONNREFUSED:
      return true;
    default:
      return false;
  }
}

// Where a received datagram arrived, from its control messages; none without them.
LocalIP ArrivedAt(msghdr& h) {
  LocalIP l;
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      // ipi_spec_dst is the address an answer leaves from (for a broadcast: the interface's).
      l.family = AF_INET;
      std::memcpy(l.addr, &pi.ipi_spec_dst, 4);
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      if (IN6_IS_ADDR_MULTICAST(&pi.ipi6_addr)) continue;  // sent to a group: no address of ours
      l.family = AF_INET6;
      std::memcpy(l.addr, &pi.ipi6_addr, 16);
      if (IN6_IS_ADDR_LINKLOCAL(&pi.ipi6_addr)) l.ifindex = pi.ipi6_ifindex;
    }
  }
  return l;
}

// Writes at `c` the control message that makes a datagram leave from `l`; the room it took.
size_t PutSource(cmsghdr* c, const LocalIP& l) {
  if (l.family == AF_INET) {
    in_pktinfo pi{};
    std::memcpy(&pi.ipi_spec_dst, l.addr, 4);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof pi);
    std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
    return CMSG_SPACE(sizeof pi);
  }
  in6_pktinfo pi{};
  std::memcpy(&pi.ipi6_addr, l.addr, 16);
  pi.ipi6_ifindex = l.ifindex;
  c->cmsg_level = IPPROTO_IPV6;
  c->cmsg_type = IPV6_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof pi);
  std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
  return CMSG_SPACE(sizeof pi);
}

// The source a datagram asks for; nullptr: the kernel's choice.
const LocalIP* SourceOf(const OutDatagram& m) { return m.from != nullptr && m.from->Has() ? m.from : nullptr; }

bool SameSource(const LocalIP* a, const LocalIP* b) { return a == b || (a != nullptr && b != nullptr && *a == *b); }

}  // namespace

// ---- routing rules ----

ConvID ExtractConv(std::span<const uint8_t> d) {
  const size_t n = d.size();
  if (n < 4) return {};
  if (n < 6) return {true, Le32(d.data())};
  const uint16_t type = Le16(d.data() + 4);
  if (type == kTypeData || type == kTypeOOB) {
    if (n >= 12) return {true, Le32(d.data() + 8)};
    return {};
  }
  if (type == kTypeParity) return {};
  return {true, Le32(d.data())};
}

bool IsParityShard(std::span<const uint8_t> d) { return d.size() >= 6 && Le16(d.data() + 4) == kTypeParity; }

void AddrKey(const base::SockAddr& a, std::string& out) {
  out.clear();
  char ip[INET6_ADDRSTRLEN];
  if (a.Family() == AF_INET) {
    auto* v4 = reinterpret_cast<const sockaddr_in*>(a.Raw());
    inet_ntop(AF_INET, &v4->sin_addr, ip, sizeof ip);
    fmt::format_to(std::back_inserter(out), "{}:{}", ip, ntohs(v4->sin_port));
  } else if (a.Family() == AF_INET6) {
    auto* v6 = reinterpret_cast<const sockaddr_in6*>(a.Raw());
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], ip, sizeof ip);
      fmt::format_to(std::back_inserter(out), "{}:{}", ip, ntohs(v6->sin6_port));
    } else {
      inet_ntop(AF_INET6, &v6->sin6_addr, ip, sizeof ip);
      fmt::format_to(std::back_inserter(out), "[{}]:{}", ip, ntohs(v6->sin6_port));
    }
  }
}

// ---- VirtualConn ----

VirtualConn::VirtualConn(std::weak_ptr<EndpointSocket> socket, std::shared_ptr<BlockPool> pool, bool is_client,
                         base::SockAddr remote, uint32_t conv)
    : socket_(std::move(socket)),
      pool_(std::move(pool)),
      is_client_(is_client),
      remote_(remote),
      conv_(conv),
      ring_(kEndpointQueueInitial) {}

VirtualConn::~VirtualConn() {
  for (size_t i = 0; i < count_; i++) pool_->Put(ring_[(head_ + i) % ring_.size()].data);
}

bool VirtualConn::TryPush(uint8_t* data, size_t n, const base::SockAddr& from, const LocalIP& local) {
  bool notify;
  {
    base::MutexLock lk(mu_);
    if (closed_.load()) return false;
    if (count_ == ring_.size()) {
      if (ring_.size() >= kEndpointQueue) {
        dropped_++;
        return false;
      }
      std::vector<Datagram> grown(ring_.size() * 2);
      for (size_t i = 0; i < count_; i++) grown[i] = ring_[(head_ + i) % ring_.size()];
      ring_ = std::move(grown);
      head_ = 0;
    }
    ring_[(head_ + count_) % ring_.size()] = Datagram{data, n, from, local};
    count_++;
    notify = on_queued_ && !draining_;
    draining_ |= notify;
  }
  if (notify)
    on_queued_();
  else
    cv_.notify_one();
  return true;
}

void VirtualConn::SetOnQueued(std::function<void()> fn) {
  bool now;
  {
    base::MutexLock lk(mu_);
    on_queued_ = std::move(fn);
    now = count_ > 0 && !draining_;
    draining_ |= now;
  }
  if (now) on_queued_();
}

bool VirtualConn::TakeQueuedOrIdle(std::vector<Datagram>& out, size_t max) {
  base::MutexLock lk(mu_);
  if (TakeLocked(out, max) > 0) return true;
  draining_ = false;
  return false;
}

size_t VirtualConn::Queued() const {
  base::MutexLock lk(mu_);
  return count_;
}

void VirtualConn::Wake() {
  { base::MutexLock lk(mu_); }
  cv_.notify_all();
}

base::Result<size_t> VirtualConn::ReadFrom(std::span<uint8_t> buf, base::SockAddr* from) {
  return ReadFrom(buf, from, nullptr);
}

base::Result<size_t> VirtualConn::ReadFrom(std::span<uint8_t> buf, base::SockAddr* from, LocalIP* local) {
  if (closed_.load()) return base::Fail(base::ErrClosed);
  auto mux = socket_.lock();
  base::ReleasableLock lk(mu_);
  for (;;) {
    if (closed_.load() || !mux || mux->IsClosed()) return base::Fail(base::ErrClosed);
    if (count_ > 0) {
      Datagram p = ring_[head_];
      head_ = (head_ + 1) % ring_.size();
      count_--;
      lk.Unlock();
      size_t n = std::min(p.n, buf.size());
      std::memcpy(buf.data(), p.data, n);
      pool_->Put(p.data);
      if (from) *from = p.addr;
      if (local) *local = p.local;
      return n;
    }
    const int64_t dl = read_deadline_.load();
    if (dl != 0) {
      if (base::SteadyClock::now() >= FromNanos(dl)) return base::Fail(base::ErrTimeout);
      cv_.WaitUntil(mu_, FromNanos(dl));
    } else {
      cv_.Wait(mu_);
    }
  }
}

size_t VirtualConn::TakeLocked(std::vector<Datagram>& out, size_t max) {
  if (closed_.load()) return 0;
  const size_t take = std::min(max, count_);
  for (size_t i = 0; i < take; i++) {
    out.push_back(ring_[head_]);
    head_ = (head_ + 1) % ring_.size();
  }
  count_ -= take;
  return take;
}

void VirtualConn::TakeQueued(std::vector<Datagram>& out, size_t max) {
  base::MutexLock lk(mu_);
  (void)TakeLocked(out, max);
}

void VirtualConn::Release(std::vector<Datagram>& out) {
  pool_->PutMany(out, [](const Datagram& d) { return d.data; });
  out.clear();
}

base::Result<size_t> VirtualConn::WriteTo(std::span<const uint8_t> buf, const base::SockAddr& to) {
  if (closed_.load()) return base::Fail(base::ErrClosed);
  auto mux = socket_.lock();
  if (!mux) return base::Fail(base::ErrClosed);
  return mux->WriteTo(buf, to);
}

base::Result<size_t> VirtualConn::WriteBatch(std::span<const OutDatagram> msgs) {
  if (closed_.load()) return base::Fail(base::ErrClosed);
  auto mux = socket_.lock();
  if (!mux) return base::Fail(base::ErrClosed);
  return mux->WriteBatch(msgs);
}

bool VirtualConn::CloseLocal() {
  if (closed_.exchange(true)) return false;
  std::vector<uint8_t*> drained;
  {
    base::MutexLock lk(mu_);
    for (size_t i = 0; i < count_; i++) drained.push_back(ring_[(head_ + i) % ring_.size()].data);
    head_ = count_ = 0;
  }
  cv_.notify_all();
  for (uint8_t* b : drained) pool_->Put(b);
  return true;
}

base::Status VirtualConn::Close() {
  if (!CloseLocal()) return base::Fail(base::ErrClosed);
  if (is_client_)
    if (auto mux = socket_.lock()) mux->RemoveClient(this);
  return base::Ok();
}

std::string VirtualConn::LocalAddr() const {
  auto mux = socket_.lock();
  return mux ? mux->LocalAddr() : std::string();
}

base::Status VirtualConn::SetReadDeadline(base::TimePoint t) {
  read_deadline_.store(ToNanos(t));
  Wake();
  return base::Ok();
}

base::Status VirtualConn::SetWriteDeadline(base::TimePoint t) {
  // Writes never wait, so the write deadline is recorded only.
  write_deadline_.store(ToNanos(t));
  return base::Ok();
}

base::Status VirtualConn::SetDeadline(base::TimePoint t) {
  auto read = SetReadDeadline(t);
  auto write = SetWriteDeadline(t);
  return read ? write : read;
}

// ---- MuxConn ----

base::Result<std::shared_ptr<MuxConn>> MuxConn::New(std::string_view network, std::string_view address) {
  (void)network;  // "udp", "udp4", "udp6": the address decides the family
  auto conn = base::ListenUDP(address);
  if (!conn) return base::Fail(conn.error());
  const int fd = (*conn)->Poll().Fd();
  int size = kSocketBuffer;
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  return NewWithConn(*conn);
}

std::shared_ptr<MuxConn> MuxConn::NewWithConn(std::shared_ptr<base::UDPConn> conn) {
  std::shared_ptr<MuxConn> m(new MuxConn(std::move(conn)));
  m->Start();
  return m;
}

MuxConn::MuxConn(std::shared_ptr<base::UDPConn> conn) : conn_(std::move(conn)), local_(conn_->LocalAddr()) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(conn_->Poll().Fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return;
  family_ = ss.ss_family;
  // Bound to every address, the socket has the kernel tell where each datagram arrived, so that
  // answers leave from there (see udpmux.h).
  const int fd = conn_->Poll().Fd(), one = 1;
  if (family_ == AF_INET) {
    if (reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr.s_addr == htonl(INADDR_ANY))
      any_addr_ = setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) == 0;
  } else if (family_ == AF_INET6) {
    // On a dual-stack socket this covers IPv4 too (as mapped addresses).
    if (IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr))
      any_addr_ = setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one) == 0;
  }
}

MuxConn::~MuxConn() {
  (void)Close();
  tasks_.Wait();
}

void MuxConn::Start() {
  tasks_.Go([this] { ReceiveLoop(); });
}

uint16_t MuxConn::LocalPort() const { return conn_->LocalPort(); }

void MuxConn::SetSTUNHandler(STUNHandler h) {
  stun_handler_.store(h ? std::make_shared<const STUNHandler>(std::move(h)) : nullptr);
}

std::shared_ptr<VirtualConn> MuxConn::NewListenerConn() {
  base::MutexLock lk(listener_mu_);
  if (auto l = listener_.load()) return l;
  auto l = std::make_shared<VirtualConn>(weak_from_this(), pool_, false, base::SockAddr(), 0);
  listener_.store(l);
  return l;
}

std::shared_ptr<VirtualConn> MuxConn::NewClientConn(const base::SockAddr& remote, uint32_t conv) {
  auto vc = std::make_shared<VirtualConn>(weak_from_this(), pool_, true, remote, conv);
  std::string key;
  AddrKey(remote, key);
  std::shared_ptr<VirtualConn> replaced;
  {
    base::MutexLock lk(routes_mu_);
    auto set = std::make_shared<Routes>();
    set->live.push_back(vc);
    if (auto cur = client_conns_.Load(key)) {
      for (const auto& c : (*cur)->live) {
        if (c->Conv() == conv)
          replaced = c;
        else
          set->live.push_back(c);
      }
      for (uint32_t c : (*cur)->closed)
        if (c != conv) set->closed.push_back(c);  // dialled again, it is live again
    }
    client_conns_.Store(key, std::move(set));
  }
  if (replaced) {
    const bool was_closed = replaced->Closed();
    StderrLine(fmt::format("KCP mux client route replaced: remote={} old_conn={} new_conn={} old_closed={}", key,
                           fmt::ptr(replaced.get()), fmt::ptr(vc.get()), was_closed));
    if (!was_closed) Inbox(*replaced).CloseLocal();
  }
  return vc;
}

std::shared_ptr<VirtualConn> MuxConn::ClientConn(const base::SockAddr& remote, uint32_t conv) const {
  std::string key;
  AddrKey(remote, key);
  if (auto cur = client_conns_.Load(key))
    for (const auto& c : (*cur)->live)
      if (c->Conv() == conv) return c;
  return nullptr;
}

void MuxConn::RemoveClient(const VirtualConn* vc) {
  std::string key;
  AddrKey(vc->Remote(), key);
  base::MutexLock lk(routes_mu_);
  auto cur = client_conns_.Load(key);
  if (!cur) return;
  auto set = std::make_shared<Routes>();
  bool found = false;
  for (const auto& c : (*cur)->live) {
    if (c.get() == vc)
      found = true;
    else
      set->live.push_back(c);
  }
  if (!found) return;  // a newer endpoint took the route over
  const uint32_t conv = vc->Conv();
  set->closed.push_back(conv);
  for (uint32_t c : (*cur)->closed)
    if (c != conv && set->closed.size() < kClosedConversationsPerAddress) set->closed.push_back(c);
  client_conns_.Store(key, std::move(set));
  closed_order_.emplace_back(key, conv);
  while (closed_order_.size() > kClosedConversations) {
    auto [k, c] = std::move(closed_order_.front());
    closed_order_.pop_front();
    ForgetClosed(k, c);
  }
}

void MuxConn::ForgetClosed(const std::string& key, uint32_t conv) {
  auto cur = client_conns_.Load(key);
  if (!cur) return;
  const auto& closed = (*cur)->closed;
  if (std::find(closed.begin(), closed.end(), conv) == closed.end()) return;  // gone already
  auto set = std::make_shared<Routes>();
  set->live = (*cur)->live;
  for (uint32_t c : closed)
    if (c != conv) set->closed.push_back(c);
  if (set->live.empty() && set->closed.empty())
    client_conns_.Delete(key);
  else
    client_conns_.Store(key, std::move(set));
}

const sockaddr* MuxConn::Dest(const base::SockAddr& to, sockaddr_in6& mapped, socklen_t& len) const {
  if (family_ == AF_INET6 && to.Family() == AF_INET) {
    auto* v4 = reinterpret_cast<const sockaddr_in*>(to.Raw());
    mapped = sockaddr_in6{};
    mapped.sin6_family = AF_INET6;
    mapped.sin6_port = v4->sin_port;
    mapped.sin6_addr.s6_addr[10] = 0xff;
    mapped.sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&mapped.sin6_addr.s6_addr[12], &v4->sin_addr, 4);
    len = sizeof mapped;
    return reinterpret_cast<const sockaddr*>(&mapped);
  }
  len = to.Len();
  return to.Raw();
}

base::Result<size_t> MuxConn::WriteTo(std::span<const uint8_t> buf, const base::SockAddr& to) {
  sockaddr_in6 mapped;
  socklen_t len = 0;
  const sockaddr* dst = Dest(to, mapped, len);
  auto n = conn_->Poll().DoWrite(
      [&](int fd) { return ::sendto(fd, buf.data(), buf.size(), MSG_NOSIGNAL, dst, len); });
  if (!n) return base::Fail(n.error());
  return static_cast<size_t>(*n);
}

base::Result<size_t> MuxConn::WriteBatch(std::span<const OutDatagram> msgs) {
  // A run of datagrams of one length to one address leaves as one segmented send
  // (UDP_SEGMENT): the kernel walks its send path and the route once for the run and cuts it
  // into the same datagrams at the last moment. Full data shards and their parity all have
  // the session's MTU, so most of a busy sender's datagrams form such runs.
  constexpr size_t kMaxMsgs = 64;
  constexpr size_t kMaxRun = 40;            // 40 x 1350 bytes stays below the 64 KiB limit
  constexpr size_t kMaxRunBytes = 60000;
  mmsghdr hdrs[kMaxMsgs];
  iovec iov[kMaxMsgs * kMaxRun];
  sockaddr_in6 mapped[kMaxMsgs];
  size_t runs[kMaxMsgs];  // datagrams in each message
  alignas(cmsghdr) uint8_t ctrl[kMaxMsgs][CMSG_SPACE(sizeof(uint16_t)) + kPktInfoSpace];
  // Cleared for the rest of the call when a source was refused: an address of ours that went
  // away since the peer reached it. The kernel's choice is then the best there is.
  bool sources = true;
  size_t done = 0;
  while (done < msgs.size()) {
    const bool gso = gso_.load(std::memory_order_relaxed);
    size_t nmsg = 0, niov = 0, next = done;
    while (next < msgs.size() && nmsg < kMaxMsgs) {
      const OutDatagram& first = msgs[next];
      const LocalIP* src = sources ? SourceOf(first) : nullptr;
      size_t run = 1, bytes = first.len;
      // Equal lengths, then at most one shorter datagram to end the run.
      while (gso && next + run < msgs.size() && run < kMaxRun) {
        const OutDatagram& m = msgs[next + run];
        if (m.len > first.len || m.len == 0 || bytes + m.len > kMaxRunBytes || !(*m.to == *first.to)) break;
        if (sources && !SameSource(SourceOf(m), src)) break;
        if (msgs[next + run - 1].len != first.len) break;
        bytes += m.len;
        run++;
      }
      for (size_t i = 0; i < run; i++) iov[niov + i] = {const_cast<uint8_t*>(msgs[next + i].data), msgs[next + i].len};
      socklen_t len = 0;
      const sockaddr* dst = Dest(*first.to, mapped[nmsg], len);
      mmsghdr& h = hdrs[nmsg];
      h = mmsghdr{};
      h.msg_hdr.msg_name = const_cast<sockaddr*>(dst);
      h.msg_hdr.msg_namelen = len;
      h.msg_hdr.msg_iov = &iov[niov];
      h.msg_hdr.msg_iovlen = run;
      size_t used = 0;
      if (run > 1) {
        auto* c = reinterpret_cast<cmsghdr*>(ctrl[nmsg]);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const uint16_t seg = static_cast<uint16_t>(first.len);
        std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
        used = CMSG_SPACE(sizeof seg);
      }
      if (src != nullptr) used += PutSource(reinterpret_cast<cmsghdr*>(ctrl[nmsg] + used), *src);
      if (used > 0) {
        h.msg_hdr.msg_control = ctrl[nmsg];
        h.msg_hdr.msg_controllen = used;
      }
      runs[nmsg++] = run;
      niov += run;
      next += run;
    }
    int err = 0;
    auto n = conn_->Poll().DoWrite([&](int fd) {
      const int r = ::sendmmsg(fd, hdrs, static_cast<unsigned>(nmsg), MSG_NOSIGNAL);
      if (r < 0) err = errno;
      return static_cast<ssize_t>(r);
    });
    if (!n) {
      if (sources && SourceOf(msgs[done]) != nullptr &&
          (err == EINVAL || err == EADDRNOTAVAIL || err == ENETUNREACH)) {
        sources = false;
        continue;
      }
      // A kernel or device that cannot segment refuses the first segmented message; from
      // then on every datagram goes on its own.
      if (gso && (err == EIO || err == EINVAL || err == ENOPROTOOPT) && runs[0] > 1) {
        gso_.store(false);
        continue;
      }
      // The first message is lost; the rest of the batch goes on.
      if (LostOnTheWay(err)) {
        done += runs[0];
        continue;
      }
      return base::Fail(n.error());
    }
    for (ssize_t i = 0; i < *n; i++) done += runs[i];
  }
  return done;
}

base::Status MuxConn::Close() {
  if (die_.exchange(true)) return base::Ok();
  auto st = conn_->Close();
  if (auto l = listener_.load()) Inbox(*l).Wake();
  client_conns_.Range([](const std::string&, const std::shared_ptr<const Routes>& set) {
    for (const auto& c : set->live) Inbox(*c).Wake();
    return true;
  });
  return st;
}

void MuxConn::ReceiveLoop() {
  mmsghdr hdrs[kRecvBatch];
  iovec iov[kRecvBatch];
  sockaddr_storage from[kRecvBatch];
  alignas(cmsghdr) uint8_t ctrl[kRecvBatch][kPktInfoSpace];
  uint8_t* bufs[kRecvBatch];
  for (auto& b : bufs) b = pool_->Get();
  while (!die_.load()) {
    pool_->Refill(std::span<uint8_t*>(bufs, kRecvBatch));
    for (int i = 0; i < kRecvBatch; i++) {
      iov[i] = {bufs[i], kMuxBufferSize};
      hdrs[i] = mmsghdr{};
      hdrs[i].msg_hdr.msg_name = &from[i];
      hdrs[i].msg_hdr.msg_namelen = sizeof from[i];
      hdrs[i].msg_hdr.msg_iov = &iov[i];
      hdrs[i].msg_hdr.msg_iovlen = 1;
      if (any_addr_) {
        hdrs[i].msg_hdr.msg_control = ctrl[i];
        hdrs[i].msg_hdr.msg_controllen = sizeof ctrl[i];
      }
    }
    auto n = conn_->Poll().DoRead(
        [&](int fd) { return static_cast<ssize_t>(::recvmmsg(fd, hdrs, kRecvBatch, 0, nullptr)); });
    if (!n) {
      if (die_.load()) break;
      continue;
    }
    for (int i = 0; i < static_cast<int>(*n); i++) {
      const size_t len = hdrs[i].msg_len;
      // Linux cuts an oversized datagram silently; a cut datagram is never routed.
      if (hdrs[i].msg_hdr.msg_flags & MSG_TRUNC) {
        oversized_++;
        continue;
      }
      if (len == 0) continue;
      // A sender as its own family: an IPv4 peer of a dual-stack socket arrives as a mapped IPv6
      // address, which equals none of the IPv4 addresses dialled or stored (sends map them again).
      base::SockAddr sender =
          base::SockAddr(reinterpret_cast<const sockaddr*>(&from[i]), hdrs[i].msg_hdr.msg_namelen).Unmapped();
      const LocalIP local = any_addr_ ? ArrivedAt(hdrs[i].msg_hdr) : LocalIP{};
      uint8_t* b = bufs[i];
      bufs[i] = nullptr;
      Route(b, len, sender, local);
    }
  }
  for (auto* b : bufs) pool_->Put(b);
}

void MuxConn::Route(uint8_t* buf, size_t n, const base::SockAddr& from, const LocalIP& local) {
  std::span<const uint8_t> d(buf, n);
  if (n >= 20 && (static_cast<uint32_t>(buf[4]) << 24 | static_cast<uint32_t>(buf[5]) << 16 |
                  static_cast<uint32_t>(buf[6]) << 8 | buf[7]) == kStunMagicCookie) {
    if (auto h = stun_handler_.load()) (*h)(d, from);
    pool_->Put(buf);
    return;
  }
  thread_local AddrKeyCache keys;
  const std::string& key = keys.Key(from);
  auto listener = listener_.load();
  if (auto set = client_conns_.Load(key)) {
    const auto& routes = (*set)->live;
    if (!routes.empty() && IsParityShard(d)) {
      // A parity shard names no conversation: every session with this peer and the
      // listener side get it, each deciding by seqid whether it belongs to its groups.
      // Copies are taken before the original is handed over: once queued, a buffer
      // belongs to its reader.
      const size_t total = routes.size() + (listener ? 1 : 0);
      for (size_t i = 0; i < total; i++) {
        VirtualConn& vc = i < routes.size() ? *routes[i] : *listener;
        uint8_t* b = buf;
        if (i + 1 < total) {
          b = pool_->Get();
          std::memcpy(b, buf, n);
        }
        if (!Inbox(vc).TryPush(b, n, from, local)) pool_->Put(b);
      }
      return;
    }
    const ConvID id = ExtractConv(d);
    VirtualConn* target = nullptr;
    if (!id.has) {
      if (!routes.empty()) target = routes.front().get();
    } else {
      for (const auto& c : routes)
        if (c->Conv() == id.conv) {
          target = c.get();
          break;
        }
    }
    if (target) {
      if (!Inbox(*target).TryPush(buf, n, from, local)) pool_->Put(buf);
      return;
    }
    // A conversation dialled from here and closed is nobody's: the peer's reply sent again
    // would open a session at the listener in place of the peer's live one.
    if (const auto& closed = (*set)->closed;
        id.has && std::find(closed.begin(), closed.end(), id.conv) != closed.end()) {
      pool_->Put(buf);
      return;
    }
  }
  if (listener && Inbox(*listener).TryPush(buf, n, from, local)) return;
  pool_->Put(buf);
}

}  // namespace vendral::transport::kcp
