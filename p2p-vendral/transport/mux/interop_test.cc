// Interoperation with hashicorp/yamux, a third-party implementation of the same frame format
// packaged by Debian (golang-go, golang-github-hashicorp-yamux-dev). The test builds a small
// Go peer offline in GOPATH mode and exchanges streams with it in both roles. Without the Go
// toolchain or the library the test is skipped.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/net.h"
#include "p2p-vendral/transport/mux/mux.h"
#include "p2p-vendral/transport/mux/test_pattern.h"

extern char** environ;

namespace vendral::transport::mux {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kGoPath = "/usr/share/gocode";
// The suite is skipped when this directory does not exist.
constexpr const char* kYamuxSrc = "/usr/share/gocode/src/github.com/hashicorp/yamux";

// A child process with its standard input and output on pipes; argv only, no shell.
struct Child {
  // Stays -1 when the start failed, and returns to -1 once the child has been waited for, so it is
  // never signalled after that.
  pid_t pid = -1;
  int in = -1;
  FILE* out = nullptr;

  // Reports failure only through pid, so callers check that it is above 0 before using the child.
  static Child Spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
    Child c;
    int inp[2], outp[2];
    // Close-on-exec keeps the parent's pipe ends out of the child. If the child inherited the
    // write end of its own input, closing in would never give it end of file. The copies made by
    // dup2 on 0 and 1 do not carry the flag.
    if (pipe2(inp, O_CLOEXEC) != 0 || pipe2(outp, O_CLOEXEC) != 0) return c;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, inp[0], 0);
    posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
    for (const auto& e : extra_env) env_store.push_back(e);
    std::vector<char*> envp;
    // Pointers are taken only once env_store is complete, because growing the vector can move the
    // strings.
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawnp(&c.pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) c.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop the child's ends: while it held outp[1] itself, reading out would never
    // reach end of file.
    close(inp[0]);
    close(outp[1]);
    c.in = inp[1];
    c.out = fdopen(outp[0], "r");
    return c;
  }
  // Blocks until a line or end of file arrives. End of file gives an empty string, as a blank line
  // does, and a line over 511 characters comes back in pieces.
  std::string Line() {
    char buf[512];
    if (!out || !fgets(buf, sizeof buf, out)) return {};
    std::string s(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  // Closes its input (its cue to finish) and returns its exit status.
  int Finish() {
    if (in >= 0) close(in);
    in = -1;
    int st = 0;
    if (pid > 0 && waitpid(pid, &st, 0) != pid) return -1;
    pid = -1;
    if (out) fclose(out);
    out = nullptr;
    // A child ended by a signal gives -1. With no child to wait for, st is still 0 and the result
    // is 0, which is why the build step tests pid first.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  ~Child() {
    // A failed ASSERT leaves the test early with the peer perhaps still busy; killing it first
    // keeps the wait in Finish from hanging.
    if (pid > 0) kill(pid, SIGKILL);
    Finish();
  }
};

// The peer is built once for the suite; peer_ stays empty unless the build succeeded, and SetUp
// then skips each test.
class MuxInterop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!fs::exists(kYamuxSrc)) return;
    dir_ = fs::temp_directory_path() / ("mux-interop-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    // The build cache lies inside dir_, so removing that directory at the end clears it too.
    Child go = Child::Spawn({"go", "build", "-o", (dir_ / "yamux_peer").string(), MUX_TESTDATA_DIR "/yamux_peer/main.go"},
                            {"GO111MODULE=off", std::string("GOPATH=") + kGoPath,
                             "GOCACHE=" + (dir_ / "gocache").string(), "GOFLAGS=", "CGO_ENABLED=0"});
    if (go.pid > 0 && go.Finish() == 0) peer_ = (dir_ / "yamux_peer").string();
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  void SetUp() override {
    if (peer_.empty()) GTEST_SKIP() << "Go toolchain or hashicorp/yamux not available";
  }

  // Runs the exchange over `conn` in our role; the Go peer does the mirror image.
  static void Exchange(Session& s, int streams, size_t bytes) {
    // Echoing runs beside the opening half below, since both sides open streams and answer the
    // other's at the same time.
    std::thread echo([&] {
      std::vector<std::thread> ts;
      for (int i = 0; i < streams; ++i) {
        auto st = s.AcceptStream();
        ASSERT_TRUE(st) << st.error().Message();
        // The stream handle is copied into the thread because the loop's st is gone by the next
        // round.
        ts.emplace_back([st = *st, bytes] {
          std::vector<uint8_t> b(bytes);
          ASSERT_TRUE(base::ReadFull(*st, b));
          ASSERT_TRUE(st->Write(b));
          (void)st->Close();
        });
      }
      for (auto& t : ts) t.join();
    });
    std::vector<std::thread> ts;
    for (int i = 0; i < streams; ++i) {
      ts.emplace_back([&, i] {
        auto st = s.OpenStream();
        ASSERT_TRUE(st) << st.error().Message();
        const auto want = Pattern(bytes, static_cast<uint8_t>(i));
        ASSERT_TRUE((*st)->Write(want));
        std::vector<uint8_t> got(bytes);
        ASSERT_TRUE(base::ReadFull(**st, got));
        EXPECT_TRUE(got == want) << "stream " << (*st)->StreamID();
        (void)(*st)->Close();
      });
    }
    for (auto& t : ts) t.join();
    echo.join();
    // The session must still answer after all its streams have finished.
    auto rtt = s.Ping();
    ASSERT_TRUE(rtt) << rtt.error().Message();
  }

  static inline fs::path dir_;
  static inline std::string peer_;
};

