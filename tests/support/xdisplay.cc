/*
 * Starts the helper programs a graphical test needs and asks the X server about its windows. An
 * Xvfb, a line-speaking child and a D-Bus session daemon are each started by a static method that
 * returns an owning object. The line-speaking child has a reader thread that shares its list of
 * lines with waiting callers under one mutex. The window functions hold no state: they run
 * xwininfo or xdotool for each question and parse the printed text.
 */
#include "tests/support/xdisplay.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>

#include "base/mutex.h"
#include "tests/support/eventually.h"
#include "tests/support/netns.h"

extern char** environ;

namespace vendral::testsupport {
namespace {

// Ends a child: SIGTERM, then SIGKILL when it lingers, and reaps it.
void EndChild(pid_t pid) {
  // kill() would take 0 or a negative pid for a whole group of processes.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // 500 polls 10 ms apart give the child about five seconds to end by itself.
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    ::usleep(10000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// The result points into the strings of `argv`, which must outlive it unchanged. The final null is
// the end mark the exec calls look for.
std::vector<char*> Argv(const std::vector<std::string>& argv) {
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  return a;
}

}  // namespace

base::Result<std::unique_ptr<Xvfb>> Xvfb::Start(const std::string& screen) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(base::Error(std::string("pipe: ") + std::strerror(errno)));
  // With -displayfd the server picks a free display number itself and writes it to descriptor 3,
  // so tests running side by side do not fight over one.
  std::vector<std::string> argv = {"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
  auto args = Argv(argv);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 3);  // dup2 clears close-on-exec on the copy
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::setpgid(0, 0);
    ::execvp("Xvfb", args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return std::unexpected(base::Error("fork failed"));
  }
  // Owned from here on, so that the failure return below also ends and reaps the child.
  std::unique_ptr<Xvfb> x(new Xvfb());
  x->pid_ = pid;
  // Xvfb writes the display number once it accepts connections.
  std::string num;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') num.push_back(c);
  ::close(fds[0]);
  // If the child exits without writing, for instance with 127 because Xvfb is not installed, the
  // read meets end of file and leaves this empty.
  if (num.empty()) return std::unexpected(base::Error("Xvfb did not start"));
  // The bytes "99\n" become the display ":99".
  x->display_ = ":" + num;
  return x;
}

Xvfb::~Xvfb() { EndChild(pid_); }

base::Result<std::unique_ptr<LineProcess>> LineProcess::Start(const std::vector<std::string>& argv,
                                                              const std::map<std::string, std::string>& env) {
  int in[2], out[2];
  // Close-on-exec keeps the parent's pipe ends out of the new program. If the child inherited the
  // write end of its own input, closing ours would never give it end of file.
  if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(base::Error("pipe failed"));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return std::unexpected(base::Error("pipe failed"));
  }
  auto args = Argv(argv);
  // The environment is built before the fork: a child of a threaded test may only make
  // async-signal-safe calls, and setenv allocates.
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // A variable that `env` sets is dropped from the inherited ones, so it appears once: with
    // DISPLAY=:5 in `env`, an inherited DISPLAY=:0 is left out.
    if (!env.contains(kv.substr(0, kv.find('=')))) envText.push_back(kv);
  }
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  auto envp = Argv(envText);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    return std::unexpected(base::Error("fork failed"));
  }
  std::unique_ptr<LineProcess> p(new LineProcess());
  p->pid_ = pid;
  p->in_ = in[1];
  p->out_ = out[0];
  // The raw pointer stays good when the unique_ptr is moved, and the destructor joins the thread
  // before the object goes.
  p->reader_ = std::thread([q = p.get()] { q->Read(); });
  return p;
}

// The order matters: closing the input lets the child finish by itself, ending it closes its side
// of the output, and that end of file lets the reader return. The reader's descriptor is closed
// only after the join, as it may be in use until then.
LineProcess::~LineProcess() {
  if (in_ >= 0) ::close(in_);
  EndChild(pid_);
  if (reader_.joinable()) reader_.join();
  if (out_ >= 0) ::close(out_);
}

// Publishes complete lines only: after "ab\ncd", "ab" is in the list and "cd" waits for its
// newline. Text without a newline at end of file is not published.
void LineProcess::Read() {
  std::string partial;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    partial.append(buf, static_cast<size_t>(n));
    size_t nl;
    base::MutexLock lock(mu_);
    while ((nl = partial.find('\n')) != std::string::npos) {
      lines_.push_back(partial.substr(0, nl));
      partial.erase(0, nl + 1);
    }
    cv_.notify_all();
  }
  base::MutexLock lock(mu_);
  // Set under the mutex, so a waiter cannot miss it between its check and its sleep.
  eof_ = true;
  cv_.notify_all();
}

void LineProcess::Send(const std::string& line) {
  std::string l = line + "\n";
  [[maybe_unused]] ssize_t n = ::write(in_, l.data(), l.size());
}

// All calls share the position `taken_`, so lines passed over are not looked at again. With a, b,
// c printed, waiting for b leaves the position at 2, and a later wait for a does not find it.
// `match` runs with the mutex held.
std::optional<std::string> LineProcess::WaitFor(const std::function<bool(const std::string&)>& match,
                                                std::chrono::milliseconds bound) {
  base::MutexLock lock(mu_);
  const auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    for (; taken_ < lines_.size(); ++taken_) {
      if (match(lines_[taken_])) return lines_[taken_++];
    }
    // Checked after the scan, so the last lines of a child that has already exited can still
    // match.
    if (eof_) return std::nullopt;
    // Lines that arrived just as the time ran out are scanned once more before giving up.
    if (!cv_.WaitUntil(mu_, end) && taken_ == lines_.size()) return std::nullopt;
  }
}

