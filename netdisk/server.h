// The HTTP server around the disk: dual-stack listener, streamed bodies up to 128 MiB, a
// thread pool for many kept-alive connections, TCP_NODELAY, an unexpected exception answered
// 500 with the disk's JSON error (its text only in the log), an optional source filter, and the
// disk mounted on "/". The desktop client's web server and the netdisk_serve program both run it.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <httplib.h>

#include "base/error.h"
#include "base/http_server.h"
#include "netdisk/mount.h"

namespace netdisk {

class WebServer;

// A request head within 10 s of its first byte; a body at least 8 KiB in each 20 s spent waiting
// for it; 16 connections at once per member address (the owner's are not counted), the one over
// answered 503 {"error": "too many connections"}. A member's transfers and S3 tools use fewer;
// a member trickling requests cannot hold more than a quarter of the request threads. A
// connection holds a request thread only once its head has come (idle and half-sent ones wait
// on the readiness loop), and 8 of the threads are kept for the owner's requests.
base::ConnectionLimits DefaultLimits();

struct ServerOptions {
  std::string host = "::";
  int port = 18090;  // 0 picks a free port
  // Admission by the caller's address (IPv4-mapped addresses come unmapped); empty admits all.
  std::function<bool(const std::string& ip)> admit;
  MountOptions mount;
  size_t threads = 64;  // request threads at most (limits.workers when that is unset)
  // Bounds on slow requests and connections per member (DefaultLimits); the source function is
  // the disk's own when left unset.
  base::ConnectionLimits limits = DefaultLimits();
  // Called on the serving thread once serving has ended, whether by Stop (Ok) or on its own
  // (the accept loop failed: the error). It must not stop or destroy the server itself.
  std::function<void(WebServer& self, const base::Status& ended)> on_end;
};

inline constexpr size_t kMaxBody = 128 << 20;

// The answer to an exception a handler let out: 500 with the disk's JSON error; the exception's
// text goes to the log with the request line, never to the caller.
void AnswerException(const httplib::Request& req, httplib::Response& res, std::exception_ptr ep);

// Start's failure when the port cannot be bound (any other failure is the mount's).
extern const base::Error& ErrListen;

class WebServer {
 public:
  explicit WebServer(ServerOptions opts) : opts_(std::move(opts)) {}
  ~WebServer() { Stop(); }
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Binds, mounts and starts serving on a thread of its own.
  base::Status Start();
  // Stops serving and joins; idempotent.
  void Stop();
  int Port() const { return port_; }
  Disk* disk() { return disk_.get(); }
  // The running server (null before Start), for driving its request handling in memory: the
  // fuzz targets feed it requests without a socket.
  httplib::Server* Http() { return srv_.get(); }

 private:
  ServerOptions opts_;
  std::unique_ptr<base::HttpServer> srv_;
  std::unique_ptr<Router> router_;
  std::unique_ptr<Disk> disk_;
  std::unique_ptr<base::ServeLoop> loop_;
  int port_ = 0;
};

}  // namespace netdisk
