/*
 * Brings up three local faces, an HTTPS server, an HTTP directory and a UDP STUN responder, and
 * runs each on its own loop or thread. Start registers the handlers, binds the ports, and lets
 * requests in as its last steps, so the ports and descriptors are settled before a handler or the
 * STUN thread reads them. The directory's records are the state that changes afterwards, and mu_
 * guards them. The destructor stops the loops and the thread before it closes the sockets they
 * use.
 */
#include "tests/tools/cloud_double/demo_services.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/http_server.h"
#include "base/mutex.h"
#include "shared/stun/message.h"

namespace clouddouble {
namespace {

using nlohmann::json;

void SendJSON(httplib::Response& res, const json& body, int status = 200) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

}  // namespace

base::Result<std::unique_ptr<DemoServices>> DemoServices::Start(const Options& opts) {
  std::unique_ptr<DemoServices> s(new DemoServices());
  s->host_ = opts.host;

  s->https_ = std::make_unique<httplib::SSLServer>(opts.certFile.c_str(), opts.keyFile.c_str());
  if (!s->https_->is_valid()) return base::Fail("demo services: the certificate or key does not load");
  const json versions = json{{"recourds", opts.versions}};
  // The lambda holds its own copy of the list, since it is called long after the caller's opts may
  // be gone.
  s->https_->Get("/getVersion", [versions](const httplib::Request&, httplib::Response& res) { SendJSON(res, versions); });
  s->https_->Get("/ip", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.remote_addr, "text/plain");
  });

  s->directory_ = std::make_unique<httplib::Server>();
  // A plain pointer stays good for the handlers: handing the unique_ptr to the caller does not
  // move the object, and the destructor stops the loops before the members go.
  auto* self = s.get();
  s->directory_->Post("/provider/report", [self](const httplib::Request& req, httplib::Response& res) {
    // With exceptions off, bad JSON gives a discarded value, which is not an object and so gets
    // the 400 below.
    auto body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("id") || !body["id"].is_string())
      return SendJSON(res, json{{"code", 400}, {"message", "a record with an id"}}, 400);
    base::MutexLock lk(self->mu_);
    self->records_[body["id"].get<std::string>()] = body;
    SendJSON(res, json{{"code", 0}, {"message", "ok"}});
  });
  s->directory_->Get("/provider/get", [self](const httplib::Request& req, httplib::Response& res) {
    base::MutexLock lk(self->mu_);
    auto it = self->records_.find(req.get_param_value("id"));
    // An unknown id is no error here: code stays 0 and data is null.
    SendJSON(res, json{{"code", 0}, {"message", "ok"}, {"data", it == self->records_.end() ? json() : it->second}});
  });
  s->directory_->Get("/provider/stun", [self](const httplib::Request&, httplib::Response& res) {
    SendJSON(res, json{{"code", 0}, {"message", "ok"}, {"data", json::array({json{{"addr", self->StunAddress()}}})}});
  });

  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(opts.stunPort));
  if (::inet_pton(AF_INET, opts.host.c_str(), &a.sin_addr) != 1) return base::Fail("demo services: not an IPv4 host");
  s->stunFd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  socklen_t len = sizeof a;
  // getsockname overwrites `a` with the bound address, which is how a requested port 0 turns into
  // the real one.
  if (s->stunFd_ < 0 || ::bind(s->stunFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s->stunFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return base::Fail(std::string("demo services: STUN socket: ") + std::strerror(errno));
  s->stunPort_ = ntohs(a.sin_port);
  // Port 0 again, so the second socket gets a port of its own on the same host.
  a.sin_port = 0;
  s->stunChangeFd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s->stunChangeFd_ < 0 || ::bind(s->stunChangeFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return base::Fail(std::string("demo services: STUN socket: ") + std::strerror(errno));

  auto bind = [&](httplib::Server& srv, int port) {
    return port == 0 ? srv.bind_to_any_port(opts.host) : (srv.bind_to_port(opts.host, port) ? port : -1);
  };
  s->httpsPort_ = bind(*s->https_, opts.httpsPort);
  s->directoryPort_ = bind(*s->directory_, opts.directoryPort);
  if (s->httpsPort_ <= 0 || s->directoryPort_ <= 0) return base::Fail("demo services: cannot listen");
  // Bound already: requests wait in the backlog until the loops accept them.
  s->httpsLoop_ = std::make_unique<base::ServeLoop>(*s->https_);
  s->httpsLoop_->Start();
  s->directoryLoop_ = std::make_unique<base::ServeLoop>(*s->directory_);
  s->directoryLoop_->Start();
  // Started last: a failure above returns with no thread to join, and the destructor cleans up
  // what was opened.
  s->stunThread_ = std::thread([self] { self->ServeStun(); });
  return s;
}

void DemoServices::ServeStun() {
  std::array<uint8_t, 1500> buf{};
  for (;;) {
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(stunFd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // shut down
    auto m = vendral::stun::Decode({buf.data(), static_cast<size_t>(n)});
    // Anything but a binding request is dropped without an answer.
    if (!m || m->method != vendral::stun::kMethodBinding || m->cls != vendral::stun::kClassRequest) continue;
    const base::SockAddr sender(reinterpret_cast<const sockaddr*>(&from), len);
    const auto answer = vendral::stun::BindingSuccess(m->txid, sender);
    // No flags count as 0 and are answered from the main socket; any nonzero value goes out
    // through the second one.
    const int out = vendral::stun::ChangeFlags(*m).value_or(0) != 0 ? stunChangeFd_ : stunFd_;
    (void)::sendto(out, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

DemoServices::~DemoServices() {
  for (auto* loop : {httpsLoop_.get(), directoryLoop_.get()})
    if (loop) loop->Stop();
  // Wakes the thread blocked in recvfrom. The descriptors are closed after the join, so the thread
  // cannot touch a number the system has already given to another file.
  if (stunFd_ >= 0) ::shutdown(stunFd_, SHUT_RDWR);
  if (stunThread_.joinable()) stunThread_.join();
  if (stunFd_ >= 0) ::close(stunFd_);
  if (stunChangeFd_ >= 0) ::close(stunChangeFd_);
}

}  // namespace clouddouble
