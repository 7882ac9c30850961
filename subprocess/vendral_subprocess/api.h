// The control API: JSON over HTTP on 127.0.0.1, every route below "/api/v1", each reply in
// the envelope {code, data | error}. Handlers parse their path and body, ask the registry
// for the daemon, call it and translate the outcome into the envelope and a status.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "subprocess/vendral_subprocess/registry.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace vendral::subprocess {

inline constexpr size_t kMaxRequestBody = 1 << 20;
inline constexpr int kRequestReadTimeoutSeconds = 30;

using HttpHandler = std::function<void(const httplib::Request&, httplib::Response&)>;

// Runs `h`; a handler that throws is answered with 500 and no body, its failure printed on
// standard error and emitted as a "panic" log event. The server goes on serving.
HttpHandler Recover(HttpHandler h);

// The handle segment: leading blanks skipped, digits read, anything after them ignored.
base::Result<uint64_t> ParseHandle(std::string_view segment);

class ControlServer {
 public:
  explicit ControlServer(Registry& registry);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Binds 127.0.0.1:port (0: a port the kernel chooses). Fails with "listen tcp <addr>: ...".
  base::Status Listen(int port);
  int Port() const { return port_; }
  // Serves until Stop; an error when the accept loop failed.
  base::Status Serve();
  // Ends Serve and every open log stream.
  void Stop();
  // For tests that add a route of their own (with Recover).
  httplib::Server& Http() { return *http_; }

 private:
  void Routes();
  Registry& reg_;
  std::unique_ptr<httplib::Server> http_;
  std::atomic<bool> stopping_{false};
  int port_ = 0;
};

}  // namespace vendral::subprocess
