#include "p2p-vendral/transport/tcp/tcp.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/mutex.h"
#include "base/text.h"

namespace vendral::transport::tcp {

namespace {
const char* const kEmptyAddress = "address cannot be empty";

// The listening socket is made here rather than by base::ListenTCP so that the listener can
// be our own subclass; binding follows the same rules (an empty host listens on every
// address of both families) and errors read the same ("listen tcp <addr>: bind: ...").
base::Result<int> BindListen(std::string_view address) {
  auto listenErr = [&](const base::Error& cause) {
    return base::Fail(base::Error::Wrap(cause, fmt::format("listen tcp {}", address)));
  };
  auto hp = base::SplitHostPort(address);
  if (!hp) return listenErr(hp.error());
  base::SockAddr a;
  bool any = hp->host.empty();
  if (any) {
    auto p = base::SockAddr::Parse(fmt::format("[::]:{}", hp->port));
    if (!p) return listenErr(p.error());
    a = *p;
  } else {
    auto r = base::Resolve("tcp", address);
    if (!r) return listenErr(r.error());
    a = r->front();
  }
  int fd = ::socket(a.Family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 && any) {
    a = *base::SockAddr::Parse(fmt::format("0.0.0.0:{}", hp->port));
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return listenErr(base::Error::Wrap(base::FromErrno(errno), "socket"));
  int one = 1, zero = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (a.Family() == AF_INET6 && any) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  const char* step = nullptr;
  if (::bind(fd, a.Raw(), a.Len()) != 0)
    step = "bind";
  else if (::listen(fd, 4096) != 0)
    step = "listen";
  if (step != nullptr) {
    int e = errno;
    ::close(fd);
    return listenErr(base::Error::Wrap(base::FromErrno(e), step));
  }
  return fd;
}
}  // namespace

base::Status PrepareLink(base::SocketConn& c) {
  if (auto st = c.SetNoDelay(true); !st)
    return base::Fail(base::Error::WithCause(fmt::format("failed to set TCP_NODELAY: {}", st.error()), st.error()));
  (void)c.SetKeepAlive(true, kKeepAlivePeriod);
  if (auto st = c.LimitUnsent(kUnsentFloor, kUnsentWindow); !st)
    return base::Fail(base::Error::WithCause(fmt::format("failed to set TCP_NOTSENT_LOWAT: {}", st.error()), st.error()));
  return base::Ok();
}

base::Result<std::shared_ptr<Listener>> ListenTCP(std::string_view address) {
  auto fd = BindListen(address);
  if (!fd) return base::Fail(fd.error());
  return std::make_shared<Listener>(*fd);
}

base::Result<base::ConnPtr> Listener::Accept() {
  auto c = AcceptSocket();
  if (!c) return base::Fail(c.error());
  (void)PrepareLink(**c);  // a socket that refuses an option still carries the link
  return base::ConnPtr(std::move(*c));
}

Transport::Transport(Dialer dialer, logger::Logger log) : dialer_(dialer), log_(std::move(log)) {}

base::Result<base::ConnPtr> Transport::Dial(const std::string& hostport) {
  if (hostport.empty()) return base::Fail(kEmptyAddress);
  auto c = base::DialTCP(base::Background(), hostport, dialer_.Timeout);
  if (!c) return base::Fail(base::Error::WithCause(fmt::format("failed to dial TCP: {}", c.error()), c.error()));
  auto& conn = *c;
  if (auto st = PrepareLink(*conn); !st) {
    (void)conn->Close();
    return base::Fail(st.error());
  }
  if (auto st = conn->SetBuffers(kSocketBufferBytes, 0); !st) log_.Warnf("Failed to set TCP read buffer: {}", st.error());
  if (auto st = conn->SetBuffers(0, kSocketBufferBytes); !st) log_.Warnf("Failed to set TCP write buffer: {}", st.error());
  return base::ConnPtr(std::move(conn));
}

base::Result<base::ListenerPtr> Transport::Listen(const std::string& hostport) {
  if (hostport.empty()) return base::Fail(kEmptyAddress);
  auto l = ListenTCP(hostport);
  if (!l) return base::Fail(base::Error::WithCause(fmt::format("failed to listen TCP: {}", l.error()), l.error()));
  {
    base::MutexLock lk(mu_);
    listener_ = *l;
  }
  log_.Infof("TCP listener started: addr={}", (*l)->Addr());
  return base::ListenerPtr(std::move(*l));
}

base::Status Transport::Punch(const base::Context&, const std::vector<std::string>&) {
  return base::Fail("tcp transport does not support hole punching");
}

base::Status Transport::Close() {
  std::shared_ptr<Listener> l;
  {
    base::MutexLock lk(mu_);
    l = listener_;
  }
  if (!l) return base::Ok();
  return l->Close();
}

}  // namespace vendral::transport::tcp
