/*
 * Keeps one child process running on a local port: a supervision thread launches it, waits for its
 * exit, reports that and launches it again after a pause, until a stop. Start gets the first
 * launch's result through a promise. A waiter task per child records the exit and then ends
 * proc_done_, which wakes the supervision thread or a kill in progress. The shared state sits
 * under mu_, which a launch holds from its stop check until the new child is registered. Callbacks
 * run as tasks of their own, without that lock.
 */
#include "internal/app/vendral/supervisor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "base/mutex.h"
#include "base/net.h"
#include "base/text.h"
#include "internal/app/vendral/procs.h"
#include "internal/app/vendral/verify.h"

namespace pellora::vendral {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kFirstBackoff = 2s;
constexpr base::Duration kMaxBackoff = 30s;
constexpr base::Duration kStableRun = 120s;
constexpr base::Duration kReadyLimit = 10s;
// Grace between SIGTERM and SIGKILL; the supervision thread's final wait builds on it too, so the
// two stay in step.
constexpr base::Duration kSecondKill = 5s;

// An already ended context: before the first launch proc_done_ must read as "no child left", or a
// wait on it would have nothing to end it.
base::Context DoneContext() {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  return ctx;
}

// True when something accepts TCP connections on 127.0.0.1:port within `timeout`.
bool Accepts(int port, base::Duration timeout) {
  auto c = base::DialTCP(base::Background(), base::JoinHostPort("127.0.0.1", static_cast<uint16_t>(port)), timeout);
  if (!c) return false;
  (void)(*c)->Close();
  return true;
}

// Repeated failures wait 2, 4, 8, 16 and then 30 s, since 32 is cut to the maximum.
base::Duration Doubled(base::Duration d) { return std::min(d * 2, kMaxBackoff); }

// 32 random bytes as hex; empty only when the system has no randomness to give, and then the
// child refuses every call rather than take a guessable token.
std::string NewToken() {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) return "";
  std::string hex;
  for (unsigned char c : raw) hex += fmt::format("{:02x}", c);
  // Wipes the raw bytes from the stack; a plain memset of an array about to go out of scope may be
  // optimised away.
  OPENSSL_cleanse(raw, sizeof raw);
  return hex;
}

}  // namespace

Supervisor::Supervisor(SupervisorTraits traits, std::string exe_path, std::string log_dir, base::Clock& clock)
    : traits_(std::move(traits)),
      clock_(clock),
      log_(*traits_.log),
      exe_path_(std::move(exe_path)),
      log_dir_(std::move(log_dir)),
      proc_done_(DoneContext()) {}

std::string Supervisor::Token() const {
  base::ReaderMutexLock lk(mu_);
  return token_;
}

// The supervision thread is joined before the task groups are drained, because it is the one that
// adds waiters and callbacks to them.
Supervisor::~Supervisor() {
  (void)Stop();
  if (supervisor_.joinable()) supervisor_.join();
  waiters_.Wait();
  callbacks_.Wait();
}

// Takes mu_ itself, so the caller must not hold it.
void Supervisor::SetCallbacksLocked(std::function<void()> on_exit, std::function<void()> on_restarted) {
  base::MutexLock lk(mu_);
  on_exit_ = std::move(on_exit);
  on_restarted_ = std::move(on_restarted);
}

std::string Supervisor::ExePath() const {
  base::ReaderMutexLock lk(mu_);
  return exe_path_;
}

int Supervisor::Port() const {
  base::ReaderMutexLock lk(mu_);
  return port_;
}

bool Supervisor::IsRunning() const {
  base::ReaderMutexLock lk(mu_);
  return running_;
}

std::string Supervisor::BaseURL() const {
  base::ReaderMutexLock lk(mu_);
  return fmt::format("http://127.0.0.1:{}/api/v1", port_);
}

// Gives 0 as soon as a stop clears running_, even if the child is still using its grace period to
// shut down.
pid_t Supervisor::ChildPid() const {
  base::ReaderMutexLock lk(mu_);
  return cmd_ && running_ ? cmd_->Pid() : 0;
}

