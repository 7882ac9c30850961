/*
 * Runs scripts in the windows of a running client through the Unix socket in its runtime directory
 * and hands back their results as JSON. Call, WaitReady and Text each build a script and pass it
 * to Eval, which wraps it in a JSON request; RoundTrip carries that on a connection of its own, so
 * none outlives a request. Socket failures, late replies and scripts reported as failed come back
 * as error values.
 */
#include "tests/support/page_driver.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace vendral::testsupport {
namespace {

// One request on one connection: written whole, our side shut for writing (the server reads
// until end of stream), then the reply read until the server closes.
base::Result<std::string> RoundTrip(const std::string& path, const std::string& request, std::chrono::seconds bound) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // A path as long as the array is refused too, to keep room for the ending zero that `a{}`
  // supplies: with the 108 bytes of Linux, 107 characters fit.
  if (path.size() >= sizeof(a.sun_path)) return std::unexpected(base::Error("socket path too long: " + path));
  std::memcpy(a.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(base::Error(std::string("socket: ") + std::strerror(errno)));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) {
    // The text is built before close(), which may overwrite errno.
    std::string e = "connect " + path + ": " + std::strerror(errno);
    ::close(fd);
    return std::unexpected(base::Error(e));
  }
  for (size_t off = 0; off < request.size();) {
    // Without MSG_NOSIGNAL, a server that hung up early would end the test process with SIGPIPE
    // instead of giving EPIPE here.
    ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string e = std::string("write: ") + std::strerror(errno);
      ::close(fd);
      return std::unexpected(base::Error(e));
    }
    off += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[16384];
  // One deadline for the whole reply, not for each read: of 10 s, a first piece after 4 s leaves 6
  // s for the rest.
  auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) {
      ::close(fd);
      return std::unexpected(base::Error("no reply from " + path + " in time"));
    }
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply;
}

}  // namespace

PageDriver::PageDriver(const std::string& runtimeDir) : path_(runtimeDir + "/automation.sock") {}

base::Result<nlohmann::json> PageDriver::Eval(const std::string& body, const std::string& window,
                                              std::chrono::seconds bound) const {
  auto reply = RoundTrip(path_, nlohmann::json{{"window", window}, {"script", body}}.dump(), bound);
  if (!reply) return std::unexpected(reply.error());
  // With exceptions off, a cut or empty reply becomes a discarded value, caught below.
  auto j = nlohmann::json::parse(*reply, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::unexpected(base::Error("not a reply: " + *reply));
  if (!j.value("ok", false)) return std::unexpected(base::Error(j.value("error", std::string("failed"))));
  // An ok reply without a "value" yields null, which operator[] inserts.
  return j["value"];
}

base::Result<nlohmann::json> PageDriver::Call(const std::string& method, const nlohmann::json& args,
                                              std::chrono::seconds bound) const {
  // dump() quotes and escapes, so both parts are valid script literals: method "Foo" with args
  // [1,2] gives `pellora.call("Foo", [1,2])`.
  return Eval("return await pellora.call(" + nlohmann::json(method).dump() + ", " + args.dump() + ");", "main", bound);
}

base::Status PageDriver::WaitReady(std::chrono::seconds bound) const {
  auto deadline = std::chrono::steady_clock::now() + bound;
  std::string last = "never answered";
  while (std::chrono::steady_clock::now() < deadline) {
    // The built web UI (its scripts come from assets/) reloads the main page once when the
    // client answers its first `IsFirstCall`; a script sent before that reload would be cut off
    // with the page, so ready means the page after it. The stand-in page never reloads.
    auto r = Eval(
        "return document.readyState === 'complete' && typeof window.pellora === 'object' &&"
        " (!document.querySelector('script[src*=\"assets/\"]') ||"
        " performance.getEntriesByType('navigation')[0]?.type === 'reload');",
        "main", std::chrono::seconds(10));
    // A failed Eval is retried like a page not ready, so waiting may begin before the socket
    // exists.
    if (r && *r == true) return {};
    last = r ? "page not ready" : r.error().Message();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::unexpected(base::Error("page of " + path_ + " not ready: " + last));
}

base::Result<std::string> PageDriver::Text(const std::string& window) const {
  auto r = Eval("return document.body ? document.body.innerText : '';", window, std::chrono::seconds(30));
  if (!r) return std::unexpected(r.error());
  // dump() would put a string in quotes, so strings are taken out as they are.
  return r->is_string() ? r->get<std::string>() : r->dump();
}

}  // namespace vendral::testsupport