constexpr int kStreams = 8;
// 1 MiB is four times the 256 KiB of initial credit seen in the flow-control tests, so a transfer
// completes only if window updates work in both directions.
constexpr size_t kBytes = 1 << 20;

TEST_F(MuxInterop, OurClientWithTheirServer) {
  Child go = Child::Spawn({peer_, "listen", "127.0.0.1:0", std::to_string(kStreams), std::to_string(kBytes)});
  ASSERT_GT(go.pid, 0);
  // Port 0 lets the system choose, so the peer prints the address it got; substr(5) below drops
  // the "ADDR " prefix.
  const std::string line = go.Line();
  ASSERT_EQ(line.rfind("ADDR ", 0), 0u) << line;
  auto conn = base::DialTCP(base::Background(), line.substr(5), 5s);
  ASSERT_TRUE(conn);
  auto s = Session::Client(*conn, DefaultConfig());
  ASSERT_TRUE(s);
  Exchange(**s, kStreams, kBytes);
  EXPECT_EQ(go.Line(), "OK");
  EXPECT_EQ(go.Finish(), 0);
  // Their plain close ends our session.
  EXPECT_TRUE((*s)->WaitClosed(10s));
}

TEST_F(MuxInterop, OurServerWithTheirClient) {
  auto ln = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln);
  Child go = Child::Spawn({peer_, "dial", (*ln)->Addr(), std::to_string(kStreams), std::to_string(kBytes)});
  ASSERT_GT(go.pid, 0);
  // Bounds the wait in Accept if the peer starts but never connects.
  ASSERT_TRUE((*ln)->SetDeadline(base::SteadyClock::now() + 30s));
  auto conn = (*ln)->Accept();
  ASSERT_TRUE(conn);
  auto s = Session::Server(*conn, DefaultConfig());
  ASSERT_TRUE(s);
  Exchange(**s, kStreams, kBytes);
  EXPECT_EQ(go.Line(), "OK");
  ASSERT_TRUE((*s)->Close());  // our plain close ends theirs; it exits cleanly
  EXPECT_EQ(go.Finish(), 0);
}

}  // namespace
}  // namespace vendral::transport::mux