bool Supervisor::IsSupervising() const {
  base::ReaderMutexLock lk(mu_);
  return supervising_;
}

bool Supervisor::IsStopping() const {
  base::ReaderMutexLock lk(mu_);
  return stopping_;
}

base::Status Supervisor::Start(int port) {
  auto first = std::make_shared<std::promise<base::Status>>();
  auto result = first->get_future();
  {
    base::MutexLock lk(mu_);
    if (running_ || supervising_) return base::Fail(traits_.word + " 子进程已在运行或监管中");
    port_ = port > 0 ? port : traits_.default_port;
    stopping_ = false;
    launched_once_ = false;
    std::tie(stop_ctx_, stop_) = base::WithCancel(base::Background());
    // Set under the same lock as the check above, so of two concurrent calls only one gets to
    // create the thread.
    supervising_ = true;
    // The previous supervision thread has left (supervising_ was clear): only its join is due.
    if (supervisor_.joinable()) supervisor_.join();
    supervisor_ = std::thread([this, first] { Supervise(first); });
  }
  // Waits with mu_ released, since the launch on the other thread needs it.
  return result.get();
}

base::Status Supervisor::Stop() {
  {
    base::MutexLock lk(mu_);
    if (stopping_) return base::Ok();
    stopping_ = true;
    // Empty when Stop comes before any Start.
    if (stop_) stop_();
    running_ = false;
  }
  KillCurrent();
  log_.Info(traits_.word + " 子进程管理器已停止");
  return base::Ok();
}

void Supervisor::Supervise(std::shared_ptr<std::promise<base::Status>> first) {
  base::Context stop_ctx;
  {
    base::ReaderMutexLock lk(mu_);
    stop_ctx = stop_ctx_;
  }
  auto r = Launch();
  if (r) {
    base::MutexLock lk(mu_);
    launched_once_ = true;
  }
  // Releases Start whether the launch worked or not; after a failure the loop below goes on
  // retrying.
  first->set_value(r);

  base::Duration backoff = kFirstBackoff;
  for (;;) {
    if (IsStopping()) break;
    bool running;
    {
      base::ReaderMutexLock lk(mu_);
      running = running_;
    }
    if (!running) {
      // A false result means the stop cut the pause short.
      if (!clock_.Sleep(stop_ctx, backoff)) break;
      if (auto st = Launch(); !st) {
        log_.Errorf("{} 子进程启动失败: {} (将继续自动重试)", traits_.word, st.error());
        backoff = Doubled(backoff);
        continue;
      }
      bool was;
      {
        base::MutexLock lk(mu_);
        // The first launch to succeed, even after failed tries, is no restart: launched_once_ was
        // still false, so on_restarted_ stays silent.
        was = std::exchange(launched_once_, true);
      }
      if (traits_.restart_log_always || was) log_.Info(traits_.word + " 子进程已自动重启");
      if (was) Fire(on_restarted_);
      backoff = kFirstBackoff;
    }

    base::Context done;
    {
      base::ReaderMutexLock lk(mu_);
      done = proc_done_;
    }
    {
      auto [either, cancel] = base::WithCancel(done);
      auto reg = stop_ctx.OnCancel(cancel);
      either.Wait();
    }
    // Leaves before the exit is logged and on_exit_ fired, so a requested stop is not reported as
    // an unexpected exit.
    if (stop_ctx.Done() || IsStopping()) break;

    std::string err;
    bool has_err;
    base::TimePoint started;
    {
      base::MutexLock lk(mu_);
      err = std::exchange(wait_err_, "");
      has_err = std::exchange(has_wait_err_, false);
      started = started_at_;
    }
    if (has_err) {
      log_.Errorf("{} 子进程意外退出: {}", traits_.word, err);
    } else {
      log_.Error(traits_.word + " 子进程意外退出");
    }
    Fire(on_exit_);
    // A successful launch leaves the back-off at 2 s, so a child that ran 119 s comes back after 4
    // s and one that ran 120 s after 2 s.
    backoff = clock_.Since(started) >= kStableRun ? kFirstBackoff : Doubled(backoff);
  }

  // The child dies with this thread (its death signal): let the stop's own kill end it
  // first, so the core daemon gets to close its nodes.
  base::Context done;
  {
    base::ReaderMutexLock lk(mu_);
    done = proc_done_;
  }
  done.WaitFor(kSecondKill + 5s);
  base::MutexLock lk(mu_);
  // Cleared last: from here a new Start is accepted, and its join finds a thread with nothing left
  // to do.
  supervising_ = false;
}

