// The single-instance socket: the server's reads, its checks of the peer and the folder, and
// the client side's choice of target.
#include "cmd/ipc.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/mutex.h"
#include "pkg/testdata/app_log_capture.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/netns.h"

namespace pellora::cmd {
namespace {

namespace ts = ::vendral::testsupport;

class Recorder {
 public:
  IpcServer::Handler Handler() {
    return [this](const std::string& m) {
      base::MutexLock lk(mu_);
      got_.push_back(m);
    };
  }
  std::vector<std::string> Got() {
    base::MutexLock lk(mu_);
    return got_;
  }
  bool WaitFor(size_t n) {
    return ts::Eventually([&] { return Got().size() >= n; });
  }

 private:
  base::Mutex mu_;
  std::vector<std::string> got_;
};

TEST(Ipc, ServerReadsTrimsAndBounds) {
  ts::TempDir dir;
  std::string path = dir.path() + "/tamsel.sock";
  std::ofstream(path) << "stale";  // a crashed instance's leftover does not stop the listen
  Recorder rec;
  IpcServer server(path, rec.Handler());
  ASSERT_TRUE(server.Start());
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u);

  std::string longPath(3000, 'a');
  struct Case {
    std::string sent, received, trimmed;
  } cases[] = {
      {"  /tmp/x y \n", "  /tmp/x y \n", "/tmp/x y"},
      {longPath, longPath.substr(0, 1024), longPath.substr(0, 1024)},
      {"\t\r\n", "\t\r\n", ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_TRUE(SendTo(path, cases[i].sent));
    ASSERT_TRUE(rec.WaitFor(i + 1));
    EXPECT_EQ(rec.Got()[i], cases[i].received);
    EXPECT_EQ(TrimPath(rec.Got()[i]), cases[i].trimmed);
  }
  // A connection that sends nothing hands nothing over.
  EXPECT_TRUE(IsAppRunning(path));
  server.Stop();
  server.Stop();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(IsAppRunning(path));
  EXPECT_EQ(rec.Got().size(), std::size(cases));
}

// What a hand-over delivers: only an absolute path to something that exists; a relative one
// would name a file in the receiver's folder rather than the sender's.
TEST(Ipc, ReceivedPathIsAbsoluteAndExists) {
  struct Case {
    std::string message, path, err;
  } cases[] = {
      {" /etc/hostname\n", "/etc/hostname", ""},
      {"/etc", "/etc", ""},
      {"hostname", "", "IPC路径不是绝对路径: hostname"},
      {"  ./etc/hostname ", "", "IPC路径不是绝对路径: ./etc/hostname"},
      {"/no/such/file", "", "对应路径文件不存在"},
      {" \t", "", "对应路径文件不存在"},
      // Up to the NUL the path exists; the path sent does not (found by fuzzing).
      {std::string("/etc\0/missing", 13), "", "对应路径文件不存在"},
      {std::string("/etc\0", 5), "", "对应路径文件不存在"},
  };
  for (const auto& c : cases) {
    auto got = ReceivedPath(c.message);
    EXPECT_EQ(got ? *got : "", c.path) << c.message;
    EXPECT_EQ(got ? "" : got.error().Message(), c.err) << c.message;
  }
}

// A signal the process catches (a child's exit) interrupts the server's wait for the rest of a
// message; the message still arrives whole, never cut at the interruption (found by fuzzing,
// where libFuzzer's alarm did it).
TEST(Ipc, MessageInterruptedBySignalsArrivesWhole) {
  struct sigaction caught {}, old {};
  caught.sa_handler = [](int) {};
  sigemptyset(&caught.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &caught, &old), 0);  // no SA_RESTART, as a child-exit handler may be
  ts::TempDir dir;
  std::string path = dir.path() + "/tamsel.sock";
  Recorder rec;
  IpcServer server(path, rec.Handler());
  ASSERT_TRUE(server.Start());

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::send(fd, "/tmp/first", 10, MSG_NOSIGNAL), 10);
  // Every other thread (the server's) is signalled until the server has surely been waiting for
  // the rest: a server that takes the interruption for the end hands the first half on.
  const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  for (int round = 0; round < 100 && rec.Got().empty(); ++round) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      pid_t tid = std::stoi(task.path().filename().string());
      if (tid != self) ::syscall(SYS_tgkill, ::getpid(), tid, SIGUSR1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(::send(fd, " half", 5, MSG_NOSIGNAL), 5);
  ::close(fd);
  ASSERT_TRUE(rec.WaitFor(1));
  EXPECT_EQ(rec.Got(), std::vector<std::string>{"/tmp/first half"});
  server.Stop();
  // A signal sent to a thread that had it blocked for a moment (one being started, on a loaded
  // machine) is still pending, and the default action would end the process once it is taken.
  // Ignoring the signal discards it everywhere; only then does the old action come back.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGUSR1, &ignore, nullptr);
  ::sigaction(SIGUSR1, &old, nullptr);
}

TEST(Ipc, AnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ts::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  std::string path = dir.path() + "/tamsel.sock";
  Recorder rec;
  IpcServer server(path, rec.Handler());
  ASSERT_TRUE(server.Start());
  // Even a socket opened to everyone does not let another uid hand a path over. socat's own exit
  // status says nothing here: it fails when the refusal closes the socket before it has written.
  pkg::testing::AppLogCapture log;
  ::chmod(path.c_str(), 0777);
  (void)ts::Run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "socat", "-u", "OPEN:/etc/hosts",
                 "UNIX-CONNECT:" + path});
  ASSERT_TRUE(ts::Eventually([&] { return log.Has("IPC连接被拒绝: uid=65534"); })) << log.Text();
  ASSERT_TRUE(SendTo(path, "/etc/hostname"));
  ASSERT_TRUE(rec.WaitFor(1));
  EXPECT_EQ(rec.Got(), std::vector<std::string>{"/etc/hostname"});
}

