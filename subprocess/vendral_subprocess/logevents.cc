/*
 * Carries events from the code of this process to HTTP clients through one bounded queue.
 * EmitLogEvent puts an event in and drops the oldest when there is no room; a stream opened by
 * HandleLogStream takes events out one at a time and sends each as a text frame. Streams share the
 * queue, so an event taken by one is not seen by another. Between events a stream checks its
 * client's socket and the stop flag.
 */
#include "subprocess/vendral_subprocess/logevents.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>
#include <httplib.h>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "subprocess/vendral_subprocess/jsonout.h"

namespace vendral::subprocess {
namespace {

// Guards the pointer, not the queue's contents: callers use the queue after the lock is released.
base::Mutex g_queue_mu;
base::Chan<LogEvent>* g_queue GUARDED_BY(g_queue_mu) = nullptr;
std::atomic<int> g_open_streams{0};

// The server's socket of this request's connection: the stream watches it so that a client
// that went away ends the stream before it takes another event from the queue.
int FindConnectionFd(const httplib::Request& req) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc/self/fd"), ::closedir);
  if (!dir) return -1;
  while (dirent* e = ::readdir(dir.get())) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    // Skips "." and "..", which do not parse as numbers.
    if (end == e->d_name || *end != '\0') continue;
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof(local), pl = sizeof(peer);
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    // Only IPv4 connections are matched; for others the search ends in -1.
    if (local.ss_family != AF_INET || peer.ss_family != AF_INET) continue;
    auto* l4 = reinterpret_cast<sockaddr_in*>(&local);
    auto* p4 = reinterpret_cast<sockaddr_in*>(&peer);
    char addr[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &p4->sin_addr, addr, sizeof(addr));
    // The kernel gives ports in network byte order: unswapped, 8080 would read as 36895 on a
    // little-endian machine.
    if (ntohs(l4->sin_port) == req.local_port && ntohs(p4->sin_port) == req.remote_port && req.remote_addr == addr) {
      return static_cast<int>(fd);
    }
  }
  return -1;
}

// False once the client has closed or reset its end.
bool ClientPresent(int fd) {
  // With no socket to watch the client counts as present, and the stream then ends on a failed
  // write or on `stopping`.
  if (fd < 0) return true;
  pollfd p{fd, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return true;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0;
}

}  // namespace

base::Chan<LogEvent>& LogEventQueue() {
  base::MutexLock lk(g_queue_mu);
  if (!g_queue) g_queue = new base::Chan<LogEvent>(kLogEventQueueSize);  // lives until the process ends
  return *g_queue;
}

void EmitLogEvent(const std::string& level, const std::string& detail) {
  auto& q = LogEventQueue();
  if (q.TrySend(LogEvent{level, detail}) == base::ChanStatus::kOk) return;
  // With 256 events waiting, the 257th pushes out the first.
  std::optional<LogEvent> oldest;
  (void)q.TryRecv(oldest);
  (void)q.TrySend(LogEvent{level, detail});
}

std::string EncodeLogEvent(const LogEvent& ev) {
  nlohmann::ordered_json j;
  j["level"] = ev.Level;
  j["detail"] = ev.Detail;
  return "data: " + DumpJSON(j) + "\n\n";
}

int OpenLogStreams() { return g_open_streams.load(); }

void HandleLogStream(const httplib::Request& req, httplib::Response& res, const std::atomic<bool>& stopping) {
  res.status = 200;
  res.set_header("Cache-Control", "no-cache");
  res.set_header("Connection", "keep-alive");
  int fd = FindConnectionFd(req);
  auto& q = LogEventQueue();
  res.set_chunked_content_provider(
      "text/event-stream",
      [fd, &q, &stopping](size_t, httplib::DataSink& sink) {
        // One call sends at most one event; httplib calls again while the result is true.
        // `stopping` is held by reference and must outlive the stream.
        for (;;) {
          if (stopping.load() || !ClientPresent(fd)) return false;
          std::optional<LogEvent> ev;
          // A short wait keeps the client's departure and the server's stop noticed promptly.
          if (q.RecvFor(ev, std::chrono::milliseconds(50)) != base::ChanStatus::kOk || !ev) continue;
          std::string frame = EncodeLogEvent(*ev);
          return sink.write(frame.data(), frame.size());
        }
      },
      [](bool) { g_open_streams--; });
  g_open_streams++;
}

}  // namespace vendral::subprocess
