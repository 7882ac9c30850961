// A TCP connection from a chosen loopback address, so that one test plays several remote hosts
// (limits counted per source). Needs only `base`.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "base/net.h"

namespace vendral::testsupport {

// Connects from `ip` (127.0.0.x; any port) to the numeric `to`; a Conn as the listener's peer.
inline base::Result<std::shared_ptr<base::SocketConn>> DialTCPFrom(const std::string& ip, const std::string& to) {
  auto local = base::SockAddr::FromIP(ip, 0);
  if (!local) return base::Fail(local.error());
  auto remote = base::SockAddr::Parse(to);
  if (!remote) return base::Fail(remote.error());
  const int fd = ::socket(remote->Family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::FromErrno(errno));
  if (::bind(fd, local->Raw(), local->Len()) != 0 || ::connect(fd, remote->Raw(), remote->Len()) != 0) {
    const int e = errno;
    ::close(fd);
    return base::Fail(base::FromErrno(e));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return std::make_shared<base::SocketConn>(fd, "tcp");
}

}  // namespace vendral::testsupport