// The socket's folder is only ever one that is this user's alone. One that is not (open to
// others, a link, another user's) is passed over for the next place, never used, and never
// leaves the client without its socket: another user making /tmp/pellora-<uid> first used to
// stop the client's socket for good.
TEST(Ipc, SocketFolderIsTheUsersAlone) {
  ts::TempDir dir;
  const std::string priv = dir.path() + "/priv", open = dir.path() + "/open", link = dir.path() + "/link";
  const std::string tmp = dir.path() + "/tmp", home = dir.path() + "/home";
  ::mkdir(priv.c_str(), 0700);
  ::mkdir(open.c_str(), 0700);
  ::chmod(open.c_str(), 0755);
  ::mkdir(tmp.c_str(), 0777);
  ::mkdir(home.c_str(), 0700);
  std::filesystem::create_directory_symlink(priv, link);
  struct Saved {
    std::string name, value;
    bool set;
  };
  std::vector<Saved> saved;
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR", "HOME", "XDG_CACHE_HOME"}) {
    const char* v = std::getenv(name);
    saved.push_back({name, v ? v : "", v != nullptr});
  }
  ::setenv("TMPDIR", tmp.c_str(), 1);
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_CACHE_HOME");
  const std::string shared = tmp + "/pellora-" + std::to_string(::geteuid());
  const std::string in_home = home + "/.cache/pellora-run";
  enum Premade { kNone, kOthers, kLink, kOpen };
  struct Case {
    const char* what;
    const char* runtime;  // XDG_RUNTIME_DIR, or none
    Premade premade;      // what waits at pellora-<uid> in the temporary folder
    std::string want;
  } cases[] = {
      {"the runtime folder", priv.c_str(), kNone, priv},
      {"a runtime folder open to others", open.c_str(), kNone, shared},
      {"a runtime folder that is a link", link.c_str(), kNone, shared},
      {"a missing runtime folder", "/nonexistent/run", kNone, shared},
      {"no runtime folder", nullptr, kNone, shared},
      {"another user's folder first", nullptr, kOthers, in_home},
      {"a link first", nullptr, kLink, in_home},
      {"a folder open to others first", nullptr, kOpen, in_home},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.premade == kOthers && ::geteuid() != 0) continue;  // needs root to give a folder away
    std::filesystem::remove_all(shared);
    std::filesystem::remove_all(home + "/.cache");
    if (c.premade == kOthers) {
      ::mkdir(shared.c_str(), 0700);
      ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
    } else if (c.premade == kLink) {
      std::filesystem::create_directory_symlink(priv, shared);
    } else if (c.premade == kOpen) {
      ::mkdir(shared.c_str(), 0700);
      ::chmod(shared.c_str(), 0777);
    }
    if (c.runtime) ::setenv("XDG_RUNTIME_DIR", c.runtime, 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
    auto p = IpcSocketPath();
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(*p, c.want + "/tamsel.sock");
    struct stat st {};
    ASSERT_EQ(::lstat(c.want.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    if (c.premade == kOthers) {
      ASSERT_EQ(::stat(shared.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 65534u) << "the other user's folder was taken over";
    }
  }
  std::filesystem::remove_all(shared);
  for (const auto& v : saved) {
    if (v.set) ::setenv(v.name.c_str(), v.value.c_str(), 1);
    else ::unsetenv(v.name.c_str());
  }
}

TEST(Ipc, LegacySocketOnlyWhenOurs) {
  ts::TempDir dir;
  std::string file = dir.path() + "/tamsel.sock";
  std::ofstream(file) << "not a socket";
  EXPECT_FALSE(IsOwnSocket(file));
  std::filesystem::remove(file);
  Recorder rec;
  IpcServer server(file, rec.Handler());
  ASSERT_TRUE(server.Start());
  EXPECT_TRUE(IsOwnSocket(file));
  // A link to our socket is not our socket file.
  std::filesystem::create_symlink(file, dir.path() + "/alias");
  EXPECT_FALSE(IsOwnSocket(dir.path() + "/alias"));
}

}  // namespace
}  // namespace pellora::cmd
