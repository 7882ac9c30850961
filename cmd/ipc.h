// The single-instance hand-over: a second process started with `--send PATH` gives the path
// to the running client over a Unix stream socket, and the running client's server turns it
// into a "drop". The socket lives in a folder only this user can enter, and the server takes
// connections only from this user, so no other local user can make the client upload a file.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/mutex.h"
#include "base/sync.h"

namespace pellora::cmd {

// The per-user folder of the socket, the first of these that is a real folder (no link),
// owned by this user and closed to group and others: $XDG_RUNTIME_DIR when set;
// `pellora-<uid>` in the temporary folder (made 0700 when missing); when another user made
// that one first, `pellora-run` in $XDG_CACHE_HOME or ~/.cache (made 0700), where only the
// user can make it; last, a fresh `pellora-<uid>-XXXXXX` in the temporary folder. A folder
// that is not the user's is never used.
base::Result<std::string> IpcSocketDir();
// `tamsel.sock` in that folder.
base::Result<std::string> IpcSocketPath();
// `tamsel.sock` in the working folder, made absolute; "" when it cannot be.
std::string LegacyIpcSocketPath();
// True when `path` is a socket owned by this user (the only legacy file used or removed).
bool IsOwnSocket(const std::string& path);

// True when a connection to `path` succeeds within 2 s (closed at once).
bool IsAppRunning(const std::string& path);
// Polls `path` (500 ms connects, 300 ms pauses) until it answers; "超时" after `limitMs`.
base::Status WaitForApp(const std::string& path, int limitMs);
// Starts this executable (links resolved) with no arguments and no standard streams; does
// not wait for it.
base::Status LaunchMainApp();
// Connects to `socketPath` (5 s) and writes `message` in one write.
base::Status SendTo(const std::string& socketPath, const std::string& message);
// Client mode: delivers `path` to the running client, starting one when none answers. A
// relative path is made absolute against this process's working folder first: the running
// client has a working folder of its own.
base::Status SendFileViaIPC(const std::string& path);

// A single-instance socket server: every connection from this user is read (at most 1,024
// bytes, until end of stream, or 5 s) and handed to `onMessage` on a task of its own.
class IpcServer {
 public:
  using Handler = std::function<void(const std::string& message)>;
  // A server that answers: the request is read (at most `readLimit` bytes, until the peer's
  // end of stream, or 5 s), the replier's text is written back, then the connection closes.
  using Replier = std::function<std::string(const std::string& request)>;
  IpcServer(std::string path, Handler onMessage);
  IpcServer(std::string path, Replier replier, size_t readLimit);
  ~IpcServer();
  IpcServer(const IpcServer&) = delete;
  IpcServer& operator=(const IpcServer&) = delete;

  // Removes a stale file at the path, listens (0600 from bind, then 0700 as the client always
  // set it) and starts the accept loop.
  base::Status Start();
  // Closes the listener, removes the file and joins every task; any number of times, from
  // any thread.
  void Stop();
  const std::string& Path() const { return path_; }

 private:
  void AcceptLoop();
  void Handle(int fd);

  const std::string path_;
  const Handler onMessage_;
  const Replier replier_;
  const size_t readLimit_;
  base::Mutex mu_;
  int listenFd_ = -1;
  std::atomic<bool> quit_{false};
  std::once_flag stopOnce_;
  base::TaskGroup tasks_;
};

// The hand-over's message: the bytes with white space trimmed at both ends.
std::string TrimPath(const std::string& message);
// The path a hand-over delivers: the trimmed message when it names something that exists.
// A relative path is refused ("IPC路径不是绝对路径: <path>"), since it would be looked up in
// this process's folder rather than the sender's; nothing there: "对应路径文件不存在".
base::Result<std::string> ReceivedPath(const std::string& message);

}  // namespace pellora::cmd