base::Status Supervisor::Launch() {
  const std::string& w = traits_.word;
  base::ReleasableLock lk(mu_);
  if (stopping_) return base::Fail(w + " 管理器已停止");
  if (auto st = VerifySubprocessFile(exe_path_); !st) return base::Fail(base::Wrap(st.error(), w + " 可执行文件校验失败"));
  const int port = port_;

  // Held across probe and clean-up, as every caller of BaseURL expects: control calls wait
  // until the port is settled.
  if (Accepts(port, 2s)) {
    log_.Infof("{} 端口 {} 已被占用，强制关闭旧实例后启动新实例...", w, port);
    ForceKillByPort(port);
    (void)clock_.Sleep(base::Background(), 1s);
    // The second probe decides, as ForceKillByPort returns nothing and leaves a foreign process
    // alone. The text comes from the traits at run time, hence fmt::runtime, with the port as its
    // argument.
    if (Accepts(port, 2s)) return base::Fail(fmt::format(fmt::runtime(traits_.port_held_text), port));
  }

  if (::mkdir(log_dir_.c_str(), 0700) != 0 && errno != EEXIST) {
    std::error_code ec;
    std::filesystem::create_directories(log_dir_, ec);
    if (ec) return base::Fail(fmt::format("创建 {} 日志目录失败: mkdir {}: {}", w, log_dir_, ec.message()));
  }
  std::error_code ec;
  std::string exe = std::filesystem::absolute(exe_path_, ec).string();
  if (ec) return base::Fail(fmt::format("获取 {} 可执行文件路径失败: {}", w, ec.message()));

  // The child writes into a pipe that a copier empties into the daily log, so the file
  // rotates while the child runs; without the log the output is dropped.
  std::unique_ptr<OutputCopier> copier;
  int pipe_w = -1;
  if (auto out = OpenDailyLog(log_dir_, traits_.output_log)) {
    int p[2];
    // Close-on-exec keeps both ends out of unrelated programs; an inherited write end would hold
    // the pipe open after the child's exit.
    if (::pipe2(p, O_CLOEXEC) == 0) {
      copier = std::make_unique<OutputCopier>(p[0], std::move(*out));
      pipe_w = p[1];
    }
  }
  std::vector<std::string> env;
  if (!traits_.token_env.empty()) {
    token_ = NewToken();
    env.push_back(traits_.token_env + "=" + token_);
  }
  auto child = Child::Spawn({exe, "--port", std::to_string(port)}, pipe_w, env);
  // The parent's write end has to go, or the reading side would never see end of file once the
  // child is gone.
  if (pipe_w >= 0) ::close(pipe_w);
  if (!child) {
    if (copier) copier->Finish();
    return base::Fail(base::Wrap(child.error(), "启动 " + w + " 子进程失败"));
  }
  auto c = *child;
  const uint64_t gen = ++gen_;
  cmd_ = c;
  running_ = true;
  started_at_ = clock_.Now();
  auto [done, close_done] = base::WithCancel(base::Background());
  proc_done_ = done;
  wait_err_.clear();
  has_wait_err_ = false;
  // Released before the readiness wait, so that Stop can take the lock and kill a child that is
  // still starting.
  lk.Unlock();

  waiters_.Go([this, c, gen, copier = std::shared_ptr<OutputCopier>(std::move(copier)), close_done = close_done] {
    std::string err = c->Wait();
    if (copier) copier->Finish();
    {
      base::MutexLock lk(mu_);
      // Only the newest child speaks for the supervisor's state.
      if (gen_ == gen) {
        wait_err_ = err;
        has_wait_err_ = !err.empty();
        running_ = false;
      }
    }
    // Comes after the state update: the supervision thread, woken by this, must find running_
    // false to relaunch and wait_err_ filled to log the cause.
    close_done();
  });

  log_.Infof("{} 子进程已启动, 端口: {}, PID: {}", w, port, c->Pid());
  // Catches a stop that took the lock right after it was released above. Both sides may call
  // KillCurrent, but only one gets the child.
  if (IsStopping()) {
    KillCurrent();
    return base::Fail(w + " 管理器已停止，本次启动已回收");
  }
  if (auto st = WaitForPort(port, kReadyLimit); !st) {
    log_.Errorf("{} 子进程端口等待超时: {}", w, st.error());
    KillCurrent();
    return base::Fail(base::Wrap(st.error(), w + " 子进程启动超时"));
  }
  return base::Ok();
}

