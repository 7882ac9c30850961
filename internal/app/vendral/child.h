// One child program started with fork + execv from a prebuilt argument list (never a shell).
// The child dies with the thread that started it (PR_SET_PDEATHSIG), leads its own process
// group, and inherits no descriptor of the client but its output.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "internal/app/vendral/daily_log.h"

namespace pellora::vendral {

class Child {
 public:
  // Starts argv[0] (an absolute path) with standard input from /dev/null and standard output
  // and error into `out_fd` (-1: /dev/null), in this process's environment with the
  // "NAME=value" entries of `env` set. Fails with "fork/exec <path>: <cause>" when the
  // program could not be started. The caller's thread must outlive the child it wants kept.
  static base::Result<std::shared_ptr<Child>> Spawn(const std::vector<std::string>& argv, int out_fd,
                                                    const std::vector<std::string>& env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }
  // Sends a signal to the child itself (through its pidfd: a reaped child is never mistaken
  // for a process that reused its pid).
  void Signal(int sig);
  // Sends a signal to the child's process group, its own descendants included.
  void SignalGroup(int sig);
  // Waits for the child to end and reaps it; the exit as text: empty for exit 0, else
  // "exit status N" or "signal: killed".
  std::string Wait();

 private:
  Child(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  const pid_t pid_;
  const int pidfd_;
  std::atomic<bool> reaped_{false};
};

// Copies what a child writes into its pipe into a log file, on a thread of its own.
class OutputCopier {
 public:
  // Takes the read end of the pipe; `out` may be null (the output is drained and dropped).
  OutputCopier(int read_fd, std::unique_ptr<LogFile> out);
  ~OutputCopier();
  // Copies what is still in the pipe, then stops and closes the file. For use once the child
  // ended: descendants that kept the pipe open no longer hold the copier up.
  void Finish();

 private:
  void Run();
  int fd_;
  int stop_fd_;
  std::unique_ptr<LogFile> out_;
  std::thread thread_;
};

}  // namespace pellora::vendral