std::optional<std::string> LineProcess::WaitFor(const std::string& exact, std::chrono::milliseconds bound) {
  return WaitFor([&](const std::string& l) { return l == exact; }, bound);
}

std::vector<std::string> LineProcess::Lines() {
  base::MutexLock lock(mu_);
  // The whole history, including lines already taken by a wait.
  return lines_;
}

namespace {

// Connects rather than looking for the file, because a socket's file exists from bind() on, before
// listen() lets anyone in.
bool Accepts(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte less than the array, so the zeroed struct supplies the terminating null.
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

base::Result<std::unique_ptr<SessionBus>> SessionBus::Start(const std::string& dir) {
  const std::string path = dir + "/bus";
  std::unique_ptr<SessionBus> bus(new SessionBus());
  bus->address_ = "unix:path=" + path;
  // --nofork keeps the daemon in the very process started here, the one `daemon_` stands for.
  auto d = Process::Start({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus->address_});
  if (!d) return base::Fail(d.error());
  bus->daemon_ = std::move(*d);
  if (!Eventually([&] { return Accepts(path); }, std::chrono::seconds(30)))
    return base::Fail("dbus-daemon did not listen on " + path);
  return bus;
}

SessionBus::~SessionBus() = default;

namespace {
bool IsWindowId(const std::string& id) {
  if (id == "-root") return true;
  char* end = nullptr;
  std::strtoul(id.c_str(), &end, 0);
  // Base 0 takes decimal and 0x ids alike. The digit test turns away the signs and blanks strtoul
  // would skip, and the end test turns away trailing text such as "12ab".
  return !id.empty() && std::isdigit(static_cast<unsigned char>(id[0])) && *end == '\0';
}
}  // namespace

WindowInfo Xwininfo(const std::string& display, const std::string& window) {
  WindowInfo w;
  // A malformed id gives a default WindowInfo without running anything.
  if (!IsWindowId(window)) return w;
  std::vector<std::string> argv = {"xwininfo", "-display", display, "-root"};
  // Turns the trailing "-root" into "-id" followed by the window.
  if (window != "-root") argv.back() = "-id", argv.push_back(window);
  const std::string out = Output(argv);
  auto num = [&](const std::string& key) {
    auto p = out.find(key);
    // -1 stands for a label that is not in the output; atoi skips the blanks after one that is.
    return p == std::string::npos ? -1 : std::atoi(out.c_str() + p + key.size());
  };
  w.x = num("Absolute upper-left X:");
  w.y = num("Absolute upper-left Y:");
  w.width = num("Width:");
  w.height = num("Height:");
  w.viewable = out.find("Map State: IsViewable") != std::string::npos;
  // "xwininfo: Window id: 0x1c00007 "title"": the id, then the title.
  if (auto id = out.find("Window id: "); id != std::string::npos) w.name = out.substr(id + 11, out.find('\n', id) - id - 11);
  return w;
}

std::vector<std::string> WindowsOfClass(const std::string& display, const std::string& regex) {
  std::vector<std::string> ids;
  const std::string out = Output({"env", "DISPLAY=" + display, "xdotool", "search", "--class", regex});
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(at, end - at);
    // Only lines made wholly of digits are taken as ids.
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) ids.push_back(line);
    at = end + 1;
  }
  return ids;
}

namespace {
// Whether `window` is the topmost viewable top-level window at (x, y). xwininfo lists the root's
// children from the top of the stack down, each with its size and place ("200x150+40+40  +40+40").
bool TopmostAt(const std::string& display, const std::string& window, int x, int y) {
  // Compared as numbers because the spelling may differ: WindowsOfClass gives 29360135 where
  // xwininfo prints 0x1c00007.
  const unsigned long want = std::strtoul(window.c_str(), nullptr, 0);
  // Captures the id, the size and the last pair of offsets, which are relative to the screen; the
  // first pair is relative to the parent.
  static const std::regex line(R"(^\s+(0x[0-9a-f]+) .*\s(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)\s*$)");
  std::istringstream out(Output({"xwininfo", "-display", display, "-root", "-children"}));
  for (std::string l; std::getline(out, l);) {
    std::smatch m;
    if (!std::regex_match(l, m, line)) continue;
    const int w = std::stoi(m[2]), h = std::stoi(m[3]), wx = std::stoi(m[4]), wy = std::stoi(m[5]);
    // The right and bottom edges lie outside: 200x150 at +40+40 covers x from 40 to 239 and y from
    // 40 to 189.
    if (x < wx || y < wy || x >= wx + w || y >= wy + h) continue;
    if (std::strtoul(m[1].str().c_str(), nullptr, 16) == want) return true;
    // A window that is not viewable hides nothing, so the search goes on below it.
    if (Xwininfo(display, m[1]).viewable) return false;  // covered by this one
  }
  return false;
}
}  // namespace

bool RaiseUnderPointer(const std::string& display, const std::string& window, int x, int y,
                       std::chrono::milliseconds bound) {
  const std::vector<std::string> xdo = {"env", "DISPLAY=" + display, "xdotool"};
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), xdo.begin(), xdo.end());
    return args;
  };
  // Each attempt repeats all three steps, and the pointer moves only once the window is seen on
  // top; moved earlier, it could land on whatever still covers that point.
  return Eventually([&] {
    return Exec(run({"windowraise", window})) && TopmostAt(display, window, x, y) &&
           Exec(run({"mousemove", std::to_string(x), std::to_string(y)}));
  }, bound);
}

}  // namespace vendral::testsupport