// The deadline is checked only before each try, so a try begun at 9.9 s of a 10 s limit may still
// succeed up to a second later.
base::Status Supervisor::WaitForPort(int port, base::Duration limit) {
  const auto deadline = clock_.Now() + limit;
  while (clock_.Now() < deadline) {
    if (Accepts(port, 1s)) return base::Ok();
    (void)clock_.Sleep(base::Background(), 200ms);
  }
  return base::Fail(fmt::format("端口 {} 在 {} 内未就绪", port, base::DurationText(limit)));
}

void Supervisor::KillCurrent() {
  std::shared_ptr<Child> c;
  base::Context done;
  int port;
  {
    base::MutexLock lk(mu_);
    // Taking cmd_ out under the lock makes concurrent callers signal a child once; the waiter's
    // own reference keeps the object alive.
    c = std::exchange(cmd_, nullptr);
    done = proc_done_;
    port = port_;
  }
  if (c) {
    // The core daemon stops its nodes (adapters, routes) on SIGTERM; what has not ended
    // after 5 s is killed with its whole process group.
    c->Signal(SIGTERM);
    // True means the full 5 s passed; the child's exit ends `done` and the sleep early, and then
    // no SIGKILL is sent.
    if (clock_.Sleep(done, kSecondKill)) c->SignalGroup(SIGKILL);
    log_.Infof("{} 子进程已终止, PID: {}", traits_.word, c->Pid());
  }
  ForceKillByPort(port);
}

// Must not lock mu_, because Launch calls it with the lock held. Failures are only logged.
void Supervisor::ForceKillByPort(int port) {
  auto pid = PIDListeningOnPort(port);
  if (!pid) return;
  if (!IsKnownSubprocessImage(*pid)) {
    log_.Errorf("端口 {} 被非本应用进程占用(PID {})，不清理", port, *pid);
    return;
  }
  if (auto st = KillPIDTree(*pid); !st) {
    log_.Errorf("强制清理端口 {} 残留进程(PID {})失败: {}", port, *pid, st.error());
  } else {
    log_.Infof("已强制结束占用端口 {} 的残留进程, PID: {}", port, *pid);
  }
}

void Supervisor::Fire(const std::function<void()>& member) {
  std::function<void()> cb;
  {
    base::ReaderMutexLock lk(mu_);
    // Copied under the lock and called without it, so a callback may use the supervisor's locking
    // accessors, and a later SetCallbacksLocked does not disturb a call under way.
    cb = member;
  }
  if (!cb) return;
  callbacks_.Go([this, cb] {
    try {
      cb();
    } catch (const std::exception& e) {
      log_.Errorf("{} 回调异常: {}", traits_.word, e.what());
    } catch (...) {
      log_.Errorf("{} 回调异常", traits_.word);
    }
  });
}

}  // namespace pellora::vendral
