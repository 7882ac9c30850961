// Plain TCP as a peer transport. Every connection it makes or accepts is a peer link
// (PrepareLink); dialled ones also get 4 MiB socket buffers.
#pragma once

#include <memory>
#include <string>

#include "base/mutex.h"
#include "base/net.h"
#include "p2p-vendral/logger/logger.h"
#include "p2p-vendral/types/types.h"

namespace vendral::transport::tcp {

inline constexpr base::Duration kDefaultDialTimeout = std::chrono::seconds(5);
inline constexpr int kSocketBufferBytes = 4 * 1024 * 1024;
// Keep-alive probe period of every TCP connection.
inline constexpr std::chrono::seconds kKeepAlivePeriod{15};
// What a peer link lets wait unsent in the kernel (base::SocketConn::LimitUnsent): about
// kUnsentWindow of its own sending rate, at least kUnsentFloor. The socket buffers stay large
// so the window in flight can grow; only the part not yet on the wire is kept short, so that
// what waits for a slow path waits in the link's own queue, where its age is known and late
// packets can be dropped (docs/connection.md, "A slow return path"). A fast link's mark grows
// with its rate, enough to stay busy while its writer is woken.
inline constexpr int kUnsentFloor = 8 * 1024;
inline constexpr base::Duration kUnsentWindow = std::chrono::milliseconds(10);

// What every peer link over TCP runs with, dialled or accepted, by the tcp and ws transports
// alike: TCP_NODELAY, keep-alive and the unsent limit above. The first failure that matters
// (TCP_NODELAY, the unsent limit) is returned; keep-alive is best effort.
base::Status PrepareLink(base::SocketConn& c);

struct Dialer {
  base::Duration Timeout = kDefaultDialTimeout;  // zero: none
};

// A TCP listener whose accepted connections get keep-alive as well as TCP_NODELAY. It is a
// base::TCPListener, so accept loops can still set its accept deadline.
class Listener : public base::TCPListener {
 public:
  explicit Listener(int fd) : base::TCPListener(fd) {}
  base::Result<base::ConnPtr> Accept() override;
};

class Transport : public types::Transport {
 public:
  explicit Transport(Dialer dialer = {}, logger::Logger log = logger::NewLogger("tcp_transport"));
  static std::shared_ptr<Transport> NewTransport(Dialer dialer, logger::Logger log) {
    return std::make_shared<Transport>(dialer, std::move(log));
  }

  bool CanPunch() override { return false; }
  base::Result<base::ConnPtr> Dial(const std::string& hostport) override;
  // Listens on host:port; the transport keeps the last listener for Close.
  base::Result<base::ListenerPtr> Listen(const std::string& hostport) override;
  base::Status Punch(const base::Context& ctx, const std::vector<std::string>& hostports) override;
  // Closes the last listener opened; success when there is none.
  base::Status Close() override;
  std::shared_ptr<types::SharedDatagramSocket> SharedSocket() override { return nullptr; }

 private:
  Dialer dialer_;
  base::Mutex mu_;
  std::shared_ptr<Listener> listener_ GUARDED_BY(mu_);
  logger::Logger log_;
};

// Opens a TCP listener of the type above on "host:port" (empty host: every address).
base::Result<std::shared_ptr<Listener>> ListenTCP(std::string_view address);

}  // namespace vendral::transport::tcp
