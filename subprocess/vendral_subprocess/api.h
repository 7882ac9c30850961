// The control API: JSON over HTTP on 127.0.0.1, every route below "/api/v1", each reply in
// the envelope {code, data | error}. Handlers parse their path and body, ask the registry
// for the daemon, call it and translate the outcome into the envelope and a status.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "subprocess/vendral_subprocess/registry.h"

namespace base {
class HttpServer;
class ServeLoop;
}

namespace httplib {
class ContentReader;
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace vendral::subprocess {

inline constexpr size_t kMaxRequestBody = 1 << 20;
inline constexpr int kRequestReadTimeoutSeconds = 30;
// Requests served at once, each on a thread while it runs; the desktop client holds a few (its
// log streams, a node being created). Callers without the token share kStrangerThreads of them
// (their requests are refused at once).
inline constexpr size_t kMaxConnections = 512;
inline constexpr size_t kStrangerThreads = 8;
// Connections open at once per local user (their head still coming, or served); the one over
// is answered 429 and closed. A connection that shows the token no longer counts.
inline constexpr size_t kConnectionsPerUser = 256;
// The whole head of a request, from its first byte.
inline constexpr std::chrono::milliseconds kHeadTimeout{10'000};
// A ping's wait is at most a day; longer `timeout_ms` values count as a day.
inline constexpr int64_t kMaxPingTimeoutMs = 24 * 3600 * 1000;

using HttpHandler = std::function<void(const httplib::Request&, httplib::Response&)>;

// Runs `h`; a handler that throws is answered with 500 and no body, its failure printed on
// standard error and emitted as a "panic" log event. The server goes on serving.
HttpHandler Recover(HttpHandler h);

// A handler of a route with a body: the body is read before it runs, whatever the content
// type (see Recover below), and handed to it.
using BodyHandler = std::function<void(const httplib::Request&, httplib::Response&, const std::string& body)>;
using BodyReadingHandler =
    std::function<void(const httplib::Request&, httplib::Response&, const httplib::ContentReader&)>;
struct HttpHandlerWithBody {
  BodyHandler handler;
  // Reads the body (an absent length and no chunked coding: empty; over kMaxRequestBody: 413;
  // longer than kRequestReadTimeoutSeconds in all: 408), then runs the handler.
  operator BodyReadingHandler() const;
};
// Recover for a route with a body.
HttpHandlerWithBody Recover(BodyHandler h);

// The handle segment: leading blanks skipped, digits read, anything after them ignored.
base::Result<uint64_t> ParseHandle(std::string_view segment);

class ControlServer {
 public:
  // Every request must carry "Authorization: Bearer <token>", name the loopback as its Host
  // (or none), carry no Origin and send a body only as application/json; any other is refused
  // in the envelope (401, 403, 415) before a route sees it.
  ControlServer(Registry& registry, std::string token);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Binds 127.0.0.1:port (0: a port the kernel chooses). Fails with "listen tcp <addr>: ...".
  base::Status Listen(int port);
  int Port() const { return port_; }
  // Serves until Stop, also when Stop came first (it then returns at once); an error when the
  // accept loop failed.
  base::Status Serve();
  // Ends Serve and every open log stream.
  void Stop();
  // For tests that add a route of their own (with Recover).
  httplib::Server& Http();
  // Set before Listen; tests shorten it.
  void SetHeadTimeout(std::chrono::milliseconds t);

 private:
  void Routes();
  Registry& reg_;
  const std::string token_;
  std::unique_ptr<base::HttpServer> http_;
  std::unique_ptr<base::ServeLoop> loop_;  // before http_ goes
  std::atomic<bool> stopping_{false};
  int port_ = 0;
};

}  // namespace vendral::subprocess
