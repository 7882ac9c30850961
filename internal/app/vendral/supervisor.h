// The supervisor of one child program (the core daemon, the tunnel helper): verifies the
// executable, frees its control port from a stale copy of one of the system's programs,
// starts it with `--port`, copies its output into a daily log, waits until the port accepts
// connections, restarts it after an exit with a back-off, and stops it on request.
//
// The two supervisors are twins that differ only in texts, defaults and the callbacks the
// core daemon's one reports; vendral::Manager and frpc::Manager are this class with theirs.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "internal/app/vendral/child.h"
#include "internal/app/vendral/manager_log.h"

namespace pellora::vendral {

struct SupervisorTraits {
  std::string word;            // "vendral", "frpc": the program's name in every message
  int default_port = 0;        // port of Start(0)
  std::string output_log;      // the child's output file
  std::string port_held_text;  // the launch error when a foreign process keeps the port
  bool restart_log_always = false;  // log every relaunch, not only one after an earlier success
  ManagerLog* log = nullptr;
  // When set: the environment variable through which each child gets the control token this
  // supervisor made (never argv, which every local user can read in /proc).
  std::string token_env{};
};

class Supervisor {
 public:
  Supervisor(SupervisorTraits traits, std::string exe_path, std::string log_dir,
             base::Clock& clock = base::Clock::Real());
  virtual ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Starts supervision on `port` (the default when 0 or less) and returns the first launch's
  // result; supervision runs in either case. Every launch runs on the supervision thread, so
  // the child's death signal is tied to a thread that lives while the child should.
  base::Status Start(int port);
  // Stops supervision and kills the child; a second call does nothing. Does not wait for a
  // launch under way (it notices the stop itself); the next Start or the destructor joins it.
  base::Status Stop();

  std::string ExePath() const;
  int Port() const;
  bool IsRunning() const;
  std::string BaseURL() const;
  // The token the running child's control API asks for ("" without token_env). Each launch
  // makes a fresh one: a token a squatter on the port received while no child ran (its
  // callers' next calls carry it) is dead once the child is back.
  std::string Token() const;
  // True while the supervision thread runs (from Start until it left after a Stop).
  bool IsSupervising() const;
  // The pid of the running child, 0 when none.
  pid_t ChildPid() const;

 protected:
  void SetCallbacksLocked(std::function<void()> on_exit, std::function<void()> on_restarted);

 private:
  base::Status Launch();
  void Supervise(std::shared_ptr<std::promise<base::Status>> first);
  void KillCurrent();
  void ForceKillByPort(int port);
  base::Status WaitForPort(int port, base::Duration limit);
  void Fire(const std::function<void()>& cb);
  bool IsStopping() const;

  const SupervisorTraits traits_;
  base::Clock& clock_;
  ManagerLog& log_;

  mutable base::SharedMutex mu_;
  std::shared_ptr<Child> cmd_;
  int port_ = 0;
  const std::string exe_path_;
  const std::string log_dir_;
  std::string token_;
  bool running_ = false;
  bool stopping_ = false;
  bool supervising_ = false;
  base::Context stop_ctx_;
  base::CancelFunc stop_;
  base::Context proc_done_;  // ends when the last launched child has exited
  uint64_t gen_ = 0;         // launches so far: a late reaper of an older child changes nothing
  std::string wait_err_;
  bool has_wait_err_ = false;
  base::TimePoint started_at_{};
  std::function<void()> on_exit_, on_restarted_;
  bool launched_once_ = false;

  std::thread supervisor_;   // joined by the next Start and the destructor
  base::TaskGroup waiters_;  // one per child: reaps it and closes its output
  base::TaskGroup callbacks_;
};

}  // namespace pellora::vendral
