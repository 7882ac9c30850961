// Plain TCP as a peer transport. Every connection it makes or accepts runs with
// TCP_NODELAY and keep-alive on; dialled ones also get 4 MiB socket buffers.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/net.h"
#include "p2p-vendral/logger/logger.h"
#include "p2p-vendral/types/types.h"

namespace vendral::transport::tcp {

inline constexpr base::Duration kDefaultDialTimeout = std::chrono::seconds(5);
inline constexpr int kSocketBufferBytes = 4 * 1024 * 1024;
// Keep-alive probe period of every TCP connection.
inline constexpr std::chrono::seconds kKeepAlivePeriod{15};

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
  std::mutex mu_;
  std::shared_ptr<Listener> listener_;
  logger::Logger log_;
};

// Opens a TCP listener of the type above on "host:port" (empty host: every address).
base::Result<std::shared_ptr<Listener>> ListenTCP(std::string_view address);

}  // namespace vendral::transport::tcp
