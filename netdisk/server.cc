#include "netdisk/server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <thread>

#include "netdisk/internal/api/errors.h"
#include "netdisk/internal/api/http.h"
#include "netdisk/internal/perm/perm.h"

namespace netdisk {

const base::Error& ErrListen = base::Sentinel("bind failed");

void AnswerException(const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
  std::string what = "unknown exception";
  try {
    if (ep) std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  // Whatever the handler had put in the reply goes but the access-control headers (the page
  // reads the error cross-origin); the mapping logs the request line and the text.
  httplib::Response fresh;
  for (const auto& [k, v] : res.headers)
    if (k.starts_with("Access-Control-")) fresh.headers.emplace(k, v);
  res = std::move(fresh);
  auto mapped = api::Map(base::Error("exception: " + what), req.method, req.target);
  api::Reply(res, mapped.status, mapped.body);
}

base::ConnectionLimits DefaultLimits() {
  base::ConnectionLimits l;
  l.head_timeout = std::chrono::seconds(10);
  l.body_window = std::chrono::seconds(20);
  l.body_min_bytes = 8 << 10;
  l.per_source = 16;
  l.owner_reserve = 8;
  l.owner = [](socket_t, const std::string& source, std::string_view) { return source.empty(); };
  const std::string body = R"({"error":"too many connections"})";
  l.refusal = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  return l;
}

namespace {

// The owner's connections are not counted; every other caller counts against its address.
std::string Source(socket_t sock) {
  const auto [remote, rport] = base::PeerEnd(sock);
  const auto [local, lport] = base::LocalEnd(sock);
  if (remote.empty()) return "?";
  if (perm::Classify(perm::Conn{remote, rport, local, lport}) == perm::Caller::kOwner) return "";
  return perm::RemoteHost(remote);
}

}  // namespace

base::Status WebServer::Start() {
  if (srv_) return base::Ok();
  auto srv = std::make_unique<base::HttpServer>();
  srv->set_payload_max_length(kMaxBody);
  // Without it each Expect: 100-continue chunk waits on delayed ACKs (~40 ms).
  srv->set_tcp_nodelay(true);
  // httplib's default adds SO_REUSEPORT: a second server of the same user would then bind the
  // busy port too and silently share its connections. SO_REUSEADDR alone lets a restart bind
  // past connections still closing, and a port in use fails as it should.
  srv->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  srv->set_exception_handler(AnswerException);
  base::ConnectionLimits limits = opts_.limits;
  // A download waits out a pause of the path as long as an upload does (its body window): a
  // tunnel changing its path, or a laptop between networks, stalls a transfer for seconds.
  if (limits.body_window.count() > 0) srv->set_write_timeout(limits.body_window);
  if (!limits.source) limits.source = Source;
  if (limits.workers == 0) limits.workers = opts_.threads;
  srv->SetConnectionLimits(std::move(limits));
  auto router = std::make_unique<Router>(*srv);
  if (opts_.admit) {
    auto admit = opts_.admit;
    router->Use([admit](const httplib::Request& req, httplib::Response& res) {
      if (admit(perm::RemoteHost(req.remote_addr))) return httplib::Server::HandlerResponse::Unhandled;
      res.status = 403;
      res.set_content("Forbidden", "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    });
  }
  // Mounted before the port is bound: httplib closes a bound socket only from its serving loop,
  // so a mount failing after the bind would leave the port taken.
  auto disk = MountRoutes(*router, opts_.mount);
  if (!disk) return base::Fail(disk.error());
  int port = opts_.port == 0 ? srv->bind_to_any_port(opts_.host) : (srv->bind_to_port(opts_.host, opts_.port) ? opts_.port : -1);
  if (port < 0) {
    (*disk)->Stop();
    return base::Fail(base::Wrapf(ErrListen, "listen tcp [{}]:{}", opts_.host, opts_.port));
  }
  port_ = port;
  srv_ = std::move(srv);
  router_ = std::move(router);
  disk_ = std::move(*disk);
  loop_ = std::make_unique<base::ServeLoop>(*srv_);
  loop_->Start([this, port](bool ok) {
    base::Status ended = base::Ok();
    if (!ok) {
      // httplib only says the accept loop failed; accept's errno is still this thread's.
      const int err = errno;
      ended = base::Fail(base::Errorf("accept tcp [{}]:{}: {}", opts_.host, port,
                                      err != 0 ? base::ErrnoText(err) : std::string("server stopped")));
    }
    if (opts_.on_end) opts_.on_end(*this, ended);
  });
  return base::Ok();
}

void WebServer::Stop() {
  if (!srv_) return;
  loop_->Stop();
  loop_.reset();
  if (disk_) disk_->Stop();
  disk_.reset();
  router_.reset();
  srv_.reset();
}

}  // namespace netdisk
