/*
 * Makes TCP connections by dialling or accepting and puts both kinds through PrepareLink before
 * handing them out. Dial treats a refused option as a failed dial, while Accept hands the
 * connection over regardless. Listen shares its listener between the caller and the transport, so
 * that Close can later end a blocked accept; mu_ guards only that shared pointer.
 */
#include "p2p-vendral/transport/tcp/tcp.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/mutex.h"
#include "base/text.h"

namespace vendral::transport::tcp {

namespace {
const char* const kEmptyAddress = "address cannot be empty";
}  // namespace

base::Status PrepareLink(base::SocketConn& c) {
  if (auto st = c.SetNoDelay(true); !st)
    return base::Fail(base::Error::WithCause(fmt::format("failed to set TCP_NODELAY: {}", st.error()), st.error()));
  (void)c.SetKeepAlive(true, kKeepAlivePeriod);
  if (auto st = c.LimitUnsent(kUnsentFloor, kUnsentWindow); !st)
    return base::Fail(base::Error::WithCause(fmt::format("failed to set TCP_NOTSENT_LOWAT: {}", st.error()), st.error()));
  return base::Ok();
}

// The listening socket is made by base::BindListening rather than base::ListenTCP so that the
// listener can be our own subclass; binding and errors are the same.
base::Result<std::shared_ptr<Listener>> ListenTCP(std::string_view address) {
  auto fd = base::BindListening("tcp", address, SOCK_STREAM);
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
  // The background context is never cancelled, so the dialer's timeout is the only limit set here
  // on how long a dial may take.
  auto c = base::DialTCP(base::Background(), hostport, dialer_.Timeout);
  if (!c) return base::Fail(base::Error::WithCause(fmt::format("failed to dial TCP: {}", c.error()), c.error()));
  auto& conn = *c;
  if (auto st = PrepareLink(*conn); !st) {
    (void)conn->Close();
    return base::Fail(st.error());
  }
  // One call per direction, so that a refused read size is logged and the write size is still
  // tried; neither failure ends the dial.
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
    // Replaces the pointer without closing the earlier listener, which its caller still holds and
    // which goes on accepting.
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
    // Copied so that the lock is not held during the close; the copy keeps the listener alive even
    // if Listen replaces it meanwhile.
    l = listener_;
  }
  if (!l) return base::Ok();
  return l->Close();
}

}  // namespace vendral::transport::tcp
