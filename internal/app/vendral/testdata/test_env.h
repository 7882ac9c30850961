// What the supervisor and control client tests share: a network namespace of their own
// (the daemon makes tun0 and routes; ports 18080/18081 are free there), the programs they
// run, log files found below the daily folders, and a clock driven until a state comes.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/net.h"
#include "tests/support/files.h"
#include "tests/support/netns.h"
#include "tests/support/signal_one.h"

namespace pellora::vendral::testenv {

namespace ts = ::vendral::testsupport;
using ts::SignalOne;
using namespace std::chrono_literals;

// A namespace named "sv<pid><tag>", removed with everything in it.
inline std::unique_ptr<ts::NetNs> MakeNs(const std::string& tag) {
  auto ns = ts::NetNs::Create("sv" + std::to_string(::getpid()) + tag);
  return ns ? std::move(*ns) : nullptr;
}

// The whole content of the log file `name` below `dir` (daily folders included).
inline std::string ReadLog(const std::string& dir, const std::string& name) {
  std::error_code ec;
  std::string out;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->path().filename() == name) out += ts::ReadAll(it->path().string());
  return out;
}

inline int CountOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) n++;
  return n;
}

// Copies a program to `dir/name` (mode 0755) and optionally writes its ".sha256" manifest.
inline std::string Install(const std::string& from, const std::string& dir, const std::string& name,
                           bool manifest = false) {
  std::filesystem::create_directories(dir);
  std::string to = dir + "/" + name;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  ::chmod(to.c_str(), 0755);
  if (manifest) {
    std::string sum = ts::Output({"sha256sum", to}).substr(0, 64);
    ts::WriteAll(to + ".sha256", sum + "  " + name + "\n");
  }
  return to;
}

// True while the process exists and is not a zombie.
inline bool Alive(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  std::getline(f, s);
  auto close = s.rfind(')');
  return close != std::string::npos && close + 2 < s.size() && s[close + 2] != 'Z';
}

inline pid_t ParentOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  std::getline(f, s);
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  return static_cast<pid_t>(std::atol(s.c_str() + s.find(' ', close + 2) + 1));
}

// Starts a supervisor of the built core daemon. On a loaded machine the sanitizer build may
// miss the 10 s readiness limit once; the supervisor then retries by itself, which is what a
// test on the daemon waits for.
template <class M>
bool StartDaemon(M& m, int port = 0) {
  if (m.Start(port)) return true;
  const auto end = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < end) {
    if (m.IsRunning() && m.ChildPid() > 0 &&
        base::DialTCP(base::Background(), "127.0.0.1:" + std::to_string(m.Port()), 1s))
      return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Moves the fake clock on in `step`s whenever something sleeps on it, until `cond` holds;
// returns how far it moved, or a negative duration when `cond` did not come within `bound`
// of real time.
// While `hold` answers true the clock waits: a child that was started but does not listen yet
// must not see its readiness time run out in a few real milliseconds.
inline base::Duration DriveUntil(base::FakeClock& clock, const std::function<bool()>& cond,
                                 base::Duration step = 200ms, const std::function<bool()>& hold = nullptr,
                                 std::chrono::seconds bound = 60s) {
  base::Duration moved{0};
  const auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (cond()) return moved;
    if (std::chrono::steady_clock::now() > end) return -1s;
    // A sleeper may be the step after the state came: look again before moving on.
    if (clock.WaitForSleepers(1, 5ms) && !cond() && !(hold && hold())) {
      clock.Advance(step);
      moved += step;
    }
  }
}

}  // namespace pellora::vendral::testenv
