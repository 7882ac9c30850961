// httplib's server with the request handling every HTTP server of ours shares:
//
// - "Expect: 100-continue" is recognised in any letter case (the token is case-insensitive;
//   httplib compares it exactly, so "100-Continue", which rclone sends with every large body,
//   got no interim reply and its sender waited out its own time-out before each body);
// - a request with neither Content-Length nor chunked coding has an empty body (httplib read
//   such a body until the peer closed or its read time-out passed, then answered a bare 400).
//   Handlers still see that neither header came, so one that needs a length can say so;
// - optional bounds on slow requests and on connections per source (ConnectionLimits);
// - a connection holds no thread until the head of its request has come: new and idle
//   kept-alive connections wait on the readiness loop (with the head's deadline), and only a
//   whole head is handed to one of a capped set of worker threads, some of them kept for the
//   owner. A stop closes idle connections at once and cuts requests still running after a
//   short grace;
// - a header line without a value ("Name:") reaches the handlers as that header with an empty
//   value (httplib dropped it: S3 tells an empty Content-MD5 from none and keeps an empty
//   x-amz-meta-* value). Replies write such a header as "Name: " like any other.
// - header values reach the handlers as sent: httplib percent-decodes them, which altered S3
//   metadata and RFC 5987 values and decoded a copy's source a second time;
// - a caller that ends its sending side after its request (as "nc -N" does) reads its reply:
//   only a reset or an error ends a reply, not the end of the caller's input;
// - "100 Continue" goes out when the handler first reads the body, not before the handler has
//   looked at the request: a refusal given first (a failed precondition, no room) is the reply
//   the sender waited for, and its body is never sent;
// - a reply that leaves the request's body unread says "Connection: close", and the connection
//   is then drained (up to the body's announced length, at most 128 MiB, within 10 s, pauses of
//   2 s at most; on the readiness loop, no thread) before it closes: closing over unread bytes
//   reset it, and a sender still sending its body met "Broken pipe" instead of the reply.
//
// Use it where an httplib::Server would be made; everything else is httplib's own.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "base/mutex.h"

namespace base {

// One end of a connected socket: its numeric address (as getnameinfo writes it) and port;
// empty and 0 when it cannot be had.
struct SocketEnd {
  std::string host;
  int port = 0;
};
SocketEnd PeerEnd(socket_t sock);
SocketEnd LocalEnd(socket_t sock);

// Compares in time that depends only on the lengths, so a caller cannot find a token byte by
// byte from the answer times. An empty `want` matches nothing.
bool TokenMatches(std::string_view want, std::string_view got);

// Who may call a server on the loopback that only its owner drives (the control API, the
// profiling server): a Host naming the loopback (or none; a rebound name carries its own),
// no Origin (a web page's request carries one), and "Authorization: Bearer <token>". The first
// check failed, as a status and its text; none when the request passes.
struct Refusal {
  int status = 0;
  std::string why;
};
std::optional<Refusal> RefuseUnlessOwner(const httplib::Request& req, std::string_view token, int port);

// Whether the request announces a body: a Content-Length (0 included) or chunked coding.
bool HasRequestBody(const httplib::Request& req);

// Bounds on what one connection may hold, all off unless set. A caller that trickles its
// request keeps one of the pool's threads for as long as each byte comes within the read
// time-out, and a few such callers kept every other caller waiting.
struct ConnectionLimits {
  // The whole head of a request, counted from its first byte.
  std::chrono::milliseconds head_timeout{0};
  // While a body is read: every `body_window` spent waiting for its bytes brings at least
  // `body_min_bytes` (time a handler spends elsewhere is not counted).
  std::chrono::milliseconds body_window{0};
  int64_t body_min_bytes = 0;
  // Connections served at once per source. One over it is answered `refusal` (a whole HTTP
  // reply) and closed.
  size_t per_source = 0;
  std::string refusal;
  // The source a connection counts against; empty: not counted. Unset: the peer's address.
  std::function<std::string(socket_t)> source;
  // Threads serving requests whose head has come (0: 64). Connections whose head is still
  // coming, and idle kept-alive ones, hold none: a flood of slow callers holds descriptors on
  // the readiness loop, bounded by `per_source`, never the threads others are served on.
  size_t workers = 0;
  // Of those, the ones only the owner's requests may take, so that callers who fill the rest
  // (each within its share) still leave the owner served. The owner is known by `owner`, asked
  // with the connection, its source (as `source` gave it) and its head as sent.
  size_t owner_reserve = 0;
  std::function<bool(socket_t, const std::string& source, std::string_view head)> owner;
};

// Its task queue (new_task_queue) is its own: set workers through ConnectionLimits.
class HttpServer : public httplib::Server {
 public:
  HttpServer();
  // Set before serving.
  void SetConnectionLimits(ConnectionLimits limits) { limits_ = std::move(limits); }

 private:
  class Front;
  struct Waiting;
  // Takes a new connection from the accept loop (which runs it inline): counted against its
  // source and handed to the readiness loop until its head has come.
  bool process_and_close_socket(socket_t sock) override;
  // Serves one request whose head has come, on a worker; true when the connection may carry
  // another one.
  bool ServeOne(Waiting& c);
  // Counts the connection against its source; false when the source is at its cap.
  bool Admit(const std::string& source);
  void Leave(const std::string& source);

  ConnectionLimits limits_;
  Mutex front_mu_;
  std::shared_ptr<Front> front_ GUARDED_BY(front_mu_);  // the serving loop's, while it runs
  Mutex sources_mu_;
  std::unordered_map<std::string, size_t> sources_ GUARDED_BY(sources_mu_);
};

// Runs an httplib server's accept loop so that a stop holds whenever it comes, and so that an
// accept error that concerns one connection or a passing shortage does not end the serving.
// - httplib's stop() does nothing until the loop runs, so a stop sent just after the loop's
//   thread was started was lost and its join hung for good. Here a stop that comes first ends
//   the loop as soon as it begins (closing the bound socket); one that comes later is httplib's.
// - httplib leaves its loop and closes the port on any accept error but EMFILE, EINTR and
//   EAGAIN. Errors that pass (a connection aborted before it was taken, a network error the
//   kernel hands on, a system short of files, buffers or memory, a firewall's refusal) start
//   the loop again on the same socket, after a pause for a shortage, with the requests in
//   flight kept running; other errors still end it.
// Declare it after the server it runs: it stops the loop before the server goes.
class ServeLoop {
 public:
  explicit ServeLoop(httplib::Server& srv) : srv_(srv) {}
  ~ServeLoop() { Stop(); }
  ServeLoop(const ServeLoop&) = delete;
  ServeLoop& operator=(const ServeLoop&) = delete;

  // Runs the loop of the bound server on the calling thread until Stop: httplib's answer (false
  // when accept failed for good; errno is accept's then). Once stopped, it returns at once.
  bool Run();
  // Runs the loop on a thread of its own; `ended` is called there with Run's answer.
  void Start(std::function<void(bool ok)> ended = {});
  // Ends the loop, before, while or after it runs; joins the thread Start made. Idempotent.
  void Stop();

 private:
  void Began() EXCLUDES(mu_);
  void Deepen();

  httplib::Server& srv_;
  Mutex mu_;  // → httplib's own state (its stop); a leaf of ours
  CondVar cv_;
  bool stopped_ GUARDED_BY(mu_) = false;
  bool running_ GUARDED_BY(mu_) = false;
  bool deepened_ = false;  // the starting thread's: set before the loop's thread runs
  std::thread thread_;
};

}  // namespace base
